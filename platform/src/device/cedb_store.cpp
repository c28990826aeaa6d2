#include "device/cedb_store.h"

#include <qb/text.h>

#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace qb::cedb {

namespace {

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

int Sign(LONGLONG d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Compares two values of one property; values of different types (which a
// database may hold under one identifier) order by type.
int CompareProp(const Prop& a, const Prop& b, DWORD flags) {
    WORD ta = TypeFromPropID(a.id), tb = TypeFromPropID(b.id);
    if (ta != tb) return ta < tb ? -1 : 1;
    switch (ta) {
    case CEVT_R8:
        return a.dbl < b.dbl ? -1 : (a.dbl > b.dbl ? 1 : 0);
    case CEVT_LPWSTR:
        if (flags & CEDB_SORT_CASEINSENSITIVE) {
            std::u16string fa = FoldCase(a.str), fb = FoldCase(b.str);
            return fa.compare(fb) < 0 ? -1 : (fa == fb ? 0 : 1);
        }
        return a.str.compare(b.str) < 0 ? -1 : (a.str == b.str ? 0 : 1);
    case CEVT_BLOB: {
        size_t n = std::min(a.blob.size(), b.blob.size());
        int c = n ? std::memcmp(a.blob.data(), b.blob.data(), n) : 0;
        if (c) return c < 0 ? -1 : 1;
        return a.blob.size() < b.blob.size() ? -1 : (a.blob.size() > b.blob.size() ? 1 : 0);
    }
    case CEVT_FILETIME:
        return static_cast<ULONGLONG>(a.num) < static_cast<ULONGLONG>(b.num)
                   ? -1
                   : (a.num == b.num ? 0 : 1);
    default:
        return Sign(a.num - b.num);
    }
}

}  // namespace

bool KnownType(WORD type) {
    switch (type) {
    case CEVT_I2: case CEVT_UI2: case CEVT_I4: case CEVT_UI4: case CEVT_FILETIME:
    case CEVT_LPWSTR: case CEVT_BLOB: case CEVT_BOOL: case CEVT_R8:
        return true;
    default:
        return false;
    }
}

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

bool DecodeProps(const BYTE* data, size_t size, std::vector<Prop>* props) {
    props->clear();
    Reader r{data, size};
    ULONGLONG count;
    if (!r.Take(2, &count)) return false;
    for (ULONGLONG i = 0; i < count; ++i) {
        Prop p;
        ULONGLONG v;
        if (!r.Take(4, &v)) return false;
        p.id = static_cast<CEPROPID>(v);
        switch (TypeFromPropID(p.id)) {
        case CEVT_I2:
            if (!r.Take(2, &v)) return false;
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
        props->push_back(std::move(p));
    }
    return r.left == 0;
}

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
        out->num = static_cast<LONGLONG>((static_cast<ULONGLONG>(v.val.filetime.dwHighDateTime) << 32) |
                                         v.val.filetime.dwLowDateTime);
        break;
    case CEVT_R8: out->dbl = v.val.dblVal; break;
    case CEVT_LPWSTR:
        if (!v.val.lpwstr) return ERROR_INVALID_PARAMETER;
        out->str = WView(v.val.lpwstr);
        break;
    case CEVT_BLOB:
        if (v.val.blob.dwCount && !v.val.blob.lpb) return ERROR_INVALID_PARAMETER;
        out->blob.assign(v.val.blob.lpb, v.val.blob.lpb + v.val.blob.dwCount);
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

bool SortSpec::operator==(const SortSpec& o) const {
    if (count != o.count) return false;
    for (WORD i = 0; i < count; ++i)
        if (prop[i] != o.prop[i] || flags[i] != o.flags[i]) return false;
    return true;
}

int CompareValues(const SortSpec* spec, const Key& a, const Key& b) {
    if (!spec) return 0;
    for (WORD i = 0; i < spec->count; ++i) {
        const auto& va = a.vals[i];
        const auto& vb = b.vals[i];
        DWORD f = spec->flags[i];
        if (!va || !vb) {
            if (!va && !vb) continue;
            // Records without the property go last unless asked otherwise,
            // whatever the direction.
            bool aFirst = (f & CEDB_SORT_UNKNOWNFIRST) ? !va : !vb;
            return aFirst ? -1 : 1;
        }
        int c = CompareProp(*va, *vb, f);
        if (c) return (f & CEDB_SORT_DESCENDING) ? -c : c;
    }
    return 0;
}

bool KeyLess::operator()(const Key& a, const Key& b) const {
    int c = CompareValues(spec, a, b);
    if (c) return c < 0;
    return a.oid < b.oid;
}

size_t Record::Size() const {
    size_t n = 0;
    for (const Prop& p : props) n += 8 + p.str.size() * 2 + p.blob.size();
    return n;
}

// ---- Database ------------------------------------------------------------------

Database::Database(CEOID oid, std::u16string name, DWORD type, std::vector<SortSpec> sorts)
    : oid_(oid), name_(std::move(name)), type_(type), sorts_(std::move(sorts)) {
    indexes_.push_back(std::make_unique<Index>(KeyLess{nullptr}));
    for (const SortSpec& s : sorts_) indexes_.push_back(std::make_unique<Index>(KeyLess{&s}));
}

const Record* Database::Find(CEOID oid) const {
    auto it = records_.find(oid);
    return it == records_.end() ? nullptr : &it->second;
}

Key Database::KeyOf(size_t index, const Record& r) const {
    Key k;
    k.oid = r.oid;
    if (index == 0) return k;
    const SortSpec& s = sorts_[index - 1];
    for (WORD i = 0; i < s.count; ++i)
        for (const Prop& p : r.props)
            if (p.id == s.prop[i]) {
                k.vals[i] = p;
                break;
            }
    return k;
}

void Database::Put(Record r, ULONGLONG now) {
    auto it = records_.find(r.oid);
    if (it != records_.end()) {
        for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i]->erase(KeyOf(i, it->second));
        bytes_ -= it->second.Size();
        it->second = std::move(r);
    } else {
        it = records_.emplace(r.oid, std::move(r)).first;
    }
    bytes_ += it->second.Size();
    for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i]->insert(KeyOf(i, it->second));
    modified_ = now;
}

void Database::Erase(CEOID oid, ULONGLONG now) {
    auto it = records_.find(oid);
    if (it == records_.end()) return;
    for (size_t i = 0; i < indexes_.size(); ++i) indexes_[i]->erase(KeyOf(i, it->second));
    bytes_ -= it->second.Size();
    records_.erase(it);
    modified_ = now;
}

// ---- Volume --------------------------------------------------------------------

namespace {

std::vector<BYTE> EncodeSorts(const std::vector<SortSpec>& sorts) {
    std::vector<BYTE> out;
    out.push_back(static_cast<BYTE>(sorts.size()));
    for (const SortSpec& s : sorts) {
        out.push_back(static_cast<BYTE>(s.count));
        for (WORD i = 0; i < s.count; ++i) {
            PutU32(out, s.prop[i]);
            PutU32(out, s.flags[i]);
        }
    }
    return out;
}

bool DecodeSorts(const BYTE* p, size_t n, std::vector<SortSpec>* sorts) {
    Reader r{p, n};
    ULONGLONG count;
    if (!r.Take(1, &count) || count > CEDB_MAXSORTORDER) return false;
    for (ULONGLONG i = 0; i < count; ++i) {
        SortSpec s;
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

}  // namespace

Volume::~Volume() {
    if (db_) {
        Flush();
        sqlite3_finalize(putRecord_);
        sqlite3_finalize(delRecord_);
        sqlite3_finalize(setNext_);
        sqlite3_finalize(setDbTime_);
        sqlite3_close(db_);
    }
}

DWORD Volume::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : static_cast<DWORD>(ERROR_WRITE_FAULT);
}

DWORD Volume::Begin() {
    if (dirty_) return 0;
    if (DWORD e = Exec("BEGIN IMMEDIATE")) return e;
    dirty_ = true;
    return 0;
}

DWORD Volume::Flush() {
    if (!dirty_) return 0;
    if (DWORD e = Exec("COMMIT")) return e;
    dirty_ = false;
    return 0;
}

DWORD Volume::Open(const std::string& hostPath, DWORD disposition, std::unique_ptr<Volume>* out) {
    bool exists = ::access(hostPath.c_str(), F_OK) == 0;
    switch (disposition) {
    case CREATE_NEW:
        if (exists) return ERROR_FILE_EXISTS;
        break;
    case CREATE_ALWAYS:
    case TRUNCATE_EXISTING:
        if (disposition == TRUNCATE_EXISTING && !exists) return ERROR_FILE_NOT_FOUND;
        if (exists) {
            std::error_code ec;
            std::filesystem::remove(hostPath, ec);
            std::filesystem::remove(hostPath + "-journal", ec);
            if (ec) return ERROR_ACCESS_DENIED;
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
    if (!std::filesystem::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;

    std::unique_ptr<Volume> v(new Volume);
    v->path_ = hostPath;
    if (sqlite3_open_v2(hostPath.c_str(), &v->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        return ERROR_CANTOPEN;
    }
    sqlite3_busy_timeout(v->db_, 5000);
    if (DWORD e = v->Load()) return e;
    *out = std::move(v);
    return 0;
}

DWORD Volume::Load() {
    static const char* kSchema =
        "PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
        "INSERT OR IGNORE INTO meta VALUES('next_oid', 1);"
        "CREATE TABLE IF NOT EXISTS dbs(oid INTEGER PRIMARY KEY, name TEXT NOT NULL, type INTEGER NOT NULL,"
        " sorts BLOB NOT NULL, modified INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS records(oid INTEGER PRIMARY KEY, db INTEGER NOT NULL, props BLOB NOT NULL);";
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_BAD_FORMAT;

    sqlite3_stmt* st = nullptr;
    DWORD err = 0;
    if (sqlite3_prepare_v2(db_, "SELECT v FROM meta WHERE k='next_oid'", -1, &st, nullptr) != SQLITE_OK)
        return ERROR_BAD_FORMAT;
    if (sqlite3_step(st) == SQLITE_ROW) nextOid_ = static_cast<CEOID>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);

    if (sqlite3_prepare_v2(db_, "SELECT oid, name, type, sorts, modified FROM dbs", -1, &st, nullptr) != SQLITE_OK)
        return ERROR_BAD_FORMAT;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<SortSpec> sorts;
        auto* blob = static_cast<const BYTE*>(sqlite3_column_blob(st, 3));
        if (!DecodeSorts(blob, static_cast<size_t>(sqlite3_column_bytes(st, 3)), &sorts)) {
            err = ERROR_BAD_FORMAT;
            break;
        }
        auto oid = static_cast<CEOID>(sqlite3_column_int64(st, 0));
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        auto d = std::make_unique<Database>(oid, ToUtf16(name ? name : ""),
                                            static_cast<DWORD>(sqlite3_column_int64(st, 2)), std::move(sorts));
        d->SetModified(static_cast<ULONGLONG>(sqlite3_column_int64(st, 4)));
        dbs_[oid] = std::move(d);
    }
    sqlite3_finalize(st);
    if (err) return err;

    if (sqlite3_prepare_v2(db_, "SELECT oid, db, props FROM records", -1, &st, nullptr) != SQLITE_OK)
        return ERROR_BAD_FORMAT;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Record r;
        r.oid = static_cast<CEOID>(sqlite3_column_int64(st, 0));
        auto dbOid = static_cast<CEOID>(sqlite3_column_int64(st, 1));
        auto* blob = static_cast<const BYTE*>(sqlite3_column_blob(st, 2));
        auto it = dbs_.find(dbOid);
        if (it == dbs_.end() || !DecodeProps(blob, static_cast<size_t>(sqlite3_column_bytes(st, 2)), &r.props)) {
            err = ERROR_BAD_FORMAT;
            break;
        }
        ULONGLONG modified = it->second->Modified();
        recordDb_[r.oid] = dbOid;
        it->second->Put(std::move(r), modified);
    }
    sqlite3_finalize(st);
    if (err) return err;

    if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO records(oid, db, props) VALUES(?,?,?)", -1, &putRecord_,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "DELETE FROM records WHERE oid=?", -1, &delRecord_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "UPDATE meta SET v=? WHERE k='next_oid'", -1, &setNext_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "UPDATE dbs SET modified=? WHERE oid=?", -1, &setDbTime_, nullptr) != SQLITE_OK)
        return ERROR_BAD_FORMAT;
    return 0;
}

Database* Volume::FindDb(CEOID oid) {
    auto it = dbs_.find(oid);
    return it == dbs_.end() ? nullptr : it->second.get();
}

Database* Volume::FindDbByName(std::u16string_view name) {
    for (auto& [oid, d] : dbs_)
        if (EqualsNoCase(d->Name(), name)) return d.get();
    return nullptr;
}

Database* Volume::DbOfRecord(CEOID oid) {
    auto it = recordDb_.find(oid);
    return it == recordDb_.end() ? nullptr : FindDb(it->second);
}

DWORD Volume::NewOid(CEOID* oid) {
    if (nextOid_ == 0 || nextOid_ == 0xFFFFFFFFu) return ERROR_DATABASE_FULL;
    sqlite3_reset(setNext_);
    sqlite3_bind_int64(setNext_, 1, static_cast<sqlite3_int64>(nextOid_) + 1);
    if (sqlite3_step(setNext_) != SQLITE_DONE) return ERROR_WRITE_FAULT;
    *oid = nextOid_++;
    return 0;
}

DWORD Volume::CreateDb(std::u16string_view name, DWORD type, const std::vector<SortSpec>& sorts, CEOID* oid) {
    if (FindDbByName(name)) return ERROR_ALREADY_EXISTS;
    if (DWORD e = Begin()) return e;
    CEOID id;
    if (DWORD e = NewOid(&id)) return e;
    ULONGLONG now = Now();
    std::vector<BYTE> s = EncodeSorts(sorts);
    std::string n = ToUtf8(name);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO dbs(oid, name, type, sorts, modified) VALUES(?,?,?,?,?)", -1, &st,
                           nullptr) != SQLITE_OK)
        return ERROR_WRITE_FAULT;
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_text(st, 2, n.c_str(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, type);
    sqlite3_bind_blob(st, 4, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(now));
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return ERROR_WRITE_FAULT;
    auto d = std::make_unique<Database>(id, std::u16string(name), type, sorts);
    d->SetModified(now);
    dbs_[id] = std::move(d);
    *oid = id;
    return 0;
}

DWORD Volume::DeleteDb(CEOID oid) {
    Database* d = FindDb(oid);
    if (!d) return ERROR_INVALID_PARAMETER;
    if (DWORD e = Begin()) return e;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM records WHERE db=?1; ", -1, &st, nullptr) != SQLITE_OK)
        return ERROR_WRITE_FAULT;
    sqlite3_bind_int64(st, 1, oid);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return ERROR_WRITE_FAULT;
    if (sqlite3_prepare_v2(db_, "DELETE FROM dbs WHERE oid=?1", -1, &st, nullptr) != SQLITE_OK)
        return ERROR_WRITE_FAULT;
    sqlite3_bind_int64(st, 1, oid);
    rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return ERROR_WRITE_FAULT;
    for (auto it = recordDb_.begin(); it != recordDb_.end();)
        it = it->second == oid ? recordDb_.erase(it) : std::next(it);
    dbs_.erase(oid);
    return 0;
}

DWORD Volume::SaveRecord(const Database& db, const Record& r, ULONGLONG now) {
    std::vector<BYTE> blob = EncodeProps(r.props);
    sqlite3_reset(putRecord_);
    sqlite3_bind_int64(putRecord_, 1, r.oid);
    sqlite3_bind_int64(putRecord_, 2, db.Oid());
    sqlite3_bind_blob(putRecord_, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(putRecord_) != SQLITE_DONE) return ERROR_WRITE_FAULT;
    sqlite3_reset(setDbTime_);
    sqlite3_bind_int64(setDbTime_, 1, static_cast<sqlite3_int64>(now));
    sqlite3_bind_int64(setDbTime_, 2, db.Oid());
    return sqlite3_step(setDbTime_) == SQLITE_DONE ? 0 : static_cast<DWORD>(ERROR_WRITE_FAULT);
}

DWORD Volume::WriteRecord(Database& db, CEOID oid, const std::vector<Prop>& puts,
                          const std::vector<CEPROPID>& deletes, CEOID* result) {
    Record r;
    if (oid) {
        const Record* old = db.Find(oid);
        if (!old) return ERROR_INVALID_PARAMETER;
        r = *old;
        for (CEPROPID id : deletes)
            for (size_t i = 0; i < r.props.size(); ++i)
                if (r.props[i].id == id) {
                    r.props.erase(r.props.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
    }
    for (const Prop& p : puts) {
        bool replaced = false;
        for (Prop& q : r.props)
            if (q.id == p.id) {
                q = p;
                replaced = true;
                break;
            }
        if (!replaced) r.props.push_back(p);
    }
    if (r.props.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
    if (DWORD e = Begin()) return e;
    if (!oid) {
        if (DWORD e = NewOid(&r.oid)) return e;
    } else {
        r.oid = oid;
    }
    ULONGLONG now = Now();
    if (DWORD e = SaveRecord(db, r, now)) return e;
    *result = r.oid;
    recordDb_[r.oid] = db.Oid();
    db.Put(std::move(r), now);
    return 0;
}

DWORD Volume::DeleteRecord(Database& db, CEOID oid) {
    if (!db.Find(oid)) return ERROR_INVALID_PARAMETER;
    if (DWORD e = Begin()) return e;
    sqlite3_reset(delRecord_);
    sqlite3_bind_int64(delRecord_, 1, oid);
    if (sqlite3_step(delRecord_) != SQLITE_DONE) return ERROR_WRITE_FAULT;
    ULONGLONG now = Now();
    sqlite3_reset(setDbTime_);
    sqlite3_bind_int64(setDbTime_, 1, static_cast<sqlite3_int64>(now));
    sqlite3_bind_int64(setDbTime_, 2, db.Oid());
    if (sqlite3_step(setDbTime_) != SQLITE_DONE) return ERROR_WRITE_FAULT;
    db.Erase(oid, now);
    recordDb_.erase(oid);
    return 0;
}

// ---- Machine state ----------------------------------------------------------------

CedbState::~CedbState() {
    // Unmounting flushes; a volume still referenced by a handle that outlives
    // the machine flushes when the last reference goes.
    mounted.clear();
    byPath.clear();
}

std::shared_ptr<Volume> CedbState::ByGuid(const CEGUID& g) {
    for (auto& v : mounted)
        if (std::memcmp(&v->guid, &g, sizeof g) == 0) return v;
    return nullptr;
}

DWORD CedbState::Mount(const std::string& hostPath, DWORD disposition, CEGUID* guid) {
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
    sv->guid = CEGUID{guidCounter, 0x51420000u | (guidCounter & 0xFFFF), static_cast<DWORD>(::getpid()), 0x43454442u};
    sv->mounts = 1;
    byPath[hostPath] = sv;
    mounted.push_back(sv);
    *guid = sv->guid;
    return 0;
}

DWORD CedbState::Unmount(const CEGUID& g) {
    std::shared_ptr<Volume> v = ByGuid(g);
    if (!v || v->HostPath() == machine.Root() + "/objectstore.vol") return ERROR_INVALID_PARAMETER;
    if (--v->mounts > 0) return 0;
    DWORD e = v->Flush();
    v->detached = true;
    byPath.erase(v->HostPath());
    for (auto it = mounted.begin(); it != mounted.end(); ++it)
        if (it->get() == v.get()) {
            mounted.erase(it);
            break;
        }
    return e;
}

DWORD CedbState::Resolve(const CEGUID* g, std::shared_ptr<Volume>* out) {
    CEGUID zero{};
    if (!g || std::memcmp(g, &zero, sizeof zero) == 0) {
        std::string path = machine.Root() + "/objectstore.vol";
        auto it = byPath.find(path);
        if (it == byPath.end()) {
            std::unique_ptr<Volume> v;
            if (DWORD e = Volume::Open(path, OPEN_ALWAYS, &v)) return e;
            std::shared_ptr<Volume> sv(std::move(v));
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

}  // namespace qb::cedb
