// The desktop synchronization manager's provider interfaces: the store that
// a desktop provider implements (IReplStore, IReplStore2), its object
// handler (IReplObjHandler), the manager's notification interface that the
// provider calls (IReplNotify), the item enumerator of the conflict dialog
// (IEnumReplItem), the records that cross between them, and the
// synchronization result codes (facility 0x14).
//
// Record sizes: providers check cbStruct against sizeof of these native
// structures; the 32-bit platform's sizes are noted beside each one.
#pragma once

#include <win/com.h>
#include <win/syncdata.h>
#include <win/types.h>

// ---- Handles ------------------------------------------------------------
// The manager's handles are the provider's own objects, passed as opaque
// pointers; the provider turns them back without checking their kind.
struct REPLOBJECT__;
using HREPLOBJ = REPLOBJECT__*;
using HREPLITEM = HREPLOBJ;
using HREPLFLD = HREPLOBJ;

// ---- Initialize flags ------------------------------------------------------
#define ISF_SELECTED_DEVICE 0x00000001u   // the session is for the selected (not the connected) device
#define ISF_REMOTE_CONNECTED 0x00000002u  // no user at the desktop: no message boxes

// ---- ReportStatus codes ----------------------------------------------------
#define RSC_BEGIN_SYNC 0u
#define RSC_END_SYNC 1u
#define RSC_BEGIN_CHECK 2u
#define RSC_END_CHECK 3u
#define RSC_RELEASE 6u              // the manager is done with the notify interface
#define RSC_OBJ_TYPE_ENABLED 11u    // the folder argument carries the object type name
#define RSC_OBJ_TYPE_DISABLED 12u

// ---- IReplNotify::QueryDevice codes -----------------------------------------
#define QDC_SEL_DEVICE_KEY 3u   // a new HKEY of the selected device's partnership; the caller closes it
#define QDC_CON_DEVICE_KEY 4u   // a new HKEY of the connected device's partnership; the caller closes it
#define QDC_SYNC_DATA 5u        // *ppvData is a sync-data request for the device provider

// ---- IReplNotify::OnItemNotify codes ------------------------------------------
#define RNC_CREATED 1u
#define RNC_MODIFIED 2u
#define RNC_DELETED 3u

// ---- REPLSETUP::dwFlags -------------------------------------------------------
#define RSF_NEW_OBJECT 0x00000002u        // the write creates a new object
#define RSF_DUPLICATE_OBJECT 0x00000004u  // set by a handler: the new object duplicates an existing one
#define RSF_CHECK_DUPLICATES 0x00000008u  // set by the manager: the handler may test for duplicates

// ---- STOREINFO::uFlags ----------------------------------------------------------
#define SCF_SINGLE_THREAD 0x00000001u       // every call arrives on one thread
#define SCF_SIMULATE_RTS 0x00000002u        // the store simulates real-time synchronization

#define MAX_OBJTYPE_NAME 100

struct IReplNotify;
struct IEnumReplItem;

// 32-bit size 480.
struct STOREINFO {
    UINT cbStruct;
    UINT uFlags;
    char szProgId[256];
    char szStoreDesc[200];
    UINT uTimerRes;      // left as the manager set it
    UINT cbMaxStoreId;   // room at lpbStoreId
    UINT cbStoreId;      // bytes of the store identifier (set even when it does not fit)
    LPBYTE lpbStoreId;
};
using PSTOREINFO = STOREINFO*;

// 32-bit size 692.
struct OBJUIDATA {
    UINT cbStruct;
    HICON hIconLarge;
    HICON hIconSmall;
    char szName[260];
    char szSyncText[260];
    char szTypeText[80];
    char szPlTypeText[80];
};
using POBJUIDATA = OBJUIDATA*;

// 32-bit size 1240.
struct CONFINFO {
    UINT cbStruct;
    HREPLFLD hFolder;
    HREPLITEM hLocalItem;
    HREPLITEM hRemoteItem;
    char szLocalName[MAX_OBJTYPE_NAME];
    char szLocalDesc[512];
    char szRemoteName[MAX_OBJTYPE_NAME];
    char szRemoteDesc[512];
};
using PCONFINFO = CONFINFO*;

// One object's transfer through an object handler, from Setup to Reset.
struct REPLSETUP {
    UINT cbStruct;
    BOOL fRead;          // TRUE: the provider produces packets (GetPacket)
    DWORD dwFlags;       // RSF_*
    HRESULT hr;
    IReplNotify* pNotify;
    HREPLFLD hFolder;
    HREPLITEM hItem;     // a write of a new object fills it in
};
using PREPLSETUP = REPLSETUP*;

// Implemented by the manager; the provider calls it.
struct IReplNotify : IUnknown {
    STDMETHOD(SetStatusText)(LPSTR text) PURE;
    // The window that owns every message box of the provider (uFlags 0).
    STDMETHOD_(HWND, GetWindow)(UINT uFlags) PURE;
    // An item of the provider's folder was created, changed or deleted
    // outside a synchronization; hItem becomes the manager's.
    STDMETHOD(OnItemNotify)(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG ulFlags) PURE;
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) PURE;

protected:
    ~IReplNotify() = default;
};

// The items of one folder, as the manager lists them to a dialog.
struct IEnumReplItem : IUnknown {
    STDMETHOD(Next)(ULONG celt, HREPLITEM* phItem, ULONG* pceltFetched) PURE;
    STDMETHOD(Skip)(ULONG celt) PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(Clone)(IEnumReplItem** ppEnum) PURE;
    STDMETHOD_(HREPLFLD, GetFolderHandle)() PURE;

protected:
    ~IEnumReplItem() = default;
};

// Turns one object into packets and back.
struct IReplObjHandler : IUnknown {
    STDMETHOD(Setup)(PREPLSETUP pSetup) PURE;
    STDMETHOD(Reset)(PREPLSETUP pSetup) PURE;
    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) PURE;
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) PURE;
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) PURE;

protected:
    ~IReplObjHandler() = default;
};

// The provider's store, in the interface's published order.
struct IReplStore : IUnknown {
    STDMETHOD(Initialize)(IReplNotify* pNotify, UINT uFlags) PURE;
    STDMETHOD(GetStoreInfo)(PSTOREINFO pStoreInfo) PURE;
    STDMETHOD(ReportStatus)(HREPLFLD hFolder, HREPLITEM hItem, UINT uStatus, UINT uParam) PURE;
    STDMETHOD_(int, CompareStoreIDs)(LPBYTE lpbID1, UINT cbID1, LPBYTE lpbID2, UINT cbID2) PURE;
    STDMETHOD_(int, CompareItem)(HREPLITEM hItem1, HREPLITEM hItem2) PURE;
    STDMETHOD_(BOOL, IsItemChanged)(HREPLFLD hFolder, HREPLITEM hItem, HREPLITEM hItemComp) PURE;
    STDMETHOD_(BOOL, IsItemReplicated)(HREPLFLD hFolder, HREPLITEM hItem) PURE;
    STDMETHOD_(void, UpdateItem)(HREPLFLD hFolder, HREPLITEM hItemDst, HREPLITEM hItemSrc) PURE;
    STDMETHOD(GetFolderInfo)(LPSTR lpszName, HREPLFLD* phFolder, IUnknown** ppObjHandler) PURE;
    STDMETHOD(IsFolderChanged)(HREPLFLD hFolder, BOOL* pfChanged) PURE;
    STDMETHOD(FindFirstItem)(HREPLFLD hFolder, HREPLITEM* phItem, BOOL* pfExist) PURE;
    STDMETHOD(FindNextItem)(HREPLFLD hFolder, HREPLITEM* phItem, BOOL* pfExist) PURE;
    STDMETHOD(FindItemClose)(HREPLFLD hFolder) PURE;
    STDMETHOD_(UINT, ObjectToBytes)(HREPLOBJ hObject, LPBYTE lpb) PURE;
    STDMETHOD_(HREPLOBJ, BytesToObject)(LPBYTE lpb, UINT cb) PURE;
    STDMETHOD_(void, FreeObject)(HREPLOBJ hObject) PURE;
    STDMETHOD_(BOOL, CopyObject)(HREPLOBJ hObjSrc, HREPLOBJ hObjDst) PURE;
    STDMETHOD(IsValidObject)(HREPLFLD hFolder, HREPLITEM hObject, UINT uFlags) PURE;
    STDMETHOD(ActivateDialog)(UINT uDlg, HWND hwndParent, HREPLFLD hFolder, IEnumReplItem* penum) PURE;
    STDMETHOD(GetObjTypeUIData)(HREPLFLD hFolder, POBJUIDATA pData) PURE;
    STDMETHOD(GetConflictInfo)(PCONFINFO pConfInfo) PURE;
    STDMETHOD(RemoveDuplicates)(LPSTR lpszObjType, UINT uFlags) PURE;

protected:
    ~IReplStore() = default;
};

struct IReplStore2 : IReplStore {
    // The partnership options dialog, shown outside a synchronization with
    // the notify given here.
    STDMETHOD(ShowOptionsDialog)(HWND hwndParent, LPSTR lpszObjType, IReplNotify* pNotify) PURE;

protected:
    ~IReplStore2() = default;
};

inline constexpr IID IID_IReplStore = {0xA417BC0F, 0x7BE1, 0x11CE, {0xAD, 0x82, 0x00, 0xAA, 0x00, 0x6E, 0xC5, 0x59}};
inline constexpr IID IID_IReplStore2 = {0x4A696D00, 0xF75F, 0x11D2, {0xB5, 0x49, 0x00, 0xC0, 0x4F, 0x5B, 0x9A, 0x11}};
