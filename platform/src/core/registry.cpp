// The registry stand-in: one hive per machine, held in memory and written
// through to SQLite (<machine folder>/registry.db through qb::sql), one
// transaction per change.
#include "core/machine_stores.h"

#include <qb/faults.h>
#include <qb/registry.h>
#include <qb/sqlite.h>
#include <qb/storerefusals.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/registry.h>
#include <win/strings.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <cerrno>
#include <sys/stat.h>

namespace {

// Adding a root takes more than a new name: Load counts the file's root rows and falls back to
// memory-only roots when it finds fewer than this. With the count at 5, a hive file that holds
// four root rows would be read and then set aside by MakeMemoryRoots.
constexpr int kRootCount = 4;
// The order is part of the file format and of the handle values. Index i stands for the predefined
// key 0x80000000 + i in PredefinedIndex, and for the i-th root row by id in Load, so reordering
// these names would attach old data to the wrong root.
const char16_t* const kRootNames[kRootCount] = {u"HKEY_CLASSES_ROOT", u"HKEY_CURRENT_USER", u"HKEY_LOCAL_MACHINE",
                                                 u"HKEY_USERS"};
// Counted in UTF-16 units for one path component, without a NUL. DumpKey's 256-unit name buffer
// depends on this limit.
constexpr size_t kMaxKeyNameLength = 255;
// In UTF-16 units without the NUL, checked by SetValueCore. DumpKey's buffer of 16384 units is
// this plus one.
constexpr size_t kMaxValueNameLength = 16383;

// The name keeps the spelling it was first set with, while folded is its qb::FoldCase form and the
// key of ValueList's index. rowid is the value's row in vals; it stays 0 under a volatile key,
// where nothing is written.
struct Value {
    std::u16string name;
    std::u16string folded;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    std::int64_t rowid = 0;
};

// A key's values in the order they were made, which is the order they
// enumerate in, and found by folded name through an index: a lookup never
// walks the key (a store that keeps one value per item, thousands in one
// key, asks for them by name).
class ValueList {
public:
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const Value& operator[](size_t i) const { return values_[i]; }
    std::vector<Value>::const_iterator begin() const { return values_.begin(); }
    std::vector<Value>::const_iterator end() const { return values_.end(); }

    // The pointer goes into the vector, so a later Add, Erase or Clear can leave it dangling.
    // Callers use it only while they hold the hive lock, and before they change the list.
    const Value* Find(const std::u16string& folded) const {
        const auto it = at_.find(folded);
        return it == at_.end() ? nullptr : &values_[it->second];
    }
    Value* Find(const std::u16string& folded) {
        const auto it = at_.find(folded);
        return it == at_.end() ? nullptr : &values_[it->second];
    }
    // A value of a name not yet held goes last.
    void Add(Value v) {
        // The index entry is made first, while size() is still the place the value is about to
        // take and v.folded has not been moved away. For a name already held, emplace would do
        // nothing and push_back would still append, so callers must use Find first.
        at_.emplace(v.folded, values_.size());
        values_.push_back(std::move(v));
    }
    // The values after it move up one place, as they enumerate.
    bool Erase(const std::u16string& folded) {
        const auto it = at_.find(folded);
        if (it == at_.end()) return false;
        const size_t gone = it->second;
        at_.erase(it);
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(gone));
        // Places are stored as numbers, so those behind the gap must follow the vector. Erasing
        // place 1 of four values turns places 2 and 3 into 1 and 2, and place 0 stays. This makes
        // an erase linear in the number of values, while a lookup stays a single hash probe.
        for (auto& [name, i] : at_)
            if (i > gone) --i;
        return true;
    }
    void Clear() {
        values_.clear();
        at_.clear();
    }

private:
    std::vector<Value> values_;
    std::unordered_map<std::u16string, size_t> at_;  // folded name -> place in values_
};

// One key of the tree. The parent's children map and open handles share ownership, so a deleted
// key outlives its removal for as long as a handle refers to it; `deleted` is how such a handle
// finds out. `parent` is a plain pointer, null for a root, and may only be followed on a key that
// is not deleted.
struct Node {
    std::int64_t id = 0;  // 0: volatile (memory only), or a new hive's root not yet written
    std::u16string name;
    std::u16string keyClass;
    Node* parent = nullptr;
    std::map<std::u16string, std::shared_ptr<Node>> children;  // by folded name
    ValueList values;
    ULONGLONG lastWrite = 0;
    bool deleted = false;
    bool isVolatile = false;
};

// Writes the low byte first, whatever the host's byte order, so hive files and value data have one
// layout: 0x20AC becomes AC 20. Utf16FromBytes is the inverse.
std::vector<BYTE> Utf16Bytes(std::u16string_view s) {
    std::vector<BYTE> out(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<BYTE>(s[i] & 0xFF);
        out[2 * i + 1] = static_cast<BYTE>(s[i] >> 8);
    }
    return out;
}

// Takes a length in bytes and drops an odd last one: 5 bytes give 2 units. Reading byte by byte
// also means that the data needs no alignment.
std::u16string Utf16FromBytes(const void* p, int n) {
    const auto* b = static_cast<const BYTE*>(p);
    std::u16string out(static_cast<size_t>(n) / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return out;
}

// Kept inside a function so that the list exists at its first use, even when a hook is registered
// from another file's static initializer. Callers hold SeedHooksLock while they touch it.
std::vector<std::function<void(qb::Machine&)>>& SeedHooks() {
    static std::vector<std::function<void(qb::Machine&)>> hooks;
    return hooks;
}
std::mutex& SeedHooksLock() {
    static std::mutex m;
    return m;
}

// A row in keys with parent 0 is a root; SQLite hands out row ids from 1, so no key's own id
// clashes with that. Names and classes are blobs of UTF-16 bytes from Utf16Bytes, and lastwrite
// holds the key's FILETIME number. The index on vals(key) serves DeleteAllValueRows, which removes
// a key's values without scanning the table.
const char kHiveSchema[] =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name BLOB NOT NULL, class BLOB NOT NULL, lastwrite INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY, key INTEGER NOT NULL,"
    " name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS vals_key ON vals(key);";

// The in-memory tree answers the reads, and SQLite holds the copy that survives. A lone change
// runs Begin, then the row edits, then Commit, and touches the tree only after the commit
// succeeded, so a failed write leaves memory as it was. Inside a batch Commit is put off, memory
// moves ahead of the disk, and EndBatch reloads the tree if the batch cannot be committed. Locks
// are taken in the order `writers`, then `lock`; without an open database Begin fails, and changes
// are refused.
class Hive : public qb::MachineState {
public:
    explicit Hive(qb::Machine& m) : machine_(m) { Open(); }

    qb::Machine& machine() { return machine_; }
    std::shared_mutex lock;
    // Every change takes this before the hive lock, and a batch holds it
    // from its start to its end: another thread's change then waits for the
    // batch instead of running inside its SQL transaction, where the batch's
    // rollback (or a kill before its commit) would take away a change that
    // was already reported written.
    std::recursive_mutex writers;

    // Reads roots_ without the hive lock. The caller gets its own reference, and must check
    // `deleted` under the lock before using the node, since a reload replaces the roots.
    std::shared_ptr<Node> Root(int i) { return roots_[i]; }
    // S_OK, or why the hive's file was refused (the world does not open then).
    HRESULT OpenResult(std::string* why) const {
        if (!refusal_.empty()) *why = refusal_;
        return openResult_;
    }

    // Seeds a new hive once, outside the machine's state lock. The roots of
    // a new hive are written in the seed's transaction: a machine killed
    // before its seed is whole leaves an empty file, made again at the next
    // open, never a hive that is missing its seed for good.
    void EnsureSeeded() {
        // The acquire pairs with the release store at the end, so a thread that sees true also
        // sees the seeded tree without taking seedLock_.
        if (seeded_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::recursive_mutex> g(seedLock_);
        // A hook's registry calls come back here through HiveOf on the same thread. The recursive
        // lock lets them in and seeding_ sends them on to the half-seeded hive; other threads wait
        // on seedLock_ until the seed is finished.
        if (seeded_.load() || seeding_) return;
        seeding_ = true;
        if (unseeded_) {
            std::vector<std::function<void(qb::Machine&)>> hooks;
            {
                // The hooks are copied so that they run without this lock, which is not recursive:
                // a hook that itself calls OnHiveCreated would otherwise block on it.
                std::lock_guard<std::mutex> h(SeedHooksLock());
                hooks = SeedHooks();
            }
            // Resolve maps predefined keys to the hive of qb::Current(), so the machine being
            // seeded must be the current one while the hooks run.
            qb::MachineScope scope(machine_);
            qb::FaultsSuspended quiet;
            BeginBatch();
            {
                // BeginBatch has let go of the hive lock again by now and keeps only `writers`.
                // The lock is dropped before the hooks run too, because their calls take it
                // themselves.
                std::unique_lock<std::shared_mutex> l(lock);
                for (auto& root : roots_)
                    if (root->id == 0 && !root->isVolatile && !InsertKey(*root)) batchFailed_ = true;
            }
            for (auto& fn : hooks) fn(machine_);
            EndBatch();
            std::unique_lock<std::shared_mutex> l(lock);
            // After a failed batch EndBatch has loaded the hive again, and an empty file gives
            // roots with id 0. With the database closed and volatile roots in place, reads find an
            // empty registry and changes return ERROR_CANTWRITE.
            if (roots_[0]->id == 0 && !roots_[0]->isVolatile) {
                // The file could not take the new hive: it is not written
                // at all, as when the file cannot be opened.
                db_.Close();
                MakeMemoryRoots();
            }
        }
        seeding_ = false;
        // Set after a failed seed as well, so this Hive object makes one attempt; the next one
        // falls to the next time the hive is opened.
        seeded_.store(true, std::memory_order_release);
    }

    // ---- Transactions (caller holds the exclusive lock) --------------------
    bool Begin() {
        if (!db_.IsOpen()) return false;
        // A batch that already failed is rolled back at its end: a change
        // made in it now would be reported written and then lost.
        if (batchDepth_ > 0) return !batchFailed_;
        // Outside a batch each change gets its own transaction, kept in tx_ until Commit or
        // Rollback clears it.
        tx_.emplace(db_);
        if (tx_->Ok()) return true;
        tx_.reset();
        return false;
    }
    // In a batch this only says that the change may go on to memory; the real commit is
    // EndBatch's. Otherwise tx_ is dropped whether or not the commit worked, so a Rollback after a
    // failed Commit finds nothing left to do.
    bool Commit() {
        if (batchDepth_ > 0) return true;
        bool committed = tx_ && tx_->Commit();
        tx_.reset();
        return committed;
    }
    void Rollback() {
        if (batchDepth_ > 0) {
            // One change cannot be taken out of the batch's shared transaction, so its failure
            // marks the whole batch, and EndBatch undoes the others with it.
            batchFailed_ = true;
            return;
        }
        tx_.reset();  // rolls back unless committed
    }
    // Must be paired with EndBatch on the same thread, since `writers` stays held between the two.
    // The hive lock is held only for the bookkeeping here, so reads from other threads go on
    // during the batch and see its changes before they are committed.
    void BeginBatch() {
        writers.lock();  // released by the matching EndBatch
        std::unique_lock<std::shared_mutex> g(lock);
        // Returns with `writers` held but the depth unchanged. EndBatch makes the same test before
        // it counts down and unlocks in either case, so the pair stays balanced.
        if (!db_.IsOpen()) return;
        // Batches nest, and only the outermost opens the transaction. Two nested batches take the
        // depth 0, 1, 2, 1, 0, with the commit at the last step; a failure in the inner one
        // therefore undoes the outer one as well.
        if (batchDepth_++ == 0) {
            tx_.emplace(db_);
            batchFailed_ = !tx_->Ok();
        }
    }
    void EndBatch() {
        {
            std::unique_lock<std::shared_mutex> g(lock);
            if (db_.IsOpen() && batchDepth_ > 0 && --batchDepth_ == 0) {
                bool committed = !batchFailed_ && tx_ && tx_->Commit();
                tx_.reset();
                // Memory ran ahead of the disk: take the disk's state back.
                if (!committed) Load();
                batchFailed_ = false;
            }
        }
        // Released after the hive lock and after any reload, so the next writer starts from a tree
        // that agrees with the disk.
        writers.unlock();
    }

    // ---- Persistent edits (inside a transaction) ------------------------------
    bool InsertKey(Node& n) {
        if (n.isVolatile) return true;
        // A row under a parent that has none would read back as a root.
        if (n.parent && n.parent->id == 0) return false;
        bool ok = db_.Prepare("INSERT INTO keys(parent, name, class, lastwrite) VALUES(?1, ?2, ?3, ?4)")
                      .Bind(1, n.parent ? n.parent->id : 0)
                      .BindBlob(2, Utf16Bytes(n.name))
                      .BindBlob(3, Utf16Bytes(n.keyClass))
                      .Bind(4, static_cast<std::int64_t>(n.lastWrite))
                      .Run();
        if (ok) n.id = db_.LastInsertId();
        return ok;
    }
    // Writes the new time to the row only. The caller sets n.lastWrite after the commit, so a
    // rolled-back change leaves the old time in memory.
    bool TouchKey(const Node& n, ULONGLONG when) {
        if (n.isVolatile || n.id == 0) return true;
        return db_.Prepare("UPDATE keys SET lastwrite=?1 WHERE id=?2")
            .Bind(1, static_cast<std::int64_t>(when))
            .Bind(2, n.id)
            .Run();
    }
    // An update goes by row id and leaves the name alone, so the value keeps its first spelling
    // and its place in the order Load reads. An insert stores the new row id in v, which is why
    // callers add v to the key only after this call.
    bool WriteValue(const Node& n, Value& v, bool exists) {
        if (n.isVolatile) return true;
        if (exists)
            return db_.Prepare("UPDATE vals SET type=?1, data=?2 WHERE id=?3")
                .Bind(1, v.type)
                .BindBlob(2, v.data)
                .Bind(3, v.rowid)
                .Run();
        bool ok = db_.Prepare("INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4)")
                      .Bind(1, n.id)
                      .BindBlob(2, Utf16Bytes(v.name))
                      .Bind(3, v.type)
                      .BindBlob(4, v.data)
                      .Run();
        if (ok) v.rowid = db_.LastInsertId();
        return ok;
    }
    bool DeleteValueRow(const Node& n, const Value& v) {
        if (n.isVolatile) return true;
        return db_.Prepare("DELETE FROM vals WHERE id=?1").Bind(1, v.rowid).Run();
    }
    // Deletes a key's rows and its descendants' rows.
    bool DeleteKeyRows(const Node& n) {
        // The children go first, and the walk descends even from a volatile key, which has no row
        // of its own to delete. Memory is left alone; the caller unlinks the nodes once the commit
        // has succeeded.
        for (auto& [k, c] : n.children)
            if (!DeleteKeyRows(*c)) return false;
        if (n.isVolatile || n.id == 0) return true;
        return DeleteAllValueRows(n) && db_.Prepare("DELETE FROM keys WHERE id=?1").Bind(1, n.id).Run();
    }
    bool DeleteAllValueRows(const Node& n) {
        if (n.isVolatile || n.id == 0) return true;
        return db_.Prepare("DELETE FROM vals WHERE key=?1").Bind(1, n.id).Run();
    }

private:
    // Only a hive file that is not there is made new, and only for a machine
    // that is new: one that is empty, damaged or of another kind is refused,
    // never read as an empty registry, and so is one that is gone from a
    // machine that has been in use (StartRegistryAnew).
    void Open() {
        // Runs from the constructor and ends in one of two states: the tree loaded from an open
        // database, or a refusal recorded for OpenResult with memory-only roots. The second keeps
        // Root usable, so calls on a refused hive get an ordinary error code instead of a null
        // node.
        const std::string path = machine_.Root() + "/registry.db";
        if (LostFromMachineInUse(path)) {
            refusal_ = path + ": is missing, and the machine has been in use (its registry is not made anew, empty)" +
                       qb::StoreAdvice(path, qb::StoreTrouble::Missing);
            openResult_ = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            qb::MachineScope scope(machine_);
            qb::NoteStoreRefusal(refusal_);
            MakeMemoryRoots();
            return;
        }
        if (!db_.OpenStore(path, kHiveSchema, {"keys", "vals"})) {
            refusal_ = db_.OpenError();
            openResult_ = HRESULT_FROM_WIN32(qb::core::StoreOpenError(db_, ERROR_REGISTRY_CORRUPT));
            qb::MachineScope scope(machine_);
            qb::NoteStoreRefusal(refusal_);
            MakeMemoryRoots();
            return;
        }
        Load();
    }

    // The hive is gone while the file-attributes store, made at the
    // machine's first open right after it, is there.
    bool LostFromMachineInUse(const std::string& path) const {
        struct stat st{};
        // Only a certain "no such file" counts as lost. Any other stat error, such as a folder
        // that cannot be searched, is left for OpenStore to report.
        if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
        return ::stat((machine_.Root() + "/filetimes.db").c_str(), &st) == 0;
    }

    // Marks the roots volatile so that the row functions pass over them, and keys created below
    // them inherit the flag in CreateKeyCore.
    void MakeMemoryRoots() {
        for (int i = 0; i < kRootCount; ++i) {
            roots_[i] = std::make_shared<Node>();
            roots_[i]->name = kRootNames[i];
            roots_[i]->isVolatile = true;
        }
    }

    // Reads the whole hive. An empty file gets four roots that are written
    // with the seed (EnsureSeeded); a hive of nothing but its roots, which a
    // machine killed while it was being seeded once left, is seeded again.
    void Load() {
        // On a reload the old tree may still be held by handles, and this is what makes them
        // answer ERROR_KEY_DELETED. At the first load the roots are still null.
        for (auto& r : roots_)
            if (r) MarkDeleted(*r);
        std::unordered_map<std::int64_t, std::shared_ptr<Node>> byId;
        std::vector<std::pair<std::int64_t, std::shared_ptr<Node>>> order;
        {
            // Takes two passes: the rows are collected first and linked afterwards, so a child
            // finds its parent whatever order their ids are in. Sorting by id also returns the
            // roots in the order they were inserted, which ties each to its index.
            auto s = db_.Prepare("SELECT id, parent, name, class, lastwrite FROM keys ORDER BY id");
            while (s.Step()) {
                auto n = std::make_shared<Node>();
                n->id = s.Int(0);
                std::int64_t parent = s.Int(1);
                n->name = Utf16FromBytes(s.BlobData(2), static_cast<int>(s.BlobSize(2)));
                n->keyClass = Utf16FromBytes(s.BlobData(3), static_cast<int>(s.BlobSize(3)));
                n->lastWrite = static_cast<ULONGLONG>(s.Int(4));
                byId[n->id] = n;
                order.emplace_back(parent, n);
            }
        }
        // Ids stay 0 here, and the roots are not volatile: that combination tells EnsureSeeded
        // that they still have to be inserted.
        if (byId.empty()) {
            for (int i = 0; i < kRootCount; ++i) {
                roots_[i] = std::make_shared<Node>();
                roots_[i]->name = kRootNames[i];
                roots_[i]->lastWrite = machine_.NowFileTime();
            }
            unseeded_ = true;
            return;
        }
        int rootIndex = 0;
        for (auto& [parent, n] : order) {
            if (parent == 0) {
                // Root rows are matched by position and not by name. Any beyond the fourth are
                // left out of the tree.
                if (rootIndex < kRootCount) roots_[rootIndex++] = n;
                continue;
            }
            auto it = byId.find(parent);
            if (it == byId.end()) continue;  // orphan rows cannot happen with whole-tree deletes
            n->parent = it->second.get();
            it->second->children[qb::FoldCase(n->name)] = n;
        }
        size_t values = 0;
        // Row ids grow as values are added, and an update keeps its row, so this order restores
        // the one in which the values were made and enumerated before.
        auto v = db_.Prepare("SELECT id, key, name, type, data FROM vals ORDER BY id");
        while (v.Step()) {
            auto it = byId.find(v.Int(1));
            if (it == byId.end()) continue;
            Value val;
            val.rowid = v.Int(0);
            val.name = Utf16FromBytes(v.BlobData(2), static_cast<int>(v.BlobSize(2)));
            val.folded = qb::FoldCase(val.name);
            val.type = static_cast<DWORD>(v.Int(3));
            val.data = v.Blob(4);
            it->second->values.Add(std::move(val));
            ++values;
        }
        // With fewer than four root rows the indexes cannot be trusted to mean the right root, so
        // what was read is not used.
        if (rootIndex < kRootCount) MakeMemoryRoots();
        // Exactly four keys and no values means that no seed or later change has left anything
        // behind, so the hooks may run on it without overwriting data.
        unseeded_ = byId.size() == kRootCount && values == 0;
    }

    static void MarkDeleted(Node& n) {
        n.deleted = true;
        for (auto& [k, c] : n.children) MarkDeleted(*c);
    }

    qb::Machine& machine_;
    qb::sql::Database db_;
    HRESULT openResult_ = S_OK;
    std::string refusal_;
    std::optional<qb::sql::Transaction> tx_;  // the open change or batch
    std::shared_ptr<Node> roots_[kRootCount];
    int batchDepth_ = 0;
    bool batchFailed_ = false;
    bool unseeded_ = false;
    std::atomic<bool> seeded_{false};
    bool seeding_ = false;
    std::recursive_mutex seedLock_;
};

// The usual way to a machine's hive. State creates or finds the Hive first, and the seeding runs
// after it has returned, because the seed hooks come back through this function for the same
// machine.
Hive& HiveOf(qb::Machine& m) {
    Hive& h = m.State<Hive>();
    h.EnsureSeeded();
    return h;
}

// ---- Handles -------------------------------------------------------------------

struct KeyRef {
    Hive* hive = nullptr;
    std::shared_ptr<Node> node;
    REGSAM access = 0;
    bool predefined = false;
};

// One table serves every machine in the process. Each entry carries its own hive, so a handle
// opened on one machine keeps working on that machine's registry whichever machine is current
// later; predefined keys follow the current machine instead.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, KeyRef> open;
    uintptr_t next = 0x2000;
};

HandleTable& Handles() {
    // Allocated once and not freed, so calls made while static objects are being destroyed still
    // find the table.
    static HandleTable* t = new HandleTable;
    return *t;
}

int PredefinedIndex(HKEY key) {
    auto v = reinterpret_cast<uintptr_t>(key);
    for (int i = 0; i < kRootCount; ++i)
        if (v == static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<LONG>(0x80000000u + i)))) return i;
    return -1;
}

// Copies the entry out instead of pointing into the table, so the caller holds a reference to the
// node after the table lock is gone and another thread may close the handle meanwhile. The key may
// also be deleted meanwhile, so callers test `deleted` again under the hive lock.
LONG Resolve(HKEY key, KeyRef* out) {
    int pre = PredefinedIndex(key);
    if (pre >= 0) {
        Hive& h = HiveOf(qb::Current());
        out->hive = &h;
        out->node = h.Root(pre);
        out->access = KEY_ALL_ACCESS;
        out->predefined = true;
        return ERROR_SUCCESS;
    }
    auto& t = Handles();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.open.find(reinterpret_cast<uintptr_t>(key));
    if (it == t.open.end()) return ERROR_INVALID_HANDLE;
    *out = it->second;
    return ERROR_SUCCESS;
}

// Called with the hive lock held, so the order is hive lock before table lock. Nothing may wait
// for a hive lock while it holds the table lock.
HKEY NewHandle(Hive* hive, std::shared_ptr<Node> node, REGSAM access) {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        // Handles die with the world whose hives they point into.
        qb::OnWorldClose([] {
            auto& tt = Handles();
            std::lock_guard<std::mutex> gg(tt.lock);
            tt.open.clear();
        });
    });
    auto& t = Handles();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t h = t.next;
    // Values only go up (0x2000, 0x2004, 0x2008) and are not reset when a world closes, so a stale
    // handle gives ERROR_INVALID_HANDLE instead of naming someone else's key.
    t.next += 4;
    t.open.emplace(h, KeyRef{hive, std::move(node), access, false});
    return reinterpret_cast<HKEY>(h);
}

// Access rights matter on the desktop only; the device's platform ignores them.
bool Allowed(const KeyRef& k, REGSAM need) {
    if (!k.hive->machine().IsDesktop()) return true;
    // Every bit of `need` must have been granted when the handle was opened. Predefined keys pass,
    // as Resolve gives them KEY_ALL_ACCESS.
    return (k.access & need) == need;
}

// Splits a subkey path. A trailing backslash is allowed; empty components
// are not.
LONG SplitPath(std::u16string_view path, std::vector<std::u16string>* parts) {
    parts->clear();
    // "A\B\" gives A and B, because the last step puts start at the end of the string. "\A" and
    // "A\\B" contain an empty component and fail with ERROR_BAD_PATHNAME. An empty path gives no
    // parts and success, which callers read as the key itself.
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end == start) return ERROR_BAD_PATHNAME;
        if (end - start > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        parts->emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// Returns null as soon as a component is missing, and `from` itself for an empty path. The caller
// holds the hive lock, shared or exclusive, as the children maps are read without one here.
std::shared_ptr<Node> Walk(std::shared_ptr<Node> from, const std::vector<std::u16string>& parts) {
    for (const auto& p : parts) {
        auto it = from->children.find(qb::FoldCase(p));
        if (it == from->children.end()) return nullptr;
        from = it->second;
    }
    return from;
}

// Makes a null name and an empty one the same, so both reach a key's default value, or the key
// itself when used as a path.
std::u16string_view ViewOrEmpty(const WCHAR* s) { return s ? qb::WView(s) : std::u16string_view(); }

// The exports return the error and also leave it in the thread's last error. Success given to it
// resets the last error to 0.
LONG Fail(LONG e) {
    SetLastError(static_cast<DWORD>(e));
    return e;
}

LONG Injected(const char* call) {
    DWORD e = 0;
    if (qb::ShouldFail(call, &e)) return static_cast<LONG>(e);
    return ERROR_SUCCESS;
}

// The common entry of every read: the injected fault, the handle, the
// access right and the key's liveness; `read` then runs under the shared lock.
template <class Read>
LONG ReadKey(HKEY key, const char* call, REGSAM need, Read read) {
    if (call)
        if (LONG e = Injected(call)) return e;
    KeyRef k;
    if (LONG e = Resolve(key, &k)) return e;
    if (!Allowed(k, need)) return ERROR_ACCESS_DENIED;
    std::shared_lock<std::shared_mutex> g(k.hive->lock);
    // Tested under the lock, because the key could have been deleted between Resolve and this
    // point.
    if (k.node->deleted) return ERROR_KEY_DELETED;
    return read(*k.node);
}

// The common entry of every change: the injected fault, the handle, the
// access right (none when need is 0), the subkey path, then the writers lock
// and the exclusive lock, and the key's liveness; `change` runs under both
// locks with the hive, the key and the path's components.
template <class Change>
LONG WriteKey(HKEY key, const char* call, REGSAM need, const WCHAR* subKey, Change change) {
    if (LONG e = Injected(call)) return e;
    KeyRef k;
    if (LONG e = Resolve(key, &k)) return e;
    if (need && !Allowed(k, need)) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> parts;
    if (LONG e = SplitPath(ViewOrEmpty(subKey), &parts)) return e;
    Hive& h = *k.hive;
    // `writers` comes first, so a change waits for another thread's batch without holding the hive
    // lock. Taken the other way round, the two would deadlock: this thread would hold the hive
    // lock that the batch needs to finish.
    std::lock_guard<std::recursive_mutex> w(h.writers);
    std::unique_lock<std::shared_mutex> g(h.lock);
    if (k.node->deleted) return ERROR_KEY_DELETED;
    return change(h, k, parts);
}

// ---- Core operations (UTF-16) ------------------------------------------------------

LONG OpenKeyCore(HKEY key, const WCHAR* subKey, REGSAM access, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (LONG e = Injected("RegOpenKeyEx")) return e;
    KeyRef k;
    if (LONG e = Resolve(key, &k)) return e;
    std::vector<std::u16string> parts;
    if (LONG e = SplitPath(ViewOrEmpty(subKey), &parts)) return e;
    std::shared_lock<std::shared_mutex> g(k.hive->lock);
    if (k.node->deleted) return ERROR_KEY_DELETED;
    auto n = Walk(k.node, parts);
    if (!n) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(k.hive, n, access);
    return ERROR_SUCCESS;
}

// Opens the key if the whole path exists and otherwise creates what is missing. For "A\B\C" with
// only A present, i stops at 1, B and C are built as a chain, and the class goes to C alone. An
// existing key keeps its class and needs no create right.
LONG CreateKeyCore(HKEY key, const WCHAR* subKey, const WCHAR* keyClass, DWORD options, REGSAM access,
                   PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    return WriteKey(key, "RegCreateKeyEx", 0, subKey,
                    [&](Hive& h, const KeyRef& k, const std::vector<std::u16string>& parts) -> LONG {
        std::shared_ptr<Node> cur = k.node;
        size_t i = 0;
        for (; i < parts.size(); ++i) {
            auto it = cur->children.find(qb::FoldCase(parts[i]));
            if (it == cur->children.end()) break;
            cur = it->second;
        }
        if (i == parts.size()) {
            *result = NewHandle(&h, cur, access);
            if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        // The right to create is asked for only once something has to be created, which is why
        // WriteKey was given a need of 0.
        if (!Allowed(k, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        bool makeVolatile = (options & REG_OPTION_VOLATILE) != 0;
        ULONGLONG now = h.machine().NowFileTime();
        // Build the missing chain, persist it, and only then link it in.
        std::vector<std::shared_ptr<Node>> chain;
        Node* parent = cur.get();
        for (size_t j = i; j < parts.size(); ++j) {
            auto n = std::make_shared<Node>();
            n->name = parts[j];
            n->parent = parent;
            n->lastWrite = now;
            // A volatile parent makes the child volatile too: a stored child would need a parent
            // row that does not exist.
            n->isVolatile = makeVolatile || parent->isVolatile;
            if (j + 1 == parts.size() && keyClass) n->keyClass = keyClass;
            chain.push_back(n);
            parent = n.get();
        }
        if (!h.Begin()) return ERROR_CANTWRITE;
        bool ok = true;
        // In chain order each parent has received its id before its child is inserted. After a
        // failure the rest are skipped, and the chain is simply dropped, as nothing in the tree
        // points to it yet.
        for (auto& n : chain) ok = ok && h.InsertKey(*n);
        // Only the deepest key that already existed gains a subkey, so it is the one whose time
        // changes; the new keys were inserted with `now`.
        ok = ok && h.TouchKey(*cur, now);
        if (!ok || !h.Commit()) {
            h.Rollback();
            return ERROR_CANTWRITE;
        }
        Node* link = cur.get();
        for (auto& n : chain) {
            link->children[qb::FoldCase(n->name)] = n;
            link = n.get();
        }
        cur->lastWrite = now;
        *result = NewHandle(&h, chain.back(), access);
        if (disposition) *disposition = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
    });
}

// Hands out a copy of the data, so the size rules and the ANSI conversion run after the hive lock
// is released. `type` is filled in before the caller's buffer is checked, so it is set even when
// DeliverData then returns ERROR_MORE_DATA.
LONG QueryValueCore(HKEY key, const WCHAR* name, LPDWORD reserved, LPDWORD type, std::vector<BYTE>* data,
                    DWORD* storedType) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    return ReadKey(key, "RegQueryValueEx", KEY_QUERY_VALUE, [&](const Node& n) -> LONG {
        const Value* v = n.values.Find(qb::FoldCase(ViewOrEmpty(name)));
        if (!v) return ERROR_FILE_NOT_FOUND;
        *data = v->data;
        *storedType = v->type;
        if (type) *type = v->type;
        return ERROR_SUCCESS;
    });
}

// Copies a value out with the platform's size rules.
LONG DeliverData(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD cbData) {
    // For 10 stored bytes, a null buffer with a size pointer gets 10 and success, which is the way
    // to ask for the size. A buffer of 4 gets ERROR_MORE_DATA with the size set to 10 and no data
    // copied. With both pointers null the call only tells that the value exists.
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    if (!cbData) return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(bytes.size());
    if (data) {
        if (*cbData < need) {
            *cbData = need;
            return ERROR_MORE_DATA;
        }
        if (need) std::memcpy(data, bytes.data(), need);
    }
    *cbData = need;
    return ERROR_SUCCESS;
}

// Sets a value under a name that is matched without regard to case. An existing value keeps its
// name's spelling and its place in the enumeration, and takes the new type and data; a new one
// goes last.
LONG SetValueCore(HKEY key, const WCHAR* name, DWORD type, std::vector<BYTE> bytes) {
    std::u16string_view nm = ViewOrEmpty(name);
    if (nm.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    return WriteKey(key, "RegSetValueEx", KEY_SET_VALUE, nullptr,
                    [&](Hive& h, const KeyRef& k, const std::vector<std::u16string>&) -> LONG {
        Node& n = *k.node;
        std::u16string folded = qb::FoldCase(nm);
        Value* existing = n.values.Find(folded);
        // The change is made on a copy and written from there, so the value in the tree stays
        // whole if any database step fails. The copy carries the existing row id, which the update
        // needs.
        Value v;
        if (existing) v = *existing;
        else {
            v.name = std::u16string(nm);
            v.folded = folded;
        }
        v.type = type;
        v.data = std::move(bytes);
        ULONGLONG now = h.machine().NowFileTime();
        if (!h.Begin()) return ERROR_CANTWRITE;
        if (!h.WriteValue(n, v, existing != nullptr) || !h.TouchKey(n, now) || !h.Commit()) {
            h.Rollback();
            return ERROR_CANTWRITE;
        }
        // Assigning in place keeps the index right, as name and place are unchanged. For a new
        // value v already holds the row id that WriteValue gave it.
        if (existing) *existing = std::move(v);
        else n.values.Add(std::move(v));
        n.lastWrite = now;
        return ERROR_SUCCESS;
    });
}

LONG DeleteValueCore(HKEY key, const WCHAR* name) {
    return WriteKey(key, "RegDeleteValue", KEY_SET_VALUE, nullptr,
                    [&](Hive& h, const KeyRef& k, const std::vector<std::u16string>&) -> LONG {
        Node& n = *k.node;
        std::u16string folded = qb::FoldCase(ViewOrEmpty(name));
        const Value* v = n.values.Find(folded);
        if (!v) return ERROR_FILE_NOT_FOUND;
        ULONGLONG now = h.machine().NowFileTime();
        if (!h.Begin()) return ERROR_CANTWRITE;
        if (!h.DeleteValueRow(n, *v) || !h.TouchKey(n, now) || !h.Commit()) {
            h.Rollback();
            return ERROR_CANTWRITE;
        }
        // Comes last because v points into the list, and because the value must stay in memory if
        // the commit fails.
        n.values.Erase(folded);
        n.lastWrite = now;
        return ERROR_SUCCESS;
    });
}

// The whole subtree is marked, not just its top, since a handle may be open on any key below it
// and tests only its own node.
void MarkDeleted(Node& n) {
    n.deleted = true;
    for (auto& [k, c] : n.children) MarkDeleted(*c);
}

// LeafOnly refuses a key that has subkeys, Tree takes the key with everything below it, and
// ContentsOnly empties the key but leaves it in place with its handles valid.
enum class DeleteMode { LeafOnly, Tree, ContentsOnly };

// Deletes `target` (or only its contents). Caller holds the exclusive lock.
LONG DeleteNode(Hive& h, const std::shared_ptr<Node>& target, DeleteMode mode) {
    if (mode == DeleteMode::ContentsOnly) {
        ULONGLONG now = h.machine().NowFileTime();
        if (!h.Begin()) return ERROR_CANTWRITE;
        bool ok = true;
        for (auto& [k, c] : target->children) ok = ok && h.DeleteKeyRows(*c);
        // The key's own row stays, and only its time changes. The subtrees of its children were
        // dealt with in the loop above.
        ok = ok && h.DeleteAllValueRows(*target) && h.TouchKey(*target, now);
        if (!ok || !h.Commit()) {
            h.Rollback();
            return ERROR_CANTWRITE;
        }
        // The children must be marked before the map is cleared, as afterwards they can no longer
        // be reached from here.
        for (auto& [k, c] : target->children) MarkDeleted(*c);
        target->children.clear();
        target->values.Clear();
        target->lastWrite = now;
        return ERROR_SUCCESS;
    }
    Node* parent = target->parent;
    if (!parent) return ERROR_ACCESS_DENIED;  // a root
    // Values do not count as contents here: a key with values but no subkeys is deleted together
    // with them.
    if (mode == DeleteMode::LeafOnly && !target->children.empty()) return ERROR_ACCESS_DENIED;
    ULONGLONG now = h.machine().NowFileTime();
    if (!h.Begin()) return ERROR_CANTWRITE;
    if (!h.DeleteKeyRows(*target) || !h.TouchKey(*parent, now) || !h.Commit()) {
        h.Rollback();
        return ERROR_CANTWRITE;
    }
    // This drops the tree's reference to the node. The caller's shared pointer keeps it alive for
    // MarkDeleted below, so `target` must not be a reference to the map's own entry.
    parent->children.erase(qb::FoldCase(target->name));
    parent->lastWrite = now;
    MarkDeleted(*target);
    return ERROR_SUCCESS;
}

// A null or empty path makes the key behind the handle the target. DeleteNode refuses that for a
// root, except with ContentsOnly.
LONG DeleteCore(HKEY key, const WCHAR* subKey, DeleteMode mode, const char* call) {
    return WriteKey(key, call, 0, subKey, [&](Hive& h, const KeyRef& k, const std::vector<std::u16string>& parts) {
        auto target = Walk(k.node, parts);
        if (!target) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        return DeleteNode(h, target, mode);
    });
}

struct KeyInfo {
    std::u16string keyClass;
    DWORD subKeys = 0, maxSubKeyLen = 0, maxClassLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
    ULONGLONG lastWrite = 0;
};

// Lengths in UTF-16 units, or in ANSI bytes for the A forms.
LONG QueryInfoCore(HKEY key, bool ansi, KeyInfo* info) {
    return ReadKey(key, nullptr, KEY_QUERY_VALUE, [&](const Node& n) -> LONG {
        auto len = [&](std::u16string_view s) -> DWORD {
            return static_cast<DWORD>(ansi ? qb::WideToAnsi(s).size() : s.size());
        };
        info->keyClass = n.keyClass;
        info->subKeys = static_cast<DWORD>(n.children.size());
        for (const auto& [f, c] : n.children) {
            info->maxSubKeyLen = std::max(info->maxSubKeyLen, len(c->name));
            info->maxClassLen = std::max(info->maxClassLen, len(c->keyClass));
        }
        info->values = static_cast<DWORD>(n.values.size());
        for (const auto& v : n.values) {
            info->maxValueNameLen = std::max(info->maxValueNameLen, len(v.name));
            DWORD size = static_cast<DWORD>(v.data.size());
            // The A forms return strings converted, so the size must be measured on the converted
            // text: "ab" with its NUL is stored as 6 bytes and reported as 3.
            if (ansi && (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ))
                size = static_cast<DWORD>(
                    qb::WideToAnsi(Utf16FromBytes(v.data.data(), static_cast<int>(v.data.size()))).size());
            info->maxValueLen = std::max(info->maxValueLen, size);
        }
        info->lastWrite = n.lastWrite;
        return ERROR_SUCCESS;
    });
}

// Splits the 64-bit time into its halves; a null target means that the caller did not ask for it.
void PutFileTime(FILETIME* ft, ULONGLONG t) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

struct EnumKeyResult {
    std::u16string name;
    std::u16string keyClass;
    ULONGLONG lastWrite = 0;
};

LONG EnumKeyCore(HKEY key, DWORD index, EnumKeyResult* out) {
    return ReadKey(key, "RegEnumKeyEx", KEY_ENUMERATE_SUB_KEYS, [&](const Node& n) -> LONG {
        if (index >= n.children.size()) return ERROR_NO_MORE_ITEMS;
        // Children enumerate in the order of their folded names, not of creation. Each call walks
        // from the start of the map, and creating or deleting a key between calls can shift the
        // indexes.
        auto it = n.children.begin();
        std::advance(it, index);
        out->name = it->second->name;
        out->keyClass = it->second->keyClass;
        out->lastWrite = it->second->lastWrite;
        return ERROR_SUCCESS;
    });
}

// Copies the whole value, rowid and all, so the name and data can be delivered after the lock is
// released.
LONG EnumValueCore(HKEY key, DWORD index, Value* out) {
    return ReadKey(key, "RegEnumValue", KEY_QUERY_VALUE, [&](const Node& n) -> LONG {
        if (index >= n.values.size()) return ERROR_NO_MORE_ITEMS;
        *out = n.values[index];
        return ERROR_SUCCESS;
    });
}

// Copies a name into a counted buffer: ERROR_MORE_DATA unless it fits with its NUL.
template <class Char>
LONG DeliverName(const std::basic_string<Char>& name, Char* buffer, LPDWORD cch) {
    if (!cch) return ERROR_INVALID_PARAMETER;
    // "abc" needs a count of at least 4 and comes back as 3, the length without the NUL. On
    // failure the count is left unchanged, so the needed size is not reported; a caller takes it
    // from RegQueryInfoKey.
    if (!buffer || *cch < name.size() + 1) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Fills the out arguments of RegQueryInfoKey that the caller asked for.
template <class Char>
LONG DeliverInfo(const KeyInfo& info, const std::basic_string<Char>& cls, Char* keyClass, LPDWORD cchClass,
                 LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                 LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime) {
    // With a buffer the class follows DeliverName's rules, and an error there leaves the other
    // outputs unset. With only a count, the length is reported and the rest is filled in.
    if (keyClass) {
        if (LONG e = DeliverName(cls, keyClass, cchClass)) return e;
    } else if (cchClass) {
        *cchClass = static_cast<DWORD>(cls.size());
    }
    if (subKeys) *subKeys = info.subKeys;
    if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
    if (maxClassLen) *maxClassLen = info.maxClassLen;
    if (values) *values = info.values;
    if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
    if (maxValueLen) *maxValueLen = info.maxValueLen;
    if (securityDescriptor) *securityDescriptor = 0;
    PutFileTime(lastWriteTime, info.lastWrite);
    return ERROR_SUCCESS;
}

// The types whose data is kept as UTF-16 text, and which the A forms therefore convert both ways.
// Other types pass through as they are.
bool IsStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// Converts the whole data, embedded and final NULs included, so a REG_MULTI_SZ keeps its
// separators.
std::vector<BYTE> ToAnsiData(const std::vector<BYTE>& w) {
    std::string a = qb::WideToAnsi(Utf16FromBytes(w.data(), static_cast<int>(w.size())));
    return std::vector<BYTE>(a.begin(), a.end());
}

// A null string becomes an empty one, so callers that must tell the two apart test the original
// pointer.
std::u16string Widen(LPCSTR s) { return qb::AnsiToWide(s ? std::string_view(s) : std::string_view()); }

}  // namespace

// ---- Exports -------------------------------------------------------------------------

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return Fail(OpenKeyCore(key, subKey, access, result));
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    std::u16string w = Widen(subKey);
    // Null is passed on as null, not as an empty string, so the W form sees the same arguments as
    // its caller gave.
    return RegOpenKeyExW(key, subKey ? w.c_str() : nullptr, options, access, result);
}

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, result);
}
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR keyClass, DWORD options, REGSAM access, void*,
                        PHKEY result, LPDWORD disposition) {
    return Fail(CreateKeyCore(key, subKey, keyClass, options, access, result, disposition));
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        void* security, PHKEY result, LPDWORD disposition) {
    std::u16string w = Widen(subKey), c = Widen(keyClass);
    return RegCreateKeyExW(key, subKey ? w.c_str() : nullptr, reserved, keyClass ? c.data() : nullptr, options, access,
                           security, result, disposition);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    return RegCreateKeyExW(key, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return RegCreateKeyExA(key, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    std::vector<BYTE> bytes;
    DWORD stored = 0;
    if (LONG e = QueryValueCore(key, name, reserved, type, &bytes, &stored)) return Fail(e);
    // The query fetches the whole value before the buffer is looked at, so a missing value is
    // reported ahead of a bad buffer.
    return Fail(DeliverData(bytes, data, cbData));
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    std::u16string w = Widen(name);
    std::vector<BYTE> bytes;
    DWORD stored = 0;
    if (LONG e = QueryValueCore(key, name ? w.c_str() : nullptr, reserved, type, &bytes, &stored)) return Fail(e);
    // Converted before delivery, so the size compared and returned is the ANSI one. The type must
    // be the stored one, as the caller's own `type` pointer may be null.
    if (IsStringType(stored)) bytes = ToAnsiData(bytes);
    return Fail(DeliverData(bytes, data, cbData));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData) {
    // Null data is accepted with a count of 0 and stores an empty value.
    if (reserved || (!data && cbData)) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> bytes;
    if (data) bytes.assign(data, data + cbData);
    return Fail(SetValueCore(key, name, type, std::move(bytes)));
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData) {
    if (reserved || (!data && cbData)) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string w = Widen(name);
    std::vector<BYTE> bytes;
    if (data) {
        if (IsStringType(type)) {
            // Stored as UTF-16, as the platform keeps every string value.
            std::u16string text = qb::AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), cbData));
            bytes = Utf16Bytes(text);
        } else {
            bytes.assign(data, data + cbData);
        }
    }
    return Fail(SetValueCore(key, name ? w.c_str() : nullptr, type, std::move(bytes)));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD cchClass, FILETIME* lastWriteTime) {
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    EnumKeyResult r;
    if (LONG e = EnumKeyCore(key, index, &r)) return Fail(e);
    if (LONG e = DeliverName(r.name, name, cchName)) return Fail(e);
    if (keyClass)
        if (LONG e = DeliverName(r.keyClass, keyClass, cchClass)) return Fail(e);
    PutFileTime(lastWriteTime, r.lastWrite);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD cchClass, FILETIME* lastWriteTime) {
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    EnumKeyResult r;
    if (LONG e = EnumKeyCore(key, index, &r)) return Fail(e);
    if (LONG e = DeliverName(qb::WideToAnsi(r.name), name, cchName)) return Fail(e);
    if (keyClass)
        if (LONG e = DeliverName(qb::WideToAnsi(r.keyClass), keyClass, cchClass)) return Fail(e);
    PutFileTime(lastWriteTime, r.lastWrite);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD cchName) {
    // The count is passed by value here, so the length that DeliverName writes goes to this local
    // copy and the caller relies on the NUL.
    return RegEnumKeyExW(key, index, name, &cchName, nullptr, nullptr, nullptr, nullptr);
}
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD cchName) {
    return RegEnumKeyExA(key, index, name, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD cbData) {
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    Value v;
    if (LONG e = EnumValueCore(key, index, &v)) return Fail(e);
    // The name goes first: if it does not fit, neither the type nor the data is written. If only
    // the data does not fit, the name and type have been delivered already.
    if (LONG e = DeliverName(v.name, name, cchName)) return Fail(e);
    if (type) *type = v.type;
    return Fail(DeliverData(v.data, data, cbData));
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD cbData) {
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    Value v;
    if (LONG e = EnumValueCore(key, index, &v)) return Fail(e);
    if (LONG e = DeliverName(qb::WideToAnsi(v.name), name, cchName)) return Fail(e);
    if (type) *type = v.type;
    if (IsStringType(v.type)) v.data = ToAnsiData(v.data);
    return Fail(DeliverData(v.data, data, cbData));
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime) {
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    KeyInfo info;
    if (LONG e = QueryInfoCore(key, false, &info)) return Fail(e);
    return Fail(DeliverInfo(info, info.keyClass, keyClass, cchClass, subKeys, maxSubKeyLen, maxClassLen, values,
                            maxValueNameLen, maxValueLen, securityDescriptor, lastWriteTime));
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD securityDescriptor, FILETIME* lastWriteTime) {
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    KeyInfo info;
    if (LONG e = QueryInfoCore(key, true, &info)) return Fail(e);
    return Fail(DeliverInfo(info, qb::WideToAnsi(info.keyClass), keyClass, cchClass, subKeys, maxSubKeyLen,
                            maxClassLen, values, maxValueNameLen, maxValueLen, securityDescriptor, lastWriteTime));
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey) return Fail(ERROR_INVALID_PARAMETER);
    // The device's platform deletes a key with everything below it.
    bool tree = !qb::Current().IsDesktop();
    KeyRef k;
    // The handle's own machine decides the mode, as it may differ from the current one. If the
    // handle does not resolve, the mode hardly matters, since DeleteCore resolves it again and
    // returns the error.
    if (Resolve(key, &k) == ERROR_SUCCESS) tree = !k.hive->machine().IsDesktop();
    return Fail(DeleteCore(key, subKey, tree ? DeleteMode::Tree : DeleteMode::LeafOnly, "RegDeleteKey"));
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (!subKey) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string w = Widen(subKey);
    return RegDeleteKeyW(key, w.c_str());
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    // Without a subkey the key itself survives and only its contents go. SHDeleteKeyW differs
    // here: it deletes the key too.
    if (!subKey || !*subKey) return Fail(DeleteCore(key, nullptr, DeleteMode::ContentsOnly, "RegDeleteTree"));
    return Fail(DeleteCore(key, subKey, DeleteMode::Tree, "RegDeleteTree"));
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
    std::u16string w = Widen(subKey);
    return RegDeleteTreeW(key, subKey ? w.c_str() : nullptr);
}

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey) {
    return Fail(DeleteCore(key, subKey, DeleteMode::Tree, "RegDeleteTree"));
}

LSTATUS SHDeleteKeyA(HKEY key, LPCSTR subKey) {
    std::u16string w = Widen(subKey);
    return SHDeleteKeyW(key, subKey ? w.c_str() : nullptr);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) { return Fail(DeleteValueCore(key, name)); }

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
    std::u16string w = Widen(name);
    return RegDeleteValueW(key, name ? w.c_str() : nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
    if (PredefinedIndex(key) >= 0) return ERROR_SUCCESS;
    auto& t = Handles();
    // Dropping the last reference to a deleted key can free a whole subtree, which should not hold
    // up other threads' handle lookups.
    KeyRef dropped;  // released outside the table lock
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.open.find(reinterpret_cast<uintptr_t>(key));
        if (it == t.open.end()) return Fail(ERROR_INVALID_HANDLE);
        dropped = std::move(it->second);
        t.open.erase(it);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
    // Every change is already committed when its call returns.
    KeyRef k;
    if (LONG e = Resolve(key, &k)) return Fail(e);
    return ERROR_SUCCESS;
}

}  // extern "C"

// ---- qb helpers ------------------------------------------------------------------------

namespace qb {

namespace {

// The W calls expect a terminating NUL, which a string_view does not promise; the copy supplies it
// through c_str().
std::u16string NulTerminated(std::u16string_view s) { return std::u16string(s); }

// Goes through the public calls, so the same locks, limits and write-through apply, and missing
// keys on the path are created. The scope makes `root` mean this machine's root. Key creation and
// value are two separate changes: unless the caller holds a RegistryTransaction, a failed set
// leaves the new key behind.
LONG SetRaw(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name, DWORD type,
            const std::vector<BYTE>& bytes) {
    MachineScope scope(m);
    HKEY k = nullptr;
    std::u16string p = NulTerminated(path), n = NulTerminated(name);
    LONG e = RegCreateKeyExW(root, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (e) return e;
    e = RegSetValueExW(k, n.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(k);
    return e;
}

LONG GetRaw(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name, DWORD* type,
            std::vector<BYTE>* bytes) {
    MachineScope scope(m);
    HKEY k = nullptr;
    std::u16string p = NulTerminated(path), n = NulTerminated(name);
    LONG e = RegOpenKeyExW(root, p.c_str(), 0, KEY_READ, &k);
    if (e) return e;
    DWORD size = 0;
    // The first call passes no buffer and only learns the size; the second fetches the data into a
    // buffer of that size.
    e = RegQueryValueExW(k, n.c_str(), nullptr, type, nullptr, &size);
    if (!e) {
        bytes->resize(size);
        e = RegQueryValueExW(k, n.c_str(), nullptr, type, bytes->data(), &size);
        bytes->resize(size);
    }
    RegCloseKey(k);
    return e;
}

std::string RootName(HKEY root) {
    int i = PredefinedIndex(root);
    return i >= 0 ? ToUtf8(kRootNames[i]) : std::string("?");
}

// Two lowercase digits a byte, with commas between: the bytes 0A FF give "0a,ff".
std::string Hex(const std::vector<BYTE>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += ',';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Prints the key's values first, in the order they were made, then its subkeys depth first in
// folded-name order, so equal trees with values made in the same order give equal text. Either
// loop ends at the first error, which is normally ERROR_NO_MORE_ITEMS.
void DumpKey(HKEY key, const std::string& label, std::ostringstream& out) {
    out << "[" << label << "]\n";
    for (DWORD i = 0;; ++i) {
        WCHAR name[16384];
        DWORD cch = 16384, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size)) break;
        std::vector<BYTE> data(size);
        // The first call replaced the count with the name's length, and it must be the buffer's
        // size again for the second.
        cch = 16384;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &size)) break;
        // An empty name is the key's default value, shown as @ without quotes.
        std::string shown = cch ? "\"" + ToUtf8(std::u16string_view(name, cch)) + "\"" : "@";
        std::u16string text = Utf16FromBytes(data.data(), static_cast<int>(data.size()));
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ: {
                while (!text.empty() && text.back() == 0) text.pop_back();
                out << shown << "=" << (type == REG_SZ ? "sz:" : "expand:") << ToUtf8(text) << "\n";
                break;
            }
            case REG_MULTI_SZ: {
                // Makes the separators visible, the final NULs included: a, NUL, b, NUL, NUL
                // prints as a|b||.
                for (auto& c : text)
                    if (c == 0) c = u'|';
                out << shown << "=multi:" << ToUtf8(text) << "\n";
                break;
            }
            case REG_DWORD:
                // A REG_DWORD of any other length cannot be read as a number, so it falls through
                // and is shown as hex with its type.
                if (data.size() == 4) {
                    DWORD v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
                    out << shown << "=dword:" << v << "\n";
                    break;
                }
                [[fallthrough]];
            default:
                out << shown << "=hex(" << type << "):" << Hex(data) << "\n";
        }
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub)) continue;
        DumpKey(sub, label + "\\" + ToUtf8(std::u16string_view(name, cch)), out);
        RegCloseKey(sub);
    }
}

}  // namespace

LONG RegSetString(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name, std::u16string_view value,
                  DWORD type) {
    std::u16string v(value);
    // A REG_MULTI_SZ ends with two NULs: one closes the last string and one the list. "a", NUL,
    // "b" gets both, while a value that already ends in a NUL gets only the one added below.
    if (type == REG_MULTI_SZ) {
        if (v.empty() || v.back() != 0) v.push_back(0);
    }
    v.push_back(0);
    return SetRaw(m, root, path, name, type, Utf16Bytes(v));
}

LONG RegSetDword(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name, DWORD value) {
    // Stored low byte first, whatever the host: 0x12345678 becomes 78 56 34 12. RegGetDword puts
    // it together the same way.
    std::vector<BYTE> b = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 24)};
    return SetRaw(m, root, path, name, REG_DWORD, b);
}

LONG RegSetBinary(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name,
                  const std::vector<BYTE>& value, DWORD type) {
    return SetRaw(m, root, path, name, type, value);
}

LONG RegGetString(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name, std::u16string* value) {
    DWORD type = 0;
    std::vector<BYTE> b;
    LONG e = GetRaw(m, root, path, name, &type, &b);
    if (e) return e;
    // *value is left alone on this and on earlier errors. On success the trailing NULs are cut,
    // while those between the strings of a REG_MULTI_SZ stay.
    if (!IsStringType(type)) return ERROR_INVALID_DATA;
    *value = Utf16FromBytes(b.data(), static_cast<int>(b.size()));
    while (!value->empty() && value->back() == 0) value->pop_back();
    return ERROR_SUCCESS;
}

LONG RegGetDword(Machine& m, HKEY root, std::u16string_view path, std::u16string_view name, DWORD* value) {
    DWORD type = 0;
    std::vector<BYTE> b;
    LONG e = GetRaw(m, root, path, name, &type, &b);
    if (e) return e;
    // Both tests matter: any type can be stored with any length, and the line below reads four
    // bytes.
    if (type != REG_DWORD || b.size() != 4) return ERROR_INVALID_DATA;
    *value = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
    return ERROR_SUCCESS;
}

bool RegKeyExists(Machine& m, HKEY root, std::u16string_view path) {
    MachineScope scope(m);
    HKEY k = nullptr;
    std::u16string p = NulTerminated(path);
    // Asks for no access rights, as the handle is closed at once. Any failure to open counts as
    // "not there", an injected fault included.
    if (RegOpenKeyExW(root, p.c_str(), 0, 0, &k)) return false;
    RegCloseKey(k);
    return true;
}

// Deletes the key at the path together with its subtree. An empty path names the root itself,
// which DeleteNode refuses with ERROR_ACCESS_DENIED.
LONG RegDeleteTreeOf(Machine& m, HKEY root, std::u16string_view path) {
    MachineScope scope(m);
    std::u16string p = NulTerminated(path);
    return SHDeleteKeyW(root, p.c_str());
}

// Returns an empty string if the key cannot be opened, whereas an existing key without contents
// still gives its heading line. The heading spells the path as the caller did, not as the key was
// created.
std::string RegDump(Machine& m, HKEY root, std::u16string_view path) {
    MachineScope scope(m);
    std::ostringstream out;
    HKEY k = nullptr;
    std::u16string p = NulTerminated(path);
    if (RegOpenKeyExW(root, p.c_str(), 0, KEY_READ, &k)) return std::string();
    std::string label = RootName(root);
    if (!path.empty()) label += "\\" + ToUtf8(path);
    DumpKey(k, label, out);
    RegCloseKey(k);
    return out.str();
}

// Holds the batch for the object's lifetime, so it must be destroyed on the thread that made it,
// and other threads' changes wait until then. Objects nested on one thread join the outermost
// batch.
RegistryTransaction::RegistryTransaction(Machine& machine) : machine_(&machine) { HiveOf(machine).BeginBatch(); }
RegistryTransaction::~RegistryTransaction() { HiveOf(*machine_).EndBatch(); }

namespace core {

// `damaged` lets each store name its own error for a corrupt file; the hive passes
// ERROR_REGISTRY_CORRUPT.
DWORD StoreOpenError(const sql::Database& db, DWORD damaged) {
    switch (db.LastFailure()) {
        case sql::Database::Failure::DiskFull:
            return ERROR_DISK_FULL;
        case sql::Database::Failure::Corrupt:
            return damaged;
        default:
            return ERROR_CANTOPEN;
    }
}

// Asks State directly instead of HiveOf, so opening the file and learning the result does not
// start the seed. That waits for the first registry call.
HRESULT OpenRegistryHive(Machine& machine, std::string* why) { return machine.State<Hive>().OpenResult(why); }

}  // namespace core

// Reaches only hives seeded after the call, since EnsureSeeded copies the list when it starts.
// Hooks run in the order they were registered, so a later one can overwrite what an earlier one
// set.
void OnHiveCreated(std::function<void(Machine&)> seed) {
    std::lock_guard<std::mutex> g(SeedHooksLock());
    SeedHooks().push_back(std::move(seed));
}

HRESULT StartRegistryAnew(const std::string& machineFolder, std::string* why) {
    const std::string path = machineFolder + "/registry.db";
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        *why = path + ": is there already (a registry is started anew only where it was lost)";
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    sql::Database hive;
    // Creates just the tables and no keys. At the machine's next open the file is there, so it
    // does not count as lost; Load finds it empty and EnsureSeeded writes the roots and the seed.
    if (!hive.OpenStore(path, kHiveSchema, {"keys", "vals"})) {
        *why = hive.OpenError();
        return HRESULT_FROM_WIN32(core::StoreOpenError(hive, ERROR_REGISTRY_CORRUPT));
    }
    return S_OK;
}

}  // namespace qb
