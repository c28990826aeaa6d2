// CStore: the store object behind the manager's IReplStore2 / IReplStore.
//
// The store is generic except at the provider hooks: each provider derives
// its store from CStore and implements the protected virtual functions
// below (its object type, its folder and object classes, its identity texts,
// its Initialize checks, its enabled-type test, and the few extra steps the
// mail store needs). The hooks sit behind the interface's slots in the
// virtual table, so the interface layout does not change; the derived
// store's constructor and destructor are the construction and destruction
// additions.
#pragma once

#include "Folder.h"
#include "Item.h"
#include "ProviderModule.h"

#include <desktop/replstore.h>
#include <win/windows.h>

class CStore : public IReplStore2 {
public:
    CStore();
    virtual ~CStore();

    // IUnknown
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // IReplStore
    STDMETHOD(Initialize)(IReplNotify* pNotify, UINT uFlags) override;
    STDMETHOD(GetStoreInfo)(PSTOREINFO pStoreInfo) override;
    STDMETHOD(ReportStatus)(HREPLFLD hFolder, HREPLITEM hItem, UINT uStatus, UINT uParam) override;
    STDMETHOD_(int, CompareStoreIDs)(LPBYTE lpbID1, UINT cbID1, LPBYTE lpbID2, UINT cbID2) override;
    STDMETHOD_(int, CompareItem)(HREPLITEM hItem1, HREPLITEM hItem2) override;
    STDMETHOD_(BOOL, IsItemChanged)(HREPLFLD hFolder, HREPLITEM hItem, HREPLITEM hItemComp) override;
    STDMETHOD_(BOOL, IsItemReplicated)(HREPLFLD hFolder, HREPLITEM hItem) override;
    STDMETHOD_(void, UpdateItem)(HREPLFLD hFolder, HREPLITEM hItemDst, HREPLITEM hItemSrc) override;
    STDMETHOD(GetFolderInfo)(LPSTR lpszName, HREPLFLD* phFolder, IUnknown** ppObjHandler) override;
    STDMETHOD(IsFolderChanged)(HREPLFLD hFolder, BOOL* pfChanged) override;
    STDMETHOD(FindFirstItem)(HREPLFLD hFolder, HREPLITEM* phItem, BOOL* pfExist) override;
    STDMETHOD(FindNextItem)(HREPLFLD hFolder, HREPLITEM* phItem, BOOL* pfExist) override;
    STDMETHOD(FindItemClose)(HREPLFLD hFolder) override;
    STDMETHOD_(UINT, ObjectToBytes)(HREPLOBJ hObject, LPBYTE lpb) override;
    STDMETHOD_(HREPLOBJ, BytesToObject)(LPBYTE lpb, UINT cb) override;
    STDMETHOD_(void, FreeObject)(HREPLOBJ hObject) override;
    STDMETHOD_(BOOL, CopyObject)(HREPLOBJ hObjSrc, HREPLOBJ hObjDst) override;
    STDMETHOD(IsValidObject)(HREPLFLD hFolder, HREPLITEM hObject, UINT uFlags) override;
    STDMETHOD(ActivateDialog)(UINT uDlg, HWND hwndParent, HREPLFLD hFolder, IEnumReplItem* pEnum) override;
    STDMETHOD(GetObjTypeUIData)(HREPLFLD hFolder, POBJUIDATA pData) override;
    STDMETHOD(GetConflictInfo)(PCONFINFO pConfInfo) override;
    STDMETHOD(RemoveDuplicates)(LPSTR lpszObjType, UINT uFlags) override;

    // IReplStore2
    STDMETHOD(ShowOptionsDialog)(HWND hwndParent, LPSTR lpszObjType, IReplNotify* pNotify) override;

    // A new, opened folder of the provider's class when type names the
    // provider's object type (case-insensitive, multibyte); else NULL.
    CFolder* CreateFolder(LPCSTR lpszType);
    // Whether type is one of the provider's object types.
    bool IsProviderType(LPCSTR lpszType) const;

    // What folders, items and handlers use.
    IReplNotify* GetNotify() const { return m_pNotify; }
    UINT GetInitFlags() const { return m_uInitFlags; }
    bool IsReady() const { return (m_uInitFlags & kReadyBit) != 0; }
    UINT GetStatus() const { return m_uStatus; }
    HICON GetLargeIcon() const { return m_hIconLarge; }
    HICON GetSmallIcon() const { return m_hIconSmall; }
    UINT GetWindowsMajor() const { return m_uWinMajor; }
    // The partnership key from the manager (QDC_SEL_DEVICE_KEY for the
    // selected device, else QDC_CON_DEVICE_KEY); the caller closes it. NULL
    // without a notify or when the manager gives none.
    HKEY OpenPartnershipKey();

    static constexpr UINT kReadyBit = 0x80000000u;

protected:
    // ---- Provider hooks ----------------------------------------------------
    // The object types the store serves (the first is its own type); the
    // list RemoveDuplicates walks.
    virtual const LPCSTR* GetObjectTypes(UINT* pcTypes) const = 0;
    // A new folder of the provider's class for one of its types (not yet
    // opened); NULL when memory is short.
    virtual CFolder* NewFolder(LPCSTR lpszType) = 0;
    // A new object of the class the kind names (not yet opened); NULL for a
    // kind the provider does not know.
    virtual CReplObject* NewObjectOfKind(UINT uKind) = 0;
    virtual LPCSTR GetProgId() const = 0;
    virtual LPCSTR GetStoreDescription() const = 0;
    virtual LPCSTR GetUIName() const = 0;
    // The store identifier: NUL-terminated 8-bit text.
    virtual LPCSTR GetStoreIdentifier() const = 0;
    // Initialize's checks and messages, run after the notify and the flags
    // are kept and before the status word is tested; a failure refuses at
    // once and is returned.
    virtual HRESULT InitializeChecks() = 0;
    // Runs when Initialize passed every check, before the store turns ready.
    virtual void InitializeAccepted() {}
    // ReportStatus(RSC_OBJ_TYPE_ENABLED) for one of the provider's types:
    // sets or clears the provider's refusal bits of the status word.
    virtual void TestTypeEnabled(LPCSTR lpszType) = 0;
    // IsFolderChanged's extra step: TRUE reports the folder changed without
    // asking the folder.
    virtual BOOL IsFolderChangedByStore(CFolder* pFolder) { return FALSE; }
    // ShowOptionsDialog's extra step, after the folder's dialog and before
    // the temporary folder is destroyed.
    virtual void AfterOptionsDialog(CFolder* pFolder) {}

    void SetStatusBits(UINT bits) { m_uStatus |= bits; }
    void ClearStatusBits(UINT bits) { m_uStatus &= ~bits; }

    // Generic fields the derived store fills.
    HICON m_hIconLarge = nullptr;
    HICON m_hIconSmall = nullptr;
    UINT m_uWinMajor = 0;

private:
    void ReleaseNotify();

    LONG volatile m_cRef = 1;
    IReplNotify* m_pNotify = nullptr;
    UINT m_uInitFlags = 0;
    UINT m_uStatus = 0;
    HINSTANCE m_hResource = nullptr;  // the resource library this store loaded
};
