/*
 * Keeps record databases in SQLite volume files and serves reads, writes, seeks and change notices
 * on them. A record is stored as one blob of encoded properties beside one sort key per sort order
 * of its database, so comparing keys byte by byte gives the record order. Volume gathers writes in
 * one open transaction until Commit, and Flush then makes them durable; reads share a read
 * transaction, and turning to a write closes the forward walks first. CedbState shares one Volume
 * per host path, and ChangeFeed passes committed record changes to subscribers.
 */
#include "device/cedb_store.h"
#include "device/mapi_common.h"

#include <qb/storerefusals.h>
#include <qb/text.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace qb::cedb {

namespace {

// Stored numbers are little-endian whatever the host uses: 0x1234 goes out as 34 12. Reader::Take
// is the inverse.
void PutU16(std::vector<BYTE>& out, WORD v) {
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}
void PutU32(std::vector<BYTE>& out, DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
void PutU64(std::vector<BYTE>& out, ULONGLONG v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Cursor over an encoded blob. Take reads n little-endian bytes, at most 8, and moves on; when
// fewer are left it returns false and changes neither the cursor nor *v.
struct Reader {
    const BYTE* p;
    size_t left;
    bool Take(size_t n, ULONGLONG* v) {
        if (left < n) return false;
        ULONGLONG r = 0;
        for (size_t i = 0; i < n; ++i) r |= static_cast<ULONGLONG>(p[i]) << (8 * i);
        p += n;
        left -= n;
        *v = r;
        return true;
    }
};

}  // namespace

// EncodeProps, DecodeInto, PropFromValue and PutValue each have a case for these types; a type
// added here needs one in all four.
bool KnownType(WORD type) {
    switch (type) {
    case CEVT_I2: case CEVT_UI2: case CEVT_I4: case CEVT_UI4: case CEVT_FILETIME:
    case CEVT_LPWSTR: case CEVT_BLOB: case CEVT_BOOL: case CEVT_R8:
        return true;
    default:
        return false;
    }
}

// Writes a 16-bit count, then for each property its 32-bit id and a value whose width follows from
// the type in the id. Strings and blobs start with a 32-bit length, in UTF-16 units and in bytes.
// A single CEVT_I2 property takes 2 + 4 + 2 = 8 bytes. The count is cut to 16 bits, which is why
// WriteRecord refuses more than 0xFFFF properties.
std::vector<BYTE> EncodeProps(const std::vector<Prop>& props) {
    std::vector<BYTE> out;
    PutU16(out, static_cast<WORD>(props.size()));
    for (const Prop& p : props) {
        PutU32(out, p.id);
        switch (TypeFromPropID(p.id)) {
        case CEVT_I2: case CEVT_UI2:
            PutU16(out, static_cast<WORD>(p.num));
            break;
        case CEVT_I4: case CEVT_UI4: case CEVT_BOOL:
            PutU32(out, static_cast<DWORD>(p.num));
            break;
        case CEVT_FILETIME:
            PutU64(out, static_cast<ULONGLONG>(p.num));
            break;
        case CEVT_R8: {
            ULONGLONG bits;
            // The bits are copied, not converted, so -0 and the payload of a NaN survive storing;
            // only sort keys level them.
            std::memcpy(&bits, &p.dbl, 8);
            PutU64(out, bits);
            break;
        }
        case CEVT_LPWSTR:
            PutU32(out, static_cast<DWORD>(p.str.size()));
            for (char16_t c : p.str) PutU16(out, static_cast<WORD>(c));
            break;
        case CEVT_BLOB:
            PutU32(out, static_cast<DWORD>(p.blob.size()));
            out.insert(out.end(), p.blob.begin(), p.blob.end());
            break;
        }
    }
    return out;
}

namespace {

// Fails on a short blob, an unknown type or bytes left over, and may then leave *props partly
// filled.
bool DecodeInto(const BYTE* data, size_t size, std::vector<Prop>* props) {
    Reader r{data, size};
    ULONGLONG count;
    // Every value takes at least 6 bytes (its id and a 16-bit number).
    if (!r.Take(2, &count) || count > r.left / 6) return false;
    // The test above bounds count before memory is taken for it: with 10 bytes left, 10 / 6 allows
    // one property.
    props->resize(static_cast<size_t>(count));
    for (Prop& p : *props) {
        ULONGLONG v;
        // Elements kept from an earlier record still hold its values, and the cases below set only
        // the field of their own type.
        p.num = 0;
        p.dbl = 0;
        p.str.clear();
        p.blob.clear();
        if (!r.Take(4, &v)) return false;
        p.id = static_cast<CEPROPID>(v);
        switch (TypeFromPropID(p.id)) {
        case CEVT_I2:
            if (!r.Take(2, &v)) return false;
            // The cast brings the sign back: the bytes FE FF give v = 0xFFFE and num = -2.
            // CEVT_UI2 keeps the same bytes as 65534.
            p.num = static_cast<SHORT>(v);
            break;
        case CEVT_UI2:
            if (!r.Take(2, &v)) return false;
            p.num = static_cast<WORD>(v);
            break;
        case CEVT_I4: case CEVT_BOOL:
            if (!r.Take(4, &v)) return false;
            p.num = static_cast<LONG>(v);
            break;
        case CEVT_UI4:
            if (!r.Take(4, &v)) return false;
            p.num = static_cast<DWORD>(v);
            break;
        case CEVT_FILETIME:
            if (!r.Take(8, &v)) return false;
            p.num = static_cast<LONGLONG>(v);
            break;
        case CEVT_R8:
            if (!r.Take(8, &v)) return false;
            std::memcpy(&p.dbl, &v, 8);
            break;
        case CEVT_LPWSTR: {
            if (!r.Take(4, &v)) return false;
            // The length is in 16-bit units, so with 7 bytes left 3 passes and 4 does not. Once it
            // has passed, the Take calls in the loop cannot run short, which is why their results
            // are not looked at.
            if (v > r.left / 2) return false;
            p.str.resize(static_cast<size_t>(v));
            for (auto& c : p.str) {
                ULONGLONG u = 0;
                r.Take(2, &u);
                c = static_cast<char16_t>(u);
            }
            break;
        }
        case CEVT_BLOB:
            if (!r.Take(4, &v)) return false;
            if (v > r.left) return false;
            p.blob.assign(r.p, r.p + v);
            r.p += v;
            r.left -= static_cast<size_t>(v);
            break;
        default:
            return false;
        }
    }
    // Bytes after the last property make the blob invalid, so the count and the lengths have to
    // account for it exactly.
    return r.left == 0;
}

}  // namespace

bool DecodeProps(const BYTE* data, size_t size, std::vector<Prop>* props) {
    // The values already in *props are reused, buffers and all: a walk
    // that reads record after record into one vector allocates little.
    if (DecodeInto(data, size, props)) return true;
    // DecodeInto may have stopped midway; the caller gets an empty vector, not a mix of old and
    // new values.
    props->clear();
    return false;
}

// Copies a caller's value into a Prop that owns its string or bytes, so *out does not refer to the
// caller's memory afterwards. An unknown type, a null string or a null blob pointer with a
// non-zero count gives ERROR_INVALID_PARAMETER; *out then has its id but no value.
DWORD PropFromValue(const CEPROPVAL& v, Prop* out) {
    *out = Prop{};
    out->id = v.propid;
    switch (TypeFromPropID(v.propid)) {
    case CEVT_I2: out->num = v.val.iVal; break;
    case CEVT_UI2: out->num = v.val.uiVal; break;
    case CEVT_I4: out->num = v.val.lVal; break;
    case CEVT_UI4: out->num = v.val.ulVal; break;
    case CEVT_BOOL: out->num = v.val.boolVal; break;
    case CEVT_FILETIME:
        // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32.
        // High 1 and low 2 give 0x100000002.
        out->num = static_cast<LONGLONG>((static_cast<ULONGLONG>(v.val.filetime.dwHighDateTime) << 32) |
                                         v.val.filetime.dwLowDateTime);
        break;
    case CEVT_R8: out->dbl = v.val.dblVal; break;
    case CEVT_LPWSTR:
        if (!v.val.lpwstr) return ERROR_INVALID_PARAMETER;
        out->str = WView(v.val.lpwstr);
        break;
    case CEVT_BLOB:
        // A null pointer is accepted for a blob of length 0; the assign below then copies an empty
        // range.
        if (v.val.blob.dwCount && !v.val.blob.lpb) return ERROR_INVALID_PARAMETER;
        out->blob.assign(v.val.blob.lpb, v.val.blob.lpb + v.val.blob.dwCount);
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

// The size charged to a database: 8 per property, plus 2 per string unit and 1 per blob byte. This
// is not the encoded length. A number and a string of 3 units give 8 + 8 + 6 = 22. Additions and
// subtractions must both use this function, or DbInfo::bytes would drift.
ULONGLONG PropsSize(const std::vector<Prop>& props) {
    ULONGLONG n = 0;
    for (const Prop& p : props) n += 8 + p.str.size() * 2 + p.blob.size();
    return n;
}

// Looks at the first count entries only, so the contents of unused slots do not matter. The
// sequence of the properties does: the same two swapped are another order.
bool SortOrder::operator==(const SortOrder& o) const {
    if (count != o.count) return false;
    for (WORD i = 0; i < count; ++i)
        if (prop[i] != o.prop[i] || flags[i] != o.flags[i]) return false;
    return true;
}

// ---- Sort keys -------------------------------------------------------------------

namespace {

// Presence bytes: a value sits between the two places an absent one can take.
constexpr BYTE kAbsentFirst = 0x00;
constexpr BYTE kPresent = 0x01;
constexpr BYTE kAbsentLast = 0x02;

// The most significant byte goes first, so that comparing bytes compares the numbers: 255 gives 00
// FF and 256 gives 01 00, which sorts after it.
void PutBigEndian(std::vector<BYTE>& out, ULONGLONG v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Bytes whose order is the byte-wise order of the input and of which none is
// the start of another: 0x00 becomes 0x00 0xFF, the end is 0x00 0x00.
void PutEscaped(std::vector<BYTE>& out, const BYTE* p, size_t n) {
    // For example 41 becomes 41 00 00, and 41 00 becomes 41 00 FF 00 00. They part at the third
    // byte, 00 against FF, so the shorter input sorts first whatever component follows it in the
    // key.
    for (size_t i = 0; i < n; ++i) {
        out.push_back(p[i]);
        if (p[i] == 0) out.push_back(0xFF);
    }
    out.push_back(0);
    out.push_back(0);
}

// Appends a value in a form whose byte order is the order of the values. Each form has a fixed
// width or its own end mark, so the next component of the key cannot influence the comparison of
// this one.
void PutValue(std::vector<BYTE>& out, const Prop& p, DWORD flags) {
    switch (TypeFromPropID(p.id)) {
    case CEVT_I2:
        // Flipping the sign bit lays the signed range onto the unsigned one: -1 (FFFF) becomes
        // 7FFF, 0 becomes 8000 and 1 becomes 8001. CEVT_I4 and CEVT_BOOL do the same with 32 bits.
        PutBigEndian(out, static_cast<WORD>(static_cast<SHORT>(p.num)) ^ 0x8000u, 2);
        break;
    case CEVT_UI2:
        PutBigEndian(out, static_cast<WORD>(p.num), 2);
        break;
    case CEVT_I4:
    case CEVT_BOOL:
        PutBigEndian(out, static_cast<DWORD>(static_cast<LONG>(p.num)) ^ 0x80000000u, 4);
        break;
    case CEVT_UI4:
        PutBigEndian(out, static_cast<DWORD>(p.num), 4);
        break;
    case CEVT_FILETIME:
        PutBigEndian(out, static_cast<ULONGLONG>(p.num), 8);
        break;
    case CEVT_R8: {
        // Negative numbers inverted, positive ones with the sign bit set;
        // -0 counts as 0 and every NaN as one value above infinity.
        double d = p.dbl == 0 ? 0.0 : p.dbl;
        // This pattern stays in place for a NaN, whatever its own bits and sign are.
        ULONGLONG bits = 0x7FF8000000000000ull;
        if (!std::isnan(d)) std::memcpy(&bits, &d, 8);
        // -2.0 (C000...) becomes 3FFF..., -1.0 (BFF0...) becomes 400F... and 1.0 (3FF0...) becomes
        // BFF0..., so they sort in that order. Without the inversion -2.0 would come after -1.0.
        bits = (bits >> 63) ? ~bits : (bits | 0x8000000000000000ull);
        PutBigEndian(out, bits, 8);
        break;
    }
    case CEVT_LPWSTR: {
        // Declared outside the if because s may point to it until the units are written.
        std::u16string folded;
        const std::u16string* s = &p.str;
        if (flags & CEDB_SORT_CASEINSENSITIVE) {
            folded = FoldCase(p.str);
            s = &folded;
        }
        // The units are made big-endian before the escaping, so that 0x0100 sorts after 0x00FF;
        // the zero bytes this brings in are escaped like others. "A" (0041) gives 00 FF 41 00 00.
        std::vector<BYTE> units;
        units.reserve(s->size() * 2);
        for (char16_t c : *s) PutBigEndian(units, c, 2);
        PutEscaped(out, units.data(), units.size());
        break;
    }
    case CEVT_BLOB:
        PutEscaped(out, p.blob.data(), p.blob.size());
        break;
    }
}

// One property of an order: its presence byte and, when present, its value.
void PutComponent(std::vector<BYTE>& out, const Prop* p, DWORD flags) {
    if (!p) {
        out.push_back((flags & CEDB_SORT_UNKNOWNFIRST) ? kAbsentFirst : kAbsentLast);
        return;
    }
    out.push_back(kPresent);
    // Only bytes from here on are inverted for a descending order. The presence byte is not, so
    // absent values stay at the end that CEDB_SORT_UNKNOWNFIRST chose, in both directions.
    // Inverted, the CEVT_UI2 values 1 and 2 become FF FE and FF FD, so 2 comes first.
    size_t from = out.size();
    PutValue(out, *p, flags);
    if (flags & CEDB_SORT_DESCENDING)
        for (size_t i = from; i < out.size(); ++i) out[i] = static_cast<BYTE>(~out[i]);
}

}  // namespace

// One component per property of the order, then the record's object id. The id makes every key of
// an order unique: equal values sort by id, and a seek can go on from an exact place. For an
// ascending CEVT_UI2 property of value 5 in record 7 the key is 01 00 05 00 00 00 07. If a
// property id occurs twice, the first one counts.
std::vector<BYTE> SortKey(const SortOrder& keyOrder, const std::vector<Prop>& props, CEOID oid) {
    std::vector<BYTE> key;
    for (WORD i = 0; i < keyOrder.count; ++i) {
        const Prop* found = nullptr;
        for (const Prop& p : props)
            if (p.id == keyOrder.prop[i]) {
                found = &p;
                break;
            }
        PutComponent(key, found, keyOrder.flags[i]);
    }
    PutBigEndian(key, oid, 4);
    return key;
}

// The leading part of a key, without the object id. It is shorter than the full keys that begin
// with it and so sorts before them: 01 00 05 lies below 01 00 05 00 00 00 07. FirstNotBelow
// therefore lands on the first record with these values. values[i] must belong to property i of
// the order, as its id is not compared; values beyond the order are ignored.
std::vector<BYTE> SortProbe(const SortOrder& keyOrder, const std::vector<Prop>& values) {
    std::vector<BYTE> key;
    for (size_t i = 0; i < values.size() && i < keyOrder.count; ++i) PutComponent(key, &values[i], keyOrder.flags[i]);
    return key;
}

// ---- Volume ----------------------------------------------------------------------

namespace {

// One byte for the number of orders, then for each order one byte for its number of properties and
// 8 bytes per property. A single order over two properties takes 1 + 1 + 16 = 18 bytes.
std::vector<BYTE> EncodeSorts(const std::vector<SortOrder>& sorts) {
    std::vector<BYTE> out;
    out.push_back(static_cast<BYTE>(sorts.size()));
    for (const SortOrder& s : sorts) {
        out.push_back(static_cast<BYTE>(s.count));
        for (WORD i = 0; i < s.count; ++i) {
            PutU32(out, s.prop[i]);
            PutU32(out, s.flags[i]);
        }
    }
    return out;
}

// Refuses too many orders, an order with no or too many properties, and bytes left over. The
// limits also bound the writes into s.prop and s.flags. Orders are appended, so *sorts has to be
// empty on entry.
bool DecodeSorts(const BYTE* p, size_t n, std::vector<SortOrder>* sorts) {
    Reader r{p, n};
    ULONGLONG count;
    if (!r.Take(1, &count) || count > CEDB_MAXSORTORDER) return false;
    for (ULONGLONG i = 0; i < count; ++i) {
        SortOrder s;
        ULONGLONG k;
        if (!r.Take(1, &k) || k == 0 || k > CEDB_MAXSORTPROP) return false;
        s.count = static_cast<WORD>(k);
        for (WORD j = 0; j < s.count; ++j) {
            ULONGLONG a, b;
            if (!r.Take(4, &a) || !r.Take(4, &b)) return false;
            s.prop[j] = static_cast<CEPROPID>(a);
            s.flags[j] = static_cast<DWORD>(b);
        }
        sorts->push_back(s);
    }
    return r.left == 0;
}

ULONGLONG Now() { return Current().NowFileTime(); }

// Layout 2 of a volume file. Every record carries, per sort order of its
// database, its key (SortKey) in k1..k4; each key column has a partial index
// over the records that have it, and records_by_db orders a database's
// records by object id. The catalogue rows keep each database's record count
// and size, so that nothing needs to count them.
constexpr int kLayout = 2;
// Run for a new file and again at the end of Migrate, so each statement must bear repeating:
// nothing that exists is made anew and a stored next_oid is kept. The number in its last statement
// has to change together with kLayout.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
INSERT OR IGNORE INTO meta VALUES('next_oid', 1);
CREATE TABLE IF NOT EXISTS dbs(oid INTEGER PRIMARY KEY, name TEXT NOT NULL, type INTEGER NOT NULL,
  sorts BLOB NOT NULL, modified INTEGER NOT NULL, records INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS records(oid INTEGER PRIMARY KEY, db INTEGER NOT NULL, props BLOB NOT NULL,
  k1 BLOB, k2 BLOB, k3 BLOB, k4 BLOB);
CREATE INDEX IF NOT EXISTS records_by_db ON records(db);
CREATE INDEX IF NOT EXISTS records_k1 ON records(db, k1) WHERE k1 IS NOT NULL;
CREATE INDEX IF NOT EXISTS records_k2 ON records(db, k2) WHERE k2 IS NOT NULL;
CREATE INDEX IF NOT EXISTS records_k3 ON records(db, k3) WHERE k3 IS NOT NULL;
CREATE INDEX IF NOT EXISTS records_k4 ON records(db, k4) WHERE k4 IS NOT NULL;
PRAGMA user_version=2;
)sql";

// The queries of one order: 0 by object id, i by the key column ki. Going
// forward is a walk (see Volume::Walk); going back a search each time.
struct OrderSql {
    // The place query finds the position of a known record, and rank counts the records in front
    // of a position. The two walk queries also select props as their third column, from which
    // ReadRecord can serve the current record without another query.
    std::string place, last, before, notBelow, rank, walkAll, walkAfter;
};

// The texts are built on the first call and stay for the life of the program, so pointers from
// c_str() remain valid. The order must lie between 0 and CEDB_MAXSORTORDER.
const OrderSql& SqlOf(size_t order) {
    static const std::array<OrderSql, 1 + CEDB_MAXSORTORDER> all = [] {
        std::array<OrderSql, 1 + CEDB_MAXSORTORDER> a;
        for (size_t i = 0; i < a.size(); ++i) {
            std::string col = i ? "k" + std::to_string(i) : "oid";
            // The IS NOT NULL term repeats the condition of the partial index; SQLite uses such an
            // index only if the query implies its condition. Order 2 gives "WHERE db=?1 AND k2 IS
            // NOT NULL".
            std::string where = "WHERE db=?1" + (i ? " AND " + col + " IS NOT NULL" : std::string());
            std::string select = "SELECT oid, " + col + " FROM records " + where;
            a[i].place = "SELECT " + col + " FROM records WHERE oid=?1 AND db=?2";
            a[i].last = select + " ORDER BY " + col + " DESC LIMIT 1 OFFSET ?2";
            a[i].before = select + " AND " + col + "<?2 ORDER BY " + col + " DESC LIMIT 1 OFFSET ?3";
            a[i].notBelow = select + " AND " + col + ">=?2 ORDER BY " + col + " LIMIT 1";
            a[i].rank = "SELECT count(*) FROM records " + where + " AND " + col + "<?2";
            std::string walk = "SELECT oid, " + col + ", props FROM records " + where;
            a[i].walkAll = walk + " ORDER BY " + col;
            a[i].walkAfter = walk + " AND " + col + ">?2 ORDER BY " + col;
        }
        return a;
    }();
    return all[order];
}

// Binds a place's position in its order: the object id for order 0, the key otherwise.
void BindPlace(qb::sql::Statement& st, int index, size_t order, const Place& p) {
    if (order == 0)
        st.Bind(index, static_cast<std::int64_t>(p.oid));
    else
        st.BindBlob(index, p.key);
}

// Steps a query on to its next place: 0, ERROR_NO_MORE_ITEMS or ERROR_READ_FAULT.
DWORD TakePlace(qb::sql::Statement& st, size_t order, Place* out) {
    // Step returns false at the end of the rows as well as on an error, and Failed tells the two
    // apart. *out is left as it was in both cases.
    if (!st.Step()) return st.Failed() ? static_cast<DWORD>(ERROR_READ_FAULT) : static_cast<DWORD>(ERROR_NO_MORE_ITEMS);
    out->oid = static_cast<CEOID>(st.Int(0));
    if (order)
        out->key = st.Blob(1);
    else
        out->key.clear();
    return 0;
}

}  // namespace

// The result of Close is lost here. A caller that must know whether its writes reached the file
// calls Close or Flush first, as Unmount does.
Volume::~Volume() {
    if (db_.IsOpen()) Close();
}

DWORD Volume::Close() {
    // Ids of the reserved block that nobody was given go back: with the
    // last write committed here no id handed out can be lost, so the next
    // mount may go on from the first unused one (a volume mounted for each
    // write would otherwise spend a block per mount).
    // Only while the file's bound is still this mount's: another process
    // may have reserved a block after it.
    if (nextOid_ < reservedTo_) {
        // With nextOid_ 42 and reservedTo_ 65 the stored bound goes back from 65 to 42. Lowering
        // reservedTo_ as well makes a second Close skip this step and a later NewOid reserve a new
        // block before it hands out an id.
        if (!Begin() && db_.Prepare("UPDATE meta SET v=?1 WHERE k='next_oid' AND v=?2")
                            .Bind(1, static_cast<std::int64_t>(nextOid_))
                            .Bind(2, static_cast<std::int64_t>(reservedTo_))
                            .Run())
            reservedTo_ = nextOid_;
    }
    // Commits the lowered bound together with the writes still pending. The connection itself
    // stays open.
    return Flush();
}

// Opens one read transaction that spans several calls, so that seeks and reads see one state of
// the file until EndRead. An open write transaction already gives that. If BEGIN fails, reading_
// stays false and the next call tries again.
void Volume::EnsureRead() {
    if (!tx_ && !reading_) reading_ = db_.Prepare("BEGIN").Run();
}

// The walks go first: their unfinished SELECTs would keep the read lock beyond the COMMIT.
void Volume::EndRead() {
    CloseWalks();
    if (!reading_) return;
    reading_ = false;
    db_.Prepare("COMMIT").Run();
}

// May be called before every write. With a transaction already open it just closes the walks,
// because rows are about to change under them. Otherwise the read transaction has to end first,
// since SQLite does not nest BEGIN. After a failure tx_ is empty again.
DWORD Volume::Begin() {
    CloseWalks();
    if (tx_) return 0;
    EndRead();
    tx_.emplace(db_);
    if (tx_->Ok()) return 0;
    tx_.reset();
    return ERROR_WRITE_FAULT;
}

// Ends either kind of transaction. Even with nothing to write it ends the read transaction, and
// with it the state of the file that reads have seen so far.
DWORD Volume::Commit() {
    EndRead();
    if (!tx_) return 0;
    bool ok = true;
    // Record writes change the counters in memory only; they are stored here once per commit, in
    // the same transaction as the records they count. After a failed update the rest are skipped
    // and the whole transaction is rolled back.
    for (auto& [oid, d] : dbs_) {
        if (!d.unsaved) continue;
        ok = ok && db_.Prepare("UPDATE dbs SET modified=?2, records=?3, bytes=?4 WHERE oid=?1")
                       .Bind(1, static_cast<std::int64_t>(oid))
                       .Bind(2, static_cast<std::int64_t>(d.modified))
                       .Bind(3, static_cast<std::int64_t>(d.records))
                       .Bind(4, static_cast<std::int64_t>(d.bytes))
                       .Run();
    }
    if (ok) {
        ok = tx_->Commit();
    } else {
        tx_->Rollback();
    }
    tx_.reset();
    // The changes are taken out before the outcome is looked at, so that the next transaction
    // starts with empty lists either way. Slots that Note emptied are left out.
    std::vector<RecordChange> batch;
    for (auto& c : pending_)
        if (c) batch.push_back(std::move(*c));
    pending_.clear();
    pendingAt_.clear();
    if (!ok) {
        // Rolled back: the catalogue goes back to what the file holds, and
        // nothing of the transaction is told.
        LoadCatalog();
        return ERROR_WRITE_FAULT;
    }
    unsynced_ = true;
    ++commits_;
    for (auto& [oid, d] : dbs_) d.unsaved = false;
    // Posted after the commit, so that subscribers hear only of changes the file has taken. If the
    // feed is already gone, lock gives null and the batch is dropped.
    if (!batch.empty())
        if (auto f = feed.lock()) f->Post(std::move(batch));
    return 0;
}

// Commits and syncs in one call. BeginFlush and EndFlush let a caller do the sync between them on
// its own, as SyncPending needs only the PendingFlush.
DWORD Volume::Flush() {
    std::optional<PendingFlush> pending;
    if (DWORD e = BeginFlush(&pending)) return e;
    if (!pending) return 0;
    if (!qb::sql::Database::SyncPending(pending->db)) return ERROR_WRITE_FAULT;
    EndFlush(*pending);
    return 0;
}

// Result 0 with an empty *pending means there is nothing to sync. Otherwise the caller syncs it
// and hands it to EndFlush. Until then unsynced_ stays set, so a sync that failed is taken up
// again by the next flush.
DWORD Volume::BeginFlush(std::optional<PendingFlush>* pending) {
    pending->reset();
    if (DWORD e = Commit()) return e;
    if (!unsynced_) return 0;
    PendingFlush p;
    p.commits = commits_;
    if (!db_.PrepareFlush(&p.db)) {
        // PrepareFlush returns false for a lost connection as well as for an empty log; only the
        // first is an error.
        if (!db_.IsOpen()) return ERROR_WRITE_FAULT;
        unsynced_ = false;  // nothing this connection wrote waits for a sync
        return 0;
    }
    *pending = std::move(p);
    return 0;
}

// Call it only after a successful sync. If pending.commits is 7 and commits_ is already 8,
// unsynced_ stays set.
void Volume::EndFlush(const PendingFlush& pending) {
    db_.Flushed(pending.db);
    // A commit made while the sync ran waits for the next flush.
    if (commits_ == pending.commits) unsynced_ = false;
}

// Opens or makes a volume file by the disposition. *out is set only after the file has been
// opened, brought to the current layout and its catalogue read.
DWORD Volume::Open(const std::string& hostPath, DWORD disposition, std::unique_ptr<Volume>* out) {
    bool exists = ::access(hostPath.c_str(), F_OK) == 0;
    switch (disposition) {
    case CREATE_NEW:
        if (exists) return ERROR_FILE_EXISTS;
        break;
    case CREATE_ALWAYS:
    case TRUNCATE_EXISTING:
        // The two dispositions differ only here: CREATE_ALWAYS goes on without an old file,
        // TRUNCATE_EXISTING needs one.
        if (disposition == TRUNCATE_EXISTING && !exists) return ERROR_FILE_NOT_FOUND;
        if (exists) {
            // The log of the old file goes with it, or it would be read
            // into the new one.
            std::error_code ec;
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
                // Removing a file that does not exist is no error for std::filesystem::remove, so
                // absent log files do not set ec.
                std::filesystem::remove(hostPath + suffix, ec);
                if (ec) return ERROR_ACCESS_DENIED;
            }
            exists = false;
        }
        break;
    case OPEN_EXISTING:
        if (!exists) return ERROR_FILE_NOT_FOUND;
        break;
    case OPEN_ALWAYS:
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(hostPath).parent_path();
    // Checked up front so that a missing directory gets its own error code. A bare file name has
    // an empty parent path and fails here, so hostPath needs a directory part.
    if (!std::filesystem::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;

    std::unique_ptr<Volume> v(new Volume);
    v->path_ = hostPath;
    // Only a missing file is made new (with the layout); a file that is
    // there must be a sound volume. The schema cannot run on a file of the
    // earlier layout before Prepare has brought it up to date.
    if (!v->db_.OpenStore(hostPath, kSchema, {"meta", "dbs", "records"}, qb::sql::Database::SchemaUse::WhenMade)) {
        NoteStoreRefusal(v->db_.OpenError());
        return devstores::RefusalError(v->db_.LastFailure());
    }
    // Must come before LoadCatalog, which selects the records and bytes columns; a file of layout
    // 1 has them only after Migrate.
    if (DWORD e = v->Prepare()) return e;
    if (DWORD e = v->LoadCatalog()) {
        NoteStoreRefusal(hostPath + ": is damaged (its catalogue cannot be read)");
        return e;
    }
    *out = std::move(v);
    return 0;
}

// SQLite reports user_version 0 for a file that never set it, and 0 is taken as layout 1 here.
// kLayout is accepted as it is, and other values are refused.
DWORD Volume::Prepare() {
    std::int64_t layout = 0;
    {
        auto st = db_.Prepare("PRAGMA user_version");
        if (!st.Step()) return ERROR_BAD_FORMAT;
        layout = st.Int(0);
    }
    if (layout == kLayout) return 0;
    if (layout == 0) {
        DWORD e = Migrate();
        if (e) NoteStoreRefusal(path_ + ": cannot be brought up to date from its earlier layout");
        return e;
    }
    // A later layout is left alone.
    NoteStoreRefusal(path_ + ": is of a later layout (" + std::to_string(layout) + ") than this device knows");
    return ERROR_BAD_FORMAT;
}

// Layout 1 (no key columns, no counts) is brought to layout 2 once, in one
// transaction: every record gets its keys and every database its counts.
DWORD Volume::Migrate() {
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return ERROR_WRITE_FAULT;
    {
        // Another process may have brought it up to date meanwhile.
        auto st = db_.Prepare("PRAGMA user_version");
        if (!st.Step()) return ERROR_BAD_FORMAT;
        if (st.Int(0) == kLayout) return 0;
    }
    // SQLite adds a NOT NULL column to a table only with a default that is not null. The counts
    // start at 0 and are filled in below.
    if (!db_.Exec("ALTER TABLE dbs ADD COLUMN records INTEGER NOT NULL DEFAULT 0;"
                  "ALTER TABLE dbs ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;"
                  "ALTER TABLE records ADD COLUMN k1 BLOB; ALTER TABLE records ADD COLUMN k2 BLOB;"
                  "ALTER TABLE records ADD COLUMN k3 BLOB; ALTER TABLE records ADD COLUMN k4 BLOB;"))
        return ERROR_BAD_FORMAT;
    // Needs the columns just added. The zero counts it loads are what the sums below start from,
    // and the decoded sort orders are what the keys are made by.
    if (DWORD e = LoadCatalog()) return e;
    // In slices by object id: rows are not changed under a running query.
    std::int64_t last = 0;
    for (;;) {
        struct Row {
            CEOID oid;
            CEOID db;
            std::vector<Prop> props;
        };
        std::vector<Row> rows;
        {
            // Each slice starts behind the last id of the one before. With ids 1 to 1000 the
            // slices are 1 to 512 and 513 to 1000, and a third, empty one ends the loop. The
            // statement is gone before the updates begin.
            auto st = db_.Prepare("SELECT oid, db, props FROM records WHERE oid>?1 ORDER BY oid LIMIT 512");
            st.Bind(1, last);
            while (st.Step()) {
                Row r{static_cast<CEOID>(st.Int(0)), static_cast<CEOID>(st.Int(1)), {}};
                if (!DecodeProps(st.BlobData(2), st.BlobSize(2), &r.props)) return ERROR_BAD_FORMAT;
                rows.push_back(std::move(r));
            }
            if (st.Failed()) return ERROR_BAD_FORMAT;
        }
        if (rows.empty()) break;
        for (Row& r : rows) {
            auto it = dbs_.find(r.db);
            // A record whose database is not in the catalogue stops the migration, as there are no
            // sort orders to make its keys by.
            if (it == dbs_.end()) return ERROR_BAD_FORMAT;
            DbInfo& d = it->second;
            auto st = db_.Prepare("UPDATE records SET k1=?2, k2=?3, k3=?4, k4=?5 WHERE oid=?1");
            st.Bind(1, static_cast<std::int64_t>(r.oid));
            // Sort order 0 goes to k1, which is parameter ?2. Columns beyond the database's orders
            // become NULL, which keeps the record out of their partial indexes.
            for (size_t i = 0; i < CEDB_MAXSORTORDER; ++i) {
                if (i < d.sorts.size())
                    st.BindBlob(static_cast<int>(i) + 2, SortKey(d.sorts[i], r.props, r.oid));
                else
                    st.BindNull(static_cast<int>(i) + 2);
            }
            if (!st.Run()) return ERROR_WRITE_FAULT;
            ++d.records;
            d.bytes += PropsSize(r.props);
            last = r.oid;
        }
    }
    for (auto& [oid, d] : dbs_) {
        if (!db_.Prepare("UPDATE dbs SET records=?2, bytes=?3 WHERE oid=?1")
                 .Bind(1, static_cast<std::int64_t>(oid))
                 .Bind(2, static_cast<std::int64_t>(d.records))
                 .Bind(3, static_cast<std::int64_t>(d.bytes))
                 .Run())
            return ERROR_WRITE_FAULT;
    }
    // The schema comes last: its indexes need the key columns, and it sets user_version to 2. All
    // of it is in the same transaction, so the file is marked as layout 2 only together with its
    // new contents.
    if (!db_.Exec(kSchema) || !tx.Commit()) return ERROR_WRITE_FAULT;
    return 0;
}

// Replaces dbs_ with the rows of the file. Runs on opening, inside Migrate and after a failed
// commit; the clear below ends the life of every DbInfo found earlier.
DWORD Volume::LoadCatalog() {
    {
        // The stored value bounds every id handed out before: this mount
        // goes on from there and reserves a new block at its first id.
        auto st = db_.Prepare("SELECT v FROM meta WHERE k='next_oid'");
        if (!st.Step()) return ERROR_BAD_FORMAT;
        auto stored = static_cast<CEOID>(st.Int(0));
        // The counters only go up. After a rollback the file may say 65 while nextOid_ is at 70;
        // it stays 70, so that an id already handed out does not come back.
        if (stored > nextOid_) nextOid_ = stored;
        if (stored > reservedTo_) reservedTo_ = stored;
    }
    dbs_.clear();
    auto st = db_.Prepare("SELECT oid, name, type, sorts, modified, records, bytes FROM dbs");
    while (st.Step()) {
        DbInfo d;
        if (!DecodeSorts(st.BlobData(3), st.BlobSize(3), &d.sorts)) return ERROR_BAD_FORMAT;
        d.oid = static_cast<CEOID>(st.Int(0));
        d.name = ToUtf16(st.Text(1));
        d.type = static_cast<DWORD>(st.Int(2));
        d.modified = static_cast<ULONGLONG>(st.Int(4));
        d.records = static_cast<ULONGLONG>(st.Int(5));
        d.bytes = static_cast<ULONGLONG>(st.Int(6));
        dbs_[d.oid] = std::move(d);
    }
    return st.Failed() ? static_cast<DWORD>(ERROR_BAD_FORMAT) : 0;
}

// The pointer goes stale when the database is deleted or LoadCatalog rebuilds dbs_, which a failed
// commit does too.
DbInfo* Volume::FindDb(CEOID oid) {
    auto it = dbs_.find(oid);
    return it == dbs_.end() ? nullptr : &it->second;
}

// Ignores case, and CreateDb relies on it to keep names unique: with "Notes" there, "NOTES" is
// refused.
DbInfo* Volume::FindDbByName(std::u16string_view name) {
    for (auto& [oid, d] : dbs_)
        if (EqualsNoCase(d.name, name)) return &d;
    return nullptr;
}

// Databases and records draw their ids from one counter, so the id of a database is not found here
// and gives ERROR_INVALID_PARAMETER, as an unknown id does.
DWORD Volume::DbOfRecord(CEOID oid, DbInfo** out) {
    EnsureRead();
    auto st = db_.Prepare("SELECT db FROM records WHERE oid=?1");
    st.Bind(1, static_cast<std::int64_t>(oid));
    if (!st.Step()) return st.Failed() ? static_cast<DWORD>(ERROR_READ_FAULT) : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    *out = FindDb(static_cast<CEOID>(st.Int(0)));
    return *out ? 0 : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
}

// Hands out ids from nextOid_ up to, but not including, reservedTo_. At the end of a block it
// commits the open transaction, so a caller must take its id before it opens a savepoint or starts
// changes that belong together. On success after such a refill a write transaction is open again.
DWORD Volume::NewOid(CEOID* oid) {
    if (nextOid_ >= reservedTo_) {
        // An id may be told to someone before the write that made it is
        // flushed, so the ids handed out are reserved durably in blocks:
        // the new bound is committed with the writes pending so far
        // (earlier than asked, which loses nothing) and the transaction is
        // opened again for the caller. A process killed before its next
        // flush leaves a gap, never an id that comes back. The block starts
        // at the file's bound when another process reserved past this one.
        if (DWORD e = Begin()) return e;
        {
            auto st = db_.Prepare("SELECT v FROM meta WHERE k='next_oid'");
            if (!st.Step()) return ERROR_READ_FAULT;
            nextOid_ = std::max(nextOid_, static_cast<CEOID>(st.Int(0)));
        }
        // 0 is kept out because WriteRecord takes it to mean a new record.
        if (nextOid_ == 0 || nextOid_ == 0xFFFFFFFFu) return ERROR_DATABASE_FULL;
        // Compared before adding, so that the sum cannot wrap round 32 bits. As bound itself is
        // not handed out, the highest possible id is 0xFFFFFFFE.
        CEOID bound = nextOid_ < 0xFFFFFFFFu - kOidBlock ? nextOid_ + kOidBlock : 0xFFFFFFFFu;
        if (!db_.Prepare("UPDATE meta SET v=?1 WHERE k='next_oid'").Bind(1, static_cast<std::int64_t>(bound)).Run())
            return ERROR_WRITE_FAULT;
        if (DWORD e = Commit()) return e;
        // Raised only after the commit, so no id of the block goes out before the file holds its
        // bound.
        reservedTo_ = bound;
        if (DWORD e = Begin()) return e;
    }
    *oid = nextOid_++;
    return 0;
}

// Gathers a change for the batch that Commit posts; with nobody listening nothing is kept.
// pendingAt_ gives the index in pending_ of each record's entry.
void Volume::Note(CEOID db, CEOID record, RecordChangeKind kind) {
    auto f = feed.lock();
    if (!f || !f->Listening()) return;
    auto it = pendingAt_.find(record);
    if (it == pendingAt_.end()) {
        pendingAt_.emplace(record, pending_.size());
        pending_.push_back(RecordChange{guid, devicePath, db, record, kind});
        return;
    }
    // One entry per record and commit, saying what the commit did to it:
    // created (and changed) is created, created and deleted is nothing.
    std::optional<RecordChange>& c = pending_[it->second];
    // Changed and then deleted becomes Deleted, while created and then changed stays Created.
    if (c->kind != RecordChangeKind::Created) {
        c->kind = kind;
    } else if (kind == RecordChangeKind::Deleted) {
        // The slot is emptied, not erased: erasing would shift the later entries, and their
        // indexes in pendingAt_ would be wrong. Commit skips empty slots.
        c.reset();
        pendingAt_.erase(it);
    }
}

DWORD Volume::CreateDb(std::u16string_view name, DWORD type, const std::vector<SortOrder>& sorts, CEOID* oid) {
    if (FindDbByName(name)) return ERROR_ALREADY_EXISTS;
    if (DWORD e = Begin()) return e;
    CEOID id;
    if (DWORD e = NewOid(&id)) return e;
    DbInfo d;
    d.oid = id;
    d.name = name;
    d.type = type;
    d.sorts = sorts;
    d.modified = Now();
    // Opened after NewOid, which may commit and reopen the transaction; an earlier savepoint would
    // have ended with that commit.
    qb::sql::Savepoint step(db_);
    if (!step.Ok() ||
        !db_.Prepare("INSERT INTO dbs(oid, name, type, sorts, modified) VALUES(?1, ?2, ?3, ?4, ?5)")
             .Bind(1, static_cast<std::int64_t>(id))
             .BindText(2, ToUtf8(name))
             .Bind(3, static_cast<std::int64_t>(type))
             .BindBlob(4, EncodeSorts(sorts))
             .Bind(5, static_cast<std::int64_t>(d.modified))
             .Run() ||
        !step.Release())
        return ERROR_WRITE_FAULT;
    // The catalogue gets its entry only after the row is written, so a failed insert leaves dbs_
    // as it was.
    dbs_[id] = std::move(d);
    *oid = id;
    return 0;
}

DWORD Volume::DeleteDb(CEOID oid) {
    if (!FindDb(oid)) return ERROR_INVALID_PARAMETER;
    if (DWORD e = Begin()) return e;
    qb::sql::Savepoint step(db_);
    if (!step.Ok()) return ERROR_WRITE_FAULT;
    // The ids are collected before the delete, since each record gets its own Deleted entry and
    // cannot be listed afterwards. They are noted only once both deletes have succeeded.
    std::vector<CEOID> gone;
    {
        auto st = db_.Prepare("SELECT oid FROM records WHERE db=?1 ORDER BY oid");
        st.Bind(1, static_cast<std::int64_t>(oid));
        while (st.Step()) gone.push_back(static_cast<CEOID>(st.Int(0)));
        if (st.Failed()) return ERROR_READ_FAULT;
    }
    if (!db_.Prepare("DELETE FROM records WHERE db=?1").Bind(1, static_cast<std::int64_t>(oid)).Run() ||
        !db_.Prepare("DELETE FROM dbs WHERE oid=?1").Bind(1, static_cast<std::int64_t>(oid)).Run() || !step.Release())
        return ERROR_WRITE_FAULT;
    dbs_.erase(oid);
    for (CEOID r : gone) Note(oid, r, RecordChangeKind::Deleted);
    return 0;
}

// Gives ERROR_NO_MORE_ITEMS if the database has no such record; WriteRecord and DeleteRecord turn
// that into ERROR_INVALID_PARAMETER.
DWORD Volume::ReadRecord(const DbInfo& db, CEOID oid, std::vector<Prop>* props) {
    EnsureRead();
    // A walk standing on this record, in whichever order, already has its props in column 2, so
    // going through a database needs no second query per record. The row cannot be out of date
    // with this volume's own writes, because Begin closes the walks before them.
    for (Walk& w : walks_)
        if (w.st && w.db == db.oid && w.at.oid == oid)
            return DecodeProps(w.st.BlobData(2), w.st.BlobSize(2), props) ? 0 : static_cast<DWORD>(ERROR_BAD_FORMAT);
    auto st = db_.Prepare("SELECT props FROM records WHERE oid=?1 AND db=?2");
    st.Bind(1, static_cast<std::int64_t>(oid)).Bind(2, static_cast<std::int64_t>(db.oid));
    if (!st.Step()) return st.Failed() ? static_cast<DWORD>(ERROR_READ_FAULT) : static_cast<DWORD>(ERROR_NO_MORE_ITEMS);
    return DecodeProps(st.BlobData(0), st.BlobSize(0), props) ? 0 : static_cast<DWORD>(ERROR_BAD_FORMAT);
}

DWORD Volume::PutRecord(DbInfo& db, CEOID oid, const std::vector<Prop>& props, bool created, ULONGLONG oldSize) {
    // One statement, atomic by itself; the database's counters reach the
    // file with the commit (see Commit).
    auto st = db_.Prepare(created ? "INSERT INTO records(oid, db, props, k1, k2, k3, k4) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                                  : "UPDATE records SET props=?3, k1=?4, k2=?5, k3=?6, k4=?7 WHERE oid=?1 AND db=?2");
    st.Bind(1, static_cast<std::int64_t>(oid)).Bind(2, static_cast<std::int64_t>(db.oid)).BindBlob(3, EncodeProps(props));
    for (size_t i = 0; i < CEDB_MAXSORTORDER; ++i) {
        if (i < db.sorts.size())
            st.BindBlob(static_cast<int>(i) + 4, SortKey(db.sorts[i], props, oid));
        else
            st.BindNull(static_cast<int>(i) + 4);
    }
    if (!st.Run()) return ERROR_WRITE_FAULT;
    // The difference is unsigned and may wrap: shrinking from 30 to 22 gives 2^64 - 8, and adding
    // that to a total of 100 gives 92. For a new record oldSize is 0.
    Counted(db, created ? 1 : 0, PropsSize(props) - oldSize);
    Note(db.oid, oid, created ? RecordChangeKind::Created : RecordChangeKind::Changed);
    return 0;
}

void Volume::Counted(DbInfo& db, LONGLONG records, ULONGLONG bytes) {
    // A count of -1 becomes 2^64 - 1, and adding that takes one away.
    db.records += static_cast<ULONGLONG>(records);
    db.bytes += bytes;  // wraps back for a negative change
    db.modified = Now();
    db.unsaved = true;
}

// An oid of 0 makes a new record, another value changes that record of db. Deletes are applied
// before puts, so a property in both lists ends up with the new value: {1: a, 2: b} with 1 deleted
// and 1 put as c gives {2: b, 1: c}. When puts name an id twice, the later one wins. For a new
// record deletes are ignored.
DWORD Volume::WriteRecord(DbInfo& db, CEOID oid, const std::vector<Prop>& puts, const std::vector<CEPROPID>& deletes,
                          CEOID* result) {
    std::vector<Prop> props;
    ULONGLONG oldSize = 0;
    if (oid) {
        if (DWORD e = ReadRecord(db, oid, &props)) return e == ERROR_NO_MORE_ITEMS ? ERROR_INVALID_PARAMETER : e;
        oldSize = PropsSize(props);
        for (CEPROPID id : deletes)
            for (size_t i = 0; i < props.size(); ++i)
                if (props[i].id == id) {
                    props.erase(props.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
    }
    for (const Prop& p : puts) {
        bool replaced = false;
        for (Prop& q : props)
            if (q.id == p.id) {
                q = p;
                replaced = true;
                break;
            }
        if (!replaced) props.push_back(p);
    }
    if (props.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
    // Comes after the read, which may take the record from a walk that Begin closes, and after the
    // checks, so that a refused call opens no transaction.
    if (DWORD e = Begin()) return e;
    CEOID id = oid;
    if (!id)
        if (DWORD e = NewOid(&id)) return e;
    if (DWORD e = PutRecord(db, id, props, oid == 0, oldSize)) return e;
    *result = id;
    return 0;
}

DWORD Volume::DeleteRecord(DbInfo& db, CEOID oid) {
    std::vector<Prop> props;
    // The properties are needed for their size, which Counted takes off the total. The read also
    // proves that the record belongs to db, so the DELETE can go by its id alone.
    if (DWORD e = ReadRecord(db, oid, &props)) return e == ERROR_NO_MORE_ITEMS ? ERROR_INVALID_PARAMETER : e;
    if (DWORD e = Begin()) return e;
    if (!db_.Prepare("DELETE FROM records WHERE oid=?1").Bind(1, static_cast<std::int64_t>(oid)).Run())
        return ERROR_WRITE_FAULT;
    Counted(db, -1, 0 - PropsSize(props));
    Note(db.oid, oid, RecordChangeKind::Deleted);
    return 0;
}

// ---- Seeks -------------------------------------------------------------------------

DWORD Volume::PlaceOf(const DbInfo& db, size_t order, CEOID oid, Place* out) {
    EnsureRead();
    // A walk that stands on the record already knows its place in this order.
    if (Walk* w = FindWalk(db.oid, order, oid)) {
        *out = w->at;
        return 0;
    }
    auto st = db_.Prepare(SqlOf(order).place.c_str());
    st.Bind(1, static_cast<std::int64_t>(oid)).Bind(2, static_cast<std::int64_t>(db.oid));
    if (!st.Step()) return st.Failed() ? static_cast<DWORD>(ERROR_READ_FAULT) : static_cast<DWORD>(ERROR_NO_MORE_ITEMS);
    out->oid = oid;
    // Order 0 has no key. Clearing it removes what an earlier use of *out left there, since Step
    // compares keys for equality.
    if (order)
        out->key = st.Blob(0);
    else
        out->key.clear();
    return 0;
}

// skip counts from 0 at the chosen end: of five records, skip 1 gives the second, or the fourth
// with fromEnd. From the front a walk is left standing there, so that a following Step forward
// goes on without a new search.
DWORD Volume::Nth(const DbInfo& db, size_t order, bool fromEnd, ULONGLONG skip, Place* out) {
    EnsureRead();
    if (!fromEnd) return StartWalk(db, order, nullptr, skip, out);
    auto st = db_.Prepare(SqlOf(order).last.c_str());
    st.Bind(1, static_cast<std::int64_t>(db.oid)).Bind(2, static_cast<std::int64_t>(skip));
    return TakePlace(st, order, out);
}

// The place itself does not count, so skip 0 gives its direct neighbour. The record at from need
// not exist any more: the queries compare with its key or id and do not look it up.
DWORD Volume::Step(const DbInfo& db, size_t order, const Place& from, bool backwards, ULONGLONG skip, Place* out) {
    EnsureRead();
    if (!backwards) {
        Walk* w = FindWalk(db.oid, order, from.oid);
        // The key is compared as well as the id, because a record changed since from was taken
        // keeps its id but may have moved to another position.
        if (w && w->at.key == from.key) return Advance(*w, skip, out);
        return StartWalk(db, order, &from, skip, out);
    }
    auto st = db_.Prepare(SqlOf(order).before.c_str());
    st.Bind(1, static_cast<std::int64_t>(db.oid));
    BindPlace(st, 2, order, from);
    st.Bind(3, static_cast<std::int64_t>(skip));
    return TakePlace(st, order, out);
}

// Takes a key from SortProbe. The record found may have greater values than those asked for, when
// no record has exactly these. Order 0 has no key column to search.
DWORD Volume::FirstNotBelow(const DbInfo& db, size_t order, const std::vector<BYTE>& key, Place* out) {
    EnsureRead();
    if (order == 0) return ERROR_INVALID_PARAMETER;
    auto st = db_.Prepare(SqlOf(order).notBelow.c_str());
    st.Bind(1, static_cast<std::int64_t>(db.oid)).BindBlob(2, key);
    return TakePlace(st, order, out);
}

// Counts the records in front of the place, so the first one has rank 0. The work grows with the
// rank, as SQLite visits each entry it counts.
DWORD Volume::Rank(const DbInfo& db, size_t order, const Place& at, ULONGLONG* rank) {
    EnsureRead();
    auto st = db_.Prepare(SqlOf(order).rank.c_str());
    st.Bind(1, static_cast<std::int64_t>(db.oid));
    BindPlace(st, 2, order, at);
    // count(*) gives a row even when nothing matches, so no row can only be an error.
    if (!st.Step()) return ERROR_READ_FAULT;
    *rank = static_cast<ULONGLONG>(st.Int(0));
    return 0;
}

Volume::Walk* Volume::FindWalk(CEOID db, size_t order, CEOID oid) {
    // The statement is tested first because a closed walk keeps its old db, order and place.
    for (Walk& w : walks_)
        if (w.st && w.db == db && w.order == order && w.at.oid == oid) return &w;
    return nullptr;
}

DWORD Volume::StartWalk(const DbInfo& db, size_t order, const Place* after, ULONGLONG skip, Place* out) {
    // The slot used longest ago (or a free one) takes the new walk.
    Walk* w = &walks_[0];
    // Once w is a free slot, the test of w->st stops a used one from taking its place. With all in
    // use and used at 5, 3 and 9, the slot with 3 is taken and its statement replaced.
    for (Walk& c : walks_)
        if (!c.st || (w->st && c.used < w->used)) w = &c;
    const OrderSql& q = SqlOf(order);
    w->st = db_.Prepare(after ? q.walkAfter.c_str() : q.walkAll.c_str());
    w->st.Bind(1, static_cast<std::int64_t>(db.oid));
    if (after) BindPlace(w->st, 2, order, *after);
    w->db = db.oid;
    w->order = order;
    return Advance(*w, skip, out);
}

// Steps skip + 1 rows on, so skip 0 takes the next one; the time grows with skip.
DWORD Volume::Advance(Walk& w, ULONGLONG skip, Place* out) {
    w.used = ++walkClock_;
    for (ULONGLONG i = 0;; ++i) {
        if (DWORD e = TakePlace(w.st, w.order, out)) {
            w.st = qb::sql::Statement();  // at its end: stepping it again would start it over
            return e;
        }
        if (i == skip) break;
    }
    // w.at names the row the statement stands on; ReadRecord, PlaceOf and Step rely on that. After
    // a failure it is stale, but the empty statement keeps it from being used.
    w.at = *out;
    return 0;
}

// An empty statement marks the slot as free, and the other fields are not looked at until
// StartWalk sets them again.
void Volume::CloseWalks() {
    for (Walk& w : walks_) w.st = qb::sql::Statement();
}

// ---- Change feed -------------------------------------------------------------------

DWORD ChangeFeed::Subscribe(RecordChangeSink sink) {
    if (!sink) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD id = nextId_++;
    // 0 is the answer for an empty sink, so it is left out when the counter wraps.
    if (nextId_ == 0) nextId_ = 1;
    // Held by shared_ptr so that a call already queued keeps its sink alive after the subscriber
    // has been erased.
    subscribers_[id] = std::make_shared<RecordChangeSink>(std::move(sink));
    listeners_ = subscribers_.size();
    return id;
}

// Returns false for an id that is not, or no longer, subscribed.
bool ChangeFeed::Unsubscribe(DWORD id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!subscribers_.erase(id)) return false;
        listeners_ = subscribers_.size();
    }
    // The subscriber has left the map by now, so Post cannot queue another call for this id after
    // the cancel.
    calls_.Cancel(id);
    return true;
}

void ChangeFeed::Post(std::vector<RecordChange> batch) {
    if (batch.empty()) return;
    // The subscribers share one unchangeable copy of the batch, which lives until the last queued
    // call is gone. Queuing under mutex_ gives each subscriber the batches in the same sequence.
    auto shared = std::make_shared<const std::vector<RecordChange>>(std::move(batch));
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, sink] : subscribers_) calls_.Post(id, [sink = sink, shared] { (*sink)(*shared); });
}

// ---- Machine state ----------------------------------------------------------------

CedbState::~CedbState() {
    // No sink runs while the machine goes; then unmounting flushes. A volume
    // still referenced by a handle that outlives the machine flushes when
    // the last reference goes.
    feed->Stop();
    mounted.clear();
    byPath.clear();
}

std::shared_ptr<Volume> CedbState::ByGuid(const CEGUID& g) {
    for (auto& v : mounted)
        if (std::memcmp(&v->guid, &g, sizeof g) == 0) return v;
    return nullptr;
}

// One Volume serves all mounts of a host path: a further mount raises its count and returns the
// same guid. Dispositions that would replace the file are refused while it is mounted. hostPath is
// matched as text, so the same file has to be spelled the same way each time.
DWORD CedbState::Mount(const std::string& hostPath, std::u16string_view devicePath, DWORD disposition, CEGUID* guid) {
    auto it = byPath.find(hostPath);
    if (it != byPath.end()) {
        if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
        if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return ERROR_SHARING_VIOLATION;
        ++it->second->mounts;
        *guid = it->second->guid;
        return 0;
    }
    std::unique_ptr<Volume> v;
    if (DWORD e = Volume::Open(hostPath, disposition, &v)) return e;
    std::shared_ptr<Volume> sv(std::move(v));
    ++guidCounter;
    // The counter tells the mounts of this state apart and the process id tells processes apart.
    // The constant parts keep the guid from being all zero, which Resolve takes as the object
    // store.
    sv->guid = CEGUID{guidCounter, 0x51420000u | (guidCounter & 0xFFFF), static_cast<DWORD>(::getpid()), 0x43454442u};
    sv->devicePath = devicePath;
    sv->feed = feed;
    sv->mounts = 1;
    byPath[hostPath] = sv;
    mounted.push_back(sv);
    *guid = sv->guid;
    return 0;
}

// Only the call that brings the mount count to 0 closes the volume; earlier ones return 0 at once.
// The object store cannot be unmounted.
DWORD CedbState::Unmount(const CEGUID& g) {
    std::shared_ptr<Volume> v = ByGuid(g);
    if (!v || v->HostPath() == machine.Root() + "/objectstore.vol") return ERROR_INVALID_PARAMETER;
    if (--v->mounts > 0) return 0;
    // A failed close does not stop the unmounting: the volume still leaves both tables, and the
    // error is returned at the end. The local v keeps it alive while they let go of it.
    DWORD e = v->Close();
    v->detached = true;
    byPath.erase(v->HostPath());
    for (auto it = mounted.begin(); it != mounted.end(); ++it)
        if (it->get() == v.get()) {
            mounted.erase(it);
            break;
        }
    return e;
}

// A null or all-zero guid means the object store, which is opened on first use and made if it is
// missing; later calls find it in byPath. Other guids must belong to a mounted volume.
DWORD CedbState::Resolve(const CEGUID* g, std::shared_ptr<Volume>* out) {
    CEGUID zero{};
    if (!g || std::memcmp(g, &zero, sizeof zero) == 0) {
        std::string path = machine.Root() + "/objectstore.vol";
        auto it = byPath.find(path);
        if (it == byPath.end()) {
            std::unique_ptr<Volume> v;
            if (DWORD e = Volume::Open(path, OPEN_ALWAYS, &v)) return e;
            std::shared_ptr<Volume> sv(std::move(v));
            sv->feed = feed;
            sv->mounts = 1;
            byPath[path] = sv;
            mounted.push_back(sv);
            it = byPath.find(path);
        }
        *out = it->second;
        return 0;
    }
    *out = ByGuid(*g);
    return *out ? 0 : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
}

// ---- Control surface ----------------------------------------------------------------

DWORD SubscribeRecordChanges(Machine& machine, RecordChangeSink sink) {
    // The result is the id that UnsubscribeRecordChanges takes, or 0 if the sink was empty.
    return machine.State<CedbState>().feed->Subscribe(std::move(sink));
}

bool UnsubscribeRecordChanges(Machine& machine, DWORD subscription) {
    return machine.State<CedbState>().feed->Unsubscribe(subscription);
}

}  // namespace qb::cedb
