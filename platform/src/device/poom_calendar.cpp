// Pocket Outlook's calendar objects: an appointment's recipients, its
// recurrence pattern, the pattern's exceptions. Each holds the item it
// belongs to and asks it for everything, so what it changes is a put on
// that item (stored at the item's next Save).
#include "device/poom_item.h"

#include <qb/faults.h>
#include <win/oleauto.h>

// A const at namespace scope has internal linkage by default; extern with an initializer defines
// the id and lets other modules link to it.
extern "C" QB_API const IID IID_IRecipient = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x04}};
extern "C" QB_API const IID IID_IRecipients = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x05}};
extern "C" QB_API const IID IID_IRecurrencePattern = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x06}};
extern "C" QB_API const IID IID_IExceptions = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x07}};
extern "C" QB_API const IID IID_IException = {0x3c0e8f5a, 0x61d4, 0x4b0e, {0x9a, 0x2f, 0x10, 0x7c, 0x5e, 0x21, 0x84, 0x08}};

namespace qb::poomimpl {

namespace {

// Holds the item an object belongs to for the object's life.
class ItemRef {
public:
    // Counting goes through the IItem base in both constructor and destructor, so the two stay
    // paired on the same interface. The item must be non-null.
    explicit ItemRef(Item* item) : item_(item) { static_cast<IItem*>(item_)->AddRef(); }
    ~ItemRef() { static_cast<IItem*>(item_)->Release(); }
    // A copy would release the item a second time without having added a reference.
    ItemRef(const ItemRef&) = delete;
    ItemRef& operator=(const ItemRef&) = delete;
    Item* operator->() const { return item_; }
    Item* Get() const { return item_; }

private:
    Item* item_;
};

// Keeps the recipient's id and no text, so each read and write goes to the item. The id, unlike an
// index, is not a position in the list.
class RecipientObject final : public ComObject<NoDispatch<IRecipient>> {
public:
    RecipientObject(Item* owner, ULONG id) : owner_(owner), id_(id) {}

    STDMETHODIMP get_Address(BSTR* address) override {
        if (!address) return E_INVALIDARG;
        *address = nullptr;
        // The flag chooses the text: true for the address, false for the name.
        return owner_->RecipientText(id_, true, address);
    }
    STDMETHODIMP put_Address(BSTR address) override { return owner_->SetRecipientAddress(id_, address); }
    STDMETHODIMP get_Name(BSTR* name) override {
        if (!name) return E_INVALIDARG;
        *name = nullptr;
        return owner_->RecipientText(id_, false, name);
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IRecipient, this}, {IID_IDispatch, this}}; }

    ItemRef owner_;
    ULONG id_;
};

class RecipientsObject final : public ComObject<NoDispatch<IRecipients>> {
public:
    // The method Item below hides the type of that name inside this class, so the parameter has to
    // be written as class Item.
    explicit RecipientsObject(class Item* owner) : owner_(owner) {}

    // The out pointer is optional: with null the recipient is still added, and the caller just
    // gets no object for it. On failure *recipient stays null.
    STDMETHODIMP Add(BSTR name, IRecipient** recipient) override {
        if (recipient) *recipient = nullptr;
        QB_RETURN_IF_INJECTED("IRecipients::Add");
        ULONG id = 0;
        HRESULT hr = owner_->AddRecipient(name, &id);
        // The new object takes its own reference on the item, so it can outlive this collection.
        if (SUCCEEDED(hr) && recipient) *recipient = new RecipientObject(owner_.Get(), id);
        return hr;
    }
    STDMETHODIMP Item(int index, IRecipient** recipient) override {
        if (!recipient) return E_INVALIDARG;
        *recipient = nullptr;
        ULONG id = 0;
        // The index is checked by the item, which turns it into the id that the recipient object
        // keeps.
        HRESULT hr = owner_->RecipientAt(index, &id);
        if (SUCCEEDED(hr)) *recipient = new RecipientObject(owner_.Get(), id);
        return hr;
    }
    STDMETHODIMP Remove(int index) override { return owner_->RemoveRecipient(index); }
    STDMETHODIMP get_Count(int* count) override {
        if (!count) return E_INVALIDARG;
        return owner_->RecipientCount(count);
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IRecipients, this}, {IID_IDispatch, this}}; }

    ItemRef owner_;
};

// day_ and deleted_ are copied when the object is made, so get_Deleted keeps its answer even if
// the series changes later. The date and the appointment are asked of the master at each call,
// with day_ as the key.
class ExceptionObject final : public ComObject<NoDispatch<IException>> {
public:
    ExceptionObject(Item* master, const OccurrenceException& ex) : master_(master), day_(ex.day), deleted_(ex.deleted) {}

    STDMETHODIMP get_OriginalDate(DATE* date) override {
        if (!date) return E_INVALIDARG;
        return master_->OriginalDate(day_, date);
    }
    STDMETHODIMP get_Deleted(VARIANT_BOOL* deleted) override {
        if (!deleted) return E_INVALIDARG;
        *deleted = deleted_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_AppointmentItem(IAppointment** appointment) override {
        if (!appointment) return E_INVALIDARG;
        *appointment = nullptr;
        return master_->Occurrence(day_, appointment);
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IException, this}, {IID_IDispatch, this}}; }

    ItemRef master_;
    LONG day_;
    bool deleted_;
};

// Works on a list copied when the collection was opened. Exceptions made or removed afterwards do
// not appear in it; get_Exceptions has to be called again to see them.
class ExceptionsObject final : public ComObject<NoDispatch<IExceptions>> {
public:
    // class Item is spelled out here because the method Item hides the type within the class.
    ExceptionsObject(class Item* master, std::vector<OccurrenceException> list) : master_(master), list_(std::move(list)) {}

    STDMETHODIMP Item(int index, IException** exception) override {
        if (!exception) return E_INVALIDARG;
        *exception = nullptr;
        // Indexes start at 1. In a list of 3, index 1 reads list_[0] and index 3 reads list_[2],
        // while 0 and 4 are refused. The test for index < 1 comes first so that a negative value
        // is not cast to a huge size_t.
        if (index < 1 || static_cast<size_t>(index) > list_.size()) return E_INVALIDARG;
        *exception = new ExceptionObject(master_.Get(), list_[static_cast<size_t>(index) - 1]);
        return S_OK;
    }
    STDMETHODIMP get_Count(int* count) override {
        if (!count) return E_INVALIDARG;
        *count = static_cast<int>(list_.size());
        return S_OK;
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IExceptions, this}, {IID_IDispatch, this}}; }

    ItemRef master_;
    std::vector<OccurrenceException> list_;
};

// Holds no pattern of its own: getters go through the item's ReadPattern and setters through
// EditPattern, so several of these objects on one item work on the same pattern. The end of the
// series is kept in three linked fields, noEndDate, occurrences and patternEnd, which the setters
// adjust together.
class PatternObject final : public ComObject<NoDispatch<IRecurrencePattern>> {
public:
    explicit PatternObject(Item* master) : master_(master) {}

    STDMETHODIMP get_RecurrenceType(long* v) override { return GetLong(v, &Pattern::type); }
    // The check uses the PatternField and the store uses the member pointer, so the two arguments
    // must name the same field.
    STDMETHODIMP put_RecurrenceType(long v) override { return PutLong(PatternField::Type, v, &Pattern::type); }
    STDMETHODIMP get_Interval(long* v) override { return GetLong(v, &Pattern::interval); }
    STDMETHODIMP put_Interval(long v) override { return PutLong(PatternField::Interval, v, &Pattern::interval); }
    STDMETHODIMP get_Instance(long* v) override { return GetLong(v, &Pattern::instance); }
    STDMETHODIMP put_Instance(long v) override { return PutLong(PatternField::Instance, v, &Pattern::instance); }
    STDMETHODIMP get_DayOfWeekMask(long* v) override { return GetLong(v, &Pattern::dayOfWeekMask); }
    STDMETHODIMP put_DayOfWeekMask(long v) override {
        return PutLong(PatternField::DayOfWeekMask, v, &Pattern::dayOfWeekMask);
    }
    STDMETHODIMP get_DayOfMonth(long* v) override { return GetLong(v, &Pattern::dayOfMonth); }
    STDMETHODIMP put_DayOfMonth(long v) override { return PutLong(PatternField::DayOfMonth, v, &Pattern::dayOfMonth); }
    STDMETHODIMP get_MonthOfYear(long* v) override { return GetLong(v, &Pattern::monthOfYear); }
    STDMETHODIMP put_MonthOfYear(long v) override {
        return PutLong(PatternField::MonthOfYear, v, &Pattern::monthOfYear);
    }
    STDMETHODIMP get_NoEndDate(VARIANT_BOOL* v) override {
        if (!v) return E_INVALIDARG;
        return master_->ReadPattern([&](const Pattern& p) {
            *v = p.noEndDate ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    STDMETHODIMP put_NoEndDate(VARIANT_BOOL v) override {
        return master_->EditPattern([&](Pattern& p) {
            // Any nonzero value counts as true, and get_NoEndDate gives it back as VARIANT_TRUE:
            // putting 1 reads as -1.
            p.noEndDate = v != VARIANT_FALSE;
            // An endless series cannot keep a count. patternEnd is left alone, so setting the flag
            // back to false makes the stored end date show again.
            if (p.noEndDate) p.occurrences = 0;
            return S_OK;
        });
    }
    STDMETHODIMP get_Occurrences(long* v) override {
        if (!v) return E_INVALIDARG;
        return master_->ReadPattern([&](const Pattern& p) {
            *v = OccurrencesUpToEnd(p);
            return S_OK;
        });
    }
    STDMETHODIMP put_Occurrences(long v) override {
        if (!ValidPatternValue(PatternField::Occurrences, v)) return E_INVALIDARG;
        return master_->EditPattern([&](Pattern& p) {
            // A count means the series ends. patternEnd keeps its old value, but
            // get_PatternEndDate prefers the count while occurrences is above 0.
            p.noEndDate = false;
            p.occurrences = v;
            return S_OK;
        });
    }
    STDMETHODIMP get_PatternStartDate(DATE* v) override { return GetDate(v, &Pattern::patternStart); }
    STDMETHODIMP put_PatternStartDate(DATE v) override {
        DATE day = 0;
        // The day produced by DayOf is stored in place of the raw value; a date it cannot convert
        // is refused before the pattern is touched.
        if (!DayOf(v, &day)) return E_INVALIDARG;
        return master_->EditPattern([&](Pattern& p) {
            p.patternStart = day;
            return S_OK;
        });
    }
    STDMETHODIMP get_PatternEndDate(DATE* v) override {
        if (!v) return E_INVALIDARG;
        return master_->ReadPattern([&](const Pattern& p) {
            // The order decides which field wins. An endless series gives kPoomNullDate; a
            // positive count gives the day LastOccurrenceDay works out; with no count, or when
            // that function returns false, the stored patternEnd is used. After
            // put_Occurrences(10) the end therefore follows the start date and interval as they
            // stand at the time of reading.
            if (p.noEndDate)
                *v = kPoomNullDate;
            else if (p.occurrences <= 0 || !LastOccurrenceDay(p, v))
                *v = p.patternEnd;
            return S_OK;
        });
    }
    STDMETHODIMP put_PatternEndDate(DATE v) override {
        DATE day = 0;
        if (!DayOf(v, &day)) return E_INVALIDARG;
        return master_->EditPattern([&](Pattern& p) {
            p.noEndDate = false;
            // Clearing the count makes the new date take effect; with a count such as 10 left in
            // place, get_PatternEndDate would go on working the end out from it.
            p.occurrences = 0;
            p.patternEnd = day;
            return S_OK;
        });
    }
    STDMETHODIMP get_StartTime(DATE* v) override { return GetDate(v, &Pattern::startTime); }
    STDMETHODIMP put_StartTime(DATE v) override { return PutDate(v, &Pattern::startTime); }
    STDMETHODIMP get_EndTime(DATE* v) override { return GetDate(v, &Pattern::endTime); }
    STDMETHODIMP put_EndTime(DATE v) override { return PutDate(v, &Pattern::endTime); }

    STDMETHODIMP get_Exceptions(IExceptions** exceptions) override {
        if (!exceptions) return E_INVALIDARG;
        *exceptions = nullptr;
        QB_RETURN_IF_INJECTED("IRecurrencePattern::get_Exceptions");
        std::vector<OccurrenceException> list;
        HRESULT hr = master_->Exceptions(&list);
        // The list is moved into the collection, which then no longer depends on this pattern
        // object, just on the item it references.
        if (SUCCEEDED(hr)) *exceptions = new ExceptionsObject(master_.Get(), std::move(list));
        return hr;
    }
    STDMETHODIMP GetOccurrence(DATE date, IAppointment** occurrence) override {
        if (!occurrence) return E_INVALIDARG;
        *occurrence = nullptr;
        QB_RETURN_IF_INJECTED("IRecurrencePattern::GetOccurrence");
        // DayKey reduces the date to the key by which the item finds occurrences, the same kind of
        // key exceptions carry. 0 means the date has no key and is refused.
        const LONG day = DayKey(date);
        if (!day) return E_INVALIDARG;
        return master_->Occurrence(day, occurrence);
    }

private:
    ComInterfaces InterfaceTable() override {
        return {{IID_IRecurrencePattern, this}, {IID_IDispatch, this}};
    }

    // Shared by the plain number getters. The member pointer names the field, and the copy is made
    // inside ReadPattern's callback, so the pattern is not used outside the item's control.
    HRESULT GetLong(long* out, LONG Pattern::*field) {
        if (!out) return E_INVALIDARG;
        return master_->ReadPattern([&](const Pattern& p) {
            *out = p.*field;
            return S_OK;
        });
    }
    HRESULT PutLong(PatternField check, long value, LONG Pattern::*field) {
        // Validation comes before EditPattern, so a refused value returns E_INVALIDARG without
        // starting an edit.
        if (!ValidPatternValue(check, value)) return E_INVALIDARG;
        return master_->EditPattern([&](Pattern& p) {
            p.*field = value;
            return S_OK;
        });
    }
    HRESULT GetDate(DATE* out, DATE Pattern::*field) {
        if (!out) return E_INVALIDARG;
        return master_->ReadPattern([&](const Pattern& p) {
            *out = p.*field;
            return S_OK;
        });
    }
    // Stores the value as given once ValidPatternDate accepts it; unlike the pattern's start and
    // end dates, it is not passed through DayOf.
    HRESULT PutDate(DATE value, DATE Pattern::*field) {
        if (!ValidPatternDate(value)) return E_INVALIDARG;
        return master_->EditPattern([&](Pattern& p) {
            p.*field = value;
            return S_OK;
        });
    }

    ItemRef master_;
};

}  // namespace

// Each call makes a new collection object, but they all work on this item's recipients. Items
// outside the calendar answer E_NOTIMPL, with *recipients already set to null.
STDMETHODIMP Item::get_Recipients(IRecipients** recipients) {
    if (!recipients) return E_INVALIDARG;
    *recipients = nullptr;
    QB_RETURN_IF_INJECTED("IAppointment::get_Recipients");
    if (!IsCalendar()) return E_NOTIMPL;
    *recipients = new RecipientsObject(this);
    return S_OK;
}

// Asking for the pattern of a plain appointment is enough to make it recurring. An occurrence of a
// series is refused with E_UNEXPECTED and a deleted item with POOM_E_ITEM_NOT_FOUND, both before
// anything changes.
STDMETHODIMP Item::GetRecurrencePattern(IRecurrencePattern** pattern) {
    if (!pattern) return E_INVALIDARG;
    *pattern = nullptr;
    QB_RETURN_IF_INJECTED("IAppointment::GetRecurrencePattern");
    {
        // The lock covers the checks and the creation together, so two callers cannot both find
        // pattern_ empty and the second replace the first one's pattern. It is released before the
        // wrapper object is made.
        std::lock_guard<std::mutex> lock(mutex_);
        if (IsOccurrence()) return E_UNEXPECTED;
        if (deleted_) return POOM_E_ITEM_NOT_FOUND;
        if (!pattern_) {
            // The appointment becomes recurring: a put, like any setter.
            DATE start = kPoomNullDate, end = kPoomNullDate;
            // The results are ignored on purpose of the defaults above: a date that is not filled
            // in goes to DefaultPattern as kPoomNullDate.
            ReadDate(PIMPR_START, &start);
            ReadDate(PIMPR_END, &end);
            pattern_ = DefaultPattern(start, end);
            // Marks the new pattern as a pending change; a later call finds pattern_ set and
            // leaves the mark as it is.
            patternChanged_ = true;
        }
    }
    *pattern = new PatternObject(this);
    return S_OK;
}

}  // namespace qb::poomimpl
