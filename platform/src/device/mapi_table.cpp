// Tables (message stores, folder contents and hierarchy, attachments,
// recipients) and property streams.
#include "device/mapi_objects.h"

#include <algorithm>

namespace qb::devmapi {

namespace {

// Picks the columns a table reports until SetColumns replaces them. QueryRows builds its rows from
// this list in this order, so callers that index lpProps by position depend on it. A kind outside
// the five cases gets an empty list.
std::vector<ULONG> DefaultColumns(TableKind kind) {
    switch (kind) {
    case TableKind::Stores:
        return {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_CE_TRANSPORT_NAME, PR_OBJECT_TYPE};
    case TableKind::Contents:
        return {PR_ENTRYID, PR_MESSAGE_CLASS_W, PR_SUBJECT_W, PR_MESSAGE_FLAGS, PR_MSG_STATUS};
    case TableKind::Hierarchy:
        return {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_CONTENT_COUNT, PR_SUBFOLDERS};
    case TableKind::Attachments:
        return {PR_ATTACH_NUM, PR_ATTACH_FILENAME_W, PR_ATTACH_SIZE, PR_ATTACH_METHOD, PR_MSG_STATUS};
    case TableKind::Recipients:
        return {PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W};
    }
    return {};
}

// The rows are object ids fixed when the table is opened, so objects created later do not join it.
// Property values are read from the engine at each QueryRows. pos_ runs from 0 to rows_.size(),
// the last meaning past the end.
class Table final : public ComObject<IMAPITable> {
public:
    Table(Engine& engine, TableKind kind, std::vector<ULONGLONG> rows)
        : engine_(engine), rows_(std::move(rows)), columns_(DefaultColumns(kind)) {}

    STDMETHODIMP SetColumns(LPSPropTagArray lpPropTagArray, ULONG) override {
        if (!lpPropTagArray || lpPropTagArray->cValues == 0) return MAPI_E_INVALID_PARAMETER;
        QB_RETURN_IF_INJECTED("IMAPITable::SetColumns");
        std::lock_guard<std::mutex> lock(mutex_);
        columns_ = TagsOf(lpPropTagArray);
        return S_OK;
    }

    STDMETHODIMP QueryColumns(ULONG, LPSPropTagArray* lpPropTagArray) override {
        if (!lpPropTagArray) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mutex_);
        void* p;
        HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(columns_.size())), &p);
        if (FAILED(hr)) return hr;
        auto* a = static_cast<SPropTagArray*>(p);
        a->cValues = static_cast<ULONG>(columns_.size());
        std::copy(columns_.begin(), columns_.end(), a->aulPropTag);
        *lpPropTagArray = a;
        return S_OK;
    }

    STDMETHODIMP GetRowCount(ULONG, ULONG* lpulCount) override {
        if (!lpulCount) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mutex_);
        Prune();
        *lpulCount = static_cast<ULONG>(rows_.size());
        return S_OK;
    }

    // Moves the cursor, clamped to the table's ends. With 5 rows and the cursor at 3, a seek of +4
    // from BOOKMARK_CURRENT gives clamp(7, 0, 5) = 5 and reports 2 rows sought; -4 gives 0 and
    // reports -3. Pruning comes first so that bookmarks and limits count rows that still exist.
    STDMETHODIMP SeekRow(BOOKMARK bkOrigin, LONG lRowCount, LONG* lplRowsSought) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Prune();
        LONGLONG start;
        if (bkOrigin == BOOKMARK_BEGINNING)
            start = 0;
        else if (bkOrigin == BOOKMARK_CURRENT)
            start = static_cast<LONGLONG>(pos_);
        else if (bkOrigin == BOOKMARK_END)
            start = static_cast<LONGLONG>(rows_.size());
        else
            return MAPI_E_INVALID_BOOKMARK;
        // The sum is made in LONGLONG, so a large lRowCount cannot overflow before the clamp.
        LONGLONG target = std::clamp<LONGLONG>(start + lRowCount, 0, static_cast<LONGLONG>(rows_.size()));
        pos_ = static_cast<size_t>(target);
        if (lplRowsSought) *lplRowsSought = static_cast<LONG>(target - start);
        return S_OK;
    }

    STDMETHODIMP QueryPosition(ULONG* lpulRow, ULONG* lpulNumerator, ULONG* lpulDenominator) override {
        if (!lpulRow || !lpulNumerator || !lpulDenominator) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mutex_);
        Prune();
        *lpulRow = static_cast<ULONG>(pos_);
        *lpulNumerator = static_cast<ULONG>(pos_);
        *lpulDenominator = static_cast<ULONG>(rows_.size());
        return S_OK;
    }

    // Reads forward for a positive count and backward for a negative one, returning rows in table
    // order either way. With the cursor at 4, a count of -2 takes rows 3 and 2, reverses them to
    // 2, 3 and leaves the cursor at 2. Reaching an end yields fewer rows, or an empty set with
    // S_OK.
    STDMETHODIMP QueryRows(LONG lRowCount, ULONG, LPSRowSet* lppRows) override {
        if (!lppRows || lRowCount == 0) return MAPI_E_INVALID_PARAMETER;
        *lppRows = nullptr;
        QB_RETURN_IF_INJECTED("IMAPITable::QueryRows");
        std::lock_guard<std::mutex> lock(mutex_);
        // Rows whose objects have gone are passed over; the cursor moves
        // past them as well.
        size_t want = lRowCount > 0 ? static_cast<size_t>(lRowCount) : static_cast<size_t>(-static_cast<LONGLONG>(lRowCount));
        std::vector<ObjectInfo> picked;
        // The scan moves a copy; pos_ is set just before success, so a call that fails leaves the
        // cursor where it was.
        size_t cursor = pos_;
        while (picked.size() < want && (lRowCount > 0 ? cursor < rows_.size() : cursor > 0)) {
            ULONGLONG id = lRowCount > 0 ? rows_[cursor++] : rows_[--cursor];
            ObjectInfo o;
            if (engine_.Lookup(id, &o)) picked.push_back(o);
        }
        if (lRowCount < 0) std::reverse(picked.begin(), picked.end());
        void* p;
        // Room for one row is taken even when nothing was picked, so the caller gets a real set
        // with cRows 0 instead of null.
        HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(std::max<size_t>(picked.size(), 1))), &p);
        if (FAILED(hr)) return hr;
        auto* set = static_cast<SRowSet*>(p);
        set->cRows = 0;
        for (const ObjectInfo& o : picked) {
            std::vector<std::optional<StoredValue>> values;
            if (FAILED(engine_.GetProps(o, &columns_, &values))) continue;
            SRow& row = set->aRow[set->cRows];
            HRESULT warning;
            hr = BuildPropArray(&columns_, values, &row.cValues, &row.lpProps, &warning);
            if (FAILED(hr)) {
                // cRows grows only after a row is filled, so FreeProws releases the finished rows
                // and does not look at the one that failed.
                FreeProws(set);
                return hr;
            }
            row.ulAdrEntryPad = 0;
            ++set->cRows;
        }
        pos_ = cursor;
        *lppRows = set;
        return S_OK;
    }

private:
    ComInterfaces InterfaceTable() override { return {{IID_IMAPITable, this}}; }
    // Drops rows whose objects have gone, keeping the cursor on the same
    // following row.
    void Prune() {
        // The caller must hold mutex_. Removed rows are compared with the old pos_, not with
        // newPos. For rows A, B, C, D with the cursor at 2 and A and C gone, A lowers newPos to 1,
        // C lies at the cursor and changes nothing, and the result is B, D with the cursor at 1,
        // on D.
        size_t kept = 0, newPos = pos_;
        for (size_t i = 0; i < rows_.size(); ++i) {
            ObjectInfo o;
            if (engine_.Lookup(rows_[i], &o)) {
                rows_[kept++] = rows_[i];
            } else if (i < pos_) {
                --newPos;
            }
        }
        rows_.resize(kept);
        pos_ = std::min(newPos, rows_.size());
    }

    Engine& engine_;
    std::mutex mutex_;
    std::vector<ULONGLONG> rows_;
    std::vector<ULONG> columns_;
    size_t pos_ = 0;
};

// A stream on one property of a store object.
class PropStream final : public devstores::BufferStream {
public:
    // The stream keeps its own copy of the object's info and a reference on the owning message, if
    // there is one, so owner_ stays valid for each Store.
    PropStream(Engine& engine, const ObjectInfo& o, ULONG tag, std::vector<BYTE> bytes, bool writable, IMessage* owner)
        : BufferStream(std::move(bytes), writable), engine_(engine), object_(o), tag_(tag), owner_(owner) {
        if (owner_) owner_->AddRef();
    }
    ~PropStream() override {
        if (owner_) owner_->Release();
    }

protected:
    HRESULT Store(const std::vector<BYTE>& bytes) override {
        QB_RETURN_IF_INJECTED("IMAPIProp::CommitStream");
        ChangeOwnerScope scope(owner_);
        return engine_.WriteProp(object_, tag_, bytes);
    }

private:
    Engine& engine_;
    ObjectInfo object_;
    ULONG tag_;
    IMessage* owner_;
};

}  // namespace

HRESULT OpenTable(Engine& engine, TableKind kind, const ObjectInfo& parent, LPMAPITABLE* out) {
    std::vector<ULONGLONG> rows;
    switch (kind) {
    case TableKind::Stores:
        rows = engine.Stores();
        break;
    case TableKind::Contents:
        rows = engine.Children(parent.id, MAPI_MESSAGE);
        break;
    case TableKind::Hierarchy:
        rows = engine.Children(parent.id, MAPI_FOLDER);
        break;
    case TableKind::Attachments:
        rows = engine.Children(parent.id, MAPI_ATTACH);
        break;
    case TableKind::Recipients:
        rows = engine.Children(parent.id, MAPI_MAILUSER);
        break;
    }
    // Without this check a deleted parent could pass for an empty table. Stores has no parent, so
    // the argument is ignored there.
    if (kind != TableKind::Stores) {
        ObjectInfo now;
        if (!engine.Lookup(parent.id, &now)) return MAPI_E_OBJECT_DELETED;
    }
    *out = new Table(engine, kind, std::move(rows));
    return S_OK;
}

// Opens a buffered copy of one binary or string property; other types are refused. MAPI_CREATE
// starts empty without reading the old value, MAPI_MODIFY starts from the current value, and
// neither flag gives a read-only stream. Nothing is written here: bytes reach the engine through
// PropStream::Store.
HRESULT OpenPropStream(Engine& engine, const ObjectInfo& o, ULONG tag, ULONG flags, IMessage* owner, IStream** out) {
    ULONG type = PROP_TYPE(tag);
    if (type != PT_BINARY && type != PT_UNICODE && type != PT_STRING8) return MAPI_E_NO_SUPPORT;
    std::vector<BYTE> bytes;
    bool writable = (flags & (MAPI_CREATE | MAPI_MODIFY)) != 0;
    if (!(flags & MAPI_CREATE)) {
        HRESULT hr = engine.ReadProp(o, tag, &bytes);
        // A missing property is an empty start for a writer; for a reader it stays
        // MAPI_E_NOT_FOUND.
        if (hr == MAPI_E_NOT_FOUND && writable) {
            bytes.clear();
        } else if (FAILED(hr)) {
            return hr;
        }
    } else {
        // This path skips ReadProp, so the object's existence has to be checked separately.
        ObjectInfo now;
        if (!engine.Lookup(o.id, &now)) return MAPI_E_OBJECT_DELETED;
    }
    *out = new PropStream(engine, o, tag, std::move(bytes), writable, owner);
    return S_OK;
}

}  // namespace qb::devmapi
