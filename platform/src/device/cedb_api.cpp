// The Ce* record-database calls over the engine of cedb_store.cpp.
//
// One process-wide lock makes every call atomic. Database handles are kernel
// handles (qb/handles.h): the table is never touched while the lock is held,
// so the two locks never nest in opposite orders.
//
// A handle stands before the first record of its order (Start, where reads
// and relative seeks act as if on the first record), on a record (At), or
// after the last (End). At remembers the record's object id and its place
// then: a record that is rewritten is followed to its new place, and one
// that is deleted leaves the handle in the gap where it was, so that the
// next record is one seek on.
//
// Failure injection: each call can be made to fail by its name without the
// "2" ("CeOpenDatabaseEx" also covers CeOpenDatabaseEx2, "CeOidGetInfoEx"
// CeOidGetInfoEx2); the armed code is the last error.
#include <device/cedb.h>
#include <qb/handles.h>
#include <qb/text.h>
#include <qb/world.h>

#include <qb/faults.h>
#include <win/base.h>
#include <win/memory.h>
#include "device/cedb_store.h"

#include <cstring>

using namespace qb::cedb;

namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}

CedbState& State() { return qb::Current().State<CedbState>(); }

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

using qb::Injected;

class DbHandle : public qb::KernelObject {
public:
    // What was written through the handle is committed when it closes (the
    // last reference goes, never under the lock): a caller that opens a
    // database for each operation, as the device provider does, leaves
    // nothing that a killed process would lose, while a caller that keeps
    // its handles open commits at its flush, once for many writes.
    ~DbHandle() override {
        if (!vol) return;
        std::lock_guard<std::mutex> lock(Lock());
        if (!vol->detached) vol->CommitPending();
    }
    const char* KindName() const override { return "database"; }

    std::shared_ptr<Volume> vol;
    CEOID db = 0;
    size_t order = 0;  // 0: by object id; i + 1: sort order i
    DWORD flags = 0;
    enum class Pos { Start, At, End } pos = Pos::Start;
    Place cur;  // At: the record and its place when the handle came there
};

// Resolves a database handle under the lock; sets the last error when it
// does not name a live database.
struct Open {
    std::shared_ptr<DbHandle> h;
    DbInfo* db = nullptr;
};

bool Resolve(const std::shared_ptr<DbHandle>& h, Open* out) {
    if (!h || h->vol->detached) return Fail(ERROR_INVALID_HANDLE);
    DbInfo* d = h->vol->FindDb(h->db);
    if (!d) return Fail(ERROR_INVALID_HANDLE);
    out->h = h;
    out->db = d;
    return true;
}

// Moves the handle to what a seek found (error: it stays where it was).
CEOID Land(DbHandle& h, const DbInfo& d, DWORD error, Place& found, LPDWORD index) {
    if (error) return Fail(error);
    if (index) {
        ULONGLONG rank = 0;
        if (DWORD e = h.vol->Rank(d, h.order, found, &rank)) return Fail(e);
        *index = static_cast<DWORD>(rank);
    }
    h.pos = DbHandle::Pos::At;
    h.cur = std::move(found);
    return h.cur.oid;
}

// Where an At handle's record is now: 0 with its place, ERROR_NO_MORE_ITEMS
// when it was deleted (the handle then stands in its gap, h.cur).
DWORD Here(DbHandle& h, const DbInfo& d, Place* on) { return h.vol->PlaceOf(d, h.order, h.cur.oid, on); }

// `count` records on (or back) from where the handle stands; 0 is the
// record it is on.
DWORD Move(DbHandle& h, const DbInfo& d, LONGLONG count, Place* out) {
    switch (h.pos) {
    case DbHandle::Pos::Start:
        if (count < 0) return ERROR_NO_MORE_ITEMS;
        return h.vol->Nth(d, h.order, false, static_cast<ULONGLONG>(count), out);
    case DbHandle::Pos::End:
        if (count >= 0) return ERROR_NO_MORE_ITEMS;
        return h.vol->Nth(d, h.order, true, static_cast<ULONGLONG>(-count - 1), out);
    case DbHandle::Pos::At:
        break;
    }
    Place on;
    DWORD e = Here(h, d, &on);
    if (e == ERROR_NO_MORE_ITEMS) {
        // In the gap of a deleted record: there is nothing to stay on.
        if (count == 0) return ERROR_NO_MORE_ITEMS;
        on = h.cur;
    } else if (e) {
        return e;
    } else if (count == 0) {
        *out = std::move(on);
        return 0;
    }
    bool back = count < 0;
    return h.vol->Step(d, h.order, on, back, static_cast<ULONGLONG>((back ? -count : count) - 1), out);
}

bool StartsWith(const std::vector<BYTE>& key, const std::vector<BYTE>& prefix) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The smallest key above every key that starts with `prefix` (false when
// there is none).
bool AbovePrefix(std::vector<BYTE> prefix, std::vector<BYTE>* out) {
    while (!prefix.empty() && prefix.back() == 0xFF) prefix.pop_back();
    if (prefix.empty()) return false;
    ++prefix.back();
    *out = std::move(prefix);
    return true;
}

size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

const Prop* FindProp(const std::vector<Prop>& props, CEPROPID id) {
    for (const Prop& p : props)
        if (p.id == id) return &p;
    return nullptr;
}

void FillValue(const Prop& p, CEPROPVAL* v, BYTE* base, size_t* cursor) {
    v->propid = p.id;
    v->wFlags = 0;
    v->wLenData = 0;
    std::memset(&v->val, 0, sizeof v->val);
    switch (TypeFromPropID(p.id)) {
    case CEVT_I2: v->val.iVal = static_cast<SHORT>(p.num); break;
    case CEVT_UI2: v->val.uiVal = static_cast<USHORT>(p.num); break;
    case CEVT_I4: v->val.lVal = static_cast<LONG>(p.num); break;
    case CEVT_UI4: v->val.ulVal = static_cast<ULONG>(p.num); break;
    case CEVT_BOOL: v->val.boolVal = static_cast<BOOL>(p.num); break;
    case CEVT_FILETIME:
        v->val.filetime.dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(p.num));
        v->val.filetime.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(p.num) >> 32);
        break;
    case CEVT_R8: v->val.dblVal = p.dbl; break;
    case CEVT_LPWSTR: {
        auto* s = reinterpret_cast<WCHAR*>(base + *cursor);
        if (!p.str.empty()) std::memcpy(s, p.str.data(), p.str.size() * 2);
        s[p.str.size()] = 0;
        v->val.lpwstr = s;
        size_t bytes = (p.str.size() + 1) * 2;
        v->wLenData = static_cast<WORD>(bytes > 0xFFFF ? 0xFFFF : bytes);
        *cursor += Align8(bytes);
        break;
    }
    case CEVT_BLOB:
        v->val.blob.dwCount = static_cast<DWORD>(p.blob.size());
        v->val.blob.lpb = p.blob.empty() ? nullptr : base + *cursor;
        if (!p.blob.empty()) std::memcpy(base + *cursor, p.blob.data(), p.blob.size());
        v->wLenData = static_cast<WORD>(p.blob.size() > 0xFFFF ? 0xFFFF : p.blob.size());
        *cursor += Align8(p.blob.size());
        break;
    }
}

size_t DataSize(const Prop& p) {
    switch (TypeFromPropID(p.id)) {
    case CEVT_LPWSTR: return Align8((p.str.size() + 1) * 2);
    case CEVT_BLOB: return Align8(p.blob.size());
    default: return 0;
    }
}

bool SortFromOrder(const SORTORDERSPEC& s, SortOrder* out) {
    if (!s.propid || !KnownType(TypeFromPropID(s.propid))) return false;
    *out = SortOrder{};
    out->count = 1;
    out->prop[0] = s.propid;
    out->flags[0] = s.dwFlags;
    return true;
}

bool SortFromOrderEx(const SORTORDERSPECEX& s, SortOrder* out) {
    if (s.wNumProps == 0 || s.wNumProps > CEDB_MAXSORTPROP) return false;
    *out = SortOrder{};
    out->count = s.wNumProps;
    for (WORD i = 0; i < s.wNumProps; ++i) {
        if (!s.rgPropID[i] || !KnownType(TypeFromPropID(s.rgPropID[i]))) return false;
        out->prop[i] = s.rgPropID[i];
        out->flags[i] = s.rgdwFlags[i];
    }
    return true;
}

bool NameFrom(const WCHAR* name, std::u16string* out) {
    size_t n = 0;
    while (n < CEDB_MAXDBASENAMELEN && name[n]) ++n;
    if (n == 0 || n == CEDB_MAXDBASENAMELEN) return false;
    out->assign(name, n);
    return true;
}

CEOID Create(PCEGUID pguid, const std::u16string& name, DWORD type, const std::vector<SortOrder>& sorts) {
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Volume> v;
    if (DWORD e = State().Resolve(pguid, &v)) return Fail(e);
    CEOID oid = 0;
    if (DWORD e = v->CreateDb(name, type, sorts, &oid)) return Fail(e);
    return oid;
}

// A database from either form of its description (they differ only in the
// form of their sort orders): the name, the type when it is marked valid,
// and the sort orders, each checked.
template <class Info, class Given>
CEOID CreateFrom(PCEGUID pguid, const Info& info, bool (*toSort)(const Given&, SortOrder*)) {
    std::u16string name;
    if (!(info.dwFlags & CEDB_VALIDNAME) || !NameFrom(info.szDbaseName, &name)) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<SortOrder> sorts;
    if (info.dwFlags & CEDB_VALIDSORTSPEC) {
        if (info.wNumSortOrder > CEDB_MAXSORTORDER) return Fail(ERROR_INVALID_PARAMETER);
        for (WORD i = 0; i < info.wNumSortOrder; ++i) {
            SortOrder sort;
            if (!toSort(info.rgSortSpecs[i], &sort)) return Fail(ERROR_INVALID_PARAMETER);
            sorts.push_back(sort);
        }
    }
    return Create(pguid, name, (info.dwFlags & CEDB_VALIDTYPE) ? info.dwDbaseType : 0, sorts);
}

// Opens by object id (when *poid is not 0) or by name; `pick` chooses the
// handle's order among the database's sort orders (0 = by object id).
template <class Pick>
HANDLE OpenDb(PCEGUID pguid, PCEOID poid, LPWSTR name, DWORD flags, Pick pick) {
    if (Injected("CeOpenDatabaseEx")) return INVALID_HANDLE_VALUE;
    if ((flags & ~static_cast<DWORD>(CEDB_AUTOINCREMENT)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto h = std::make_shared<DbHandle>();
    {
        std::lock_guard<std::mutex> lock(Lock());
        std::shared_ptr<Volume> v;
        if (DWORD e = State().Resolve(pguid, &v)) {
            SetLastError(e);
            return INVALID_HANDLE_VALUE;
        }
        DbInfo* d = nullptr;
        if (poid && *poid) {
            d = v->FindDb(*poid);
        } else if (name) {
            d = v->FindDbByName(qb::WView(name));
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        if (!d) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        size_t order = 0;
        if (!pick(*d, &order)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        h->vol = v;
        h->db = d->oid;
        h->order = order;
        h->flags = flags;
        if (poid) *poid = d->oid;
    }
    return qb::kernel::MakeHandle(h);
}

void PutName(const DbInfo& d, WCHAR* out) {
    size_t n = std::min<size_t>(d.name.size(), CEDB_MAXDBASENAMELEN - 1);
    std::memcpy(out, d.name.data(), n * 2);
}

FILETIME ToFileTime(ULONGLONG t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

void FillDbInfo(const DbInfo& d, CEDBASEINFO* info) {
    std::memset(info, 0, sizeof *info);
    info->dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC | CEDB_VALIDMODTIME;
    PutName(d, info->szDbaseName);
    info->dwDbaseType = d.type;
    info->wNumRecords = static_cast<WORD>(std::min<ULONGLONG>(d.records, 0xFFFF));  // saturates (see cedb.h)
    info->wNumSortOrder = static_cast<WORD>(d.sorts.size());
    info->dwSize = static_cast<DWORD>(std::min<ULONGLONG>(d.bytes, 0xFFFFFFFFu));
    info->ftLastModified = ToFileTime(d.modified);
    for (size_t i = 0; i < d.sorts.size(); ++i) {
        info->rgSortSpecs[i].propid = d.sorts[i].prop[0];
        info->rgSortSpecs[i].dwFlags = d.sorts[i].flags[0];
    }
}

void FillDbInfoEx(const DbInfo& d, CEDBASEINFOEX* info) {
    std::memset(info, 0, sizeof *info);
    info->wVersion = CEDBASEINFOEX_VERSION;
    info->dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC | CEDB_VALIDMODTIME;
    PutName(d, info->szDbaseName);
    info->dwDbaseType = d.type;
    info->dwNumRecords = static_cast<DWORD>(std::min<ULONGLONG>(d.records, 0xFFFFFFFFu));
    info->wNumSortOrder = static_cast<WORD>(d.sorts.size());
    info->dwSize = static_cast<DWORD>(std::min<ULONGLONG>(d.bytes, 0xFFFFFFFFu));
    info->ftLastModified = ToFileTime(d.modified);
    for (size_t i = 0; i < d.sorts.size(); ++i) {
        SORTORDERSPECEX& s = info->rgSortSpecs[i];
        s.wVersion = SORTORDERSPECEX_VERSION;
        s.wNumProps = d.sorts[i].count;
        for (WORD j = 0; j < d.sorts[i].count; ++j) {
            s.rgPropID[j] = d.sorts[i].prop[j];
            s.rgdwFlags[j] = d.sorts[i].flags[j];
        }
    }
}

// The object information of a database or a record, for either form of the
// information record.
template <class Info, class FillDb>
BOOL ObjectInfo(PCEGUID pguid, CEOID oid, Info* out, FillDb fillDb) {
    if (Injected("CeOidGetInfoEx")) return FALSE;
    if (!out) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Volume> v;
    if (DWORD e = State().Resolve(pguid, &v)) return Fail(e);
    DbInfo* d = v->FindDb(oid);
    bool isRecord = !d;
    if (isRecord)
        if (DWORD e = v->DbOfRecord(oid, &d)) return Fail(e);
    std::memset(out, 0, sizeof *out);
    if (isRecord) {
        out->wObjType = OBJTYPE_RECORD;
        out->infRecord.oidParent = d->oid;
    } else {
        out->wObjType = OBJTYPE_DATABASE;
        fillDb(*d, &out->infDatabase);
    }
    return TRUE;
}

}  // namespace

extern "C" {

void qb_CeFillGuid(PCEGUID guid, BYTE fill) {
    if (guid) std::memset(guid, fill, sizeof *guid);
}

BOOL qb_CeGuidIs(const CEGUID* guid, BYTE fill) {
    if (!guid) return FALSE;
    const auto* p = reinterpret_cast<const BYTE*>(guid);
    for (size_t i = 0; i < sizeof *guid; ++i)
        if (p[i] != fill) return FALSE;
    return TRUE;
}

BOOL CeMountDBVol(PCEGUID pguid, LPWSTR lpszVol, DWORD dwFlags) {
    if (Injected("CeMountDBVol")) {
        CREATE_INVALIDGUID(pguid);
        return FALSE;
    }
    if (!pguid || !lpszVol || !*lpszVol) return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    if (!qb::Current().HostPath(qb::WView(lpszVol), &host)) return Fail(ERROR_BAD_PATHNAME);
    std::lock_guard<std::mutex> lock(Lock());
    CEGUID g{};
    if (DWORD e = State().Mount(host, qb::WView(lpszVol), dwFlags, &g)) {
        CREATE_INVALIDGUID(pguid);
        return Fail(e);
    }
    *pguid = g;
    return TRUE;
}

BOOL CeUnmountDBVol(PCEGUID pguid) {
    if (Injected("CeUnmountDBVol")) return FALSE;
    if (!pguid) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(Lock());
    if (DWORD e = State().Unmount(*pguid)) return Fail(e);
    return TRUE;
}

BOOL CeFlushDBVol(PCEGUID pguid) {
    if (Injected("CeFlushDBVol")) return FALSE;
    // What each volume committed is synced without the stores' lock, so that
    // other threads' record calls go on while the disk works.
    std::vector<std::pair<std::shared_ptr<Volume>, Volume::PendingFlush>> toSync;
    {
        std::lock_guard<std::mutex> lock(Lock());
        CedbState& s = State();
        std::vector<std::shared_ptr<Volume>> volumes;
        if (pguid) {
            std::shared_ptr<Volume> v;
            if (DWORD e = s.Resolve(pguid, &v)) return Fail(e);
            volumes.push_back(std::move(v));
        } else {
            volumes.assign(s.mounted.begin(), s.mounted.end());
        }
        for (const std::shared_ptr<Volume>& v : volumes) {
            std::optional<Volume::PendingFlush> pending;
            if (DWORD e = v->BeginFlush(&pending)) return Fail(e);
            if (pending) toSync.emplace_back(v, std::move(*pending));
        }
    }
    for (const auto& [v, pending] : toSync)
        if (!qb::sql::Database::SyncPending(pending.db)) return Fail(ERROR_WRITE_FAULT);
    std::lock_guard<std::mutex> lock(Lock());
    for (const auto& [v, pending] : toSync) v->EndFlush(pending);
    return TRUE;
}

CEOID CeCreateDatabaseEx(PCEGUID pguid, CEDBASEINFO* info) {
    if (Injected("CeCreateDatabaseEx")) return 0;
    if (!info) return Fail(ERROR_INVALID_PARAMETER);
    return CreateFrom(pguid, *info, SortFromOrder);
}

CEOID CeCreateDatabaseEx2(PCEGUID pguid, CEDBASEINFOEX* info) {
    if (Injected("CeCreateDatabaseEx")) return 0;
    if (!info || info->wVersion != CEDBASEINFOEX_VERSION) return Fail(ERROR_INVALID_PARAMETER);
    return CreateFrom(pguid, *info, SortFromOrderEx);
}

BOOL CeDeleteDatabaseEx(PCEGUID pguid, CEOID oid) {
    if (Injected("CeDeleteDatabaseEx")) return FALSE;
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Volume> v;
    if (DWORD e = State().Resolve(pguid, &v)) return Fail(e);
    if (DWORD e = v->DeleteDb(oid)) return Fail(e);
    return TRUE;
}

HANDLE CeOpenDatabaseEx(PCEGUID pguid, PCEOID poid, LPWSTR lpszName, CEPROPID propid, DWORD dwFlags,
                        CENOTIFYREQUEST*) {
    return OpenDb(pguid, poid, lpszName, dwFlags, [propid](const DbInfo& d, size_t* order) {
        if (!propid) return true;
        for (size_t i = 0; i < d.sorts.size(); ++i)
            if (d.sorts[i].prop[0] == propid) {
                *order = i + 1;
                return true;
            }
        return false;
    });
}

HANDLE CeOpenDatabaseEx2(PCEGUID pguid, PCEOID poid, LPWSTR lpszName, SORTORDERSPECEX* pSort, DWORD dwFlags,
                         CENOTIFYREQUEST*) {
    return OpenDb(pguid, poid, lpszName, dwFlags, [pSort](const DbInfo& d, size_t* order) {
        if (!pSort) return true;
        SortOrder want;
        if (!SortFromOrderEx(*pSort, &want)) return false;
        for (size_t i = 0; i < d.sorts.size(); ++i)
            if (d.sorts[i] == want) {
                *order = i + 1;
                return true;
            }
        return false;
    });
}

CEOID CeSeekDatabaseEx(HANDLE hDatabase, DWORD dwSeekType, DWORD_PTR dwValue, WORD wNumVals, LPDWORD lpdwIndex) {
    if (Injected("CeSeekDatabaseEx")) return 0;
    auto handle = qb::kernel::Lookup<DbHandle>(hDatabase);
    std::lock_guard<std::mutex> lock(Lock());
    Open o;
    if (!Resolve(handle, &o)) return 0;
    DbHandle& h = *o.h;
    const DbInfo& d = *o.db;
    Volume& v = *h.vol;
    auto offset = static_cast<LONGLONG>(static_cast<LONG>(static_cast<DWORD>(dwValue)));
    Place found;
    switch (dwSeekType) {
    case CEDB_SEEK_CEOID:
        return Land(h, d, v.PlaceOf(d, h.order, static_cast<CEOID>(dwValue), &found), found, lpdwIndex);
    case CEDB_SEEK_BEGINNING:
        return Land(h, d, v.Nth(d, h.order, false, static_cast<DWORD>(dwValue), &found), found, lpdwIndex);
    case CEDB_SEEK_END:
        return Land(h, d, v.Nth(d, h.order, true, static_cast<ULONGLONG>(offset < 0 ? -offset : offset), &found),
                    found, lpdwIndex);
    case CEDB_SEEK_CURRENT:
        return Land(h, d, Move(h, d, offset, &found), found, lpdwIndex);
    case CEDB_SEEK_VALUEFIRSTEQUAL:
    case CEDB_SEEK_VALUENEXTEQUAL:
    case CEDB_SEEK_VALUESMALLER:
    case CEDB_SEEK_VALUEGREATER: {
        const auto* vals = reinterpret_cast<const CEPROPVAL*>(dwValue);
        if (h.order == 0 || !vals || wNumVals == 0) return Fail(ERROR_INVALID_PARAMETER);
        const SortOrder& keyOrder = d.sorts[h.order - 1];
        if (wNumVals > keyOrder.count) return Fail(ERROR_INVALID_PARAMETER);
        std::vector<Prop> values(wNumVals);
        for (WORD i = 0; i < wNumVals; ++i) {
            if (vals[i].propid != keyOrder.prop[i]) return Fail(ERROR_INVALID_PARAMETER);
            if (DWORD e = PropFromValue(vals[i], &values[i])) return Fail(e);
        }
        // Records whose first values equal the probe's are those whose key
        // starts with the probe; smaller ones have smaller keys.
        std::vector<BYTE> probe = SortProbe(keyOrder, values);
        DWORD e = 0;
        switch (dwSeekType) {
        case CEDB_SEEK_VALUEFIRSTEQUAL:
            e = v.FirstNotBelow(d, h.order, probe, &found);
            if (!e && !StartsWith(found.key, probe)) e = ERROR_NO_MORE_ITEMS;
            break;
        case CEDB_SEEK_VALUENEXTEQUAL:
            e = Move(h, d, 1, &found);
            if (!e && !StartsWith(found.key, probe)) e = ERROR_NO_MORE_ITEMS;
            break;
        case CEDB_SEEK_VALUESMALLER:
            e = v.Step(d, h.order, Place{0, probe}, true, 0, &found);
            break;
        default: {
            std::vector<BYTE> above;
            e = AbovePrefix(probe, &above) ? v.FirstNotBelow(d, h.order, above, &found)
                                           : static_cast<DWORD>(ERROR_NO_MORE_ITEMS);
            break;
        }
        }
        return Land(h, d, e, found, lpdwIndex);
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}

CEOID CeReadRecordPropsEx(HANDLE hDbase, DWORD dwFlags, WORD* lpcPropID, CEPROPID* rgPropID, LPBYTE* lplpBuffer,
                          LPDWORD lpcbBuffer, HANDLE hHeap) {
    if (Injected("CeReadRecordPropsEx")) return 0;
    if (!lpcPropID || !lplpBuffer || !lpcbBuffer || hHeap) return Fail(ERROR_INVALID_PARAMETER);
    auto handle = qb::kernel::Lookup<DbHandle>(hDbase);
    std::lock_guard<std::mutex> lock(Lock());
    Open o;
    if (!Resolve(handle, &o)) return 0;
    DbHandle& h = *o.h;
    const DbInfo& d = *o.db;
    CEOID oid = 0;
    if (h.pos == DbHandle::Pos::Start) {
        Place first;
        if (DWORD e = h.vol->Nth(d, h.order, false, 0, &first)) return Fail(e);
        oid = first.oid;
    } else if (h.pos == DbHandle::Pos::At) {
        oid = h.cur.oid;
    } else {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    // One vector for every read (all of them hold the lock): its values keep
    // their buffers from one record to the next.
    static std::vector<Prop> props;
    if (DWORD e = h.vol->ReadRecord(d, oid, &props)) return Fail(e);

    // What goes out: every property, or the asked ones in the asked order.
    std::vector<const Prop*> out;
    std::vector<CEPROPID> missing;  // parallel: the id of a missing one
    if (!rgPropID) {
        for (const Prop& p : props) out.push_back(&p);
        missing.assign(out.size(), 0);
    } else {
        for (WORD i = 0; i < *lpcPropID; ++i) {
            const Prop* p = FindProp(props, rgPropID[i]);
            out.push_back(p);
            missing.push_back(p ? 0 : rgPropID[i]);
        }
    }
    size_t head = Align8(out.size() * sizeof(CEPROPVAL));
    size_t need = head;
    for (const Prop* p : out)
        if (p) need += DataSize(*p);
    if (need == 0) need = sizeof(CEPROPVAL);
    if (need > 0xFFFFFFFFu) return Fail(ERROR_INSUFFICIENT_BUFFER);

    if (dwFlags & CEDB_ALLOWREALLOC) {
        if (!*lplpBuffer || *lpcbBuffer < need) {
            HLOCAL m = *lplpBuffer ? LocalReAlloc(*lplpBuffer, need, LMEM_MOVEABLE) : LocalAlloc(LMEM_FIXED, need);
            if (!m) return Fail(ERROR_NOT_ENOUGH_MEMORY);
            *lplpBuffer = static_cast<LPBYTE>(m);
            *lpcbBuffer = static_cast<DWORD>(need);
        }
    } else if (!*lplpBuffer || *lpcbBuffer < need) {
        *lpcbBuffer = static_cast<DWORD>(need);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }

    BYTE* base = *lplpBuffer;
    auto* vals = reinterpret_cast<CEPROPVAL*>(base);
    size_t cursor = head;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i]) {
            FillValue(*out[i], &vals[i], base, &cursor);
        } else {
            std::memset(&vals[i], 0, sizeof vals[i]);
            vals[i].propid = missing[i];
            vals[i].wFlags = CEDB_PROPNOTFOUND;
        }
    }
    *lpcPropID = static_cast<WORD>(out.size());
    if (h.flags & CEDB_AUTOINCREMENT) {
        Place next;
        DWORD e = Move(h, d, 1, &next);
        if (!e) {
            h.pos = DbHandle::Pos::At;
            h.cur = std::move(next);
        } else if (e == ERROR_NO_MORE_ITEMS) {
            h.pos = DbHandle::Pos::End;
        }
    }
    SetLastError(0);
    return oid;
}

CEOID CeWriteRecordProps(HANDLE hDbase, CEOID oidRecord, WORD cPropID, CEPROPVAL* rgPropVal) {
    if (Injected("CeWriteRecordProps")) return 0;
    if (cPropID && !rgPropVal) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<Prop> puts;
    std::vector<CEPROPID> deletes;
    for (WORD i = 0; i < cPropID; ++i) {
        if (rgPropVal[i].wFlags & CEDB_PROPDELETE) {
            deletes.push_back(rgPropVal[i].propid);
            continue;
        }
        Prop p;
        if (DWORD e = PropFromValue(rgPropVal[i], &p)) return Fail(e);
        puts.push_back(std::move(p));
    }
    auto handle = qb::kernel::Lookup<DbHandle>(hDbase);
    std::lock_guard<std::mutex> lock(Lock());
    Open o;
    if (!Resolve(handle, &o)) return 0;
    CEOID result = 0;
    if (DWORD e = o.h->vol->WriteRecord(*o.db, oidRecord, puts, deletes, &result)) return Fail(e);
    return result;
}

BOOL CeDeleteRecord(HANDLE hDatabase, CEOID oidRecord) {
    if (Injected("CeDeleteRecord")) return FALSE;
    auto handle = qb::kernel::Lookup<DbHandle>(hDatabase);
    std::lock_guard<std::mutex> lock(Lock());
    Open o;
    if (!Resolve(handle, &o)) return FALSE;
    DbHandle& h = *o.h;
    if (h.pos == DbHandle::Pos::At && h.cur.oid == oidRecord) {
        // The handle stays in the gap where the record is now.
        Place on;
        if (Here(h, *o.db, &on) == 0) h.cur = std::move(on);
    }
    if (DWORD e = h.vol->DeleteRecord(*o.db, oidRecord)) return Fail(e);
    return TRUE;
}

BOOL CeOidGetInfoEx(PCEGUID pguid, CEOID oid, CEOIDINFO* oidInfo) {
    return ObjectInfo(pguid, oid, oidInfo, FillDbInfo);
}

BOOL CeOidGetInfoEx2(PCEGUID pguid, CEOID oid, CEOIDINFOEX* oidInfo) {
    if (!ObjectInfo(pguid, oid, oidInfo, FillDbInfoEx)) return FALSE;
    oidInfo->wVersion = CEOIDINFOEX_VERSION;
    return TRUE;
}

}  // extern "C"
