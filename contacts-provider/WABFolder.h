// CWABFolder: the provider's one folder, the personal address book of the
// Windows address book.
//
// It owns the address-book session that its object handler uses for every
// read and write, registers an advise sink so that any change in the
// address book marks it changed (the sink runs on the address book's
// thread), enumerates the contacts (distribution lists are not
// synchronized) and answers the framework's change, validity and conflict
// questions by each contact's last modification time.
#pragma once

#include "MAPIAdviseSink.h"
#include "WABItem.h"
#include "WabSession.h"

#include <Folder.h>

#include <memory>
#include <vector>

class CContactStore;

class CWABFolder : public CFolder {
public:
    explicit CWABFolder(CStore* pOwner);
    // Unadvises (waiting for a notification in flight), then closes the
    // session.
    ~CWABFolder() override;

    // CReplObject
    // Opens the session, advises, reads "NoChangeDisplayName" (when the
    // store has a notify) and creates the handler; the session's result.
    HRESULT Open() override;
    UINT GetObjKind() override;
    UINT ObjectToBytes(LPBYTE lpb) override;
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override;
    void FreeObject() override;
    BOOL CopyObject(CReplObject* pSource) override;

    // CFolder
    LPCSTR GetObjType() override;
    HRESULT FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) override;
    HRESULT FindNextItem(HREPLITEM* phItem, BOOL* pfExist) override;
    HRESULT FindItemClose() override;
    HRESULT IsValidObject(CItem* pItem) override;
    BOOL IsFolderChanged() override;
    BOOL IsItemChanged(CItem* pItem, CItem* pItemComp) override;
    BOOL IsItemReplicated(CItem* pItem) override;
    void UpdateItem(CItem* pItemDst, CItem* pItemSrc) override;
    HRESULT GetConflictInfo(PCONFINFO pConfInfo) override;
    HRESULT GetObjTypeUIData(POBJUIDATA pData) override;
    HRESULT ActivateDialog(UINT uDlg, HWND hwndParent, IEnumReplItem* pEnum) override;
    HRESULT RemoveDuplicates(UINT uFlags) override;

    CWabSession& GetSession() { return m_session; }
    DWORD GetNoChangeDisplayName() const { return m_dwNoChangeDisplayName; }
    // The contact's current last modification time; FALSE when it cannot be
    // opened or read.
    BOOL ReadModified(const CWABItem* pItem, FILETIME* pft);
    // Whether the manager asked about a conflict on this contact
    // (GetConflictInfo) that no packet has settled yet; the answer is given
    // once. The next packet of such a contact is the conflict's winner: the
    // device's (SetPacket), or the desktop's (GetPacket), which then has to
    // replace the device's change whole.
    bool TakeConflict(CWABItem* pItem);

    static CWABFolder* FromHandle(HREPLFLD h) { return static_cast<CWABFolder*>(CFolder::FromHandle(h)); }

private:
    ULONG m_ulConnection = 0;
    CMAPIAdviseSink m_sink;
    CWabSession m_session;
    DWORD m_dwNoChangeDisplayName = 0;
    std::vector<std::unique_ptr<CWABItem>> m_conflicts;  // copies of the contacts in conflict
};
