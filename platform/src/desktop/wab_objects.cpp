// The address book's COM objects (WAB object, address book, containers,
// entries, contents tables), WABOpen with the libraries that carry it, and
// the installation.
#include "desktop/icons.h"
#include "desktop/wab_book.h"

#include <qb/comobject.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/strings.h>
#include <qb/wab.h>
#include <win/registry.h>
#include <win/strings.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

extern "C" {
// The four MAPI identifiers differ only in their first field and share the tail C0...46. The
// InterfaceTable methods below pair these values with the pointers handed out for them.
const IID IID_IAddrBook = {0x00020309, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IMailUser = {0x0002030A, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IABContainer = {0x0002030D, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDistList = {0x0002030E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IWABObject = {0x4ad64a6e, 0x3b25, 0x4f0e, {0x9a, 0x4d, 0x1b, 0x0e, 0x57, 0x2c, 0x61, 0x30}};
}

namespace qb::wab {

namespace {

// Each of the three keys carries its text in the key's unnamed value, so they are written with an
// empty value name and read with a null one.
constexpr const char16_t* kDllPathKey = u"Software\\Microsoft\\WAB\\DLLPath";
constexpr const char16_t* kFileNameKey = u"Software\\Microsoft\\WAB\\WAB4\\Wab File Name";
constexpr const char16_t* kProgramKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\wab.exe";

// Counts top-level buffers alone: AllocBuffer and Problems raise it, FreeBuf lowers it. Blocks
// from AllocateMore are left out because they go with their parent.
std::atomic<size_t> gLiveBuffers{0};
std::atomic<size_t> gLiveObjects{0};

// Counts the stand-in's live objects (callers must release every one).
template <class I>
class WabObject : public ComObject<I> {
public:
    WabObject() { ++gLiveObjects; }
    ~WabObject() override { --gLiveObjects; }
};

// Clears *out before anything can fail, so a caller that sees a failure holds null. The count
// moves only once the allocation has succeeded.
HRESULT AllocBuffer(ULONG cb, void** out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    QB_RETURN_IF_INJECTED("IWABObject::AllocateBuffer");
    HRESULT hr = MAPIAllocateBuffer(cb, out);
    if (SUCCEEDED(hr)) ++gLiveBuffers;
    return hr;
}

// Null is accepted and answers S_OK, which lets BufferHolder call this after its pointer was
// handed out. The count stays balanced only for pointers that came from AllocBuffer or Problems,
// and a refused free leaves it as it was.
ULONG FreeBuf(void* p) {
    if (!p) return S_OK;
    const ULONG r = MAPIFreeBuffer(p);
    if (r == S_OK) --gLiveBuffers;
    return r;
}

// Problems of a SetProps or DeleteProps in a buffer the WAB object frees.
HRESULT Problems(const std::vector<devmapi::Problem>& found, LPSPropProblemArray* out) {
    HRESULT hr = devmapi::BuildProblems(found, out);
    // The array was not allocated through AllocBuffer, so it is counted here. Without this,
    // FreeBuf would lower the count for a buffer that never raised it. When no array was handed
    // out, nothing is counted.
    if (SUCCEEDED(hr) && out && *out) ++gLiveBuffers;
    return hr;
}

// Frees a buffer when the holder goes unless it was handed out.
class BufferHolder {
public:
    BufferHolder() = default;
    ~BufferHolder() { FreeBuf(p_); }
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    // Meant for one allocation into an empty holder: a second one would overwrite the pointer
    // without freeing the first buffer.
    void** Receive() { return &p_; }
    void* Get() const { return p_; }
    // Passes ownership to the caller. Setting p_ to null keeps the destructor from freeing what
    // the caller now holds.
    void* Release() {
        void* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    void* p_ = nullptr;
};

// Answers values as a GetProps does: every value (tags NULL) or the tags
// asked for, missing ones as PT_ERROR; *warning is MAPI_W_ERRORS_RETURNED
// when one is missing.
HRESULT AnswerProps(const PropMap& values, const SPropTagArray* tags, bool unicode, ULONG* count,
                    LPSPropValue* array, HRESULT* warning) {
    *warning = S_OK;
    // The first pass only decides what to answer, so that the number of values is known before the
    // buffer is allocated. The pointers lead into `values`, which must stay unchanged until the
    // second pass is over.
    std::vector<std::pair<const StoredValue*, ULONG>> answers;  // value (or none), tag
    if (tags) {
        for (ULONG i = 0; i < tags->cValues; ++i) {
            const ULONG tag = tags->aulPropTag[i];
            auto it = values.find(static_cast<WORD>(PROP_ID(tag)));
            // The search goes by property id, so PR_DISPLAY_NAME_A and PR_DISPLAY_NAME_W both look
            // up 0x3001; the type is AnswerTag's to settle. A zero from it is treated like an
            // absent value.
            const ULONG as = it == values.end() ? 0 : AnswerTag(it->second, tag, unicode);
            // A missing value keeps the tag that was asked for and its place in the list, so
            // answer i always belongs to tag i.
            answers.emplace_back(as ? &it->second : nullptr, as ? as : tag);
        }
    } else {
        // Without a tag list the answers follow the map's order, which is ascending property id.
        for (const auto& [id, v] : values) answers.emplace_back(&v, AnswerTag(v, PT_UNSPECIFIED, unicode));
    }
    BufferHolder buffer;
    const size_t n = answers.size();
    // The byte count passed to AllocBuffer is 32 bits wide, so the product must not wrap. With a
    // 16-byte SPropValue the limit is 268,435,455 values.
    if (n > 0xFFFFFFFFu / sizeof(SPropValue)) return MAPI_E_NOT_ENOUGH_MEMORY;
    // Room for at least one value is asked for, so an empty answer still comes with a real buffer
    // for the caller to free.
    if (HRESULT hr = AllocBuffer(static_cast<ULONG>((n ? n : 1) * sizeof(SPropValue)), buffer.Receive()); FAILED(hr))
        return hr;
    auto* a = static_cast<SPropValue*>(buffer.Get());
    for (size_t i = 0; i < n; ++i) {
        if (!answers[i].first) {
            devmapi::NotFoundValue(answers[i].second, &a[i]);
            *warning = MAPI_W_ERRORS_RETURNED;
            continue;
        }
        // A failure here drops the whole buffer through the holder. *count and *array are written
        // only after the loop, so they still hold what the caller put there.
        if (HRESULT hr = ToPropValue(*answers[i].first, answers[i].second, a, &a[i]); FAILED(hr)) return hr;
    }
    *count = static_cast<ULONG>(n);
    *array = static_cast<SPropValue*>(buffer.Release());
    // Missing values do not change the result: they show in *warning, and each caller decides
    // whether to pass that on. GetProps does, QueryRows does not.
    return S_OK;
}

// A tag array in a buffer the WAB object frees.
HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    BufferHolder buffer;
    // One slot more than needed is allocated. Three tags take 4 + 4 * 4 = 20 bytes, of which 16
    // are used, and an empty list still has the room of one tag.
    if (HRESULT hr = AllocBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size() + 1)), buffer.Receive()); FAILED(hr))
        return hr;
    auto* a = static_cast<SPropTagArray*>(buffer.Get());
    a->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), a->aulPropTag);
    *out = static_cast<SPropTagArray*>(buffer.Release());
    return S_OK;
}

// Lists the same tags that GetProps gives without a tag list and without MAPI_UNICODE. The flags
// of GetPropList are not passed down, so they have no effect on the string types listed.
HRESULT TagList(const PropMap& values, LPSPropTagArray* out) {
    std::vector<ULONG> tags;
    for (const auto& [id, v] : values) tags.push_back(AnswerTag(v, PT_UNSPECIFIED, false));
    return NewTagArray(tags, out);
}

// The tags are copied, so the caller may free its array at once. A null array is refused and
// leaves the earlier list in place, while an array of no tags empties it.
HRESULT CopyTags(const SPropTagArray* tags, std::vector<ULONG>* out) {
    if (!tags) return MAPI_E_INVALID_PARAMETER;
    out->assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    return S_OK;
}

// IMAPIProp of an object whose values cannot be changed (containers and the
// address book itself).
template <class I>
class ReadOnlyProps : public WabObject<I> {
public:
    STDMETHODIMP SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }
    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* array) override {
        if (!count || !array) return MAPI_E_INVALID_PARAMETER;
        *count = 0;
        *array = nullptr;
        HRESULT warning = S_OK;
        // Values() gives a temporary that lives until this statement ends. That is long enough,
        // because AnswerProps needs its pointers into the map only while it runs.
        HRESULT hr = AnswerProps(Values(), tags, (flags & MAPI_UNICODE) != 0, count, array, &warning);
        // The warning is a success code: the caller still receives the array and must free it.
        return FAILED(hr) ? hr : warning;
    }
    STDMETHODIMP GetPropList(ULONG, LPSPropTagArray* out) override { return TagList(Values(), out); }
    STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown** out) override {
        // Cleared although the call is refused, so that a caller does not release a stale pointer.
        if (out) *out = nullptr;
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP SetProps(ULONG, LPSPropValue, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        return MAPI_E_NO_ACCESS;
    }
    STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        return MAPI_E_NO_ACCESS;
    }

protected:
    // Asked again for each GetProps and GetPropList, so the answer reflects the object at that
    // moment and nothing is cached here.
    virtual PropMap Values() = 0;
};

// Declared ahead because Container::OpenEntry calls it, while its body in turn creates a
// Container.
HRESULT OpenObject(const std::shared_ptr<Book>& book, ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type,
                   IUnknown** out);

// ---- Entries ---------------------------------------------------------------------------------

class Entry final : public WabObject<IMailUser> {
public:
    // `entry` is 0 for an object that has no record yet; its first successful save fills in the
    // number.
    Entry(std::shared_ptr<Book> book, LONGLONG entry, ULONG type, bool modify)
        : book_(std::move(book)), entry_(entry), type_(type), modify_(modify) {}

    ComInterfaces InterfaceTable() override { return {{IID_IMailUser, static_cast<IMailUser*>(this)}, {IID_IMAPIProp, static_cast<IMailUser*>(this)},
                                                {IID_IDistList, type_ == MAPI_DISTLIST ? static_cast<IMailUser*>(this) : nullptr}}; }

    STDMETHODIMP SaveChanges(ULONG flags) override {
        // The closed state is tested before the access right, so an object closed by a save
        // answers MAPI_E_INVALID_OBJECT whatever it was opened with.
        if (closed_) return MAPI_E_INVALID_OBJECT;
        if (!modify_) return MAPI_E_NO_ACCESS;
        QB_RETURN_IF_INJECTED("IMailUser::SaveChanges");
        // A stored entry with nothing pending has nothing to save; a new
        // one is stored by its first save, values or not.
        if (entry_ == 0 || !pending_.empty()) {
            // Save gets the address of entry_: for a new entry it writes the record number there,
            // and the next save then changes that record instead of creating another. On failure
            // pending_ is kept, so the caller can try again.
            if (HRESULT hr = book_->Save(&entry_, type_, pending_); FAILED(hr)) return hr;
            pending_.clear();
        }
        // Tested first, so it wins when both KEEP_OPEN flags are given. With neither, the object
        // stays allocated until released, but saving and the property methods other than
        // OpenProperty answer MAPI_E_INVALID_OBJECT.
        if (flags & KEEP_OPEN_READWRITE) return S_OK;
        if (flags & KEEP_OPEN_READONLY)
            modify_ = false;
        else
            closed_ = true;
        return S_OK;
    }

    STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* array) override {
        // Both results are cleared before the remaining checks, so a closed object or a deleted
        // entry leaves the caller with 0 and null.
        if (!count || !array) return MAPI_E_INVALID_PARAMETER;
        *count = 0;
        *array = nullptr;
        if (closed_) return MAPI_E_INVALID_OBJECT;
        QB_RETURN_IF_INJECTED("IMailUser::GetProps");
        PropMap values;
        if (HRESULT hr = View(&values); FAILED(hr)) return hr;
        HRESULT warning = S_OK;
        HRESULT hr = AnswerProps(values, tags, (flags & MAPI_UNICODE) != 0, count, array, &warning);
        return FAILED(hr) ? hr : warning;
    }

    STDMETHODIMP GetPropList(ULONG, LPSPropTagArray* out) override {
        if (closed_) return MAPI_E_INVALID_OBJECT;
        PropMap values;
        if (HRESULT hr = View(&values); FAILED(hr)) return hr;
        return TagList(values, out);
    }

    STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown** out) override {
        if (out) *out = nullptr;
        return MAPI_E_NO_SUPPORT;
    }

    STDMETHODIMP SetProps(ULONG cValues, LPSPropValue values, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        // No values with a null pointer is a valid call that changes nothing.
        if (cValues && !values) return MAPI_E_INVALID_PARAMETER;
        if (closed_) return MAPI_E_INVALID_OBJECT;
        if (!modify_) return MAPI_E_NO_ACCESS;
        QB_RETURN_IF_INJECTED("IMailUser::SetProps");
        // A value that is refused does not stop the others: its position, tag and reason are
        // collected, and the loop goes on.
        std::vector<devmapi::Problem> found;
        for (ULONG i = 0; i < cValues; ++i) {
            const ULONG tag = values[i].ulPropTag;
            if (IsComputed(tag)) {
                found.push_back({i, tag, MAPI_E_COMPUTED});
                continue;
            }
            StoredValue v;
            if (HRESULT hr = FromPropValue(values[i], &v); FAILED(hr)) {
                found.push_back({i, tag, hr});
                continue;
            }
            // Keyed by property id, so a later value replaces an earlier one even of another type.
            // Setting PR_DISPLAY_NAME_A and then PR_DISPLAY_NAME_W leaves the second alone under
            // 0x3001. A pending delete is replaced in the same way. The book sees nothing of this
            // until SaveChanges.
            pending_[static_cast<WORD>(PROP_ID(tag))] = std::move(v);
        }
        return Problems(found, problems);
    }

    STDMETHODIMP DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        if (problems) *problems = nullptr;
        if (!tags) return MAPI_E_INVALID_PARAMETER;
        if (closed_) return MAPI_E_INVALID_OBJECT;
        if (!modify_) return MAPI_E_NO_ACCESS;
        QB_RETURN_IF_INJECTED("IMailUser::DeleteProps");
        std::vector<devmapi::Problem> found;
        for (ULONG i = 0; i < tags->cValues; ++i) {
            const ULONG tag = tags->aulPropTag[i];
            if (IsComputed(tag)) {
                found.push_back({i, tag, MAPI_E_COMPUTED});
                continue;
            }
            // The empty value must stay in the map rather than be erased from it: it hides the
            // stored value in View and tells Save to delete it. A property the entry does not have
            // is accepted too and listed as no problem.
            pending_[static_cast<WORD>(PROP_ID(tag))] = std::nullopt;
        }
        return Problems(found, problems);
    }

private:
    // Compares ids without types, so PR_ENTRYID is also recognised when a caller gives it as
    // PT_UNSPECIFIED. SetProps and DeleteProps both rely on this to keep these four properties out
    // of pending_.
    static bool IsComputed(ULONG tag) {
        const ULONG id = PROP_ID(tag);
        return id == PROP_ID(PR_ENTRYID) || id == PROP_ID(PR_OBJECT_TYPE) || id == PROP_ID(PR_CREATION_TIME) ||
               id == PROP_ID(PR_LAST_MODIFICATION_TIME);
    }

    // What the entry holds now with what is pending.
    HRESULT View(PropMap* values) {
        values->clear();
        if (entry_ != 0) {
            // A non-zero record number means that the entry was once stored, so not finding it now
            // means that it was deleted after this object was opened.
            if (HRESULT hr = book_->Read(entry_, values); FAILED(hr))
                return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
        } else {
            // An unsaved entry has no record and therefore no PR_ENTRYID; its type is the one
            // value it can answer besides the pending ones.
            StoredValue type{PR_OBJECT_TYPE, {}};
            // Kept numbers are little-endian bytes: MAPI_MAILUSER, which is 6, becomes 06 00 00
            // 00.
            devstores::PutLE32(type.bytes, type_);
            (*values)[PROP_ID(PR_OBJECT_TYPE)] = type;
        }
        // Pending changes are laid over the stored values, so a caller reads back what it has set
        // before saving. They cannot hide the identifier or the type, since computed properties do
        // not get into pending_.
        for (const auto& [id, v] : pending_) {
            if (v)
                (*values)[id] = *v;
            else
                values->erase(id);
        }
        return S_OK;
    }

    std::shared_ptr<Book> book_;
    // Record number in the book, or 0 until the first save.
    LONGLONG entry_;
    ULONG type_;
    // Can go from true to false, by a save with KEEP_OPEN_READONLY, but not back.
    bool modify_;
    // Once set it stays set; the caller has to open the entry again.
    bool closed_ = false;
    // Held in memory only: releasing the object without SaveChanges drops them.
    Changes pending_;
};

// ---- Contents tables ------------------------------------------------------------------------

class Table final : public WabObject<IMAPITable> {
public:
    // `rows` is a snapshot of record numbers, while the values are read at each QueryRows. An open
    // table therefore shows later changes to its entries but not entries created since.
    Table(std::shared_ptr<Book> book, std::vector<LONGLONG> rows) : book_(std::move(book)), rows_(std::move(rows)) {}

    ComInterfaces InterfaceTable() override { return {{IID_IMAPITable, this}}; }

    STDMETHODIMP SetColumns(LPSPropTagArray tags, ULONG) override {
        QB_RETURN_IF_INJECTED("IWabTable::SetColumns");
        return CopyTags(tags, &columns_);
    }

    STDMETHODIMP QueryColumns(ULONG, LPSPropTagArray* out) override { return NewTagArray(columns_, out); }

    // Counts the snapshot, including entries deleted since, so QueryRows may deliver fewer rows in
    // total than this says.
    STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
        if (!count) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IWabTable::GetRowCount");
        *count = static_cast<ULONG>(rows_.size());
        return S_OK;
    }

    // Moves within 0 to the number of rows and reports the distance really moved. With 10 rows and
    // the position at 3, a seek of -5 from the current row gives target -2, which becomes 0, and
    // *sought is -3.
    STDMETHODIMP SeekRow(BOOKMARK origin, LONG count, LONG* sought) override {
        QB_RETURN_IF_INJECTED("IWabTable::SeekRow");
        // The sum is done in 64 bits, so an extreme count cannot wrap before it is brought into
        // range.
        LONGLONG base = 0;
        if (origin == BOOKMARK_CURRENT)
            base = static_cast<LONGLONG>(pos_);
        else if (origin == BOOKMARK_END)
            base = static_cast<LONGLONG>(rows_.size());
        else if (origin != BOOKMARK_BEGINNING)
            return MAPI_E_INVALID_BOOKMARK;
        LONGLONG target = base + count;
        if (target < 0) target = 0;
        // The position just past the last row is allowed; QueryRows then answers an empty set.
        if (target > static_cast<LONGLONG>(rows_.size())) target = static_cast<LONGLONG>(rows_.size());
        if (sought) *sought = static_cast<LONG>(target - base);
        pos_ = static_cast<size_t>(target);
        return S_OK;
    }

    // Any of the three pointers may be null. An empty table answers 0 of 0, so a caller that
    // computes a fraction has to look at the denominator first.
    STDMETHODIMP QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override {
        if (row) *row = static_cast<ULONG>(pos_);
        if (numerator) *numerator = static_cast<ULONG>(pos_);
        if (denominator) *denominator = static_cast<ULONG>(rows_.size());
        return S_OK;
    }

    STDMETHODIMP QueryRows(LONG count, ULONG flags, LPSRowSet* out) override {
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IWabTable::QueryRows");
        // A negative count asks to read backwards, which this table does not do. Refusing it here
        // also keeps the cast to size_t below from turning it into a huge number.
        if (count < 0) return MAPI_E_NO_SUPPORT;
        // Rows of entries deleted since the table was opened are skipped.
        std::vector<PropMap> found;
        while (pos_ < rows_.size() && found.size() < static_cast<size_t>(count)) {
            PropMap values;
            // The position moves on whether or not the read succeeds, so a row that cannot be read
            // is passed once and does not hold up the loop. With rows 4, 7 and 9 and entry 7
            // deleted, a count of 2 gives 4 and 9 and leaves the position at 3.
            if (SUCCEEDED(book_->Read(rows_[pos_++], &values))) found.push_back(std::move(values));
        }
        BufferHolder set;
        if (HRESULT hr = AllocBuffer(static_cast<ULONG>(CbNewSRowSet(found.size() + 1)), set.Receive()); FAILED(hr))
            return hr;
        auto* rows = static_cast<SRowSet*>(set.Get());
        // Counts finished rows only, so at a failure it tells exactly which rows own a buffer to
        // be freed.
        rows->cRows = 0;
        // The pointer from Get() is not null even for an empty column list, so AnswerProps answers
        // rows of no values then, not rows of every value.
        SizedTags columns(columns_);
        for (const PropMap& values : found) {
            SRow& row = rows->aRow[rows->cRows];
            // AnswerProps does not touch its results when it fails, so the row is given a defined
            // state first.
            row = SRow{};
            HRESULT warning;
            // Each row's values are a top-level buffer of their own, which the caller frees one by
            // one before the set. A missing column shows as PT_ERROR in its place, and the warning
            // is dropped.
            HRESULT hr = AnswerProps(values, columns.Get(), (flags & MAPI_UNICODE) != 0, &row.cValues, &row.lpProps,
                                     &warning);
            if (FAILED(hr)) {
                // The holder frees the set but knows nothing of the buffers its rows point to, so
                // they have to go first.
                for (ULONG i = 0; i < rows->cRows; ++i) FreeBuf(rows->aRow[i].lpProps);
                return hr;
            }
            ++rows->cRows;
        }
        *out = static_cast<SRowSet*>(set.Release());
        return S_OK;
    }

private:
    // The columns as a tag array.
    class SizedTags {
    public:
        // The structure ends in an array of variable length, so it is laid over a byte vector. The
        // pointer from Get() is good only as long as this object lives.
        explicit SizedTags(const std::vector<ULONG>& tags) : bytes_(CbNewSPropTagArray(tags.size() + 1)) {
            auto* a = reinterpret_cast<SPropTagArray*>(bytes_.data());
            a->cValues = static_cast<ULONG>(tags.size());
            for (size_t i = 0; i < tags.size(); ++i) a->aulPropTag[i] = tags[i];
        }
        const SPropTagArray* Get() const { return reinterpret_cast<const SPropTagArray*>(bytes_.data()); }

    private:
        std::vector<BYTE> bytes_;
    };

    std::shared_ptr<Book> book_;
    std::vector<LONGLONG> rows_;
    // The columns in use until SetColumns replaces them.
    std::vector<ULONG> columns_ = {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_OBJECT_TYPE};
    // Index into rows_ of the next row to read, from 0 up to rows_.size().
    size_t pos_ = 0;
};

// ---- Containers -----------------------------------------------------------------------------

class Container final : public ReadOnlyProps<IABContainer> {
public:
    Container(std::shared_ptr<Book> book, Kind kind) : book_(std::move(book)), kind_(kind) {}

    ComInterfaces InterfaceTable() override { return {{IID_IABContainer, this}, {IID_IMAPIContainer, this}, {IID_IMAPIProp, this}}; }

    // kind_ plays no part here: the root and the personal address book list the same entries. The
    // table shares the book and so keeps it open after the container is released.
    STDMETHODIMP GetContentsTable(ULONG, LPMAPITABLE* out) override {
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IABContainer::GetContentsTable");
        *out = new Table(book_, book_->Entries());
        return S_OK;
    }

    STDMETHODIMP GetHierarchyTable(ULONG, LPMAPITABLE* out) override {
        if (out) *out = nullptr;
        return MAPI_E_NO_SUPPORT;
    }

    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type, IUnknown** out) override {
        return OpenObject(book_, cb, id, iid, flags, type, out);
    }

    STDMETHODIMP CreateEntry(ULONG cb, LPENTRYID id, ULONG, LPMAPIPROP* out) override {
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        QB_RETURN_IF_INJECTED("IABContainer::CreateEntry");
        Ref ref;
        if (HRESULT hr = book_->Resolve(cb, reinterpret_cast<const BYTE*>(id), &ref); FAILED(hr)) return hr;
        // Only a template says what to create, and its type becomes the type of the new entry. The
        // object starts with record number 0, so nothing is stored until its SaveChanges.
        if (ref.kind != Kind::MailUserTemplate && ref.kind != Kind::DistListTemplate) return MAPI_E_INVALID_ENTRYID;
        *out = new Entry(book_, 0, ref.type, true);
        return S_OK;
    }

    STDMETHODIMP DeleteEntries(LPENTRYLIST list, ULONG) override {
        if (!list || (list->cValues && !list->lpbin)) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IABContainer::DeleteEntries");
        std::vector<LONGLONG> entries;
        bool partial = false;
        for (ULONG i = 0; i < list->cValues; ++i) {
            Ref ref;
            HRESULT hr = book_->Resolve(list->lpbin[i].cb, list->lpbin[i].lpb, &ref);
            // An identifier that does not resolve, or that names a container or a template, is
            // passed over and remembered, so the rest of the list is still deleted.
            if (FAILED(hr) || ref.kind != Kind::Entry) {
                partial = true;
                continue;
            }
            entries.push_back(ref.entry);
        }
        size_t deleted = 0;
        if (HRESULT hr = book_->Delete(entries, &deleted); FAILED(hr)) return hr;
        // The second test covers entries that vanished between Resolve and Delete. If 3
        // identifiers resolve and only 2 entries still existed, the answer is the partial warning,
        // which is a success code.
        return partial || deleted != entries.size() ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    }

protected:
    PropMap Values() override { return book_->ContainerValues(kind_); }

private:
    std::shared_ptr<Book> book_;
    Kind kind_;
};

HRESULT OpenObject(const std::shared_ptr<Book>& book, ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type,
                   IUnknown** out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    QB_RETURN_IF_INJECTED("IAddrBook::OpenEntry");
    Ref ref;
    if (HRESULT hr = book->Resolve(cb, reinterpret_cast<const BYTE*>(id), &ref); FAILED(hr)) return hr;
    // Templates resolve but are of use only to CreateEntry; they cannot be opened as objects.
    if (ref.kind == Kind::MailUserTemplate || ref.kind == Kind::DistListTemplate) return MAPI_E_NO_ACCESS;
    IUnknown* object = nullptr;
    // Without MAPI_MODIFY the entry is read-only, and its SetProps, DeleteProps and SaveChanges
    // answer MAPI_E_NO_ACCESS.
    if (ref.kind == Kind::Entry)
        object = static_cast<IMailUser*>(new Entry(book, ref.entry, ref.type, (flags & MAPI_MODIFY) != 0));
    else
        object = static_cast<IABContainer*>(new Container(book, ref.kind == Kind::Pab ? Kind::Pab : Kind::Root));
    if (iid) {
        // A successful QueryInterface takes a reference for the caller, so the one from creation
        // is released either way. After a failure that release ends the object. Without an iid the
        // creation reference itself passes to the caller.
        HRESULT hr = object->QueryInterface(*iid, reinterpret_cast<void**>(out));
        object->Release();
        if (FAILED(hr)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    } else {
        *out = object;
    }
    // Written only on success; both kinds of container are reported as MAPI_ABCONT.
    if (type) *type = ref.kind == Kind::Entry ? ref.type : MAPI_ABCONT;
    return S_OK;
}

// ---- The address book and the WAB object ---------------------------------------------------

class AddrBook final : public ReadOnlyProps<IAddrBook> {
public:
    explicit AddrBook(std::shared_ptr<Book> book) : book_(std::move(book)) {}

    ComInterfaces InterfaceTable() override { return {{IID_IAddrBook, this}, {IID_IMAPIProp, this}}; }

    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID iid, ULONG flags, ULONG* type, IUnknown** out) override {
        return OpenObject(book_, cb, id, iid, flags, type, out);
    }

    STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                 ULONG* result) override {
        if (!result) return MAPI_E_INVALID_PARAMETER;
        bool same = false;
        HRESULT hr = book_->Compare(cb1, reinterpret_cast<const BYTE*>(id1), cb2, reinterpret_cast<const BYTE*>(id2),
                                    &same);
        // *result is left alone when either identifier does not resolve, so it must not be read
        // after a failure.
        if (FAILED(hr)) return hr;
        *result = same ? TRUE : FALSE;
        return S_OK;
    }

    STDMETHODIMP Advise(ULONG cb, LPENTRYID id, ULONG mask, LPMAPIADVISESINK sink, ULONG* connection) override {
        if (!sink || !connection) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IAddrBook::Advise");
        Ref ref;
        // The identifier is resolved before the sink is registered, so one that names nothing gets
        // no connection.
        if (HRESULT hr = book_->Resolve(cb, reinterpret_cast<const BYTE*>(id), &ref); FAILED(hr)) return hr;
        *connection = book_->Advise(ref, mask, sink);
        return S_OK;
    }

    STDMETHODIMP Unadvise(ULONG connection) override {
        return book_->Unadvise(connection) ? S_OK : MAPI_E_NOT_FOUND;
    }

    STDMETHODIMP ResolveName(ULONG_PTR, ULONG, LPSTR, LPADRLIST list) override {
        if (!list) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IAddrBook::ResolveName");
        // Entries are handled in order, and the first failure ends the call. Those replaced before
        // it stay replaced.
        for (ULONG i = 0; i < list->cEntries; ++i) {
            ADRENTRY& entry = list->aEntries[i];
            std::u16string name;
            bool haveName = false, resolved = false;
            for (ULONG k = 0; k < entry.cValues && entry.rgPropVals; ++k) {
                const SPropValue& v = entry.rgPropVals[k];
                // An identifier marks the entry as resolved already; it is left untouched, even if
                // it has no name.
                if (v.ulPropTag == PR_ENTRYID) resolved = true;
                if (v.ulPropTag == PR_DISPLAY_NAME_A && v.Value.lpszA) {
                    name = AnsiToWide(v.Value.lpszA);
                    haveName = true;
                } else if (v.ulPropTag == PR_DISPLAY_NAME_W && v.Value.lpszW) {
                    // Both string forms end up as UTF-16 for the search. If an entry carries both,
                    // the later one in its list is used.
                    name = v.Value.lpszW;
                    haveName = true;
                }
            }
            if (resolved) continue;
            if (!haveName) return MAPI_E_INVALID_PARAMETER;
            // The first match by creation order is taken, and several entries of one name are not
            // reported as ambiguous.
            const LONGLONG found = book_->FindByDisplayName(name);
            if (!found) return MAPI_E_NOT_FOUND;
            PropMap values;
            if (HRESULT hr = book_->Read(found, &values); FAILED(hr)) return hr;
            PropMap answer;
            // Copies only what the entry has, so a missing address is left out of the answer
            // instead of appearing as PT_ERROR.
            for (ULONG tag : {PR_ENTRYID, PR_OBJECT_TYPE, PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A, PR_ADDRTYPE_A}) {
                auto it = values.find(static_cast<WORD>(PROP_ID(tag)));
                if (it != values.end()) answer[it->first] = it->second;
            }
            ULONG count = 0;
            LPSPropValue array = nullptr;
            HRESULT warning;
            if (HRESULT hr = AnswerProps(answer, nullptr, false, &count, &array, &warning); FAILED(hr)) return hr;
            // The old array is freed only after the new one is complete, so a failure above leaves
            // the caller's entry whole. The caller must have allocated it with the WAB object's
            // AllocateBuffer, because FreeBuf counts it as one of those.
            FreeBuf(entry.rgPropVals);
            entry.rgPropVals = array;
            entry.cValues = count;
        }
        return S_OK;
    }

    STDMETHODIMP GetPAB(ULONG* cb, LPENTRYID* id) override {
        if (!cb || !id) return MAPI_E_INVALID_PARAMETER;
        *cb = 0;
        *id = nullptr;
        QB_RETURN_IF_INJECTED("IAddrBook::GetPAB");
        const std::vector<BYTE> bytes = book_->IdOf(Kind::Pab);
        BufferHolder buffer;
        // The caller gets its own copy of the identifier and frees it with FreeBuffer. *cb and *id
        // stay 0 and null if this allocation fails.
        if (HRESULT hr = AllocBuffer(static_cast<ULONG>(bytes.size()), buffer.Receive()); FAILED(hr)) return hr;
        std::memcpy(buffer.Get(), bytes.data(), bytes.size());
        *cb = static_cast<ULONG>(bytes.size());
        *id = static_cast<LPENTRYID>(buffer.Release());
        return S_OK;
    }

protected:
    // The address book has no properties of its own: each tag asked for comes back as PT_ERROR
    // with the warning, and a call without tags gives no values.
    PropMap Values() override { return {}; }

private:
    std::shared_ptr<Book> book_;
};

// Holds no state, so a buffer allocated through one of these objects may be freed through another.
class WabObj final : public WabObject<IWABObject> {
public:
    ComInterfaces InterfaceTable() override { return {{IID_IWABObject, this}}; }
    STDMETHODIMP AllocateBuffer(ULONG cb, LPVOID* out) override { return AllocBuffer(cb, out); }
    STDMETHODIMP AllocateMore(ULONG cb, LPVOID parent, LPVOID* out) override {
        return MAPIAllocateMore(cb, parent, out);
    }
    STDMETHODIMP FreeBuffer(LPVOID p) override { return static_cast<HRESULT>(FreeBuf(p)); }
};

// The path of the user's address book: the registry's, or a new one under
// the application data folder, recorded in the registry.
HRESULT DefaultBookPath(std::u16string* path) {
    Machine& machine = Current();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kFileNameKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        WCHAR value[MAX_PATH] = {};
        // One character less than the array is offered, so the text ends in a zero even when the
        // stored value has none: of 520 bytes 518 can be filled. A longer value makes the query
        // fail, and the default path below is used.
        DWORD cb = sizeof value - sizeof(WCHAR);
        DWORD type = 0;
        const LONG e = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(value), &cb);
        RegCloseKey(key);
        if (e == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && value[0]) {
            *path = value;
            return S_OK;
        }
    }
    *path = QB_WAB_FILE_PATH;
    std::string host;
    if (machine.HostPath(*path, &host)) {
        // The error is not looked at: if the folder is still missing, OpenBook reports it for the
        // path returned here.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    }
    // Recorded so that the next WABOpen without a file name finds the same book. This call uses
    // the path whether or not the write succeeds.
    RegSetString(machine, HKEY_CURRENT_USER, kFileNameKey, u"", *path);
    return S_OK;
}

// Does its work in the constructor of the one object below, so the library and the program are
// registered during static initialisation.
struct Libraries {
    Libraries() {
        RegisterBuiltinModule(u"wab32.dll", {MakeExport("WABOpen", 0, &::WABOpen)}, nullptr, BuiltinOn::Desktop);
        RegisterIconProgram(u"wab.exe");
    }
};
Libraries gLibraries;

}  // namespace

size_t LiveBuffers() { return gLiveBuffers.load(); }
size_t LiveObjects() { return gLiveObjects.load(); }

}  // namespace qb::wab

extern "C" QB_API HRESULT WABOpen(LPADRBOOK* lppAdrBook, LPWABOBJECT* lppWABObject, LPWAB_PARAM lpWP, DWORD) {
    using namespace qb::wab;
    if (!lppAdrBook || !lppWABObject) return MAPI_E_INVALID_PARAMETER;
    *lppAdrBook = nullptr;
    *lppWABObject = nullptr;
    QB_RETURN_IF_INJECTED("WABOpen");
    // sizeof(WAB_PARAM) is 32 on the 32-bit platform.
    if (lpWP && lpWP->cbSize != sizeof(WAB_PARAM)) return MAPI_E_INVALID_PARAMETER;
    std::u16string path;
    // No parameter block, a null name and an empty name all lead to the user's default book.
    if (lpWP && lpWP->szFileName && lpWP->szFileName[0])
        path = qb::AnsiToWide(lpWP->szFileName);
    else if (HRESULT hr = DefaultBookPath(&path); FAILED(hr))
        return hr;
    std::shared_ptr<Book> book;
    // The objects are created only after the book is open, so a failure leaves both results null.
    // The address book takes over this share of the book and passes it on to what it opens; the
    // WAB object has none.
    if (HRESULT hr = OpenBook(path, &book); FAILED(hr)) return hr;
    *lppAdrBook = new AddrBook(std::move(book));
    *lppWABObject = new WabObj();
    return S_OK;
}

namespace qb {

HRESULT InstallAddressBook(const AddressBookSetup& setup) {
    Machine& desktop = Desktop();
    // OpenBook works on the current machine, so the desktop is made current for the rest of this
    // function.
    MachineScope scope(desktop);
    std::string host;
    if (!desktop.HostPath(setup.file, &host)) return HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    {
        // The block ends this share of the book before the registry is written. Opening is enough
        // to make the file when it is not there.
        std::shared_ptr<wab::Book> book;
        if (HRESULT hr = wab::OpenBook(setup.file, &book); FAILED(hr)) return hr;
    }
    if (!setup.seedRegistry) return S_OK;
    RegistryTransaction transaction(desktop);
    // Each write runs only if the one before succeeded, so e keeps the first failure. The file
    // name goes to the value DefaultBookPath reads, which makes this book the user's default.
    LONG e = RegSetString(desktop, HKEY_LOCAL_MACHINE, wab::kDllPathKey, u"", QB_WAB_LIBRARY_PATH);
    if (e == ERROR_SUCCESS) e = RegSetString(desktop, HKEY_CURRENT_USER, wab::kFileNameKey, u"", setup.file);
    if (e == ERROR_SUCCESS) e = RegSetString(desktop, HKEY_LOCAL_MACHINE, wab::kProgramKey, u"", QB_WAB_PROGRAM_PATH);
    // Success, which is 0, maps to S_OK; a Win32 error such as 5 becomes 0x80070005.
    return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

}  // namespace qb
