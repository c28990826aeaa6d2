// CTestFolder: the "Memo" folder of the test provider.
#pragma once

#include "TestItem.h"

#include <Folder.h>

#include <deque>

// Owns the items waiting in m_pending and frees the leftovers in its destructor. Memo contents are
// not cached here; methods that need them read the registry again.
class CTestFolder : public CFolder {
public:
    explicit CTestFolder(CStore* pOwner) : CFolder(pOwner) {}
    ~CTestFolder() override;

    HRESULT Open() override;
    UINT GetObjKind() override;
    UINT ObjectToBytes(LPBYTE lpb) override;
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override;
    void FreeObject() override;
    BOOL CopyObject(CReplObject* pSource) override;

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

private:
    // An entry is popped before its handle is returned, so an item is never both queued here and
    // held by the caller.
    std::deque<CTestItem*> m_pending;  // enumerated, not yet handed out
    // Read in Open only, so a new partnership value takes effect when a folder is next opened.
    DWORD m_dwIncludeHidden = 0;       // partnership option "MemoIncludeHidden"
};
