/*
 * Keeps message stores, folders, messages, attachments and recipients as rows of one SQLite file
 * and tells registered sinks about changes. An ObjectInfo held by a caller may be out of date, so
 * the changing methods look the row up again under the engine's recursive lock. A change runs
 * inside a Write, either a transaction of its own or a savepoint in its owner's open batch.
 * Engine::Commit then hands the events to the Notifier, or holds them until the owner calls
 * Announce. The Notifier collects events per registration and calls the sinks outside its own
 * lock.
 */
#include "device/mapi_engine.h"

#include <qb/storerefusals.h>

#include <algorithm>
#include <optional>
#include <random>

namespace qb::devmapi {

using devstores::GetLE32;
using devstores::GetLE64;
using devstores::PutLE32;
using devstores::PutLE64;
using qb::sql::Transaction;

namespace {

// Every store, folder, message, attachment and recipient is one row of
// "objects"; its properties are rows of "props", one per property id.
// Row ids are never reused (AUTOINCREMENT), so entry identifiers stay unique.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  store INTEGER NOT NULL,
  type INTEGER NOT NULL,
  parent INTEGER REFERENCES objects(id) ON DELETE CASCADE,
  num INTEGER NOT NULL DEFAULT 0,
  next_attach INTEGER NOT NULL DEFAULT 1,
  next_row INTEGER NOT NULL DEFAULT 1,
  uid BLOB UNIQUE);
CREATE INDEX IF NOT EXISTS objects_by_parent ON objects(parent, type, num);
CREATE TABLE IF NOT EXISTS props(
  obj INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  pid INTEGER NOT NULL,
  tag INTEGER NOT NULL,
  val BLOB NOT NULL,
  PRIMARY KEY(obj, pid)) WITHOUT ROWID;
)sql";

// The database binds signed 64-bit integers, while the engine handles ids as unsigned ones; reads
// cast the other way.
std::int64_t Id(ULONGLONG id) { return static_cast<std::int64_t>(id); }

// The message object whose calls this thread makes (ChangeOwnerScope).
thread_local const void* tChangeOwner = nullptr;

// The value is kept as four little-endian bytes: 258 becomes 02 01 00 00.
StoredValue Long(ULONG tag, ULONG v) {
    StoredValue s{tag, {}};
    PutLE32(s.bytes, v);
    return s;
}
// A MAPI boolean is 16 bits wide, hence the second, zero byte.
StoredValue Bool(ULONG tag, bool v) { return StoredValue{tag, {static_cast<BYTE>(v ? 1 : 0), 0}}; }

// The property ids must be equal. The types must be equal too, unless the caller asks with
// PT_UNSPECIFIED, which takes whatever type is stored.
bool TagMatches(ULONG wanted, ULONG stored) {
    if (PROP_ID(wanted) != PROP_ID(stored)) return false;
    return PROP_TYPE(wanted) == PT_UNSPECIFIED || PROP_TYPE(wanted) == PROP_TYPE(stored);
}

// Only A to Z are folded, for example 65 to 97. Letters outside ASCII have to match exactly, so
// two names that differ in the case of an accented letter are different names.
char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// Which computed properties each kind of object has.
std::vector<ULONG> ComputedTags(ULONG type) {
    // Attachments and recipients have no entry identifier: they are reached through their message
    // and a number, which is why their lists hold that number instead. An unknown type has no
    // computed properties.
    switch (type) {
    case MAPI_STORE:
        return {PR_ENTRYID, PR_RECORD_KEY, PR_STORE_ENTRYID, PR_OBJECT_TYPE};
    case MAPI_FOLDER:
        return {PR_ENTRYID,       PR_RECORD_KEY,   PR_STORE_ENTRYID, PR_PARENT_ENTRYID,
                PR_OBJECT_TYPE,   PR_CONTENT_COUNT, PR_SUBFOLDERS};
    case MAPI_MESSAGE:
        return {PR_ENTRYID, PR_RECORD_KEY, PR_STORE_ENTRYID, PR_PARENT_ENTRYID, PR_OBJECT_TYPE, PR_HASATTACH};
    case MAPI_ATTACH:
        return {PR_OBJECT_TYPE, PR_ATTACH_NUM};
    case MAPI_MAILUSER:
        return {PR_OBJECT_TYPE, PR_ROWID};
    default:
        return {};
    }
}

}  // namespace

// ---- Notifier -------------------------------------------------------------------------------

Notifier::~Notifier() {
    // Sinks still registered belong to objects the world no longer runs;
    // they are dropped without a call.
    calls_.Stop();
}

// The registration holds a reference to the sink from here until Remove gives it back.
ULONG Notifier::Add(const Registration& r) {
    r.sink->AddRef();
    std::lock_guard<std::mutex> lock(mutex_);
    ULONG connection = next_++;
    // Connection numbers start over at 1 after the counter wraps, so 0 is not handed out.
    if (next_ == 0) next_ = 1;
    registrations_[connection] = r;
    return connection;
}

bool Notifier::Remove(ULONG connection) {
    IMAPIAdviseSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registrations_.find(connection);
        if (it == registrations_.end()) return false;
        sink = it->second.sink;
        // Erased before the cancellation, so a delivery that has not yet taken its events finds no
        // registration and returns. The lock is dropped first because the cancellation may wait
        // for a running Deliver, which needs the same lock.
        registrations_.erase(it);
    }
    // Unadvised from inside its own call, the sink is released once the
    // call returns.
    calls_.Cancel(connection, [sink] { sink->Release(); });
    return true;
}

// The numbers are collected first, since Remove takes the lock itself and erases from the map
// being walked.
void Notifier::RemoveOwner(const void* owner) {
    std::vector<ULONG> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [c, r] : registrations_)
            if (r.owner == owner) connections.push_back(c);
    }
    for (ULONG c : connections) Remove(c);
}

namespace {

// One OnNotify call; the identifiers live for the duration of the call only.
void Notify(IMAPIAdviseSink* sink, std::vector<Event>& events) {
    std::vector<NOTIFICATION> n(events.size());
    // An absent identifier is passed as a null pointer with a length of 0.
    auto ptr = [](std::vector<BYTE>& b) { return b.empty() ? nullptr : reinterpret_cast<LPENTRYID>(b.data()); };
    for (size_t i = 0; i < events.size(); ++i) {
        Event& e = events[i];
        NOTIFICATION& x = n[i];
        // The structure holds a union and members not filled below, which the sink must see as
        // zero.
        std::memset(&x, 0, sizeof x);
        x.ulEventType = e.type;
        OBJECT_NOTIFICATION& o = x.info.obj;
        o.cbEntryID = static_cast<ULONG>(e.id.size());
        o.lpEntryID = ptr(e.id);
        o.ulObjType = e.objType;
        o.cbParentID = static_cast<ULONG>(e.parentId.size());
        o.lpParentID = ptr(e.parentId);
        o.cbOldID = static_cast<ULONG>(e.oldId.size());
        o.lpOldID = ptr(e.oldId);
        o.cbOldParentID = static_cast<ULONG>(e.oldParentId.size());
        o.lpOldParentID = ptr(e.oldParentId);
    }
    sink->OnNotify(static_cast<ULONG>(n.size()), n.data());
}

}  // namespace

// Hands each registration the events it asked for and queues at most one call for it.
void Notifier::Post(const std::vector<Event>& events) {
    if (events.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [connection, r] : registrations_) {
        bool added = false;
        for (const Event& e : events) {
            // The mask is a set of event type bits; one common bit is enough.
            if (!(e.type & r.mask)) continue;
            // A registration with store 0 hears of every store.
            if (r.store && r.store != e.store) continue;
            // A registration for an object also hears of events whose parent or former parent it
            // is. A message moved from folder 3 to folder 4 therefore reaches the sinks registered
            // on 3, on 4 and on the message. Object 0 matches everything.
            if (r.object && r.object != e.object && r.object != e.parent && r.object != e.oldParent) continue;
            r.waiting.push_back(e);
            added = true;
        }
        // While a call is queued, further events just join the waiting list. Three posts made
        // before the delivery runs reach the sink as one OnNotify with the events of all three.
        if (!added || r.queued) continue;
        // The sink stays referenced until its registration is cancelled,
        // which first drops this call or waits for it.
        r.queued = true;
        IMAPIAdviseSink* sink = r.sink;
        const ULONG id = connection;  // clang does not capture a structured binding
        calls_.Post(id, [this, id, sink] { Deliver(id, sink); });
    }
}

// Takes over what is waiting and clears the queued mark in one locked step, so an event posted
// afterwards queues a new call and is not stranded. The sink is called without the lock, which
// leaves it free to add or remove registrations.
void Notifier::Deliver(ULONG connection, IMAPIAdviseSink* sink) {
    std::vector<Event> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = registrations_.find(connection);
        if (it == registrations_.end()) return;
        batch.swap(it->second.waiting);
        it->second.queued = false;
    }
    if (!batch.empty()) Notify(sink, batch);
}

// ---- Engine ---------------------------------------------------------------------------------

Engine::Engine(Machine& machine)
    : machine_(machine), life_(std::make_shared<std::atomic<Engine*>>(this)), notifier_(machine) {}

Engine::~Engine() {
    // Cleared before anything else, so whoever shares life_ reads null from now on and does not
    // reach an engine that is being taken down.
    life_->store(nullptr);
    // A message object that outlives its machine was let go with it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An open batch is committed here, as no later call could do it.
    EndBatch();
}

Engine& Engine::Current() { return qb::Current().State<Engine>(); }

// Only a missing file is made new; a file that is there and is not a sound
// message store is refused (and tried again at the next call, so a store
// put right while the device runs is found).
bool Engine::OpenDb() {
    if (db_.OpenStore(machine_.Root() + "/mapi.db", kSchema, {"objects", "props"})) return true;
    NoteStoreRefusal(db_.OpenError());
    return false;
}

// The file is opened by the first call that needs it, not when the engine is constructed.
bool Engine::EnsureOpen() { return db_.IsOpen() || OpenDb(); }

// A file that has not been opened has nothing to flush, which counts as success.
HRESULT Engine::Flush() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return !db_.IsOpen() || db_.Flush() ? S_OK : MAPI_E_CALL_FAILED;
}

// Counts the callers that have initialized. The count rises only after the file is open, so a
// refused caller owes no Uninitialize.
HRESULT Engine::Initialize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) {
        switch (devstores::RefusalError(db_.LastFailure())) {
        case ERROR_BAD_FORMAT:
            return MAPI_E_CORRUPT_STORE;
        case ERROR_DISK_FULL:
            return MAPI_E_NOT_ENOUGH_DISK;
        // A busy file ends up here as well, since RefusalError answers it with a sharing
        // violation.
        default:
            return MAPI_E_NO_ACCESS;
        }
    }
    ++initCount_;
    return S_OK;
}

void Engine::Uninitialize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Kept from going below zero, so a surplus call does not eat into a later Initialize. The file
    // stays open.
    if (initCount_ > 0) --initCount_;
}

bool Engine::Initialized() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return initCount_ > 0;
}

// Reads through the cache uids_ and fills it on a miss. Takes no lock of its own, so the caller
// must hold the engine's.
bool Engine::StoreUid(ULONGLONG store, MAPIUID* uid) {
    auto it = uids_.find(store);
    if (it != uids_.end()) {
        *uid = it->second;
        return true;
    }
    // Type 1 is MAPI_STORE.
    auto s = db_.Prepare("SELECT uid FROM objects WHERE id=? AND type=1");
    if (!s.Bind(1, Id(store)).Step()) return false;
    std::vector<BYTE> b = s.Blob(0);
    // Anything but exactly 16 bytes is refused before the copy into the fixed array.
    if (b.size() != sizeof uid->ab) return false;
    std::memcpy(uid->ab, b.data(), sizeof uid->ab);
    uids_[store] = *uid;
    return true;
}

// The reverse of StoreUid: the cache is searched first, then the file. A hit in the cache is not
// checked against the file, so the entry of a deleted store has to be erased from uids_. The
// caller passes at least 16 bytes.
bool Engine::FindStoreByUid(const BYTE* uid, ULONGLONG* store) {
    for (auto& [id, u] : uids_)
        if (std::memcmp(u.ab, uid, sizeof u.ab) == 0) {
            *store = id;
            return true;
        }
    auto s = db_.Prepare("SELECT id FROM objects WHERE uid=? AND type=1");
    bool found = s.BindBlob(1, uid, 16).Step();
    if (found) {
        *store = static_cast<ULONGLONG>(s.Int(0));
        MAPIUID u;
        std::memcpy(u.ab, uid, sizeof u.ab);
        uids_[*store] = u;
    }
    return found;
}

// Lays out 32 bytes: four zero bytes, the store's 16-byte uid, the type and the row id, both
// little-endian. Message 300 has type 5, so bytes 20 to 23 are 05 00 00 00 and the id begins at
// byte 24 with 2C 01. The parent is not part of it, so a moved message keeps its identifier.
std::vector<BYTE> Engine::EntryId(const ObjectInfo& o) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<BYTE> id(4, 0);
    MAPIUID uid{};
    StoreUid(o.store, &uid);
    id.insert(id.end(), uid.ab, uid.ab + sizeof uid.ab);
    PutLE32(id, o.type);
    PutLE64(id, o.id);
    return id;
}

namespace {
// The inverse of EntryId. The uid returned points into the caller's buffer and lives only as long
// as that does. The four leading bytes are not examined.
bool ParseEntryId(ULONG cb, const void* e, const BYTE** uid, ULONG* type, ULONGLONG* id) {
    if (!e || cb != kEntryIdSize) return false;
    const BYTE* p = static_cast<const BYTE*>(e);
    *uid = p + 4;
    *type = GetLE32(p + 20);
    *id = GetLE64(p + 24);
    // Only these three kinds have entry identifiers, and 0 is used throughout for no object.
    return (*type == MAPI_STORE || *type == MAPI_FOLDER || *type == MAPI_MESSAGE) && *id != 0;
}
}  // namespace

// Reads the row as it is now and leaves out untouched when there is none. A store's parent is NULL
// in the file and reads as 0.
bool Engine::Lookup(ULONGLONG id, ObjectInfo* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return false;
    auto s = db_.Prepare("SELECT store, type, parent, num FROM objects WHERE id=?");
    bool found = s.Bind(1, Id(id)).Step();
    if (found) {
        out->id = id;
        out->store = static_cast<ULONGLONG>(s.Int(0));
        out->type = static_cast<ULONG>(s.Int(1));
        out->parent = static_cast<ULONGLONG>(s.Int(2));
        out->num = static_cast<ULONG>(s.Int(3));
    }
    return found;
}

// Malformed bytes answer MAPI_E_INVALID_ENTRYID, while a well-formed identifier whose object is
// gone answers MAPI_E_NOT_FOUND.
HRESULT Engine::Resolve(ULONG cb, const void* entryId, ObjectInfo* out) {
    const BYTE* uid;
    ULONG type;
    ULONGLONG id;
    if (!ParseEntryId(cb, entryId, &uid, &type, &id)) return MAPI_E_INVALID_ENTRYID;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    // Both reads below see the same state of the file.
    qb::sql::ReadTransaction read(db_);
    ULONGLONG store;
    if (!FindStoreByUid(uid, &store)) return MAPI_E_NOT_FOUND;
    ObjectInfo o;
    // The row id alone would find the object; the store and type must agree as well, so an
    // identifier that joins one store's uid to another store's row is refused.
    if (!Lookup(id, &o) || o.store != store || o.type != type) return MAPI_E_NOT_FOUND;
    *out = o;
    return S_OK;
}

// Compares the identifiers only and does not open the file, so two identifiers of a deleted object
// still compare equal.
HRESULT Engine::Compare(ULONG cb1, const void* e1, ULONG cb2, const void* e2, bool* equal) {
    const BYTE *u1, *u2;
    ULONG t1, t2;
    ULONGLONG i1, i2;
    if (!ParseEntryId(cb1, e1, &u1, &t1, &i1) || !ParseEntryId(cb2, e2, &u2, &t2, &i2))
        return MAPI_E_INVALID_ENTRYID;
    *equal = std::memcmp(u1, u2, 16) == 0 && t1 == t2 && i1 == i2;
    return S_OK;
}

bool Engine::InsertObject(ULONGLONG store, ULONG type, ULONGLONG parent, ULONG num, ULONGLONG* id) {
    auto s = db_.Prepare("INSERT INTO objects(store, type, parent, num) VALUES(?, ?, ?, ?)");
    s.Bind(1, Id(store)).Bind(2, type).Bind(4, num);
    // The parent column references objects(id), so no parent has to be stored as NULL and not as
    // 0.
    if (parent)
        s.Bind(3, Id(parent));
    else
        s.BindNull(3);
    bool ok = s.Run();
    if (ok) *id = static_cast<ULONGLONG>(db_.LastInsertId());
    return ok;
}

// The key is the object and the property id, without the type. Writing a property with another
// type replaces the earlier value, so an object holds one value per id.
bool Engine::PutProp(ULONGLONG obj, const StoredValue& v) {
    return db_.Prepare("INSERT OR REPLACE INTO props(obj, pid, tag, val) VALUES(?, ?, ?, ?)")
        .Bind(1, Id(obj))
        .Bind(2, static_cast<DWORD>(PROP_ID(v.tag)))
        .Bind(3, v.tag)
        .BindBlob(4, v.bytes)
        .Run();
}

// True only if a row went. A failed statement and a property that was not there both give false.
bool Engine::RemoveProp(ULONGLONG obj, ULONG id) {
    return db_.Prepare("DELETE FROM props WHERE obj=? AND pid=?").Bind(1, Id(obj)).Bind(2, id).Run() &&
           db_.Changes() > 0;
}

// Only the one row is named here. Its properties and whatever lies below it, such as a folder's
// messages and their attachments, go through the schema's ON DELETE CASCADE. An id that has no row
// is no error.
bool Engine::DeleteObject(ULONGLONG id) {
    return db_.Prepare("DELETE FROM objects WHERE id=?").Bind(1, Id(id)).Run();
}

// Hands out the counter's value and then raises it, so it must run inside a Write for the two to
// hold together. Numbers are not reused: with attachments 1 and 2, deleting 2 still makes the next
// one 3. The column name becomes part of the SQL text and must be a fixed name from the code.
bool Engine::NextNumber(ULONGLONG message, const char* column, ULONG* num) {
    std::string get = std::string("SELECT ") + column + " FROM objects WHERE id=?";
    std::string bump = std::string("UPDATE objects SET ") + column + "=" + column + "+1 WHERE id=?";
    {
        auto s = db_.Prepare(get.c_str());
        if (!s.Bind(1, Id(message)).Step()) return false;
        *num = static_cast<ULONG>(s.Int(0));
    }
    return db_.Prepare(bump.c_str()).Bind(1, Id(message)).Run();
}

// Scopes may nest on a thread; the destructor puts the previous owner back.
ChangeOwnerScope::ChangeOwnerScope(const void* owner) : previous_(tChangeOwner) { tChangeOwner = owner; }

ChangeOwnerScope::~ChangeOwnerScope() { tChangeOwner = previous_; }

// Made with the engine's lock held.
class Engine::Write {
public:
    // Picks one of two forms: a transaction of its own, or a savepoint within the batch of the
    // calling thread's owner. Leaving a method without Commit abandons the change, which the early
    // returns in the engine's methods count on.
    explicit Write(Engine& engine) {
        const void* owner = tChangeOwner;
        const bool batched = owner && engine.batched_.count(owner);
        // Whatever another caller writes goes after the open batch: its
        // answer must be what the file holds.
        if (engine.batchOwner_ && engine.batchOwner_ != owner) engine.EndBatch();
        if (!batched) {
            tx_.emplace(engine.db_);
            return;
        }
        // The first write of a batched owner opens the transaction, and its later writes find it
        // open. If BEGIN fails, neither member is filled and Ok answers false.
        if (!engine.batchOwner_) {
            if (!engine.db_.Prepare("BEGIN IMMEDIATE").Run()) return;
            engine.batchOwner_ = owner;
        }
        // A savepoint per step lets a failing call undo just its own changes: if the third write
        // of a batch fails, the first two stay.
        step_.emplace(engine.db_);
    }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    bool Ok() const { return tx_ ? tx_->Ok() : step_ && step_->Ok(); }
    // For a batched owner this only releases the savepoint. The changes reach the file for good
    // when EndBatch commits.
    bool Commit() { return tx_ ? tx_->Commit() : step_ && step_->Release(); }

private:
    std::optional<Transaction> tx_;
    std::optional<qb::sql::Savepoint> step_;
};

// Events leave only after the commit, so a sink is not told of a change that was undone. Callers
// without events to report pass null.
HRESULT Engine::Commit(Write& tx, std::vector<Event>* events) {
    if (!tx.Commit()) return MAPI_E_CALL_FAILED;
    if (!events || events->empty()) return S_OK;
    // Changes made for a message object are held back under its owner until Announce, whether or
    // not that owner is batched.
    if (tChangeOwner) {
        std::vector<Event>& waiting = unannounced_[tChangeOwner];
        waiting.insert(waiting.end(), events->begin(), events->end());
    } else {
        notifier_.Post(*events);
    }
    return S_OK;
}

// Commits the open batch, whoever owns it; true when none is open. The owner may not be the
// caller, as another writer can force the end, so a failure is also recorded in lost_ for the
// owner's next Announce.
bool Engine::EndBatch() {
    const void* owner = batchOwner_;
    if (!owner) return true;
    batchOwner_ = nullptr;
    if (db_.Prepare("COMMIT").Run()) return true;
    db_.Prepare("ROLLBACK").Run();
    // The changes were rolled back, so the events that describe them must not go out.
    unannounced_.erase(owner);
    lost_.insert(owner);
    return false;
}

// Only marks the owner. The transaction begins with its first write, so an owner that writes
// nothing holds no lock on the file.
void Engine::Batch(const void* owner) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    batched_.insert(owner);
}

// Makes the owner's changes final and sends the events held for them. With gone set, the owner is
// also forgotten, so that a later object at the same address does not inherit its batching.
HRESULT Engine::Announce(const void* owner, bool gone) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (batchOwner_ == owner) EndBatch();
    // Read after EndBatch, which may have just added the owner. Erasing it means a loss is
    // reported once.
    const bool lost = lost_.erase(owner) > 0;
    if (gone) batched_.erase(owner);
    if (lost) return db_.LastFailure() == qb::sql::Database::Failure::DiskFull ? MAPI_E_NOT_ENOUGH_DISK
                                                                                : MAPI_E_CALL_FAILED;
    auto it = unannounced_.find(owner);
    if (it == unannounced_.end()) return S_OK;
    // Taken out of the map before posting, so the same events cannot be announced twice.
    std::vector<Event> events = std::move(it->second);
    unannounced_.erase(it);
    notifier_.Post(events);
    return S_OK;
}

// ---- Stores ----

HRESULT Engine::CreateStore(std::u16string_view displayName, std::u16string_view transport, ObjectInfo* store) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    // The store, its folders and its properties are one write, so a failure part way leaves no
    // half-made store.
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    MAPIUID uid;
    std::random_device rd;
    for (BYTE& b : uid.ab) b = static_cast<BYTE>(rd());
    ObjectInfo st;
    st.type = MAPI_STORE;
    // The row's own id is not known before the insert, so the store column starts as 0 and the
    // UPDATE below sets it to the id together with the uid.
    if (!InsertObject(0, MAPI_STORE, 0, 0, &st.id)) return MAPI_E_CALL_FAILED;
    st.store = st.id;
    if (!db_.Prepare("UPDATE objects SET store=id, uid=? WHERE id=?").BindBlob(1, uid.ab, sizeof uid.ab).Bind(2, Id(st.id)).Run())
        return MAPI_E_CALL_FAILED;

    auto folder = [&](ULONGLONG parent, std::u16string_view name, ULONG folderType, ObjectInfo* f) {
        f->store = st.id;
        f->type = MAPI_FOLDER;
        f->parent = parent;
        return InsertObject(st.id, MAPI_FOLDER, parent, 0, &f->id) &&
               PutProp(f->id, StoredValue{PR_DISPLAY_NAME_W, FromU16(name)}) &&
               PutProp(f->id, Long(PR_FOLDER_TYPE, folderType));
    };
    ObjectInfo root;
    // The root folder hangs below the store's row and carries the store's display name.
    if (!folder(st.id, displayName, 0 /* FOLDER_ROOT */, &root)) return MAPI_E_CALL_FAILED;
    struct Special {
        ULONG tag;
        const char16_t* name;
    };
    const Special specials[] = {{PR_CE_IPM_INBOX_ENTRYID, u"Inbox"},
                                {PR_IPM_OUTBOX_ENTRYID, u"Outbox"},
                                {PR_IPM_SENTMAIL_ENTRYID, u"Sent Items"},
                                {PR_IPM_WASTEBASKET_ENTRYID, u"Deleted Items"},
                                {PR_CE_IPM_DRAFTS_ENTRYID, u"Drafts"}};
    uids_[st.id] = uid;
    // The root folder also serves as the subtree that holds the special folders. An empty
    // transport name is not stored, so reading it later gives MAPI_E_NOT_FOUND.
    if (!PutProp(st.id, StoredValue{PR_DISPLAY_NAME_W, FromU16(displayName)}) ||
        (!transport.empty() && !PutProp(st.id, StoredValue{PR_CE_TRANSPORT_NAME, FromU16(transport)})) ||
        !PutProp(st.id, StoredValue{PR_IPM_SUBTREE_ENTRYID, EntryId(root)}))
        return MAPI_E_CALL_FAILED;
    // Each special folder goes below the root, and its entry identifier is kept on the store under
    // the folder's tag, which is how it is found again.
    for (const Special& sp : specials) {
        ObjectInfo f;
        if (!folder(root.id, sp.name, FOLDER_GENERIC, &f) || !PutProp(st.id, StoredValue{sp.tag, EntryId(f)}))
            return MAPI_E_CALL_FAILED;
    }
    HRESULT hr = Commit(tx, nullptr);
    if (FAILED(hr)) {
        uids_.erase(st.id);
        return hr;
    }
    *store = st;
    return S_OK;
}

std::vector<ULONGLONG> Engine::Stores() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ULONGLONG> out;
    if (!EnsureOpen()) return out;
    // Ids only grow, so this is the order in which the stores were created.
    auto s = db_.Prepare("SELECT id FROM objects WHERE type=1 ORDER BY id");
    while (s.Step()) out.push_back(static_cast<ULONGLONG>(s.Int(0)));
    return out;
}

HRESULT Engine::DeleteStore(ULONGLONG store) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ObjectInfo st;
    if (!Lookup(store, &st) || st.type != MAPI_STORE) return MAPI_E_NOT_FOUND;
    Write tx(*this);
    if (!tx.Ok() || !DeleteObject(store)) return MAPI_E_CALL_FAILED;
    HRESULT hr = Commit(tx, nullptr);
    // Erased only once the deletion is committed. Left in the cache, the uid would still lead
    // FindStoreByUid to the deleted store.
    if (SUCCEEDED(hr)) uids_.erase(store);
    return hr;
}

// ---- Properties ----

bool Engine::IsComputed(const ObjectInfo& o, ULONG tag) {
    // The type is ignored, so a computed property cannot be stored under another type of the same
    // id either.
    for (ULONG t : ComputedTags(o.type))
        if (PROP_ID(t) == PROP_ID(tag)) return true;
    return false;
}

// Works the values out from the row and the present children, so no count or flag has to be kept
// up to date when children come and go.
void Engine::Computed(const ObjectInfo& o, std::vector<StoredValue>* out) {
    for (ULONG tag : ComputedTags(o.type)) {
        switch (tag) {
        case PR_ENTRYID:
        case PR_RECORD_KEY:
            // The record key has the same bytes as the entry identifier.
            out->push_back(StoredValue{tag, EntryId(o)});
            break;
        case PR_STORE_ENTRYID: {
            ObjectInfo st{o.store, o.store, MAPI_STORE, 0, 0};
            out->push_back(StoredValue{tag, EntryId(st)});
            break;
        }
        case PR_PARENT_ENTRYID: {
            ObjectInfo p;
            // The root folder is its own parent.
            if (!Lookup(o.parent, &p) || p.type == MAPI_STORE) p = o;
            out->push_back(StoredValue{tag, EntryId(p)});
            break;
        }
        case PR_OBJECT_TYPE:
            out->push_back(Long(tag, o.type));
            break;
        case PR_CONTENT_COUNT:
            out->push_back(Long(tag, static_cast<ULONG>(Children(o.id, MAPI_MESSAGE).size())));
            break;
        case PR_SUBFOLDERS:
            out->push_back(Bool(tag, !Children(o.id, MAPI_FOLDER).empty()));
            break;
        case PR_HASATTACH:
            out->push_back(Bool(tag, !Children(o.id, MAPI_ATTACH).empty()));
            break;
        case PR_ATTACH_NUM:
        case PR_ROWID:
            // Both are the row's num: an attachment's number within its message, or a recipient's
            // row.
            out->push_back(Long(tag, o.num));
            break;
        default:
            break;
        }
    }
}

void Engine::StoredProps(ULONGLONG obj, std::vector<StoredValue>* out) {
    auto s = db_.Prepare("SELECT tag, val FROM props WHERE obj=? ORDER BY pid");
    s.Bind(1, Id(obj));
    while (s.Step()) out->push_back(StoredValue{static_cast<ULONG>(s.Int(0)), s.Blob(1)});
}

// Without a tag list, gives the computed properties first and then the stored ones by id. With
// one, gives exactly one entry per tag in the order asked, empty where the object lacks the
// property or holds it with another type.
HRESULT Engine::GetProps(const ObjectInfo& o, const std::vector<ULONG>* tags,
                         std::vector<std::optional<StoredValue>>* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    qb::sql::ReadTransaction read(db_);
    ObjectInfo now;
    if (!Lookup(o.id, &now)) return MAPI_E_OBJECT_DELETED;
    out->clear();
    if (!tags) {
        std::vector<StoredValue> all;
        Computed(now, &all);
        StoredProps(now.id, &all);
        for (auto& v : all) out->emplace_back(std::move(v));
        return S_OK;
    }
    // Worked out once, and only if a computed tag was asked for, as the counts cost queries of
    // their own.
    std::vector<StoredValue> computed;
    for (ULONG tag : *tags) {
        if (IsComputed(now, tag)) {
            Computed(now, &computed);
            break;
        }
    }
    auto s = db_.Prepare("SELECT tag, val FROM props WHERE obj=? AND pid=?");
    if (!s) return MAPI_E_CALL_FAILED;
    for (ULONG tag : *tags) {
        std::optional<StoredValue> found;
        if (IsComputed(now, tag)) {
            for (auto& c : computed)
                if (TagMatches(tag, c.tag)) found = c;
        } else {
            // The one prepared statement is used again for each tag and must be reset before new
            // values are bound.
            s.Reset();
            if (s.Bind(1, Id(now.id)).Bind(2, static_cast<DWORD>(PROP_ID(tag))).Step()) {
                ULONG stored = static_cast<ULONG>(s.Int(0));
                // The stored tag is returned, not the requested one, so a caller who asked with
                // PT_UNSPECIFIED learns the real type.
                if (TagMatches(tag, stored)) found = StoredValue{stored, s.Blob(1)};
            }
        }
        out->push_back(std::move(found));
    }
    return S_OK;
}

// An attachment or recipient has no event of its own; its message is reported as modified instead.
// Changes to a store's own properties are not reported.
void Engine::NoteModified(const ObjectInfo& o, std::vector<Event>* events) {
    ObjectInfo target = o;
    if (o.type == MAPI_ATTACH || o.type == MAPI_MAILUSER) {
        if (!Lookup(o.parent, &target)) return;
    }
    if (target.type != MAPI_MESSAGE && target.type != MAPI_FOLDER) return;
    ObjectInfo parent;
    // The root folder's parent is the store, which is not passed on as a parent folder.
    bool hasParent = Lookup(target.parent, &parent) && parent.type == MAPI_FOLDER;
    events->push_back(MakeEvent(fnevObjectModified, target, hasParent ? &parent : nullptr, nullptr, nullptr));
}

// Computed properties are refused one by one through problems, with their index in values, and the
// rest are written; the result is still a success. A failing database write undoes the whole call.
HRESULT Engine::SetProps(const ObjectInfo& o, const std::vector<StoredValue>& values, std::vector<Problem>* problems) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    // The object is looked up inside the write: one lock of the file.
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    ObjectInfo now;
    if (!Lookup(o.id, &now)) return MAPI_E_OBJECT_DELETED;
    bool changed = false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (IsComputed(now, values[i].tag)) {
            problems->push_back(Problem{static_cast<ULONG>(i), values[i].tag, MAPI_E_COMPUTED});
            continue;
        }
        if (!PutProp(now.id, values[i])) return MAPI_E_CALL_FAILED;
        changed = true;
    }
    std::vector<Event> events;
    // If every value was refused, nothing changed and no event is sent.
    if (changed) NoteModified(now, &events);
    return Commit(tx, &events);
}

// Deletes by property id, whatever type the given tag has. A property that is computed or not
// there becomes a problem entry and does not stop the others.
HRESULT Engine::DeleteProps(const ObjectInfo& o, const std::vector<ULONG>& tags, std::vector<Problem>* problems) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    ObjectInfo now;
    if (!Lookup(o.id, &now)) return MAPI_E_OBJECT_DELETED;
    bool changed = false;
    for (size_t i = 0; i < tags.size(); ++i) {
        if (IsComputed(now, tags[i])) {
            problems->push_back(Problem{static_cast<ULONG>(i), tags[i], MAPI_E_COMPUTED});
        } else if (RemoveProp(now.id, PROP_ID(tags[i]))) {
            changed = true;
        } else {
            problems->push_back(Problem{static_cast<ULONG>(i), tags[i], MAPI_E_NOT_FOUND});
        }
    }
    std::vector<Event> events;
    if (changed) NoteModified(now, &events);
    return Commit(tx, &events);
}

HRESULT Engine::ReadProp(const ObjectInfo& o, ULONG tag, std::vector<BYTE>* bytes) {
    std::vector<std::optional<StoredValue>> v;
    std::vector<ULONG> tags{tag};
    HRESULT hr = GetProps(o, &tags, &v);
    if (FAILED(hr)) return hr;
    // Stricter than GetProps: the tag must be equal in full, since the caller gets bare bytes and
    // could not tell another type. Asking with PT_UNSPECIFIED for a string property therefore
    // gives MAPI_E_NOT_FOUND.
    if (!v[0] || v[0]->tag != tag) return MAPI_E_NOT_FOUND;
    *bytes = std::move(v[0]->bytes);
    return S_OK;
}

// With a single value, a refusal listed as a problem is the outcome of the whole call and becomes
// the result.
HRESULT Engine::WriteProp(const ObjectInfo& o, ULONG tag, const std::vector<BYTE>& bytes) {
    std::vector<Problem> problems;
    HRESULT hr = SetProps(o, {StoredValue{tag, bytes}}, &problems);
    if (SUCCEEDED(hr) && !problems.empty()) hr = problems[0].scode;
    return hr;
}

// ---- Hierarchy ----

std::vector<ULONGLONG> Engine::Children(ULONGLONG parent, ULONG type) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ULONGLONG> out;
    if (!EnsureOpen()) return out;
    // Attachments and recipients come by their number. Folders and messages all have the number 0
    // and so come by id.
    auto s = db_.Prepare("SELECT id FROM objects WHERE parent=? AND type=? ORDER BY num, id");
    s.Bind(1, Id(parent)).Bind(2, type);
    while (s.Step()) out.push_back(static_cast<ULONGLONG>(s.Int(0)));
    return out;
}

// Carries both the row ids, which Notifier::Post filters on, and the entry identifiers, which the
// sink receives. The identifiers are built now because the event may be delivered after the object
// has gone.
Event Engine::MakeEvent(ULONG type, const ObjectInfo& o, const ObjectInfo* parent, const ObjectInfo* oldParent,
                        const ObjectInfo* oldObject) {
    Event e;
    e.type = type;
    e.objType = o.type;
    e.store = o.store;
    e.object = o.id;
    e.id = EntryId(o);
    if (parent) {
        e.parent = parent->id;
        e.parentId = EntryId(*parent);
    }
    if (oldParent) {
        e.oldParent = oldParent->id;
        e.oldParentId = EntryId(*oldParent);
    }
    if (oldObject) e.oldId = EntryId(*oldObject);
    return e;
}

HRESULT Engine::CreateFolder(const ObjectInfo& parent, std::u16string_view name, std::u16string_view comment,
                             bool openIfExists, ObjectInfo* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ObjectInfo p;
    if (!Lookup(parent.id, &p)) return MAPI_E_OBJECT_DELETED;
    if (p.type != MAPI_FOLDER) return MAPI_E_INVALID_PARAMETER;
    // Names are unique within a parent, with ASCII case ignored: "inbox" collides with "Inbox".
    // With openIfExists the existing folder is returned, nothing is written and no event is sent.
    for (ULONGLONG child : Children(p.id, MAPI_FOLDER)) {
        std::vector<BYTE> b;
        ObjectInfo c;
        if (Lookup(child, &c) && SUCCEEDED(ReadProp(c, PR_DISPLAY_NAME_W, &b)) && SameName(ToU16(b), name)) {
            if (!openIfExists) return MAPI_E_COLLISION;
            *out = c;
            return S_OK;
        }
    }
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    ObjectInfo f{0, p.store, MAPI_FOLDER, p.id, 0};
    if (!InsertObject(p.store, MAPI_FOLDER, p.id, 0, &f.id) ||
        !PutProp(f.id, StoredValue{PR_DISPLAY_NAME_W, FromU16(name)}) ||
        !PutProp(f.id, Long(PR_FOLDER_TYPE, FOLDER_GENERIC)) ||
        (!comment.empty() && !PutProp(f.id, StoredValue{PR_COMMENT_W, FromU16(comment)})))
        return MAPI_E_CALL_FAILED;
    // Made after the insert, since the identifier needs the new row id.
    std::vector<Event> events{MakeEvent(fnevObjectCreated, f, &p, nullptr, nullptr)};
    HRESULT hr = Commit(tx, &events);
    if (SUCCEEDED(hr)) *out = f;
    return hr;
}

HRESULT Engine::DeleteFolder(const ObjectInfo& parent, const ObjectInfo& folder, ULONG flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ObjectInfo f;
    // The folder must lie directly below the given parent; a deeper one is answered as not found.
    if (!Lookup(folder.id, &f) || f.type != MAPI_FOLDER || f.parent != parent.id) return MAPI_E_NOT_FOUND;
    // Contents are removed only if the flags allow it. Subfolders are checked first, so a folder
    // holding both kinds answers MAPI_E_HAS_FOLDERS when neither flag is given.
    if (!(flags & DEL_FOLDERS) && !Children(f.id, MAPI_FOLDER).empty()) return MAPI_E_HAS_FOLDERS;
    if (!(flags & DEL_MESSAGES) && !Children(f.id, MAPI_MESSAGE).empty()) return MAPI_E_HAS_MESSAGES;
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    // One event covers the folder; the messages and subfolders that go with it are not reported
    // singly.
    std::vector<Event> events{MakeEvent(fnevObjectDeleted, f, &parent, nullptr, nullptr)};
    if (!DeleteObject(f.id)) return MAPI_E_CALL_FAILED;
    return Commit(tx, &events);
}

HRESULT Engine::CreateMessage(const ObjectInfo& folder, const std::vector<StoredValue>& props, ObjectInfo* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    // The write is opened before the folder is looked up, so the folder cannot go between the
    // check and the insert.
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    ObjectInfo f;
    if (!Lookup(folder.id, &f)) return MAPI_E_OBJECT_DELETED;
    if (f.type != MAPI_FOLDER) return MAPI_E_INVALID_PARAMETER;
    ObjectInfo m{0, f.store, MAPI_MESSAGE, f.id, 0};
    if (!InsertObject(f.store, MAPI_MESSAGE, f.id, 0, &m.id)) return MAPI_E_CALL_FAILED;
    for (const StoredValue& v : props) {
        // Computed properties are passed over without a report, as this method has no problem
        // list.
        if (IsComputed(m, v.tag)) continue;
        if (!PutProp(m.id, v)) return MAPI_E_CALL_FAILED;
    }
    std::vector<Event> events{MakeEvent(fnevObjectCreated, m, &f, nullptr, nullptr)};
    HRESULT hr = Commit(tx, &events);
    if (SUCCEEDED(hr)) *out = m;
    return hr;
}

// Copies the row, then its properties, then each child in the same way, so a message takes its
// attachments and recipients along. Must run inside a Write, because a failure part way leaves the
// undoing to the caller.
bool Engine::CopyTree(ULONGLONG from, ULONGLONG newParent, ULONGLONG* newId) {
    // The store is copied as it is, so the new parent has to be in the same store. The counters
    // come along too, and numbering in the copy goes on where the original stood. The uid is left
    // out, being unique.
    if (!db_.Prepare("INSERT INTO objects(store, type, parent, num, next_attach, next_row) "
                     "SELECT store, type, ?, num, next_attach, next_row FROM objects WHERE id=?")
             .Bind(1, Id(newParent))
             .Bind(2, Id(from))
             .Run())
        return false;
    *newId = static_cast<ULONGLONG>(db_.LastInsertId());
    if (!db_.Prepare("INSERT INTO props(obj, pid, tag, val) SELECT ?, pid, tag, val FROM props WHERE obj=?")
             .Bind(1, Id(*newId))
             .Bind(2, Id(from))
             .Run())
        return false;
    // Collected before the recursion, so the query is finished before further rows are inserted
    // into the table it reads.
    std::vector<ULONGLONG> children;
    {
        auto s = db_.Prepare("SELECT id FROM objects WHERE parent=? ORDER BY id");
        s.Bind(1, Id(from));
        while (s.Step()) children.push_back(static_cast<ULONGLONG>(s.Int(0)));
        // A read that breaks off looks like the end of the list and would otherwise give an
        // incomplete copy.
        if (s.Failed()) return false;
    }
    for (ULONGLONG c : children) {
        ULONGLONG ignored;
        if (!CopyTree(c, *newId, &ignored)) return false;
    }
    return true;
}

// The parent is checked on the fresh row, so a message moved elsewhere since the caller saw it no
// longer counts as being in the folder.
bool Engine::MessageIn(const ObjectInfo& wanted, const ObjectInfo& folder, ObjectInfo* now) {
    return Lookup(wanted.id, now) && now->type == MAPI_MESSAGE && now->parent == folder.id;
}

// A message that is no longer in the folder is passed by (a partial
// completion); a step that fails undoes every step; the events go out once
// all of it is committed.
template <class Step>
HRESULT Engine::ChangeMessagesIn(const ObjectInfo& folder, const std::vector<ObjectInfo>& messages, Step step) {
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    bool partial = false;
    std::vector<Event> events;
    for (const ObjectInfo& wanted : messages) {
        ObjectInfo m;
        if (!MessageIn(wanted, folder, &m)) {
            // A message listed twice in a move or delete also lands here the second time, because
            // the first step already took it out of the folder.
            partial = true;
            continue;
        }
        if (!step(m, &events)) return MAPI_E_CALL_FAILED;
    }
    HRESULT hr = Commit(tx, &events);
    if (FAILED(hr)) return hr;
    return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

HRESULT Engine::CopyMessages(const ObjectInfo& source, const std::vector<ObjectInfo>& messages,
                             const ObjectInfo& dest, bool move, std::vector<ObjectInfo>* copies) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ObjectInfo src, dst;
    if (!Lookup(source.id, &src) || !Lookup(dest.id, &dst)) return MAPI_E_OBJECT_DELETED;
    if (src.type != MAPI_FOLDER || dst.type != MAPI_FOLDER) return MAPI_E_INVALID_PARAMETER;
    // Neither way of transfer changes a row's store, so both folders must belong to the same one.
    if (src.store != dst.store) return MAPI_E_NO_SUPPORT;
    HRESULT hr = ChangeMessagesIn(src, messages, [&](ObjectInfo m, std::vector<Event>* events) {
        if (move) {
            // Moving a message into the folder it is in succeeds without a write or an event.
            if (src.id == dst.id) return true;
            if (!db_.Prepare("UPDATE objects SET parent=? WHERE id=?").Bind(1, Id(dst.id)).Bind(2, Id(m.id)).Run())
                return false;
            m.parent = dst.id;
            // The new and the old identifier are equal here, as a move keeps the row; only the
            // parents differ.
            events->push_back(MakeEvent(fnevObjectMoved, m, &dst, &src, &m));
            return true;
        }
        // Starts from the original's fields; CopyTree then supplies the new row id.
        ObjectInfo c = m;
        c.parent = dst.id;
        if (!CopyTree(m.id, dst.id, &c.id)) return false;
        events->push_back(MakeEvent(fnevObjectCopied, c, &dst, &src, &m));
        if (copies) copies->push_back(c);
        return true;
    });
    // The copies made before the failure were undone with the write, so their ids must not reach
    // the caller.
    if (FAILED(hr) && copies) copies->clear();
    return hr;
}

HRESULT Engine::DeleteMessages(const ObjectInfo& folder, const std::vector<ObjectInfo>& messages) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ObjectInfo f;
    if (!Lookup(folder.id, &f)) return MAPI_E_OBJECT_DELETED;
    return ChangeMessagesIn(f, messages, [&](const ObjectInfo& m, std::vector<Event>* events) {
        // The event is made here but leaves only if the whole deletion is committed.
        events->push_back(MakeEvent(fnevObjectDeleted, m, &f, nullptr, nullptr));
        return DeleteObject(m.id);
    });
}

HRESULT Engine::CreateAttach(const ObjectInfo& message, ObjectInfo* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    ObjectInfo m;
    if (!Lookup(message.id, &m)) return MAPI_E_OBJECT_DELETED;
    ObjectInfo a{0, m.store, MAPI_ATTACH, m.id, 0};
    // The number comes from the message's own counter, in the same write as the insert, so two
    // attachments of a message do not get the same one.
    if (!NextNumber(m.id, "next_attach", &a.num) || !InsertObject(m.store, MAPI_ATTACH, m.id, a.num, &a.id))
        return MAPI_E_CALL_FAILED;
    std::vector<Event> events;
    NoteModified(a, &events);
    HRESULT hr = Commit(tx, &events);
    if (SUCCEEDED(hr)) *out = a;
    return hr;
}

HRESULT Engine::FindAttach(const ObjectInfo& message, ULONG num, ObjectInfo* out) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stays 0 when nothing is found, as row ids start at 1.
    ULONGLONG id = 0;
    {
        auto s = db_.Prepare("SELECT id FROM objects WHERE parent=? AND type=? AND num=?");
        if (!s) return MAPI_E_CALL_FAILED;
        if (s.Bind(1, Id(message.id)).Bind(2, MAPI_ATTACH).Bind(3, num).Step())
            id = static_cast<ULONGLONG>(s.Int(0));
    }
    if (!id || !Lookup(id, out)) return MAPI_E_NOT_FOUND;
    return S_OK;
}

HRESULT Engine::DeleteAttach(const ObjectInfo& message, ULONG num) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ObjectInfo a;
    HRESULT hr = FindAttach(message, num, &a);
    if (FAILED(hr)) return hr;
    Write tx(*this);
    if (!tx.Ok() || !DeleteObject(a.id)) return MAPI_E_CALL_FAILED;
    std::vector<Event> events;
    // The attachment's row is already gone, but its parent was read before, and that is what leads
    // to the message.
    NoteModified(a, &events);
    return Commit(tx, &events);
}

// Flags of 0 replace the whole recipient list; otherwise the entries are added, changed or
// removed. An error at any entry undoes the entire call, including the entries before it.
HRESULT Engine::ModifyRecipients(const ObjectInfo& message, ULONG flags,
                                 const std::vector<std::vector<StoredValue>>& entries) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return MAPI_E_CALL_FAILED;
    Write tx(*this);
    if (!tx.Ok()) return MAPI_E_CALL_FAILED;
    ObjectInfo m;
    if (!Lookup(message.id, &m)) return MAPI_E_OBJECT_DELETED;
    if (m.type != MAPI_MESSAGE) return MAPI_E_INVALID_PARAMETER;
    if ((flags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) != 0) return MAPI_E_UNKNOWN_FLAGS;
    // A recipient is identified by PR_ROWID, which must be present with exactly four bytes.
    auto rowOf = [](const std::vector<StoredValue>& e, ULONG* row) {
        for (const auto& v : e)
            if (v.tag == PR_ROWID && v.bytes.size() == 4) {
                *row = GetLE32(v.bytes.data());
                return true;
            }
        return false;
    };
    auto findRow = [&](ULONG row, ObjectInfo* r) {
        for (ULONGLONG id : Children(m.id, MAPI_MAILUSER))
            if (Lookup(id, r) && r->num == row) return true;
        return false;
    };
    auto putAll = [&](ULONGLONG id, const std::vector<StoredValue>& e) {
        for (const auto& v : e) {
            // Both are computed for a recipient, so a stored copy would not be read and could
            // contradict the row.
            if (PROP_ID(v.tag) == PROP_ID(PR_ROWID) || PROP_ID(v.tag) == PROP_ID(PR_OBJECT_TYPE)) continue;
            if (!PutProp(id, v)) return false;
        }
        return true;
    };
    // A PR_ROWID in the entry is ignored: the row number comes from the message's counter and is
    // not reused after a removal.
    auto add = [&](const std::vector<StoredValue>& e) {
        ULONG row;
        ULONGLONG id;
        return NextNumber(m.id, "next_row", &row) && InsertObject(m.store, MAPI_MAILUSER, m.id, row, &id) &&
               putAll(id, e);
    };
    if (flags == 0) {
        for (ULONGLONG id : Children(m.id, MAPI_MAILUSER))
            if (!DeleteObject(id)) return MAPI_E_CALL_FAILED;
    }
    for (const auto& e : entries) {
        // Adding wins if it is combined with other flags, and such an entry needs no row number.
        if (flags == 0 || (flags & MODRECIP_ADD)) {
            if (!add(e)) return MAPI_E_CALL_FAILED;
            continue;
        }
        ULONG row;
        ObjectInfo r;
        if (!rowOf(e, &row)) return MAPI_E_INVALID_PARAMETER;
        if (!findRow(row, &r)) return MAPI_E_NOT_FOUND;
        // With both flags set, removing wins over modifying.
        if (flags & MODRECIP_REMOVE) {
            if (!DeleteObject(r.id)) return MAPI_E_CALL_FAILED;
        } else {
            // The entry replaces the recipient's properties instead of merging with them: a
            // property it leaves out is gone afterwards.
            if (!db_.Prepare("DELETE FROM props WHERE obj=?").Bind(1, Id(r.id)).Run() || !putAll(r.id, e))
                return MAPI_E_CALL_FAILED;
        }
    }
    std::vector<Event> events;
    // One event for the message, however many recipients changed.
    NoteModified(m, &events);
    return Commit(tx, &events);
}

}  // namespace qb::devmapi
