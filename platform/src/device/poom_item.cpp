// Pocket Outlook's items: values, streams, saving and deleting, appointments'
// attendees and patterns as the item holds them, and occurrences.
#include "device/poom_item.h"

#include <qb/faults.h>
#include <win/automation.h>
#include <win/files.h>
#include <win/oleauto.h>
#include <win/time.h>

#include <algorithm>
#include <cstring>

namespace qb::poomimpl {

namespace {

// Holds one contact, task or appointment in memory and moves its changes to and from the store.
// Puts land in props_ and are noted in changed_ until Save turns them into an insert or an update;
// a committed stream bypasses that and writes at once. An occurrence is an Item too, built by
// MakeOccurrence from its appointment's current fields, and its Save and Delete go back through
// the appointment's StoreException. Methods that touch changing state take the item's own mutex,
// which is not recursive, so helpers such as Find, Put, ReadDate and AllDay expect the caller to
// hold it already.
constexpr ULONGLONG kTicksPerDay = 864000000000ull;

// A stream over one property of an item; written bytes reach the item at Commit.
class PropStream final : public devstores::BufferStream {
public:
    // The stream keeps its own reference on the item, so it can still commit after the caller has
    // released the item. The cast picks one of the two interface bases, each of which has an
    // AddRef.
    PropStream(Item* item, CEPROPID prop, std::vector<BYTE> bytes, bool writable)
        : BufferStream(std::move(bytes), writable), item_(item), prop_(prop) {
        static_cast<IItem*>(item_)->AddRef();
    }
    ~PropStream() override { static_cast<IItem*>(item_)->Release(); }

protected:
    HRESULT Store(const std::vector<BYTE>& bytes) override { return item_->CommitStream(prop_, bytes); }

private:
    Item* item_;
    CEPROPID prop_;
};

// Joins the two halves of a FILETIME into one count of 100 ns units that can be calculated with. A
// value shorter than 8 bytes leaves the missing bytes zero instead of reading past its end.
ULONGLONG Ticks(const PropValue& v) {
    FILETIME ft{};
    std::memcpy(&ft, v.bytes.data(), std::min<size_t>(8, v.bytes.size()));
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

PropValue TicksValue(ULONGLONG ticks) {
    const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    PropValue v{CEVT_FILETIME, std::vector<BYTE>(8)};
    std::memcpy(v.bytes.data(), &ft, 8);
    return v;
}

// Copies by length, so embedded zeros survive. The result is null when allocation fails, which
// RecipientText turns into E_OUTOFMEMORY.
BSTR TextBstr(const std::u16string& s) {
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()));
}

// A null BSTR is a valid empty string: SysStringLen gives 0 for it, and the literal only supplies
// a pointer that may be read.
std::u16string BstrText(BSTR s) { return std::u16string(s ? s : u"", SysStringLen(s)); }

}  // namespace

// Goes through SYSTEMTIME with no time zone conversion, so the clock time in the DATE is the one
// stored.
bool DateToFileTime(DATE date, FILETIME* ft) {
    SYSTEMTIME st;
    return VariantTimeToSystemTime(date, &st) && SystemTimeToFileTime(&st, ft);
}

// An oid of 0 marks an item the store does not know yet, which makes it count as dirty from the
// start.
Item::Item(PoomStore& store, ULONG app, CEOID oid, ItemData data)
    : store_(store),
      app_(app),
      folder_(data.folder),
      oid_(oid),
      props_(std::move(data.props)),
      created_(oid == 0),
      recipients_(std::move(data.recipients)),
      pattern_(std::move(data.pattern)),
      exceptions_(std::move(data.exceptions)) {
    // Attendee ids belong to this object only and are dealt out afresh from 1 on each
    // construction, whatever ids the list came with.
    for (Recipient& r : recipients_) r.id = nextRecipientId_++;
}

Item::~Item() {
    // Gives back the reference that MakeOccurrence took on the appointment.
    if (master_) static_cast<IAppointment*>(master_)->Release();
}

IDispatch* Item::Primary() {
    if (IsCalendar()) return static_cast<IAppointment*>(this);
    return static_cast<IItem*>(this);
}

ComInterfaces Item::InterfaceTable() {
    IAppointment* appointment = IsCalendar() ? static_cast<IAppointment*>(this) : nullptr;
    // IDispatch must answer with the same interface Primary hands out, so that an appointment's
    // dispatch pointer is its IAppointment.
    return {{IID_IDispatch, Primary()}, {IID_IItem, static_cast<IItem*>(this)}, {IID_IAppointment, appointment}};
}

bool Item::Dirty() const {
    return created_ || !changed_.empty() || recipientsChanged_ || patternChanged_ || patternDropped_;
}

// ---- IItem ----

STDMETHODIMP Item::GetProps(const CEPROPID* ids, ULONG flags, WORD count, CEPROPVAL** buffer, ULONG* size,
                            HANDLE heap) {
    // The lock is held until PackProps returns, because the lookup gives it pointers straight into
    // props_.
    QB_RETURN_IF_INJECTED("IItem::GetProps");
    std::lock_guard<std::mutex> lock(mutex_);
    // Whether an appointment recurs is not a value of its own: the pattern says.
    PropValue recurring{CEVT_BOOL, std::vector<BYTE>(4)};
    recurring.bytes[0] = IsOccurrence() || pattern_ ? 1 : 0;
    return PackProps(ids, count, flags, buffer, size, heap, [&](CEPROPID id) -> const PropValue* {
        if (IsCalendar() && id == PIMPR_IS_RECURRING) return &recurring;
        // Values are keyed by the id half of the property id alone, so a type that differs from
        // the stored one still finds the value here. Find is stricter and also compares types.
        auto it = props_.find(PropIdFromPropID(id));
        return it == props_.end() ? nullptr : &it->second;
    });
}

STDMETHODIMP Item::SetProps(ULONG, WORD count, CEPROPVAL* vals) {
    if (count && !vals) return E_INVALIDARG;
    QB_RETURN_IF_INJECTED("IItem::SetProps");
    // All values are converted into a separate list first, and only then applied under the lock. A
    // bad third value therefore leaves the first two unapplied as well.
    std::vector<std::pair<WORD, std::optional<PropValue>>> changes;
    for (WORD i = 0; i < count; ++i) {
        // Nothing is put when one value is bad.
        if (IsCalendar() && PropIdFromPropID(vals[i].propid) == PropIdFromPropID(PIMPR_IS_RECURRING))
            return E_INVALIDARG;
        WORD pid = PropIdFromPropID(vals[i].propid);
        if (vals[i].wFlags & CEDB_PROPDELETE) {
            // An empty optional stands for a deletion; Put erases the value for it but still
            // records the id as changed.
            changes.emplace_back(pid, std::nullopt);
            continue;
        }
        PropValue v;
        HRESULT hr = ToPropValue(vals[i], &v);
        if (FAILED(hr)) return hr;
        changes.emplace_back(pid, std::move(v));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    for (auto& [pid, v] : changes) Put(pid, std::move(v));
    return S_OK;
}

STDMETHODIMP Item::Save() {
    QB_RETURN_IF_INJECTED("IItem::Save");
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    return IsOccurrence() ? SaveOccurrence() : SaveAppointmentOrItem();
}

HRESULT Item::SaveAppointmentOrItem() {
    // Must run before the change is built: the adjusted start and end are themselves puts, and
    // reach the store only by being in changed_.
    if (IsCalendar() && Dirty()) NormalizeAllDay();
    HRESULT hr = S_OK;
    // Insert fills in oid_, so later saves take the update branch. An item already stored by
    // CommitStream comes here with an oid and is updated too, with created_ still making it dirty.
    if (oid_ == 0) {
        ItemData data;
        data.folder = folder_;
        data.props = props_;
        data.recipients = recipients_;
        data.pattern = pattern_;
        hr = store_.Insert(app_, data, &oid_);
    } else if (Dirty()) {
        ItemChange change;
        // changed_ holds only ids; whether each was put or deleted is read from props_ now. An id
        // put and then deleted before this Save is sent as a deletion.
        for (WORD pid : changed_) {
            auto it = props_.find(pid);
            if (it != props_.end())
                change.puts[pid] = it->second;
            else
                change.deletes.insert(pid);
        }
        if (recipientsChanged_) change.recipients = recipients_;
        // The drop and the new pattern are tested separately, so one change can carry both.
        change.dropPattern = patternDropped_;
        if (patternChanged_ && pattern_) change.pattern = pattern_;
        hr = store_.Update(app_, oid_, change);
    }
    // The marks are cleared only on success, so after a failed Save the same changes are still
    // pending and Save can be tried again.
    if (SUCCEEDED(hr)) {
        // Exceptions belong to the pattern that was dropped. They are kept until the store has
        // accepted the drop.
        if (patternDropped_) exceptions_.clear();
        created_ = false;
        changed_.clear();
        recipientsChanged_ = patternChanged_ = patternDropped_ = false;
    }
    return hr;
}

// Takes the appointment's lock inside StoreException while holding the occurrence's own. The order
// is occurrence first, then appointment; code holding the appointment's lock must not call a
// locking method of an occurrence.
HRESULT Item::SaveOccurrence() {
    if (!Dirty()) return S_OK;
    // The exception keeps every value ever put on the occurrence.
    PropMap puts = occurrencePuts_;
    for (WORD pid : changed_) {
        auto it = props_.find(pid);
        // A deleted value is recorded as an empty PropValue rather than left out, so that it also
        // hides the appointment's value; MakeOccurrence erases a property whose type is 0.
        puts[pid] = it != props_.end() ? it->second : PropValue{};
    }
    // Once an occurrence has its own attendees it keeps them: the flag stays set on later saves
    // even when the list was not touched again.
    OccurrenceException ex{day_, false, puts, ownRecipients_ || recipientsChanged_, recipients_};
    HRESULT hr = master_->StoreException(ex);
    if (SUCCEEDED(hr)) {
        occurrencePuts_ = std::move(puts);
        ownRecipients_ = ex.ownRecipients;
        changed_.clear();
        recipientsChanged_ = false;
    }
    return hr;
}

STDMETHODIMP Item::Delete() {
    QB_RETURN_IF_INJECTED("IItem::Delete");
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    if (IsOccurrence()) {
        // Deleting an occurrence stores a deleted exception for its day, leaving the appointment
        // and its other days in place. It fails with E_UNEXPECTED if the appointment itself was
        // never stored.
        HRESULT hr = master_->StoreException(OccurrenceException{day_, true, {}, false, {}});
        if (FAILED(hr)) return hr;
    } else if (oid_ != 0) {
        HRESULT hr = store_.Remove(app_, oid_);
        if (FAILED(hr)) return hr;
    }
    // Reached only when the store accepted the removal, or when a new item had nothing stored.
    // From here on puts, Save and a second Delete report the item as not found, while the plain
    // getters still answer from memory.
    deleted_ = true;
    return S_OK;
}

STDMETHODIMP Item::OpenProperty(CEPROPID prop, DWORD mode, IStream** stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    WORD type = TypeFromPropID(prop);
    if (type != CEVT_PIM_STREAM && type != CEVT_BLOB && type != CEVT_LPWSTR) return E_INVALIDARG;
    if (!(mode & (GENERIC_READ | GENERIC_WRITE))) return E_INVALIDARG;
    // An occurrence's values are stored with its exception, never by a stream.
    if (IsOccurrence()) return E_UNEXPECTED;
    QB_RETURN_IF_INJECTED("IItem::OpenProperty");
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    std::vector<BYTE> bytes;
    auto it = props_.find(PropIdFromPropID(prop));
    // A value of another type under the same id does not count as held, since its bytes would be
    // misread through this stream.
    bool held = it != props_.end() && it->second.type == type;
    // Only a read-only open needs an existing value. With write access a missing one simply starts
    // as an empty stream.
    if (!(mode & GENERIC_WRITE) && !held) return STG_E_FILENOTFOUND;
    // Opening for writing alone starts empty even when a value exists, so the commit replaces the
    // old bytes instead of editing them.
    if ((mode & GENERIC_READ) && held) bytes = it->second.bytes;
    *stream = new PropStream(this, prop, std::move(bytes), (mode & GENERIC_WRITE) != 0);
    return S_OK;
}

STDMETHODIMP Item::get_Oid(CEOID* oid) {
    if (!oid) return E_INVALIDARG;
    // Gives 0 until the first Save or stream commit has stored the item. An occurrence reports the
    // oid of its appointment.
    std::lock_guard<std::mutex> lock(mutex_);
    *oid = oid_;
    return S_OK;
}

STDMETHODIMP Item::get_DefaultItemType(int* type) {
    if (!type) return E_INVALIDARG;
    *type = ItemTypeOfFolder(folder_);
    return S_OK;
}

HRESULT Item::CommitStream(CEPROPID prop, const std::vector<BYTE>& bytes) {
    QB_RETURN_IF_INJECTED("IItem::CommitStream");
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    WORD pid = PropIdFromPropID(prop);
    PropValue v{TypeFromPropID(prop), bytes};
    // A full copy, so that a store failure can put the item back as it was before the commit.
    PropMap before = props_;
    // An empty stream deletes the property, unlike PutString, which stores an empty string as a
    // value.
    if (bytes.empty())
        props_.erase(pid);
    else
        props_[pid] = v;
    HRESULT hr;
    if (oid_ == 0) {
        // Carries the folder and every value put so far, but not attendees or a pattern. Those
        // stay marked as changed and follow with the next Save, as created_ and changed_ are not
        // cleared here.
        ItemData data;
        data.folder = folder_;
        data.props = props_;
        hr = store_.Insert(app_, data, &oid_);
    } else {
        ItemChange change;
        if (bytes.empty())
            change.deletes.insert(pid);
        else
            change.puts[pid] = v;
        hr = store_.Update(app_, oid_, change);
    }
    if (FAILED(hr)) props_ = std::move(before);
    return hr;
}

// ---- IAppointment ----

STDMETHODIMP Item::get_Oid(long* oid) {
    if (!oid) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *oid = static_cast<long>(oid_);
    // GetItemFromOid casts the long back to a CEOID, so the value given here can be passed to it
    // unchanged.
    return S_OK;
}

STDMETHODIMP Item::get_IsRecurring(VARIANT_BOOL* f) {
    if (!f) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    *f = IsOccurrence() || pattern_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP Item::ClearRecurrencePattern() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsOccurrence()) return E_UNEXPECTED;
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    // Clearing what is not there puts nothing.
    if (!pattern_) return S_OK;
    // Only memory changes here; the stored pattern goes at the next Save. patternChanged_ is reset
    // because an earlier edit has no pattern left to store.
    pattern_.reset();
    patternChanged_ = false;
    patternDropped_ = true;
    return S_OK;
}

// ---- Values ----

void Item::Put(WORD pid, std::optional<PropValue> v) {
    if (v)
        props_[pid] = std::move(*v);
    else
        props_.erase(pid);
    // Recorded for deletions as well, since a missing entry in props_ alone would not tell Save
    // that something has to be deleted.
    changed_.insert(pid);
}

// Returns null when the stored type differs, so the typed getters fall back to their defaults. The
// pointer is good only while the lock is held and props_ is unchanged.
const PropValue* Item::Find(CEPROPID prop) {
    auto it = props_.find(PropIdFromPropID(prop));
    return it != props_.end() && it->second.type == TypeFromPropID(prop) ? &it->second : nullptr;
}

// A missing value reads as an allocated empty string, not as null. The length comes from the byte
// count, as PutString stores no terminator: a five-letter subject is 10 bytes and gives 5
// characters.
HRESULT Item::GetString(CEPROPID prop, BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    const PropValue* v = Find(prop);
    *out = v ? SysAllocStringLen(reinterpret_cast<const OLECHAR*>(v->bytes.data()),
                                 static_cast<UINT>(v->bytes.size() / sizeof(OLECHAR)))
             : SysAllocString(u"");
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT Item::PutString(CEPROPID prop, BSTR s) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    PropValue v{TypeFromPropID(prop), {}};
    // A null BSTR has length 0 and is stored as an empty string.
    UINT n = SysStringLen(s);
    if (n) v.bytes.assign(reinterpret_cast<const BYTE*>(s), reinterpret_cast<const BYTE*>(s) + n * sizeof(OLECHAR));
    Put(PropIdFromPropID(prop), std::move(v));
    return S_OK;
}

HRESULT Item::GetLong(CEPROPID prop, long* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    const PropValue* v = Find(prop);
    // Stays 0 for a missing or short value, which the caller cannot tell from a stored 0. The cast
    // through LONG keeps the sign where long is wider than 32 bits: 0xFFFFFFFF reads as -1.
    DWORD x = 0;
    if (v && v->bytes.size() >= 4) std::memcpy(&x, v->bytes.data(), 4);
    *out = static_cast<long>(static_cast<LONG>(x));
    return S_OK;
}

HRESULT Item::GetBool(CEPROPID prop, VARIANT_BOOL* out) {
    if (!out) return E_INVALIDARG;
    long x = 0;
    // GetLong takes the lock, so this method must not hold it.
    GetLong(prop, &x);
    *out = x ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT Item::PutLong(CEPROPID prop, DWORD x) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    PropValue v{TypeFromPropID(prop), std::vector<BYTE>(4)};
    std::memcpy(v.bytes.data(), &x, 4);
    Put(PropIdFromPropID(prop), std::move(v));
    return S_OK;
}

HRESULT Item::GetDate(CEPROPID prop, DATE* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    return ReadDate(prop, out);
}

HRESULT Item::ReadDate(CEPROPID prop, DATE* out) {
    const PropValue* v = Find(prop);
    // No date is not an error: callers get success with the null date.
    if (!v || v->bytes.size() < 8) {
        *out = kPoomNullDate;
        return S_OK;
    }
    FILETIME ft;
    std::memcpy(&ft, v->bytes.data(), 8);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st) || !SystemTimeToVariantTime(&st, out)) return E_FAIL;
    return S_OK;
}

HRESULT Item::PutDate(CEPROPID prop, DATE d) {
    FILETIME ft;
    // Converted before the lock is taken and before anything is put, so an invalid date leaves the
    // item as it was.
    if (!DateToFileTime(d, &ft)) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    PropValue v{TypeFromPropID(prop), std::vector<BYTE>(8)};
    std::memcpy(v.bytes.data(), &ft, 8);
    Put(PropIdFromPropID(prop), std::move(v));
    return S_OK;
}

bool Item::AllDay() {
    const PropValue* v = Find(PIMPR_ALL_DAY_EVENT);
    return v && v->bytes.size() >= 4 && (v->bytes[0] | v->bytes[1] | v->bytes[2] | v->bytes[3]) != 0;
}

// Rounds the start down and the end up to midnight. A start of 09:30 and an end of 10:00 on the
// 5th become 00:00 on the 5th and 00:00 on the 6th; an end already at midnight stays. Without a
// start nothing is adjusted.
void Item::NormalizeAllDay() {
    const PropValue* start = Find(PIMPR_START);
    const PropValue* end = Find(PIMPR_END);
    if (!AllDay() || !start) return;
    const ULONGLONG s = Ticks(*start);
    const ULONGLONG from = s - s % kTicksPerDay;
    ULONGLONG to = end ? Ticks(*end) : from;
    // Adding one tick less than a day before dividing rounds up, yet leaves an exact midnight
    // alone.
    to = (to + kTicksPerDay - 1) / kTicksPerDay * kTicksPerDay;
    // The event lasts at least one day. This covers a missing end, an end equal to a midnight
    // start, and an end before the start.
    if (to <= from) to = from + kTicksPerDay;
    // Put only when the value moves, so times that are already right are not marked as changed.
    if (from != s) Put(PropIdFromPropID(PIMPR_START), TicksValue(from));
    if (!end || Ticks(*end) != to) Put(PropIdFromPropID(PIMPR_END), TicksValue(to));
}

// ---- Attendees ----

HRESULT Item::RecipientCount(int* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    *count = static_cast<int>(recipients_.size());
    return S_OK;
}

HRESULT Item::RecipientAt(int index, ULONG* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 1 || static_cast<size_t>(index) > recipients_.size()) return E_INVALIDARG;
    *id = recipients_[static_cast<size_t>(index) - 1].id;
    return S_OK;
}

HRESULT Item::AddRecipient(BSTR name, ULONG* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    // Ids only count up and are not reused after a removal, so an id held for a removed attendee
    // can never come to mean a new one.
    recipients_.push_back(Recipient{BstrText(name), u"", nextRecipientId_++});
    recipientsChanged_ = true;
    *id = recipients_.back().id;
    return S_OK;
}

HRESULT Item::RemoveRecipient(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    if (index < 1 || static_cast<size_t>(index) > recipients_.size()) return E_INVALIDARG;
    // Later attendees move down one index but keep their ids. With ids 1, 2, 3, removing index 2
    // makes index 2 give id 3, and the next attendee added gets id 4.
    recipients_.erase(recipients_.begin() + (index - 1));
    recipientsChanged_ = true;
    return S_OK;
}

HRESULT Item::RecipientText(ULONG id, bool address, BSTR* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Recipient& r : recipients_)
        if (r.id == id) {
            *text = TextBstr(address ? r.address : r.name);
            return *text ? S_OK : E_OUTOFMEMORY;
        }
    return POOM_E_ITEM_NOT_FOUND;  // removed from the item
}

HRESULT Item::SetRecipientAddress(ULONG id, BSTR address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    for (Recipient& r : recipients_)
        if (r.id == id) {
            r.address = BstrText(address);
            recipientsChanged_ = true;
            return S_OK;
        }
    return POOM_E_ITEM_NOT_FOUND;
}

// ---- The pattern and its occurrences ----

HRESULT Item::ReadPattern(const std::function<HRESULT(const Pattern&)>& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pattern_) return E_UNEXPECTED;
    return read(*pattern_);
}

HRESULT Item::EditPattern(const std::function<HRESULT(Pattern&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    if (!pattern_) return E_UNEXPECTED;
    // The edit works on a copy, so one that fails halfway leaves the held pattern untouched and
    // unmarked.
    Pattern changed = *pattern_;
    HRESULT hr = edit(changed);
    if (FAILED(hr)) return hr;
    pattern_ = changed;
    patternChanged_ = true;
    return S_OK;
}

HRESULT Item::Exceptions(std::vector<OccurrenceException>* exceptions) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pattern_) return E_UNEXPECTED;
    *exceptions = exceptions_;
    return S_OK;
}

HRESULT Item::OriginalDate(LONG day, DATE* date) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pattern_) return E_UNEXPECTED;
    *date = OriginalStart(*pattern_, AllDay(), day);
    return S_OK;
}

// The exception for the day is looked up before the pattern, because it can remove the occurrence
// altogether or keep it alive where the pattern no longer produces that day.
HRESULT Item::Occurrence(LONG day, IAppointment** occurrence) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    if (!pattern_) return E_UNEXPECTED;
    const OccurrenceException* ex = nullptr;
    for (const OccurrenceException& e : exceptions_)
        if (e.day == day) ex = &e;
    if (ex && ex->deleted) return POOM_E_ITEM_NOT_FOUND;
    DATE start = 0, end = 0;
    if (!OccurrenceOnDay(*pattern_, AllDay(), day, &start, &end)) {
        // An exception stays an occurrence even when the pattern changed since.
        if (!ex) return POOM_E_ITEM_NOT_FOUND;
        // The pattern gives no times for this day, so both start from the original start; a start
        // or end stored in the exception then replaces them in MakeOccurrence.
        start = end = OriginalStart(*pattern_, AllDay(), day);
    }
    return MakeOccurrence(this, day, ex, start, end, occurrence);
}

HRESULT Item::StoreException(const OccurrenceException& exception) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deleted_) return POOM_E_ITEM_NOT_FOUND;
    if (oid_ == 0) return E_UNEXPECTED;  // never stored: save the appointment first
    // The store goes first, so exceptions_ never shows an exception that failed to be stored.
    HRESULT hr = store_.PutException(app_, oid_, exception);
    if (FAILED(hr)) return hr;
    // Keeps the list sorted by day with one entry per day. With 20240105 and 20240119 held,
    // 20240112 goes in between, while a second 20240119 replaces the first; a day after all others
    // is appended.
    auto at = std::find_if(exceptions_.begin(), exceptions_.end(),
                           [&](const OccurrenceException& e) { return e.day >= exception.day; });
    if (at != exceptions_.end() && at->day == exception.day)
        *at = exception;
    else
        exceptions_.insert(at, exception);
    return S_OK;
}

HRESULT MakeOccurrence(Item* master, LONG day, const OccurrenceException* ex, DATE start, DATE end,
                       IAppointment** out) {
    // Called with the master's lock held: everything is taken from its fields.
    ItemData data;
    data.folder = olFolderCalendar;
    // Values are layered: the appointment's current ones, unsaved puts included, then this day's
    // start and end, then the exception's puts, which win. Changing the order would lose a moved
    // start.
    data.props = master->props_;
    data.recipients = ex && ex->ownRecipients ? ex->recipients : master->recipients_;
    FILETIME ft;
    if (DateToFileTime(start, &ft)) data.props[PropIdFromPropID(PIMPR_START)] = TicksValue(
        (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    if (DateToFileTime(end, &ft)) data.props[PropIdFromPropID(PIMPR_END)] = TicksValue(
        (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    if (ex)
        for (const auto& [pid, v] : ex->props) {
            if (v.type == 0)
                data.props.erase(pid);
            else
                data.props[pid] = v;
        }
    auto* occurrence = new Item(master->store_, master->app_, master->oid_, std::move(data));
    // An occurrence of an appointment not yet stored is built with oid 0 and would count as new;
    // resetting this lets Save do nothing until something is put.
    occurrence->created_ = false;
    occurrence->master_ = master;
    // The occurrence saves and deletes through its appointment, so it keeps it alive until its own
    // destructor runs.
    static_cast<IAppointment*>(master)->AddRef();
    occurrence->day_ = day;
    if (ex) {
        // Without the earlier puts, the next Save of this occurrence would replace the exception
        // with only the newest changes.
        occurrence->occurrencePuts_ = ex->props;
        occurrence->ownRecipients_ = ex->ownRecipients;
    }
    *out = static_cast<IAppointment*>(occurrence);
    return S_OK;
}

}  // namespace qb::poomimpl
