// The Ce* record-database calls over the engine of cedb_store.cpp.
//
// One process-wide lock makes every call atomic. Database handles are kernel
// handles (qb/handles.h): the table is never touched while the lock is held,
// so the two locks never nest in opposite orders.
//
// Failure injection: each call can be made to fail by its name without the
// "2" ("CeOpenDatabaseEx" also covers CeOpenDatabaseEx2); the armed code is
// the last error.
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
    const char* KindName() const override { return "database"; }

    std::shared_ptr<Volume> vol;
    CEOID db = 0;
    size_t index = 0;  // 0: by object id; i + 1: sort order i
    DWORD flags = 0;
    enum class Pos { Start, At, End } pos = Pos::Start;
    CEOID cur = 0;
    Key curKey;
};

// Resolves a database handle under the lock; sets the last error when it
// does not name a live database.
struct Open {
    std::shared_ptr<DbHandle> h;
    Database* db = nullptr;
};

bool Resolve(const std::shared_ptr<DbHandle>& h, Open* out) {
    if (!h || h->vol->detached) return Fail(ERROR_INVALID_HANDLE);
    Database* d = h->vol->FindDb(h->db);
    if (!d) return Fail(ERROR_INVALID_HANDLE);
    out->h = h;
    out->db = d;
    return true;
}

// Order position of the handle's current record in its index; a deleted
// current record sits between its neighbours (half positions are expressed
// by `between`).
size_t CurrentOrder(DbHandle& h, Database& d, bool* between) {
    Index& idx = d.IndexAt(h.index);
    *between = false;
    switch (h.pos) {
    case DbHandle::Pos::Start:
        return 0;
    case DbHandle::Pos::End:
        return idx.size();
    case DbHandle::Pos::At:
        if (const Record* r = d.Find(h.cur)) return idx.order_of_key(d.KeyOf(h.index, *r));
        *between = true;
        return idx.order_of_key(h.curKey);
    }
    return 0;
}

CEOID Land(DbHandle& h, Database& d, LONGLONG order, LPDWORD index) {
    Index& idx = d.IndexAt(h.index);
    if (order < 0 || static_cast<size_t>(order) >= idx.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return 0;
    }
    auto it = idx.find_by_order(static_cast<size_t>(order));
    h.pos = DbHandle::Pos::At;
    h.cur = it->oid;
    h.curKey = *it;
    if (index) *index = static_cast<DWORD>(order);
    return h.cur;
}

// First order position whose sort values (the first `k` of them) compare
// with the probe as `pred` asks, by binary search over the order statistics.
template <class Pred>
size_t FirstWhere(Database& d, size_t index, const SortSpec& prefix, const Key& probe, Pred pred) {
    Index& idx = d.IndexAt(index);
    size_t lo = 0, hi = idx.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (pred(CompareValues(&prefix, *idx.find_by_order(mid), probe)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

const Prop* FindProp(const Record& r, CEPROPID id) {
    for (const Prop& p : r.props)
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

bool SortFromSpec(const SORTORDERSPEC& s, SortSpec* out) {
    if (!s.propid || !KnownType(TypeFromPropID(s.propid))) return false;
    *out = SortSpec{};
    out->count = 1;
    out->prop[0] = s.propid;
    out->flags[0] = s.dwFlags;
    return true;
}

bool SortFromSpecEx(const SORTORDERSPECEX& s, SortSpec* out) {
    if (s.wNumProps == 0 || s.wNumProps > CEDB_MAXSORTPROP) return false;
    *out = SortSpec{};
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

CEOID Create(PCEGUID pguid, const std::u16string& name, DWORD type, const std::vector<SortSpec>& sorts) {
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Volume> v;
    if (DWORD e = State().Resolve(pguid, &v)) return Fail(e);
    CEOID oid = 0;
    if (DWORD e = v->CreateDb(name, type, sorts, &oid)) return Fail(e);
    return oid;
}

// Opens by object id (when *poid is not 0) or by name; `pick` chooses the
// handle's index among the database's sort orders (0 = by object id).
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
        Database* d = nullptr;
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
        size_t index = 0;
        if (!pick(*d, &index)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        h->vol = v;
        h->db = d->Oid();
        h->index = index;
        h->flags = flags;
        if (poid) *poid = d->Oid();
    }
    return qb::kernel::MakeHandle(h);
}

void FillDbInfo(Database& d, CEDBASEINFO* info) {
    std::memset(info, 0, sizeof *info);
    info->dwFlags = CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC | CEDB_VALIDMODTIME;
    size_t n = std::min<size_t>(d.Name().size(), CEDB_MAXDBASENAMELEN - 1);
    std::memcpy(info->szDbaseName, d.Name().data(), n * 2);
    info->dwDbaseType = d.Type();
    info->wNumRecords = static_cast<WORD>(std::min<size_t>(d.RecordCount(), 0xFFFF));
    info->wNumSortOrder = static_cast<WORD>(d.Sorts().size());
    info->dwSize = static_cast<DWORD>(std::min<size_t>(d.ByteSize(), 0xFFFFFFFFu));
    info->ftLastModified.dwLowDateTime = static_cast<DWORD>(d.Modified());
    info->ftLastModified.dwHighDateTime = static_cast<DWORD>(d.Modified() >> 32);
    for (size_t i = 0; i < d.Sorts().size(); ++i) {
        info->rgSortSpecs[i].propid = d.Sorts()[i].prop[0];
        info->rgSortSpecs[i].dwFlags = d.Sorts()[i].flags[0];
    }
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
    if (DWORD e = State().Mount(host, dwFlags, &g)) {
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
    std::lock_guard<std::mutex> lock(Lock());
    CedbState& s = State();
    if (!pguid) {
        for (auto& v : s.mounted)
            if (DWORD e = v->Flush()) return Fail(e);
        return TRUE;
    }
    std::shared_ptr<Volume> v;
    if (DWORD e = s.Resolve(pguid, &v)) return Fail(e);
    if (DWORD e = v->Flush()) return Fail(e);
    return TRUE;
}

CEOID CeCreateDatabaseEx(PCEGUID pguid, CEDBASEINFO* info) {
    if (Injected("CeCreateDatabaseEx")) return 0;
    std::u16string name;
    if (!info || !(info->dwFlags & CEDB_VALIDNAME) || !NameFrom(info->szDbaseName, &name))
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<SortSpec> sorts;
    if (info->dwFlags & CEDB_VALIDSORTSPEC) {
        if (info->wNumSortOrder > CEDB_MAXSORTORDER) return Fail(ERROR_INVALID_PARAMETER);
        for (WORD i = 0; i < info->wNumSortOrder; ++i) {
            SortSpec s;
            if (!SortFromSpec(info->rgSortSpecs[i], &s)) return Fail(ERROR_INVALID_PARAMETER);
            sorts.push_back(s);
        }
    }
    return Create(pguid, name, (info->dwFlags & CEDB_VALIDTYPE) ? info->dwDbaseType : 0, sorts);
}

CEOID CeCreateDatabaseEx2(PCEGUID pguid, CEDBASEINFOEX* info) {
    if (Injected("CeCreateDatabaseEx")) return 0;
    std::u16string name;
    if (!info || info->wVersion != CEDBASEINFOEX_VERSION || !(info->dwFlags & CEDB_VALIDNAME) ||
        !NameFrom(info->szDbaseName, &name))
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<SortSpec> sorts;
    if (info->dwFlags & CEDB_VALIDSORTSPEC) {
        if (info->wNumSortOrder > CEDB_MAXSORTORDER) return Fail(ERROR_INVALID_PARAMETER);
        for (WORD i = 0; i < info->wNumSortOrder; ++i) {
            SortSpec s;
            if (!SortFromSpecEx(info->rgSortSpecs[i], &s)) return Fail(ERROR_INVALID_PARAMETER);
            sorts.push_back(s);
        }
    }
    return Create(pguid, name, (info->dwFlags & CEDB_VALIDTYPE) ? info->dwDbaseType : 0, sorts);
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
    return OpenDb(pguid, poid, lpszName, dwFlags, [propid](Database& d, size_t* index) {
        if (!propid) return true;
        for (size_t i = 0; i < d.Sorts().size(); ++i)
            if (d.Sorts()[i].prop[0] == propid) {
                *index = i + 1;
                return true;
            }
        return false;
    });
}

HANDLE CeOpenDatabaseEx2(PCEGUID pguid, PCEOID poid, LPWSTR lpszName, SORTORDERSPECEX* pSort, DWORD dwFlags,
                         CENOTIFYREQUEST*) {
    return OpenDb(pguid, poid, lpszName, dwFlags, [pSort](Database& d, size_t* index) {
        if (!pSort) return true;
        SortSpec want;
        if (!SortFromSpecEx(*pSort, &want)) return false;
        for (size_t i = 0; i < d.Sorts().size(); ++i)
            if (d.Sorts()[i] == want) {
                *index = i + 1;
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
    Database& d = *o.db;
    Index& idx = d.IndexAt(h.index);
    auto offset = static_cast<LONG>(static_cast<DWORD>(dwValue));
    switch (dwSeekType) {
    case CEDB_SEEK_CEOID: {
        const Record* r = d.Find(static_cast<CEOID>(dwValue));
        if (!r) return Fail(ERROR_NO_MORE_ITEMS);
        return Land(h, d, static_cast<LONGLONG>(idx.order_of_key(d.KeyOf(h.index, *r))), lpdwIndex);
    }
    case CEDB_SEEK_BEGINNING:
        return Land(h, d, static_cast<DWORD>(dwValue), lpdwIndex);
    case CEDB_SEEK_END:
        return Land(h, d, static_cast<LONGLONG>(idx.size()) - 1 - std::abs(static_cast<LONGLONG>(offset)), lpdwIndex);
    case CEDB_SEEK_CURRENT: {
        bool between = false;
        auto at = static_cast<LONGLONG>(CurrentOrder(h, d, &between));
        if (between && offset > 0) at -= 1;  // the next record already sits where the deleted one was
        if (between && offset == 0) return Fail(ERROR_NO_MORE_ITEMS);
        return Land(h, d, at + offset, lpdwIndex);
    }
    case CEDB_SEEK_VALUEFIRSTEQUAL:
    case CEDB_SEEK_VALUENEXTEQUAL:
    case CEDB_SEEK_VALUESMALLER:
    case CEDB_SEEK_VALUEGREATER: {
        const auto* vals = reinterpret_cast<const CEPROPVAL*>(dwValue);
        if (h.index == 0 || !vals || wNumVals == 0) return Fail(ERROR_INVALID_PARAMETER);
        SortSpec prefix = d.Sorts()[h.index - 1];
        if (wNumVals > prefix.count) return Fail(ERROR_INVALID_PARAMETER);
        prefix.count = wNumVals;
        Key probe;
        for (WORD i = 0; i < wNumVals; ++i) {
            if (vals[i].propid != prefix.prop[i]) return Fail(ERROR_INVALID_PARAMETER);
            Prop p;
            if (DWORD e = PropFromValue(vals[i], &p)) return Fail(e);
            probe.vals[i] = std::move(p);
        }
        size_t firstNotLess = FirstWhere(d, h.index, prefix, probe, [](int c) { return c >= 0; });
        size_t firstGreater = FirstWhere(d, h.index, prefix, probe, [](int c) { return c > 0; });
        if (dwSeekType == CEDB_SEEK_VALUEFIRSTEQUAL) {
            if (firstNotLess == firstGreater) return Fail(ERROR_NO_MORE_ITEMS);
            return Land(h, d, static_cast<LONGLONG>(firstNotLess), lpdwIndex);
        }
        if (dwSeekType == CEDB_SEEK_VALUESMALLER) return Land(h, d, static_cast<LONGLONG>(firstNotLess) - 1, lpdwIndex);
        if (dwSeekType == CEDB_SEEK_VALUEGREATER) return Land(h, d, static_cast<LONGLONG>(firstGreater), lpdwIndex);
        bool between = false;
        auto next = static_cast<LONGLONG>(CurrentOrder(h, d, &between)) + (between ? 0 : 1);
        if (next < static_cast<LONGLONG>(firstNotLess) || next >= static_cast<LONGLONG>(firstGreater))
            return Fail(ERROR_NO_MORE_ITEMS);
        return Land(h, d, next, lpdwIndex);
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
    Database& d = *o.db;
    Index& idx = d.IndexAt(h.index);
    const Record* r = nullptr;
    if (h.pos == DbHandle::Pos::Start) {
        if (idx.size()) r = d.Find(idx.find_by_order(0)->oid);
    } else if (h.pos == DbHandle::Pos::At) {
        r = d.Find(h.cur);
    }
    if (!r) return Fail(ERROR_NO_MORE_ITEMS);

    // What goes out: every property, or the asked ones in the asked order.
    std::vector<const Prop*> out;
    std::vector<CEPROPID> missing;  // parallel: the id of a missing one
    if (!rgPropID) {
        for (const Prop& p : r->props) out.push_back(&p);
        missing.assign(out.size(), 0);
    } else {
        for (WORD i = 0; i < *lpcPropID; ++i) {
            const Prop* p = FindProp(*r, rgPropID[i]);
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
    CEOID oid = r->oid;
    if (h.flags & CEDB_AUTOINCREMENT) {
        bool between = false;
        size_t at = CurrentOrder(h, d, &between);
        if (at + 1 < idx.size()) {
            Land(h, d, static_cast<LONGLONG>(at + 1), nullptr);
        } else {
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
    if (o.h->pos == DbHandle::Pos::At && o.h->cur == oidRecord) {
        if (const Record* r = o.db->Find(oidRecord)) o.h->curKey = o.db->KeyOf(o.h->index, *r);
    }
    if (DWORD e = o.h->vol->DeleteRecord(*o.db, oidRecord)) return Fail(e);
    return TRUE;
}

BOOL CeOidGetInfoEx(PCEGUID pguid, CEOID oid, CEOIDINFO* oidInfo) {
    if (Injected("CeOidGetInfoEx")) return FALSE;
    if (!oidInfo) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(Lock());
    std::shared_ptr<Volume> v;
    if (DWORD e = State().Resolve(pguid, &v)) return Fail(e);
    if (Database* d = v->FindDb(oid)) {
        std::memset(oidInfo, 0, sizeof *oidInfo);
        oidInfo->wObjType = OBJTYPE_DATABASE;
        FillDbInfo(*d, &oidInfo->infDatabase);
        return TRUE;
    }
    if (Database* d = v->DbOfRecord(oid)) {
        std::memset(oidInfo, 0, sizeof *oidInfo);
        oidInfo->wObjType = OBJTYPE_RECORD;
        oidInfo->infRecord.oidParent = d->Oid();
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

}  // extern "C"
