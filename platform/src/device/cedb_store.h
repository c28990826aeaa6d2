// The record-database engine behind the Ce* database calls: a mounted volume
// keeps every database and record in memory (with one ordered index per sort
// order) and writes through to its SQLite file inside an open transaction
// that a flush commits. Nothing here sets the thread's last error: every
// operation answers a Win32 error code (0 for success) and the API layer
// (cedb_api.cpp) reports it. Callers hold CedbState::lock around every call.
#pragma once

#include <device/cedb.h>
#include <qb/world.h>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qb::cedb {

// One typed property of a record.
struct Prop {
    CEPROPID id = 0;
    LONGLONG num = 0;       // I2, UI2, I4, UI4, BOOL (sign-extended as the type says), FILETIME
    double dbl = 0;         // R8
    std::u16string str;     // LPWSTR
    std::vector<BYTE> blob; // BLOB
};

bool KnownType(WORD type);

// Stored form of a record's properties (little-endian):
//   u16 count, then per property u32 propid and the value:
//   I2/UI2 2 bytes, I4/UI4/BOOL 4 bytes, FILETIME and R8 8 bytes,
//   LPWSTR u32 length in code units + UTF-16LE, BLOB u32 length + bytes.
std::vector<BYTE> EncodeProps(const std::vector<Prop>& props);
// Answers false for anything malformed (unknown type, short data, trailing bytes).
bool DecodeProps(const BYTE* data, size_t size, std::vector<Prop>* props);

// Converts a caller's value; answers ERROR_INVALID_PARAMETER for an unknown
// type or a null string/blob pointer with a non-zero count.
DWORD PropFromValue(const CEPROPVAL& v, Prop* out);

// One sort order: up to three properties with their flags.
struct SortSpec {
    WORD count = 0;
    std::array<CEPROPID, CEDB_MAXSORTPROP> prop{};
    std::array<DWORD, CEDB_MAXSORTPROP> flags{};
    bool operator==(const SortSpec& o) const;
};

// A record's position in one index: its sort values (absent ones empty) and
// its object id, which breaks ties so that every key is unique.
struct Key {
    std::array<std::optional<Prop>, CEDB_MAXSORTPROP> vals;
    CEOID oid = 0;
};

struct KeyLess {
    const SortSpec* spec = nullptr;  // null: order by object id alone
    bool operator()(const Key& a, const Key& b) const;
};
// Compares the sort values only (object ids ignored); <0, 0, >0.
int CompareValues(const SortSpec* spec, const Key& a, const Key& b);

using Index = __gnu_pbds::tree<Key, __gnu_pbds::null_type, KeyLess, __gnu_pbds::rb_tree_tag,
                               __gnu_pbds::tree_order_statistics_node_update>;

struct Record {
    CEOID oid = 0;
    std::vector<Prop> props;
    size_t Size() const;
};

class Volume;

class Database {
public:
    Database(CEOID oid, std::u16string name, DWORD type, std::vector<SortSpec> sorts);

    CEOID Oid() const { return oid_; }
    const std::u16string& Name() const { return name_; }
    DWORD Type() const { return type_; }
    const std::vector<SortSpec>& Sorts() const { return sorts_; }
    ULONGLONG Modified() const { return modified_; }
    size_t RecordCount() const { return records_.size(); }
    size_t ByteSize() const { return bytes_; }

    const Record* Find(CEOID oid) const;
    // Index 0 orders by object id; index i + 1 is sort order i.
    Index& IndexAt(size_t i) { return *indexes_[i]; }
    size_t IndexCount() const { return indexes_.size(); }
    Key KeyOf(size_t index, const Record& r) const;

    // Memory-only changes; the volume persists them.
    void Put(Record r, ULONGLONG now);
    void Erase(CEOID oid, ULONGLONG now);
    void SetModified(ULONGLONG t) { modified_ = t; }

private:
    CEOID oid_;
    std::u16string name_;
    DWORD type_;
    std::vector<SortSpec> sorts_;
    ULONGLONG modified_ = 0;
    size_t bytes_ = 0;
    std::unordered_map<CEOID, Record> records_;
    std::vector<std::unique_ptr<Index>> indexes_;
};

// A mounted volume file.
class Volume {
public:
    ~Volume();
    // Opens or creates the SQLite file as the disposition says.
    static DWORD Open(const std::string& hostPath, DWORD disposition, std::unique_ptr<Volume>* out);

    const std::string& HostPath() const { return path_; }
    CEGUID guid{};
    int mounts = 0;
    bool detached = false;  // unmounted: handles that remain fail

    Database* FindDb(CEOID oid);
    Database* FindDbByName(std::u16string_view name);
    // The database that holds a record, or null.
    Database* DbOfRecord(CEOID oid);

    DWORD CreateDb(std::u16string_view name, DWORD type, const std::vector<SortSpec>& sorts, CEOID* oid);
    DWORD DeleteDb(CEOID oid);
    DWORD WriteRecord(Database& db, CEOID oid, const std::vector<Prop>& puts, const std::vector<CEPROPID>& deletes,
                      CEOID* result);
    DWORD DeleteRecord(Database& db, CEOID oid);
    DWORD Flush();

private:
    Volume() = default;
    DWORD Load();
    DWORD Exec(const char* sql);
    DWORD NewOid(CEOID* oid);
    DWORD SaveRecord(const Database& db, const Record& r, ULONGLONG now);
    DWORD Begin();

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* putRecord_ = nullptr;
    sqlite3_stmt* delRecord_ = nullptr;
    sqlite3_stmt* setNext_ = nullptr;
    sqlite3_stmt* setDbTime_ = nullptr;
    bool dirty_ = false;
    CEOID nextOid_ = 1;
    std::map<CEOID, std::unique_ptr<Database>> dbs_;
    std::unordered_map<CEOID, CEOID> recordDb_;  // record -> database
};

// Per-machine state: the mounted volumes and the object store.
struct CedbState : MachineState {
    explicit CedbState(Machine& m) : machine(m) {}
    ~CedbState() override;
    Machine& machine;
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Volume>> byPath;
    std::vector<std::shared_ptr<Volume>> mounted;
    DWORD guidCounter = 0;

    std::shared_ptr<Volume> ByGuid(const CEGUID& g);
    // Mount or add a reference; the all-zero identifier is the object store.
    DWORD Mount(const std::string& hostPath, DWORD disposition, CEGUID* guid);
    DWORD Unmount(const CEGUID& g);
    // The volume a caller's identifier names (null pointer or all zero: the
    // object store, mounted on first use).
    DWORD Resolve(const CEGUID* g, std::shared_ptr<Volume>* out);
};

}  // namespace qb::cedb
