// One contact, appointment or task as an application object holds it, and
// the occurrences of recurring appointments (an appointment of their own
// whose changes are stored as exceptions beside their appointment).
#pragma once

#include "device/poom_store.h"

#include <qb/comobject.h>

#include <functional>

namespace qb::poomimpl {

// Pocket Outlook's "no date": 1 January 4501.
constexpr DATE kPoomNullDate = 949998.0;

inline int ItemTypeOfFolder(int folder) {
    switch (folder) {
    case olFolderCalendar: return olAppointmentItem;
    case olFolderContacts: return olContactItem;
    default: return olTaskItem;
    }
}

// Our objects have no type information; late binding is not offered.
template <class I>
class NoDispatch : public I {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo) *pctinfo = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
        if (pp) *pp = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};

// The values read from the store plus what was put since the last Save.
class Item final : public ComObject<NoDispatch<IItem>, NoDispatch<IAppointment>> {
public:
    // A stored item (oid not 0) or a new one (oid 0, `data` names its folder).
    Item(PoomStore& store, ULONG app, CEOID oid, ItemData data);

    // The interface an application hands out for this item.
    IDispatch* Primary();

    // ---- IItem ----
    STDMETHODIMP GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** buffer, ULONG* size,
                          HANDLE heap) override;
    STDMETHODIMP SetProps(ULONG flags, WORD count, CEPROPVAL* vals) override;
    STDMETHODIMP Save() override;
    STDMETHODIMP Delete() override;
    STDMETHODIMP OpenProperty(CEPROPID prop, DWORD mode, IStream** stream) override;
    STDMETHODIMP get_Oid(CEOID* oid) override;
    STDMETHODIMP get_DefaultItemType(int* type) override;

    // A committed stream reaches the store at once: a new item is stored by
    // it (its Save still follows), a stored one changes.
    HRESULT CommitStream(CEPROPID prop, const std::vector<BYTE>& bytes);

    // ---- IAppointment ----
    STDMETHODIMP get_Oid(long* oid) override;
    STDMETHODIMP get_Subject(BSTR* p) override { return GetString(PIMPR_SUBJECT, p); }
    STDMETHODIMP put_Subject(BSTR s) override { return PutString(PIMPR_SUBJECT, s); }
    STDMETHODIMP get_Location(BSTR* p) override { return GetString(PIMPR_LOCATION, p); }
    STDMETHODIMP put_Location(BSTR s) override { return PutString(PIMPR_LOCATION, s); }
    STDMETHODIMP get_Body(BSTR* p) override { return GetString(PIMPR_BODY_TEXT, p); }
    STDMETHODIMP put_Body(BSTR s) override { return PutString(PIMPR_BODY_TEXT, s); }
    STDMETHODIMP get_Categories(BSTR* p) override { return GetString(PIMPR_CATEGORIES, p); }
    STDMETHODIMP put_Categories(BSTR s) override { return PutString(PIMPR_CATEGORIES, s); }
    STDMETHODIMP get_Start(DATE* d) override { return GetDate(PIMPR_START, d); }
    STDMETHODIMP put_Start(DATE d) override { return PutDate(PIMPR_START, d); }
    STDMETHODIMP get_End(DATE* d) override { return GetDate(PIMPR_END, d); }
    STDMETHODIMP put_End(DATE d) override { return PutDate(PIMPR_END, d); }
    STDMETHODIMP get_AllDayEvent(VARIANT_BOOL* f) override { return GetBool(PIMPR_ALL_DAY_EVENT, f); }
    STDMETHODIMP put_AllDayEvent(VARIANT_BOOL f) override { return PutLong(PIMPR_ALL_DAY_EVENT, f ? 1 : 0); }
    STDMETHODIMP get_ReminderSet(VARIANT_BOOL* f) override { return GetBool(PIMPR_REMINDER_SET, f); }
    STDMETHODIMP put_ReminderSet(VARIANT_BOOL f) override { return PutLong(PIMPR_REMINDER_SET, f ? 1 : 0); }
    STDMETHODIMP get_ReminderMinutesBeforeStart(long* l) override {
        return GetLong(PIMPR_REMINDER_MINUTES_BEFORE_START, l);
    }
    STDMETHODIMP put_ReminderMinutesBeforeStart(long l) override {
        return PutLong(PIMPR_REMINDER_MINUTES_BEFORE_START, static_cast<DWORD>(l));
    }
    STDMETHODIMP get_ReminderOptions(long* l) override { return GetLong(PIMPR_REMINDER_OPTIONS, l); }
    STDMETHODIMP put_ReminderOptions(long l) override { return PutLong(PIMPR_REMINDER_OPTIONS, static_cast<DWORD>(l)); }
    STDMETHODIMP get_IsRecurring(VARIANT_BOOL* f) override;
    STDMETHODIMP GetRecurrencePattern(IRecurrencePattern** pattern) override;
    STDMETHODIMP ClearRecurrencePattern() override;
    STDMETHODIMP get_Recipients(IRecipients** recipients) override;

    // ---- What the calendar objects ask of the item that owns them ----
    // Attendees, by index (1-based) or by the id an attendee keeps.
    HRESULT RecipientCount(int* count);
    HRESULT RecipientAt(int index, ULONG* id);
    HRESULT AddRecipient(BSTR name, ULONG* id);
    HRESULT RemoveRecipient(int index);
    HRESULT RecipientText(ULONG id, bool address, BSTR* text);
    HRESULT SetRecipientAddress(ULONG id, BSTR address);
    // The pattern (E_UNEXPECTED once it was cleared), read or changed; a
    // change that `edit` accepts is a put on the appointment.
    HRESULT ReadPattern(const std::function<HRESULT(const Pattern&)>& read);
    HRESULT EditPattern(const std::function<HRESULT(Pattern&)>& edit);
    // The exceptions as held now, the original start of an occurrence, and
    // the occurrence of a local day (yyyymmdd).
    HRESULT Exceptions(std::vector<OccurrenceException>* exceptions);
    HRESULT OriginalDate(LONG day, DATE* date);
    HRESULT Occurrence(LONG day, IAppointment** occurrence);
    // Stores an exception of this appointment (an occurrence's Save or Delete).
    HRESULT StoreException(const OccurrenceException& exception);

private:
    ~Item() override;
    ComInterfaces InterfaceTable() override;

    bool IsCalendar() const { return folder_ == olFolderCalendar; }
    bool IsOccurrence() const { return master_ != nullptr; }
    // Whether anything was put since the last Save (a new item counts).
    bool Dirty() const;
    void Put(WORD pid, std::optional<PropValue> v);
    const PropValue* Find(CEPROPID prop);
    HRESULT GetString(CEPROPID prop, BSTR* out);
    HRESULT PutString(CEPROPID prop, BSTR s);
    HRESULT GetLong(CEPROPID prop, long* out);
    HRESULT GetBool(CEPROPID prop, VARIANT_BOOL* out);
    HRESULT PutLong(CEPROPID prop, DWORD x);
    HRESULT GetDate(CEPROPID prop, DATE* out);
    HRESULT ReadDate(CEPROPID prop, DATE* out);  // the caller holds the lock
    HRESULT PutDate(CEPROPID prop, DATE d);
    bool AllDay();
    // An all-day appointment runs from midnight to midnight.
    void NormalizeAllDay();
    HRESULT SaveAppointmentOrItem();
    HRESULT SaveOccurrence();

    PoomStore& store_;
    ULONG app_;
    int folder_;
    std::mutex mutex_;
    CEOID oid_;
    PropMap props_;
    std::set<WORD> changed_;  // put or deleted since the last Save
    bool created_;            // never saved: its first Save notifies whatever was put
    bool deleted_ = false;

    // Appointments.
    RecipientList recipients_;
    ULONG nextRecipientId_ = 1;
    bool recipientsChanged_ = false;
    std::optional<Pattern> pattern_;
    bool patternChanged_ = false;  // pattern_ to be stored at the next Save
    bool patternDropped_ = false;  // the stored pattern goes at the next Save
    std::vector<OccurrenceException> exceptions_;

    // Occurrences: the appointment (held), the local day, and the values put
    // on the occurrence by earlier saves.
    friend HRESULT MakeOccurrence(Item* master, LONG day, const OccurrenceException* exception, DATE start,
                                  DATE end, IAppointment** out);
    Item* master_ = nullptr;
    LONG day_ = 0;
    PropMap occurrencePuts_;
    bool ownRecipients_ = false;
};

// A date's FILETIME as Pocket Outlook stores it (local time).
bool DateToFileTime(DATE date, FILETIME* ft);

}  // namespace qb::poomimpl
