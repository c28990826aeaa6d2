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
// Appointments (see "Calendar" below) add: recipients and the recurrence
// pattern are put on the appointment like its values (an Add, a Remove, an
// address, ClearRecurrencePattern, a pattern setter, and GetRecurrencePattern
// of an appointment that was not recurring), so removing recipients or
// clearing the pattern and then saving notifies once; an occurrence's Delete
// notifies once, and so does an occurrence's Save when anything was put on
// the occurrence; both change the appointment (PIM_ITEM_CHANGED_REMOTE with
// its OID) without being a put on it, so a later Save of the appointment
// with nothing put still notifies nothing.
// Nothing is posted to the application that made the change.
//
// Failures: a missing item answers POOM_E_ITEM_NOT_FOUND, calls before Logon
// POOM_E_NOT_LOGGED_ON; anything else (an injected failure, a store that
// cannot be read) answers another code. Failure injection (qb/faults.h, an
// HRESULT): "IPOutlookApp::Logon", "IPOutlookApp::GetDefaultFolder",
// "IPOutlookApp::CreateItem", "IPOutlookApp::GetItemFromOid" (also
// GetItemFromOidEx), "IFolder::get_Items", "IPOutlookItemCollection::Item",
// "IItem::GetProps", "IItem::SetProps", "IItem::Save", "IItem::Delete",
// "IItem::OpenProperty", "IItem::CommitStream", "IAppointment::GetRecurrencePattern",
// "IAppointment::get_Recipients", "IRecurrencePattern::GetOccurrence",
// "IRecurrencePattern::get_Exceptions", "IRecipients::Add".
//
// Calendar. An appointment has recipients (attendees: a name and an
// address each, in the order added) and, while it is recurring, one
// recurrence pattern with its exceptions. PIMPR_IS_RECURRING is derived from
// the pattern: always present on appointments (0 or 1, and 1 on every
// occurrence) and never put. Occurrences are the days the pattern's rule
// gives from its PatternStartDate (at the time of day of StartTime, lasting
// EndTime - StartTime), up to its end (none, a number of occurrences, or the
// day of PatternEndDate); an occurrence is named by its local day.
// GetOccurrence hands out the occurrence of a day as an appointment of its
// own: the appointment's values with the occurrence's start and end, and
// what an exception changed; its Save stores an exception (the values put on
// it, beside the appointment), its Delete a deleted exception. Exceptions
// live as long as the pattern: ClearRecurrencePattern (at the next Save)
// and the appointment's deletion drop them; an occurrence can be changed only
// once the appointment is stored as recurring (else E_UNEXPECTED). An all-day
// appointment is stored from midnight to midnight: its Save moves the start
// to the start of its day and the end to the next midnight at or after it (a
// whole day at least).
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

// Recurrence types (IRecurrencePattern::RecurrenceType); 4 does not exist.
#define olRecursDaily 0
#define olRecursWeekly 1
#define olRecursMonthly 2
#define olRecursMonthNth 3
#define olRecursYearly 5
#define olRecursYearNth 6

// Day-of-week mask bits; an Instance of 5 is the last one of the month.
#define olSunday 0x01
#define olMonday 0x02
#define olTuesday 0x04
#define olWednesday 0x08
#define olThursday 0x10
#define olFriday 0x20
#define olSaturday 0x40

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
struct IAppointment;
struct IRecipient;
struct IRecipients;
struct IRecurrencePattern;
struct IExceptions;
struct IException;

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
    // The appointment's pattern; an appointment that is not recurring becomes
    // recurring (daily from the day of its start, at its start and end times,
    // without end). E_UNEXPECTED on an occurrence.
    STDMETHOD(GetRecurrencePattern)(IRecurrencePattern** ppRecPattern) PURE;
    // The appointment stops recurring (and loses its exceptions) at its next
    // Save. E_UNEXPECTED on an occurrence.
    STDMETHOD(ClearRecurrencePattern)() PURE;
    STDMETHOD(get_Recipients)(IRecipients** ppRecipients) PURE;
    // An appointment is saved and deleted whole; an occurrence stores its
    // exception, or a deleted one.
    STDMETHOD(Save)() PURE;
    STDMETHOD(Delete)() PURE;

protected:
    ~IAppointment() = default;
};

// One attendee of an appointment.
struct IRecipient : IDispatch {
    STDMETHOD(get_Address)(BSTR* pbstrAddress) PURE;
    STDMETHOD(put_Address)(BSTR bstrAddress) PURE;
    STDMETHOD(get_Name)(BSTR* pbstrName) PURE;

protected:
    ~IRecipient() = default;
};

// The attendees of an appointment (1-based, in the order added); changes
// are puts on the appointment.
struct IRecipients : IDispatch {
    // A new attendee with that name and no address, added last.
    STDMETHOD(Add)(BSTR pwszName, IRecipient** ppRecip) PURE;
    STDMETHOD(Item)(int index, IRecipient** ppRecip) PURE;
    STDMETHOD(Remove)(int index) PURE;
    STDMETHOD(get_Count)(int* pnCount) PURE;

protected:
    ~IRecipients() = default;
};

// The exceptions of a pattern as the appointment held them when asked for,
// in the order of their original dates.
struct IExceptions : IDispatch {
    STDMETHOD(Item)(int iIndex, IException** ppException) PURE;
    STDMETHOD(get_Count)(int* pnCount) PURE;

protected:
    ~IExceptions() = default;
};

struct IException : IDispatch {
    // The start of the occurrence that the exception changes or deletes, as
    // the pattern gives it (local time).
    STDMETHOD(get_OriginalDate)(DATE* pDate) PURE;
    STDMETHOD(get_Deleted)(VARIANT_BOOL* pfDeleted) PURE;
    // The changed occurrence; POOM_E_ITEM_NOT_FOUND for a deleted one.
    STDMETHOD(get_AppointmentItem)(IAppointment** ppAppt) PURE;

protected:
    ~IException() = default;
};

// The recurrence of an appointment; its setters are puts on the appointment
// and refuse a value out of range with E_INVALIDARG (nothing is put): types
// olRecursDaily..olRecursYearNth, Interval 1..32767, Instance 1..5,
// DayOfWeekMask 0..0x7F, DayOfMonth 1..31, MonthOfYear 1..12, Occurrences
// 1 and more, dates of years 1601..9999. Occurrences ends the pattern after
// that many occurrences, PatternEndDate on that day, NoEndDate never; read
// back, each end gives the other (the number of occurrences up to the end
// date, the day of the last occurrence).
struct IRecurrencePattern : IDispatch {
    STDMETHOD(get_RecurrenceType)(long* plType) PURE;
    STDMETHOD(put_RecurrenceType)(long lType) PURE;
    STDMETHOD(get_Interval)(long* plInterval) PURE;
    STDMETHOD(put_Interval)(long lInterval) PURE;
    STDMETHOD(get_Instance)(long* plInstance) PURE;
    STDMETHOD(put_Instance)(long lInstance) PURE;
    STDMETHOD(get_DayOfWeekMask)(long* plMask) PURE;
    STDMETHOD(put_DayOfWeekMask)(long lMask) PURE;
    STDMETHOD(get_DayOfMonth)(long* plDay) PURE;
    STDMETHOD(put_DayOfMonth)(long lDay) PURE;
    STDMETHOD(get_MonthOfYear)(long* plMonth) PURE;
    STDMETHOD(put_MonthOfYear)(long lMonth) PURE;
    STDMETHOD(get_NoEndDate)(VARIANT_BOOL* pfNoEnd) PURE;
    STDMETHOD(put_NoEndDate)(VARIANT_BOOL fNoEnd) PURE;
    STDMETHOD(get_Occurrences)(long* plOccurrences) PURE;
    STDMETHOD(put_Occurrences)(long lOccurrences) PURE;
    // Days: the time of day is not kept.
    STDMETHOD(get_PatternStartDate)(DATE* pDate) PURE;
    STDMETHOD(put_PatternStartDate)(DATE date) PURE;
    STDMETHOD(get_PatternEndDate)(DATE* pDate) PURE;
    STDMETHOD(put_PatternEndDate)(DATE date) PURE;
    // Start and end of each occurrence: the start's time of day, and the
    // duration from the start to the end.
    STDMETHOD(get_StartTime)(DATE* pTime) PURE;
    STDMETHOD(put_StartTime)(DATE time) PURE;
    STDMETHOD(get_EndTime)(DATE* pTime) PURE;
    STDMETHOD(put_EndTime)(DATE time) PURE;
    STDMETHOD(get_Exceptions)(IExceptions** ppExceptions) PURE;
    // The occurrence on the local day of `date` (its time of day is not
    // looked at); POOM_E_ITEM_NOT_FOUND when the pattern has none that day
    // or it was deleted.
    STDMETHOD(GetOccurrence)(DATE date, IAppointment** ppAppt) PURE;

protected:
    ~IRecurrencePattern() = default;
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
QB_API extern const IID IID_IRecipient;
QB_API extern const IID IID_IRecipients;
QB_API extern const IID IID_IRecurrencePattern;
QB_API extern const IID IID_IExceptions;
QB_API extern const IID IID_IException;
}
