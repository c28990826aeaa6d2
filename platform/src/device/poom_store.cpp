/*
 * Keeps the items of the folders in a SQLite database, and in memory the applications that use it,
 * with their windows and notification flags. The entry points take one recursive mutex, while
 * helpers such as EnsureOpen, Post and the Put functions rely on their caller holding it. A change
 * first makes sure that the store is open, writes in one transaction, and after the commit posts a
 * message to the other interested applications. Insert and Remove also raise a version per folder,
 * by which List knows that its kept list is stale. ToPropValue and PackValues turn property values
 * into stored bytes and back into a caller's buffer.
 */
#include "device/poom_store.h"

#include <qb/storerefusals.h>
#include <win/memory.h>
#include <win/window.h>

#include <cstring>

namespace qb::poomimpl {

namespace {

// Object identifiers start high enough not to be mistaken for the small
// record identifiers of the device's databases, and are never reused.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items(
  oid INTEGER PRIMARY KEY AUTOINCREMENT,
  folder INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS items_by_folder ON items(folder, oid);
CREATE TABLE IF NOT EXISTS props(
  oid INTEGER NOT NULL REFERENCES items(oid) ON DELETE CASCADE,
  pid INTEGER NOT NULL,
  type INTEGER NOT NULL,
  val BLOB NOT NULL,
  PRIMARY KEY(oid, pid)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS recipients(
  oid INTEGER NOT NULL REFERENCES items(oid) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  name BLOB NOT NULL,
  address BLOB NOT NULL,
  PRIMARY KEY(oid, idx)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS recurrence(
  oid INTEGER PRIMARY KEY REFERENCES items(oid) ON DELETE CASCADE,
  type INTEGER NOT NULL,
  recur_interval INTEGER NOT NULL,
  instance INTEGER NOT NULL,
  day_of_week_mask INTEGER NOT NULL,
  day_of_month INTEGER NOT NULL,
  month_of_year INTEGER NOT NULL,
  no_end INTEGER NOT NULL,
  occurrences INTEGER NOT NULL,
  pattern_start REAL NOT NULL,
  pattern_end REAL NOT NULL,
  start_time REAL NOT NULL,
  end_time REAL NOT NULL);
CREATE TABLE IF NOT EXISTS exceptions(
  oid INTEGER NOT NULL REFERENCES recurrence(oid) ON DELETE CASCADE,
  day INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  own_recipients INTEGER NOT NULL,
  PRIMARY KEY(oid, day)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS exception_props(
  oid INTEGER NOT NULL,
  day INTEGER NOT NULL,
  pid INTEGER NOT NULL,
  type INTEGER NOT NULL,
  val BLOB NOT NULL,
  PRIMARY KEY(oid, day, pid),
  FOREIGN KEY(oid, day) REFERENCES exceptions(oid, day) ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS exception_recipients(
  oid INTEGER NOT NULL,
  day INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  name BLOB NOT NULL,
  address BLOB NOT NULL,
  PRIMARY KEY(oid, day, idx),
  FOREIGN KEY(oid, day) REFERENCES exceptions(oid, day) ON DELETE CASCADE) WITHOUT ROWID;
INSERT INTO sqlite_sequence(name, seq)
  SELECT 'items', 65536 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'items');
)sql";

// Rounds up to a multiple of 8, so 10 gives 16 and 16 stays 16. PackValues places its data by
// this, which keeps the parts of its block aligned.
size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Text is stored as its bare UTF-16 units without a terminator; PackValues adds one when it hands
// the text out.
std::vector<BYTE> TextBytes(const std::u16string& s) {
    const BYTE* b = reinterpret_cast<const BYTE*>(s.data());
    return std::vector<BYTE>(b, b + s.size() * sizeof(char16_t));
}

std::u16string BytesText(const std::vector<BYTE>& b) {
    // The division drops an odd last byte, so 5 bytes give 2 characters.
    std::u16string s(b.size() / sizeof(char16_t), u'\0');
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * sizeof(char16_t));
    return s;
}

// Reads the rows of a (idx, name, address) query into a list.
RecipientList ReadRecipients(qb::sql::Statement& s) {
    // Column 0 must be the name and column 1 the address; idx serves the callers' queries for the
    // order alone. An error ends the loop just as the last row does, so callers must look at
    // s.Failed() before they trust the list.
    RecipientList out;
    while (s.Step()) out.push_back(Recipient{BytesText(s.Blob(0)), BytesText(s.Blob(1)), 0});
    return out;
}

}  // namespace

PoomStore::PoomStore(Machine& machine) : machine_(machine) {}

PoomStore::~PoomStore() = default;

PoomStore& PoomStore::Current() { return qb::Current().State<PoomStore>(); }

// Only a missing file is made new; a file that is there and is not a sound
// item store is refused (and tried again at the next call, so a store put
// right while the device runs is found).
bool PoomStore::EnsureOpen() {
    if (db_.IsOpen()) return true;
    if (db_.OpenStore(machine_.Root() + "/pim.db", kSchema, {"items", "props"})) return true;
    NoteStoreRefusal(db_.OpenError());
    return false;
}

HRESULT PoomStore::Flush() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A store that was never opened has nothing to write, which counts as success. Flushing does
    // not open it.
    return !db_.IsOpen() || db_.Flush() ? S_OK : E_FAIL;
}

// ---- Applications ----

ULONG PoomStore::RegisterApp() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The counter goes up and ids are not handed back, so a late call with the id of an
    // unregistered application does not reach a newer one.
    ULONG id = nextApp_++;
    apps_[id] = App{};
    return id;
}

void PoomStore::UnregisterApp(ULONG app) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    apps_.erase(app);
}

HRESULT PoomStore::Logon(ULONG app, HWND hwnd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = apps_.find(app);
    if (it == apps_.end()) return E_UNEXPECTED;
    // An application whose items cannot be read is not logged on: every
    // later call then fails rather than finding no items.
    if (!EnsureOpen()) return HRESULT_FROM_WIN32(devstores::RefusalError(db_.LastFailure()));
    // Set after the store has opened, so a refused logon leaves the application's state as it was.
    it->second.loggedOn = true;
    it->second.hwnd = hwnd;
    return S_OK;
}

void PoomStore::Logoff(ULONG app) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = apps_.find(app);
    // Forgets the window and the folder flags along with the logon but keeps the id, so the
    // application can log on again. UnregisterApp is what drops the id.
    if (it != apps_.end()) it->second = App{};
}

bool PoomStore::LoggedOn(ULONG app) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = apps_.find(app);
    return it != apps_.end() && it->second.loggedOn;
}

void PoomStore::SetFolderNotifications(ULONG app, int folder, DWORD flags) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = apps_.find(app);
    // The new flags replace the folder's old ones rather than adding to them, and they last until
    // Logoff resets the application.
    if (it != apps_.end()) it->second.notify[folder] = flags;
}

DWORD PoomStore::FolderNotifications(ULONG app, int folder) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = apps_.find(app);
    if (it == apps_.end()) return 0;
    auto f = it->second.notify.find(folder);
    return f == it->second.notify.end() ? 0 : f->second;
}

// Call with the mutex held and after the commit, so that a receiver who reads the item at once
// finds the change. The source is passed over because it made the change itself.
void PoomStore::Post(ULONG source, UINT msg, CEOID oid, int folder) {
    for (auto& [id, app] : apps_) {
        if (id == source || !app.loggedOn || !app.hwnd) continue;
        auto f = app.notify.find(folder);
        if (f == app.notify.end() || !(f->second & PIMFOLDERNOTIFICATION_REMOTE)) continue;
        // Posting queues the message and returns. Sending it would wait for the other window's
        // thread, which may itself be waiting for the mutex held here.
        PostMessageW(app.hwnd, msg, static_cast<WPARAM>(oid), static_cast<LPARAM>(folder));
    }
}

// ---- Items ----

HRESULT PoomStore::Load(CEOID oid, int* folder, PropMap* props) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return E_FAIL;
    {
        auto s = db_.Prepare("SELECT folder FROM items WHERE oid=?");
        // Step answers false both for no row and for an error; Failed tells a missing item from a
        // store that could not be read.
        if (!s.Bind(1, oid).Step()) return s.Failed() ? E_FAIL : POOM_E_ITEM_NOT_FOUND;
        *folder = static_cast<int>(s.Int(0));
    }
    // With null props this is a check that the item exists and a look-up of its folder, as Update,
    // PutException and Remove use it.
    if (!props) return S_OK;
    props->clear();
    auto s = db_.Prepare("SELECT pid, type, val FROM props WHERE oid=?");
    s.Bind(1, oid);
    while (s.Step()) {
        PropValue v;
        v.type = static_cast<WORD>(s.Int(1));
        v.bytes = s.Blob(2);
        (*props)[static_cast<WORD>(s.Int(0))] = std::move(v);
    }
    // A failure partway leaves the rows read so far in props, so the result must be tested before
    // the map is used.
    return s.Failed() ? E_FAIL : S_OK;
}

HRESULT PoomStore::Load(CEOID oid, ItemData* item) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    *item = ItemData{};
    // The inner Load locks the mutex again on the same thread, which is why it is recursive.
    // Holding it out here keeps the properties and the calendar data from the same state of the
    // item.
    HRESULT hr = Load(oid, &item->folder, &item->props);
    if (FAILED(hr)) return hr;
    if (item->folder == olFolderCalendar && !LoadCalendar(oid, item)) return E_FAIL;
    return S_OK;
}

// Fills in what only calendar items have: recipients, pattern and exceptions. It adds to lists
// that Load has just emptied, and on false the item may be half filled.
bool PoomStore::LoadCalendar(CEOID oid, ItemData* item) {
    {
        auto s = db_.Prepare("SELECT name, address FROM recipients WHERE oid=? ORDER BY idx");
        s.Bind(1, oid);
        item->recipients = ReadRecipients(s);
        if (s.Failed()) return false;
    }
    {
        auto s = db_.Prepare(
            "SELECT type, recur_interval, instance, day_of_week_mask, day_of_month, month_of_year, no_end, "
            "occurrences, pattern_start, pattern_end, start_time, end_time FROM recurrence WHERE oid=?");
        // No row is the normal case of an appointment that does not recur, and leaves the pattern
        // unset. The column numbers below follow the order of the SELECT.
        if (s.Bind(1, oid).Step()) {
            Pattern p;
            p.type = static_cast<LONG>(s.Int(0));
            p.interval = static_cast<LONG>(s.Int(1));
            p.instance = static_cast<LONG>(s.Int(2));
            p.dayOfWeekMask = static_cast<LONG>(s.Int(3));
            p.dayOfMonth = static_cast<LONG>(s.Int(4));
            p.monthOfYear = static_cast<LONG>(s.Int(5));
            p.noEndDate = s.Int(6) != 0;
            p.occurrences = static_cast<LONG>(s.Int(7));
            p.patternStart = s.Double(8);
            p.patternEnd = s.Double(9);
            p.startTime = s.Double(10);
            p.endTime = s.Double(11);
            item->pattern = p;
        }
        if (s.Failed()) return false;
    }
    // Exceptions hang on the recurrence row, so an item without a pattern has none to read.
    if (!item->pattern) return true;
    auto s = db_.Prepare("SELECT day, deleted, own_recipients FROM exceptions WHERE oid=? ORDER BY day");
    s.Bind(1, oid);
    while (s.Step())
        item->exceptions.push_back(
            OccurrenceException{static_cast<LONG>(s.Int(0)), s.Int(1) != 0, {}, s.Int(2) != 0, {}});
    if (s.Failed()) return false;
    for (OccurrenceException& ex : item->exceptions) {
        auto p = db_.Prepare("SELECT pid, type, val FROM exception_props WHERE oid=? AND day=?");
        p.Bind(1, oid).Bind(2, static_cast<std::int64_t>(ex.day));
        while (p.Step()) ex.props[static_cast<WORD>(p.Int(0))] = PropValue{static_cast<WORD>(p.Int(1)), p.Blob(2)};
        if (p.Failed()) return false;
        // The flag tells an occurrence whose own list is empty from one that has no list of its
        // own. The first gets an empty list here by way of the query, the second skips it.
        if (!ex.ownRecipients) continue;
        auto r = db_.Prepare("SELECT name, address FROM exception_recipients WHERE oid=? AND day=? ORDER BY idx");
        r.Bind(1, oid).Bind(2, static_cast<std::int64_t>(ex.day));
        ex.recipients = ReadRecipients(r);
        if (r.Failed()) return false;
    }
    return true;
}

// Replaces the whole list, numbering the new one from 0 so that reading by idx gives back the same
// order. The caller's transaction joins the delete and the inserts; without it a failure between
// them would lose recipients.
bool PoomStore::PutRecipients(CEOID oid, const RecipientList& recipients) {
    if (!db_.Prepare("DELETE FROM recipients WHERE oid=?").Bind(1, oid).Run()) return false;
    int idx = 0;
    for (const Recipient& r : recipients)
        if (!db_.Prepare("INSERT INTO recipients(oid, idx, name, address) VALUES(?, ?, ?, ?)")
                 .Bind(1, oid)
                 .Bind(2, idx++)
                 .BindBlob(3, TextBytes(r.name))
                 .BindBlob(4, TextBytes(r.address))
                 .Run())
            return false;
    return true;
}

// Serves Insert and Update alike: the first write makes the row, and a later one runs into the
// same oid and overwrites the other columns in place.
bool PoomStore::PutPattern(CEOID oid, const Pattern& p) {
    // An upsert, not a replacement: replacing the row would take the
    // pattern's exceptions with it.
    return db_.Prepare(
                  "INSERT INTO recurrence(oid, type, recur_interval, instance, day_of_week_mask, day_of_month, "
                  "month_of_year, no_end, occurrences, pattern_start, pattern_end, start_time, end_time) "
                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(oid) DO UPDATE SET "
                  "type=excluded.type, recur_interval=excluded.recur_interval, instance=excluded.instance, "
                  "day_of_week_mask=excluded.day_of_week_mask, day_of_month=excluded.day_of_month, "
                  "month_of_year=excluded.month_of_year, no_end=excluded.no_end, occurrences=excluded.occurrences, "
                  "pattern_start=excluded.pattern_start, pattern_end=excluded.pattern_end, "
                  "start_time=excluded.start_time, end_time=excluded.end_time")
        .Bind(1, oid)
        .Bind(2, static_cast<std::int64_t>(p.type))
        .Bind(3, static_cast<std::int64_t>(p.interval))
        .Bind(4, static_cast<std::int64_t>(p.instance))
        .Bind(5, static_cast<std::int64_t>(p.dayOfWeekMask))
        .Bind(6, static_cast<std::int64_t>(p.dayOfMonth))
        .Bind(7, static_cast<std::int64_t>(p.monthOfYear))
        .Bind(8, p.noEndDate ? 1 : 0)
        .Bind(9, static_cast<std::int64_t>(p.occurrences))
        .Bind(10, p.patternStart)
        .Bind(11, p.patternEnd)
        .Bind(12, p.startTime)
        .Bind(13, p.endTime)
        .Run();
}

// Adds or overwrites the properties given and leaves the item's others alone. Taking one away goes
// through the deletes of an ItemChange.
bool PoomStore::PutProps(CEOID oid, const PropMap& props) {
    for (const auto& [pid, v] : props) {
        if (!db_.Prepare("INSERT OR REPLACE INTO props(oid, pid, type, val) VALUES(?, ?, ?, ?)")
                 .Bind(1, oid)
                 .Bind(2, static_cast<int>(pid))
                 .Bind(3, static_cast<int>(v.type))
                 .BindBlob(4, v.bytes)
                 .Run())
            return false;
    }
    return true;
}

HRESULT PoomStore::Insert(ULONG app, const ItemData& item, CEOID* oid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return E_FAIL;
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return E_FAIL;
    bool ok = db_.Prepare("INSERT INTO items(folder) VALUES(?)").Bind(1, item.folder).Run();
    // The rows of the other tables need this id, so it is read before they are written. The
    // sequence is seeded with 65536, so the first item of a new store gets 65537.
    CEOID id = static_cast<CEOID>(db_.LastInsertId());
    // The tests run from left to right and stop at the first failure, so the commit is reached
    // after all rows are in. Exceptions held in the item are not written here; they go in through
    // PutException.
    if (!ok || !PutProps(id, item.props) || !PutRecipients(id, item.recipients) ||
        (item.pattern && !PutPattern(id, *item.pattern)) || !tx.Commit())
        return E_FAIL;
    // Raised after the commit, so a failed insert does not make List read the folder again.
    ++versions_[item.folder];
    *oid = id;
    Post(app, PIM_ITEM_CREATED_REMOTE, id, item.folder);
    return S_OK;
}

HRESULT PoomStore::Update(ULONG app, CEOID oid, const ItemChange& change) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int folder = 0;
    // Opens the store if need be, makes sure that the item exists and gets the folder that the
    // notification names.
    HRESULT hr = Load(oid, &folder, nullptr);
    if (FAILED(hr)) return hr;
    qb::sql::Transaction tx(db_);
    if (!tx.Ok() || !PutProps(oid, change.puts)) return E_FAIL;
    // Deletes come after puts, so a property named in both ends up gone.
    for (WORD pid : change.deletes)
        if (!db_.Prepare("DELETE FROM props WHERE oid=? AND pid=?").Bind(1, oid).Bind(2, static_cast<int>(pid)).Run())
            return E_FAIL;
    if (change.recipients && !PutRecipients(oid, *change.recipients)) return E_FAIL;
    // The drop comes before the put. With both, the item gets a new pattern and the old exceptions
    // go with the old row; with a pattern alone, the row is updated in place and its exceptions
    // stay.
    if (change.dropPattern && !db_.Prepare("DELETE FROM recurrence WHERE oid=?").Bind(1, oid).Run()) return E_FAIL;
    if (change.pattern && !PutPattern(oid, *change.pattern)) return E_FAIL;
    if (!tx.Commit()) return E_FAIL;
    // The folder's version is not raised: a changed item keeps its id and folder, so the list of
    // ids that List keeps still holds.
    Post(app, PIM_ITEM_CHANGED_REMOTE, oid, folder);
    return S_OK;
}

HRESULT PoomStore::PutException(ULONG app, CEOID oid, const OccurrenceException& ex) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int folder = 0;
    HRESULT hr = Load(oid, &folder, nullptr);
    if (FAILED(hr)) return hr;
    qb::sql::Transaction tx(db_);
    if (!tx.Ok()) return E_FAIL;
    {
        auto s = db_.Prepare("SELECT 1 FROM recurrence WHERE oid=?");
        // An exception needs a pattern to depart from, so an item that does not recur is refused
        // with E_UNEXPECTED before anything is written.
        if (!s.Bind(1, oid).Step()) return s.Failed() ? E_FAIL : E_UNEXPECTED;
    }
    const auto day = static_cast<std::int64_t>(ex.day);
    // Deleting the day's row takes its old properties and recipients along by cascade. The
    // exception is thus replaced as a whole, not merged, and the plain INSERTs below meet no
    // leftover keys.
    if (!db_.Prepare("DELETE FROM exceptions WHERE oid=? AND day=?").Bind(1, oid).Bind(2, day).Run() ||
        !db_.Prepare("INSERT INTO exceptions(oid, day, deleted, own_recipients) VALUES(?, ?, ?, ?)")
             .Bind(1, oid)
             .Bind(2, day)
             .Bind(3, ex.deleted ? 1 : 0)
             .Bind(4, ex.ownRecipients ? 1 : 0)
             .Run())
        return E_FAIL;
    for (const auto& [pid, v] : ex.props)
        if (!db_.Prepare("INSERT INTO exception_props(oid, day, pid, type, val) VALUES(?, ?, ?, ?, ?)")
                 .Bind(1, oid)
                 .Bind(2, day)
                 .Bind(3, static_cast<int>(pid))
                 .Bind(4, static_cast<int>(v.type))
                 .BindBlob(5, v.bytes)
                 .Run())
            return E_FAIL;
    int idx = 0;
    // Recipients are stored only under the flag; LoadCalendar would not read them without it.
    if (ex.ownRecipients)
        for (const Recipient& r : ex.recipients)
            if (!db_.Prepare("INSERT INTO exception_recipients(oid, day, idx, name, address) VALUES(?, ?, ?, ?, ?)")
                     .Bind(1, oid)
                     .Bind(2, day)
                     .Bind(3, idx++)
                     .BindBlob(4, TextBytes(r.name))
                     .BindBlob(5, TextBytes(r.address))
                     .Run())
                return E_FAIL;
    if (!tx.Commit()) return E_FAIL;
    Post(app, PIM_ITEM_CHANGED_REMOTE, oid, folder);
    return S_OK;
}

HRESULT PoomStore::Remove(ULONG app, CEOID oid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int folder = 0;
    HRESULT hr = Load(oid, &folder, nullptr);
    if (FAILED(hr)) return hr;
    qb::sql::Transaction tx(db_);
    // Only the items row is named: the other tables refer to it with ON DELETE CASCADE, the
    // exceptions by way of recurrence, so their rows go too.
    if (!tx.Ok() || !db_.Prepare("DELETE FROM items WHERE oid=?").Bind(1, oid).Run() || !tx.Commit()) return E_FAIL;
    // Makes List drop the removed id from its kept list at the next call.
    ++versions_[folder];
    Post(app, PIM_ITEM_DELETED_REMOTE, oid, folder);
    return S_OK;
}

HRESULT PoomStore::List(int folder, std::vector<CEOID>* oids) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!EnsureOpen()) return E_FAIL;
    // A walk by index asks for the list once per item: keep it until the
    // folder changes.
    auto& cached = lists_[folder];
    ULONGLONG version = versions_[folder];
    // The kept number is the version plus 1, so a new entry, which starts at 0, does not pass for
    // version 0. The first call sees 0 against 1 and reads the folder, keeping 1; after an insert
    // it sees 1 against 2 and reads again.
    if (cached.first != version + 1) {
        std::vector<CEOID> fresh;
        auto s = db_.Prepare("SELECT oid FROM items WHERE folder=? ORDER BY oid");
        s.Bind(1, folder);
        while (s.Step()) fresh.push_back(static_cast<CEOID>(s.Int(0)));
        // Tested before the kept list is replaced, so a read that broke off does not leave a short
        // list behind as current.
        if (s.Failed()) return E_FAIL;
        cached = {version + 1, std::move(fresh)};
    }
    *oids = cached.second;
    return S_OK;
}

// ---- Values ----

HRESULT ToPropValue(const CEPROPVAL& v, PropValue* out) {
    // The type is part of the property id, and it decides which member of the value's union is
    // read.
    out->type = TypeFromPropID(v.propid);
    out->bytes.clear();
    auto put = [&](const void* p, size_t n) {
        const BYTE* b = static_cast<const BYTE*>(p);
        out->bytes.assign(b, b + n);
    };
    switch (out->type) {
    case CEVT_I2:
    case CEVT_UI2:
        // Signed and unsigned share the same bytes in the union, so one copy serves both types.
        put(&v.val.uiVal, 2);
        return S_OK;
    case CEVT_I4:
    case CEVT_UI4:
        put(&v.val.ulVal, 4);
        return S_OK;
    case CEVT_BOOL:
        // A BOOL takes 4 bytes here, the same width that PackValues copies back.
        put(&v.val.boolVal, 4);
        return S_OK;
    case CEVT_R8:
        put(&v.val.dblVal, 8);
        return S_OK;
    case CEVT_FILETIME:
        put(&v.val.filetime, 8);
        return S_OK;
    case CEVT_LPWSTR: {
        if (!v.val.lpwstr) return E_INVALIDARG;
        // The view ends at the first null character, so the terminator is not among the stored
        // bytes.
        std::u16string_view s(v.val.lpwstr);
        put(s.data(), s.size() * sizeof(WCHAR));
        return S_OK;
    }
    case CEVT_BLOB:
        // A length without data is refused. A length of 0 is a valid empty blob, whatever the
        // pointer is.
        if (v.val.blob.dwCount && !v.val.blob.lpb) return E_INVALIDARG;
        if (v.val.blob.dwCount) put(v.val.blob.lpb, v.val.blob.dwCount);
        return S_OK;
    default:
        // Streams are written through OpenProperty; other types do not exist.
        return E_INVALIDARG;
    }
}

// Puts the values into a single block: the array of CEPROPVAL first, then the texts and blobs it
// points to, so the caller has one block to free. A first pass adds up the size and a second one
// writes; both must count the same values in the same steps, or the data would run past the block.
HRESULT PackValues(const CEPROPID* ids, WORD count, const std::vector<const PropValue*>& values, ULONG flags,
                   CEPROPVAL** buffer, ULONG* size, HANDLE heap) {
    if (heap) return E_INVALIDARG;  // only the process heap exists here
    // With nothing asked for, the buffer and its size are left untouched.
    if (count == 0) return S_OK;
    size_t need = Align8(count * sizeof(CEPROPVAL));
    for (WORD i = 0; i < count; ++i) {
        const PropValue* v = values[i];
        // A missing value, or one stored under another type than the id asks for, takes no room
        // beyond its array entry. The second pass marks it as not found.
        if (!v || v->type != TypeFromPropID(ids[i])) continue;
        if (v->type == CEVT_LPWSTR) need += Align8(v->bytes.size() + sizeof(WCHAR));
        if (v->type == CEVT_BLOB) need += Align8(v->bytes.size());
    }
    // The size is reported as a ULONG, so a larger need could not be told to the caller.
    if (need > 0xFFFFFFFFu) return E_OUTOFMEMORY;
    BYTE* block = reinterpret_cast<BYTE*>(*buffer);
    if (!block || *size < need) {
        // Without leave to allocate, the caller gets the size needed along with the error and can
        // call again with a larger buffer.
        if (!(flags & CEDB_ALLOWREALLOC)) {
            *size = static_cast<ULONG>(need);
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        // LMEM_MOVEABLE lets the block move as it grows, so the caller's old pointer must be
        // replaced, as is done below. If growing fails, the old block stays valid and the caller's
        // pointer still leads to it. A buffer passed in must therefore come from the Local
        // functions.
        HLOCAL grown = block ? LocalReAlloc(block, need, LMEM_MOVEABLE) : LocalAlloc(LMEM_FIXED, need);
        if (!grown) return E_OUTOFMEMORY;
        block = static_cast<BYTE*>(grown);
        *buffer = reinterpret_cast<CEPROPVAL*>(block);
        *size = static_cast<ULONG>(need);
    }
    auto* vals = reinterpret_cast<CEPROPVAL*>(block);
    // The data starts right behind the array, at the same offset the size count began with.
    size_t data = Align8(count * sizeof(CEPROPVAL));
    for (WORD i = 0; i < count; ++i) {
        CEPROPVAL& out = vals[i];
        // The block is not cleared when it is allocated. Zeroing the entry also fills out a stored
        // value that is shorter than its field, as the copies below take no more bytes than are
        // stored.
        std::memset(&out, 0, sizeof out);
        out.propid = ids[i];
        const PropValue* v = values[i];
        // A property not found is marked in its own entry and does not fail the call, so callers
        // must look at wFlags even on S_OK. Streams are marked the same way.
        if (!v || v->type != TypeFromPropID(ids[i]) || v->type == CEVT_PIM_STREAM) {
            out.wFlags = CEDB_PROPNOTFOUND;
            continue;
        }
        const BYTE* b = v->bytes.data();
        switch (v->type) {
        case CEVT_I2:
        case CEVT_UI2:
            std::memcpy(&out.val.uiVal, b, std::min<size_t>(2, v->bytes.size()));
            break;
        case CEVT_I4:
        case CEVT_UI4:
            std::memcpy(&out.val.ulVal, b, std::min<size_t>(4, v->bytes.size()));
            break;
        case CEVT_BOOL:
            std::memcpy(&out.val.boolVal, b, std::min<size_t>(4, v->bytes.size()));
            break;
        case CEVT_R8:
            std::memcpy(&out.val.dblVal, b, std::min<size_t>(8, v->bytes.size()));
            break;
        case CEVT_FILETIME:
            std::memcpy(&out.val.filetime, b, std::min<size_t>(8, v->bytes.size()));
            break;
        case CEVT_LPWSTR: {
            auto* s = reinterpret_cast<WCHAR*>(block + data);
            if (!v->bytes.empty()) std::memcpy(s, b, v->bytes.size());
            // The first pass reserved room for this terminator. "Tom" is 6 bytes, so the null goes
            // to index 3, the length is 8 and the next data starts 8 bytes on; "Anna" needs 10
            // bytes and moves it on by 16.
            s[v->bytes.size() / sizeof(WCHAR)] = u'\0';
            out.val.lpwstr = s;
            // wLenData is a 16-bit field, so the length stops at 65535 for longer text, while the
            // text itself is copied whole.
            out.wLenData = static_cast<WORD>(std::min<size_t>(v->bytes.size() + sizeof(WCHAR), 0xFFFF));
            data += Align8(v->bytes.size() + sizeof(WCHAR));
            break;
        }
        case CEVT_BLOB:
            out.val.blob.dwCount = static_cast<DWORD>(v->bytes.size());
            // An empty blob gets a null pointer and a count of 0, and takes no room in the block.
            out.val.blob.lpb = v->bytes.empty() ? nullptr : block + data;
            if (!v->bytes.empty()) std::memcpy(block + data, b, v->bytes.size());
            out.wLenData = static_cast<WORD>(std::min<size_t>(v->bytes.size(), 0xFFFF));
            data += Align8(v->bytes.size());
            break;
        default:
            out.wFlags = CEDB_PROPNOTFOUND;
            break;
        }
    }
    return S_OK;
}

}  // namespace qb::poomimpl
