// Pocket Outlook: the device's contacts, calendar and tasks object model,
// declared from what the device code calls.
//
// The application object comes from CoCreateInstance(CLSID_Application) on
// the device machine; each one is an application of its own ("another
// application" to every other one). After Logon it hands out the default
// folders (olFolderContacts, olFolderCalendar, olFolderTasks), their live item
// collections and the items, each with its object identifier (OID), unique
// across all folders and never reused. Items persist on the device.
//
// Notifications: an application that logged on with a window and set the
// folder property PIMPR_FOLDERNOTIFICATIONS to PIMFOLDERNOTIFICATION_REMOTE
// (through the folder's IItem) gets PIM_ITEM_CREATED_REMOTE,
// PIM_ITEM_CHANGED_REMOTE and PIM_ITEM_DELETED_REMOTE posted to that window
// (wParam: the OID; lParam: the folder number) for changes that other
// applications make in that folder. What counts as one change:
// - IItem::Save (or an automation Save) notifies once when anything was put
//   since the item's last Save (SetProps, a property setter, a property
//   deletion), even a value equal to the one held; a new item counts as put
//   from its creation. A Save with nothing put notifies nothing.
// - Each Commit of a property stream opened for writing notifies once (a new
//   item is stored by it, as created; its later Save still notifies).
// - IItem::Delete notifies once.
// Nothing is posted to the application that made the change.
//
// Failures: a missing item answers POOM_E_ITEM_NOT_FOUND, calls before Logon
// POOM_E_NOT_LOGGED_ON; anything else (an injected failure, a store that
// cannot be read) answers another code. Failure injection (qb/faults.h, an
// HRESULT): "IPOutlookApp::Logon", "IPOutlookApp::GetDefaultFolder",
// "IPOutlookApp::CreateItem", "IPOutlookApp::GetItemFromOid" (also
// GetItemFromOidEx), "IFolder::get_Items", "IPOutlookItemCollection::Item",
// "IItem::GetProps", "IItem::SetProps", "IItem::Save", "IItem::Delete",
// "IItem::OpenProperty", "IItem::CommitStream".
#pragma once

// win/files.h first: it defines the file dispositions that device/cedb.h
// otherwise defines on its own (and GENERIC_READ / GENERIC_WRITE).
#include <win/files.h>
#include <device/cedb.h>
#include <win/automation.h>
#include <win/stream.h>
#include <win/window.h>

// ---- Folders, item types, messages ------------------------------------------------
#define olFolderCalendar 9
#define olFolderContacts 10
#define olFolderTasks 13

#define olAppointmentItem 1
#define olContactItem 2
#define olTaskItem 3

// Posted to the windows of the applications that asked (0x8105 to 0x8107).
#define PIM_ITEM_CREATED_REMOTE (WM_APP + 0x105)
#define PIM_ITEM_DELETED_REMOTE (WM_APP + 0x106)
#define PIM_ITEM_CHANGED_REMOTE (WM_APP + 0x107)

#define POOM_E_ITEM_NOT_FOUND HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
#define POOM_E_NOT_LOGGED_ON HRESULT_FROM_WIN32(ERROR_NOT_READY)

// A stream property's value type (read with IItem::OpenProperty only).
#define CEVT_PIM_STREAM 100

// ---- Properties (CEPROPID: id << 16 | value type) -------------------------------
#include <device/pimprops.h>

// ---- Interfaces ---------------------------------------------------------------------
struct IFolder;
struct IItem;
struct IPOutlookItemCollection;

// The item-properties interface of items and folders.
struct IItem : IDispatch {
    // Reads the listed properties into one buffer of CEPROPVALs followed by
    // their strings and bytes. With CEDB_ALLOWREALLOC the buffer is allocated
    // or grown with LocalAlloc/LocalReAlloc (hHeap must be null: the process
    // heap) and freed with LocalFree; otherwise a buffer that is too small
    // answers HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) with the size
    // needed in *pcbBuffer. A missing property, and every stream property,
    // comes back flagged CEDB_PROPNOTFOUND.
    STDMETHOD(GetProps)(const CEPROPID* rgPropID, ULONG ulFlags, WORD cProps, CEPROPVAL** prgVals, ULONG* pcbBuffer,
                        HANDLE hHeap) PURE;
    // Puts values (CEDB_PROPDELETE in wFlags deletes one); they reach the
    // store at Save. Stream properties are written with OpenProperty.
    STDMETHOD(SetProps)(ULONG ulFlags, WORD cProps, CEPROPVAL* rgVals) PURE;
    STDMETHOD(Save)() PURE;
    STDMETHOD(Delete)() PURE;
    // A stream on a property (CEVT_PIM_STREAM, CEVT_BLOB or CEVT_LPWSTR):
    // GENERIC_READ reads what is held (STG_E_FILENOTFOUND when the item has
    // no such value); GENERIC_WRITE starts empty and replaces the value at
    // Commit (an empty value removes it); both bits start with what is held.
    STDMETHOD(OpenProperty)(CEPROPID propID, DWORD dwMode, IStream** ppStream) PURE;
    // 0 for an item never stored.
    STDMETHOD(get_Oid)(CEOID* pOid) PURE;
    STDMETHOD(get_DefaultItemType)(int* pType) PURE;

protected:
    ~IItem() = default;
};

struct IPOutlookItemCollection : IDispatch {
    // A new item of the folder's type, not yet stored.
    STDMETHOD(Add)(IDispatch** ppPOutlookItem) PURE;
    STDMETHOD(get_Count)(int* pnCount) PURE;
    // The item at a 1-based index, in OID order; E_INVALIDARG past the end.
    STDMETHOD(Item)(int iIndex, IDispatch** ppPOutlookItem) PURE;
    STDMETHOD(Remove)(int iIndex) PURE;

protected:
    ~IPOutlookItemCollection() = default;
};

// A default folder; it also answers IItem for its folder properties.
struct IFolder : IDispatch {
    STDMETHOD(get_Items)(IPOutlookItemCollection** ppolItems) PURE;
    STDMETHOD(get_DefaultItemType)(int* pType) PURE;

protected:
    ~IFolder() = default;
};

// The automation interface of appointments. Dates are automation DATEs in
// local time.
struct IAppointment : IDispatch {
    STDMETHOD(get_Oid)(long* poid) PURE;
    STDMETHOD(get_Subject)(BSTR* pbstr) PURE;
    STDMETHOD(put_Subject)(BSTR bstr) PURE;
    STDMETHOD(get_Location)(BSTR* pbstr) PURE;
    STDMETHOD(put_Location)(BSTR bstr) PURE;
    STDMETHOD(get_Body)(BSTR* pbstr) PURE;
    STDMETHOD(put_Body)(BSTR bstr) PURE;
    STDMETHOD(get_Categories)(BSTR* pbstr) PURE;
    STDMETHOD(put_Categories)(BSTR bstr) PURE;
    STDMETHOD(get_Start)(DATE* pst) PURE;
    STDMETHOD(put_Start)(DATE st) PURE;
    STDMETHOD(get_End)(DATE* pst) PURE;
    STDMETHOD(put_End)(DATE st) PURE;
    STDMETHOD(get_AllDayEvent)(VARIANT_BOOL* pf) PURE;
    STDMETHOD(put_AllDayEvent)(VARIANT_BOOL f) PURE;
    STDMETHOD(get_ReminderSet)(VARIANT_BOOL* pf) PURE;
    STDMETHOD(put_ReminderSet)(VARIANT_BOOL f) PURE;
    STDMETHOD(get_ReminderMinutesBeforeStart)(long* pl) PURE;
    STDMETHOD(put_ReminderMinutesBeforeStart)(long l) PURE;
    STDMETHOD(get_ReminderOptions)(long* pl) PURE;
    STDMETHOD(put_ReminderOptions)(long l) PURE;
    STDMETHOD(get_IsRecurring)(VARIANT_BOOL* pf) PURE;
    STDMETHOD(Save)() PURE;
    STDMETHOD(Delete)() PURE;

protected:
    ~IAppointment() = default;
};

struct IPOutlookApp : IDispatch {
    // hWnd: the window that gets this application's notifications (0: none).
    STDMETHOD(Logon)(long hWnd) PURE;
    STDMETHOD(Logoff)() PURE;
    STDMETHOD(GetDefaultFolder)(int olFolder, IFolder** ppIFolder) PURE;
    // A new item (olAppointmentItem, olContactItem, olTaskItem) of the type's
    // default folder, not yet stored.
    STDMETHOD(CreateItem)(int olItem, IDispatch** ppPOutlookItem) PURE;
    STDMETHOD(GetItemFromOid)(long oid, IDispatch** ppPOutlookItem) PURE;

protected:
    ~IPOutlookApp() = default;
};

struct IPOutlookApp2 : IPOutlookApp {
    STDMETHOD(GetItemFromOidEx)(ULONG oidPIM, ULONG ulFlags, IItem** ppItem) PURE;

protected:
    ~IPOutlookApp2() = default;
};

extern "C" {
QB_API extern const CLSID CLSID_Application;
QB_API extern const IID IID_IPOutlookApp;
QB_API extern const IID IID_IPOutlookApp2;
QB_API extern const IID IID_IFolder;
QB_API extern const IID IID_IPOutlookItemCollection;
QB_API extern const IID IID_IItem;
QB_API extern const IID IID_IAppointment;
}
