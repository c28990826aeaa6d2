// CFolder: the folder of one object type, with its items and its object
// handler.
//
// The folder keeps its object handler with the handler's initial reference.
// When GetFolderInfo gives the handler to the manager, the manager takes that
// reference over; a folder whose handler was never handed out (the
// temporary folders of RemoveDuplicates and ShowOptionsDialog, a folder
// rebuilt from its object bytes) releases it when destroyed.
#pragma once

#include "Item.h"

class CFolder : public CReplObject {
public:
    explicit CFolder(CStore* pOwner) : CReplObject(pOwner) {}
    ~CFolder() override;

    virtual LPCSTR GetObjType() = 0;
    // The handler (no reference added).
    virtual IUnknown* GetObjHandler() { return m_pObjHandler; }
    virtual HRESULT FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) = 0;
    virtual HRESULT FindNextItem(HREPLITEM* phItem, BOOL* pfExist) = 0;
    virtual HRESULT FindItemClose() = 0;
    virtual HRESULT IsValidObject(CItem* pItem) = 0;
    // Answers the changed flag and clears it.
    virtual BOOL IsFolderChanged() = 0;
    virtual BOOL IsItemChanged(CItem* pItem, CItem* pItemComp) = 0;
    virtual BOOL IsItemReplicated(CItem* pItem) = 0;
    virtual void UpdateItem(CItem* pItemDst, CItem* pItemSrc) = 0;
    virtual HRESULT GetConflictInfo(PCONFINFO pConfInfo) = 0;
    virtual HRESULT GetObjTypeUIData(POBJUIDATA pData) = 0;
    virtual HRESULT ActivateDialog(UINT uDlg, HWND hwndParent, IEnumReplItem* pEnum) = 0;
    virtual HRESULT RemoveDuplicates(UINT uFlags) = 0;

    // Sets the changed flag (interlocked: a notification thread may set it).
    void SetChanged() { InterlockedExchange(&m_lChanged, 1); }
    // Reads and clears the changed flag.
    LONG TakeChanged() { return InterlockedExchange(&m_lChanged, 0); }
    LONG PeekChanged() { return InterlockedCompareExchange(&m_lChanged, 0, 0); }

    // GetFolderInfo handed the handler to the manager, which now owns its
    // reference.
    void HandOverObjHandler() { m_fHandlerHandedOver = m_pObjHandler != nullptr; }
    bool IsObjHandlerHandedOver() const { return m_fHandlerHandedOver; }

    static CFolder* FromHandle(HREPLFLD h) { return static_cast<CFolder*>(CReplObject::FromHandle(h)); }

protected:
    // Keeps the handler that Open created, with its initial reference.
    void SetObjHandler(IUnknown* pHandler) { m_pObjHandler = pHandler; }

private:
    LONG volatile m_lChanged = 1;
    IUnknown* m_pObjHandler = nullptr;
    bool m_fHandlerHandedOver = false;
};
