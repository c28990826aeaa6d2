/*
 * Keeps an address book in an SQL database file and presents its entries through MAPI-style
 * identifiers, property maps and change notifications. OpenBook hands out one shared Book per host
 * path, tracked in per-machine state, and returns it only once its database has opened.
 * Identifiers from callers go through Resolve, which yields a Ref whose record number is the key
 * for Read, Save and Delete. Save and Delete work in a transaction under the book's mutex and post
 * their events after the commit, with the mutex released. The books of a machine share one
 * notifier, and a serial number tells their events apart.
 */
#include "desktop/wab_book.h"

#include <win/base.h>
#include <win/com.h>
#include <qb/storerefusals.h>
#include <qb/strings.h>
#include <win/strings.h>

#include <filesystem>

namespace qb::wab {

using devstores::GetLE32;
using devstores::PutLE32;

namespace {

// Every entry is one row of "entries" (its GUID, the newer identifier form,
// and its object type); its values are rows of "props", one per property id,
// in the kept form of wab_records.h. Record numbers are never reused.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  guid TEXT NOT NULL UNIQUE,
  type INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS props(
  entry INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  id INTEGER NOT NULL,
  tag INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY(entry, id));
)sql";

// The opaque identifier: four zero flag bytes, "QBWB", the object type and
// the record number (u32 little-endian each).
constexpr ULONG kOpaqueSize = 16;
const BYTE kOpaqueMark[4] = {'Q', 'B', 'W', 'B'};
// Object types of the templates inside opaque identifiers.
constexpr ULONG kTemplateBit = 0x80000000u;
// The container numbers may equal entry numbers, because the object type stored beside them
// decides: record 1 with MAPI_ABCONT is the personal address book, record 1 with MAPI_MAILUSER is
// an entry.
constexpr ULONG kRootRecord = 0;
constexpr ULONG kPabRecord = 1;

constexpr std::u16string_view kGuidMark = u"/GUID:";
constexpr std::u16string_view kPathMark = u"/PATH:";
// Counts the braces but no terminator: 36 characters plus 2. Buffers for StringFromGUID2 need one
// more.
constexpr size_t kGuidChars = 38;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// This is only text inside the newer identifier; no file is opened there.
constexpr std::u16string_view kContactsFolder = u"C:\\Users\\user\\Contacts\\";
constexpr size_t kMaxNameChars = 200;

// Notifier object numbers of the containers (entries use their record
// numbers, which stay far below).
constexpr ULONGLONG kPabObject = 1ULL << 62;

constexpr WORD kIdDisplayName = 0x3001;
constexpr WORD kIdCreation = 0x3007;
constexpr WORD kIdModified = 0x3008;

// Reads the low half first, mirroring FileTimeStored. A value that is not eight bytes long gives
// 0, which Save then treats as older than the clock.
ULONGLONG FileTimeValue(const StoredValue& v) {
    if (v.bytes.size() != 8) return 0;
    return static_cast<ULONGLONG>(GetLE32(v.bytes.data())) |
           (static_cast<ULONGLONG>(GetLE32(v.bytes.data() + 4)) << 32);
}

// Stored as two little-endian halves, low half first: 0x0000000100000002 becomes 02 00 00 00 01 00
// 00 00.
StoredValue FileTimeStored(WORD id, ULONGLONG ft) {
    StoredValue v{PROP_TAG(PT_SYSTIME, id), {}};
    PutLE32(v.bytes, static_cast<DWORD>(ft));
    PutLE32(v.bytes, static_cast<DWORD>(ft >> 32));
    return v;
}

StoredValue LongStored(ULONG tag, ULONG value) {
    StoredValue v{tag, {}};
    PutLE32(v.bytes, value);
    return v;
}

std::string NewGuidText() {
    GUID g;
    CoCreateGuid(&g);
    WCHAR text[kGuidChars + 1];
    StringFromGUID2(g, text, static_cast<int>(kGuidChars + 1));
    return WideToAnsi(text, CP_UTF8);
}

// Save applies this before storing a GUID and FindByGuid before looking one up, so the
// case-sensitive SQL comparison still matches identifiers written in lower case. It touches ASCII
// letters only and does not depend on a locale.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The file name part of the newer identifier: the display name with the
// characters a file name cannot hold replaced.
std::u16string PathName(const PropMap& values) {
    // Stays empty if the display name is missing or is not of type PT_UNICODE; the result is then
    // "Contact". Otherwise a name such as "A/B: C" becomes "A_B_ C".
    std::u16string name;
    auto it = values.find(kIdDisplayName);
    if (it != values.end() && PROP_TYPE(it->second.tag) == PT_UNICODE) name = devmapi::ToU16(it->second.bytes);
    if (name.size() > kMaxNameChars) name.resize(kMaxNameChars);
    for (char16_t& c : name)
        if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) c = u'_';
    return name.empty() ? u"Contact" : name;
}

// ---- The machine's books and notification thread -------------------------------------

struct WabState : MachineState {
    explicit WabState(Machine& m) : notifier(m) {}
    // Guards books and nextSerial, which OpenBook uses; the notifier is used without it.
    std::mutex lock;
    // Weak pointers, so this map does not keep a book open. An expired element stays until the
    // same path is opened again and replaces it.
    std::map<std::string, std::weak_ptr<Book>> books;
    ULONGLONG nextSerial = 1;
    devmapi::Notifier notifier;
};

}  // namespace

Book::Book(Machine& machine, std::string hostPath, ULONGLONG serial)
    : machine_(machine), hostPath_(std::move(hostPath)), serial_(serial) {}

// Registrations made by Advise carry this object's address as their owner, so they have to go
// before the address becomes invalid.
Book::~Book() { machine_.State<WabState>().notifier.RemoveOwner(this); }

HRESULT Book::Open() {
    // Only a file that is not there is made new: an address book emptied or
    // damaged is refused, never read as a book without contacts (the
    // contacts provider would then delete every device contact).
    if (db_.OpenStore(hostPath_, kSchema, {"entries", "props"})) return S_OK;
    {
        MachineScope scope(machine_);
        NoteStoreRefusal(db_.OpenError());
    }
    switch (db_.LastFailure()) {
        case sql::Database::Failure::DiskFull:
            return MAPI_E_NOT_ENOUGH_DISK;
        case sql::Database::Failure::Corrupt:
            return MAPI_E_CORRUPT_STORE;
        case sql::Database::Failure::CantOpen:
            return MAPI_E_NO_ACCESS;
        default:
            return MAPI_E_CALL_FAILED;
    }
}

// Builds the 16-byte opaque form for things that have no row in entries. Kind::Entry falls into
// the default case and would give the root's identifier, so entries must use EntryId instead.
std::vector<BYTE> Book::IdOf(Kind kind) const {
    ULONG type = MAPI_ABCONT;
    ULONG record = kRootRecord;
    switch (kind) {
    case Kind::Pab: record = kPabRecord; break;
    case Kind::MailUserTemplate: type = kTemplateBit | MAPI_MAILUSER; break;
    case Kind::DistListTemplate: type = kTemplateBit | MAPI_DISTLIST; break;
    default: break;
    }
    std::vector<BYTE> id(4, 0);
    id.insert(id.end(), kOpaqueMark, kOpaqueMark + 4);
    PutLE32(id, type);
    PutLE32(id, record);
    return id;
}

// False covers both a missing entry and a failed statement, and leaves *row untouched. The mutex
// is recursive because Read and Save call this while already holding it.
bool Book::Row(LONGLONG entry, EntryRow* row) {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    sql::Statement s = db_.Prepare("SELECT guid, type FROM entries WHERE id = ?");
    if (!s || !s.Bind(1, static_cast<std::int64_t>(entry)).Step()) return false;
    row->guid = s.Text(0);
    row->type = static_cast<ULONG>(s.Int(1));
    return true;
}

// Returns 0 when nothing matches, which cannot be confused with an entry because the automatic
// record numbers start at 1.
LONGLONG Book::FindByGuid(const std::string& guid) {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    sql::Statement s = db_.Prepare("SELECT id FROM entries WHERE guid = ?");
    if (!s || !s.BindText(1, UpperAscii(guid)).Step()) return 0;
    return s.Int(0);
}

// The values are needed only for the display name in the newer form. Renaming a contact therefore
// changes its identifier, yet the earlier one still resolves because Resolve looks up the GUID and
// ignores the path text.
std::vector<BYTE> Book::EntryId(LONGLONG entry, const EntryRow& row, const PropMap& values) const {
    // The newer form from Windows 6 on, as the machine's address book
    // writes it now; the older opaque form before.
    if (machine_.MajorVersion() >= 6) {
        std::u16string text(kGuidMark);
        text += AnsiToWide(row.guid, CP_UTF8);
        text += kPathMark;
        text += kContactsFolder;
        text += PathName(values);
        text += u".contact";
        std::vector<BYTE> id = devmapi::FromU16(text);
        // These two bytes are one UTF-16 NUL, the point where Resolve stops reading.
        id.push_back(0);
        id.push_back(0);
        return id;
    }
    std::vector<BYTE> id(4, 0);
    id.insert(id.end(), kOpaqueMark, kOpaqueMark + 4);
    PutLE32(id, row.type);
    PutLE32(id, static_cast<DWORD>(entry));
    return id;
}

// Accepts both identifier forms whatever the machine's Windows version, so opaque identifiers
// remain usable where EntryId writes the newer form. The default Ref stands for the root container
// and is also what *out holds after a failure, so callers must check the result first.
HRESULT Book::Resolve(ULONG cb, const BYTE* id, Ref* out) {
    *out = Ref{};
    if (cb == 0) return S_OK;  // the root container
    if (!id) return MAPI_E_INVALID_ENTRYID;
    // The two forms cannot be mixed up: the newer one begins with "/G", so its first four bytes
    // are never zero.
    if (cb == kOpaqueSize && GetLE32(id) == 0 && std::memcmp(id + 4, kOpaqueMark, 4) == 0) {
        const ULONG type = GetLE32(id + 8);
        const ULONG record = GetLE32(id + 12);
        if (type == MAPI_ABCONT && record == kRootRecord) return S_OK;
        if (type == MAPI_ABCONT && record == kPabRecord) {
            *out = Ref{Kind::Pab, 0, MAPI_ABCONT};
            return S_OK;
        }
        if (record == 0 && type == (kTemplateBit | MAPI_MAILUSER)) {
            *out = Ref{Kind::MailUserTemplate, 0, MAPI_MAILUSER};
            return S_OK;
        }
        if (record == 0 && type == (kTemplateBit | MAPI_DISTLIST)) {
            *out = Ref{Kind::DistListTemplate, 0, MAPI_DISTLIST};
            return S_OK;
        }
        if (type != MAPI_MAILUSER && type != MAPI_DISTLIST) return MAPI_E_INVALID_ENTRYID;
        EntryRow row;
        // A well-formed identifier whose record is gone, or whose row has a different type, is
        // reported as not found rather than invalid.
        if (record == 0 || !Row(record, &row) || row.type != type) return MAPI_E_NOT_FOUND;
        *out = Ref{Kind::Entry, static_cast<LONGLONG>(record), type};
        return S_OK;
    }
    // The newer form: UTF-16 text, read no further than the identifier's
    // bytes (a NUL may end it early; an odd last byte is not a character).
    std::u16string text;
    // With cb = 5 the loop reads the pairs at 0 and 2 and leaves byte 4 alone.
    for (ULONG i = 0; i + 1 < cb; i += 2) {
        const char16_t c = static_cast<char16_t>(id[i] | (id[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    // The shortest valid text is 6 + 38 = 44 characters, the mark and the GUID without a path.
    if (text.size() < kGuidMark.size() + kGuidChars || text.compare(0, kGuidMark.size(), kGuidMark) != 0)
        return MAPI_E_INVALID_ENTRYID;
    const std::u16string_view rest = std::u16string_view(text).substr(kGuidMark.size() + kGuidChars);
    if (!rest.empty() && rest.substr(0, kPathMark.size()) != kPathMark) return MAPI_E_INVALID_ENTRYID;
    const std::string guid = WideToAnsi(std::u16string_view(text).substr(kGuidMark.size(), kGuidChars), CP_UTF8);
    const LONGLONG entry = FindByGuid(guid);
    EntryRow row;
    if (!entry || !Row(entry, &row)) return MAPI_E_NOT_FOUND;
    *out = Ref{Kind::Entry, entry, row.type};
    return S_OK;
}

// Compares what the identifiers resolve to, not their bytes, so the opaque and the newer form of
// one entry are the same. Both must resolve: a deleted entry gives MAPI_E_NOT_FOUND even against
// itself, and *same is then not written.
HRESULT Book::Compare(ULONG cb1, const BYTE* id1, ULONG cb2, const BYTE* id2, bool* same) {
    Ref a, b;
    if (HRESULT hr = Resolve(cb1, id1, &a); FAILED(hr)) return hr;
    if (HRESULT hr = Resolve(cb2, id2, &b); FAILED(hr)) return hr;
    *same = a.kind == b.kind && a.entry == b.entry;
    return S_OK;
}

// Ascending record numbers are also the order of creation. The list is a snapshot; an entry
// deleted afterwards makes Read return MAPI_E_NOT_FOUND.
std::vector<LONGLONG> Book::Entries() {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    std::vector<LONGLONG> out;
    sql::Statement s = db_.Prepare("SELECT id FROM entries ORDER BY id");
    while (s && s.Step()) out.push_back(s.Int(0));
    return out;
}

// Object type and identifier come from the entries row and are set last, replacing any stored
// values with those ids. The identifier has to follow the loop because EntryId takes the display
// name from the values just read.
HRESULT Book::Read(LONGLONG entry, PropMap* values) {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    values->clear();
    EntryRow row;
    if (!Row(entry, &row)) return MAPI_E_NOT_FOUND;
    sql::Statement s = db_.Prepare("SELECT id, tag, value FROM props WHERE entry = ? ORDER BY id");
    if (!s) return MAPI_E_CALL_FAILED;
    s.Bind(1, static_cast<std::int64_t>(entry));
    while (s.Step()) {
        StoredValue v{static_cast<ULONG>(s.Int(1)), s.Blob(2)};
        // The property id is held twice, in its own column and inside the tag; a row where they
        // disagree is skipped, and the rest of the entry stays readable.
        if (PROP_ID(v.tag) != static_cast<ULONG>(s.Int(0)) || !IsWellFormed(v)) {
            OutputDebugStringA("wab: a value of the address book file is damaged and was left out\n");
            continue;
        }
        (*values)[static_cast<WORD>(s.Int(0))] = std::move(v);
    }
    // Step returns false at the end of the rows and on an error alike, so this check keeps a
    // partly read map from passing as complete.
    if (s.Failed()) return MAPI_E_CALL_FAILED;
    (*values)[PROP_ID(PR_OBJECT_TYPE)] = LongStored(PR_OBJECT_TYPE, row.type);
    (*values)[PROP_ID(PR_ENTRYID)] = StoredValue{PR_ENTRYID, EntryId(entry, row, *values)};
    return S_OK;
}

PropMap Book::ContainerValues(Kind kind) const {
    PropMap values;
    values[PROP_ID(PR_ENTRYID)] = StoredValue{PR_ENTRYID, IdOf(kind)};
    values[PROP_ID(PR_OBJECT_TYPE)] = LongStored(PR_OBJECT_TYPE, MAPI_ABCONT);
    values[kIdDisplayName] = StoredValue{PROP_TAG(PT_UNICODE, kIdDisplayName),
                                         devmapi::FromU16(kind == Kind::Pab ? u"Contacts" : u"Address Book")};
    values[PROP_ID(PR_DEF_CREATE_MAILUSER)] = StoredValue{PR_DEF_CREATE_MAILUSER, IdOf(Kind::MailUserTemplate)};
    values[PROP_ID(PR_DEF_CREATE_DL)] = StoredValue{PR_DEF_CREATE_DL, IdOf(Kind::DistListTemplate)};
    return values;
}

// An *entry of 0 asks for a new entry, and its record number is written back. For an existing
// entry the type argument is ignored in favour of the stored one. A change without a value deletes
// that property, and properties not named in changes stay as they are.
HRESULT Book::Save(LONGLONG* entry, ULONG type, const Changes& changes) {
    ULONG event = fnevObjectModified;
    {
        std::lock_guard<std::recursive_mutex> l(mutex_);
        sql::Transaction tx(db_);
        if (!tx.Ok()) return MAPI_E_CALL_FAILED;
        const ULONGLONG now = machine_.NowFileTime();
        ULONGLONG stamp = now;
        if (*entry == 0) {
            sql::Statement add = db_.Prepare("INSERT INTO entries(guid, type) VALUES(?, ?)");
            if (!add || !add.BindText(1, UpperAscii(NewGuidText())).Bind(2, static_cast<DWORD>(type)).Run())
                return MAPI_E_CALL_FAILED;
            *entry = db_.LastInsertId();
            event = fnevObjectCreated;
        } else {
            EntryRow row;
            if (!Row(*entry, &row)) return MAPI_E_OBJECT_DELETED;
            type = row.type;
            sql::Statement prev = db_.Prepare("SELECT tag, value FROM props WHERE entry = ? AND id = ?");
            if (prev && prev.Bind(1, static_cast<std::int64_t>(*entry)).Bind(2, static_cast<int>(kIdModified)).Step()) {
                // If the last stamp is 1000 and the clock reads 1000, or 990 after being set back,
                // the new stamp is 1001.
                const ULONGLONG before = FileTimeValue(StoredValue{static_cast<ULONG>(prev.Int(0)), prev.Blob(1)});
                // A clock that has not moved since the last save still
                // makes the change visible to whoever compares stamps.
                if (stamp <= before) stamp = before + 1;
            }
        }
        Changes all = changes;
        if (event == fnevObjectCreated) all[kIdCreation] = FileTimeStored(kIdCreation, now);
        // Set after copying the caller's changes, so a modification time passed in by the caller
        // is overridden.
        all[kIdModified] = FileTimeStored(kIdModified, stamp);
        for (const auto& [id, value] : all) {
            // Both statements take the entry and the id as their first two parameters; only the
            // insert has a third and fourth to bind.
            sql::Statement s = value ? db_.Prepare("INSERT OR REPLACE INTO props(entry, id, tag, value) VALUES(?, ?, ?, ?)")
                                     : db_.Prepare("DELETE FROM props WHERE entry = ? AND id = ?");
            if (!s) return MAPI_E_CALL_FAILED;
            s.Bind(1, static_cast<std::int64_t>(*entry)).Bind(2, static_cast<int>(id));
            if (value) s.Bind(3, static_cast<DWORD>(value->tag)).BindBlob(4, value->bytes);
            if (!s.Run()) return MAPI_E_CALL_FAILED;
        }
        if (!tx.Commit()) return MAPI_E_CALL_FAILED;
    }
    // Read back after the commit because the event carries the identifier, which may contain the
    // display name just saved. If this read fails, no event is posted, but the save has succeeded
    // and still returns S_OK.
    PropMap values;
    if (SUCCEEDED(Read(*entry, &values))) Notify(event, *entry, type, values[PROP_ID(PR_ENTRYID)].bytes);
    return S_OK;
}

HRESULT Book::Delete(const std::vector<LONGLONG>& entries, size_t* deleted) {
    struct Gone {
        LONGLONG entry;
        ULONG type;
        std::vector<BYTE> id;
    };
    std::vector<Gone> gone;
    {
        std::lock_guard<std::recursive_mutex> l(mutex_);
        sql::Transaction tx(db_);
        if (!tx.Ok()) return MAPI_E_CALL_FAILED;
        for (LONGLONG entry : entries) {
            PropMap values;
            // Reads before deleting, since the type and identifier for the event cannot be rebuilt
            // once the row is gone. Entries that cannot be read are skipped, so a list of 5, 5 and
            // a missing 9 deletes one entry and reports 1.
            if (FAILED(Read(entry, &values))) continue;
            // The rows in props are left to the schema's ON DELETE CASCADE, which SQLite applies
            // only while foreign keys are enabled on the connection.
            sql::Statement s = db_.Prepare("DELETE FROM entries WHERE id = ?");
            if (!s || !s.Bind(1, static_cast<std::int64_t>(entry)).Run()) return MAPI_E_CALL_FAILED;
            gone.push_back({entry, static_cast<ULONG>(GetLE32(values[PROP_ID(PR_OBJECT_TYPE)].bytes.data())),
                            values[PROP_ID(PR_ENTRYID)].bytes});
        }
        if (!tx.Commit()) return MAPI_E_CALL_FAILED;
    }
    // Events wait for the commit, so a failed deletion announces nothing.
    for (Gone& g : gone) Notify(fnevObjectDeleted, g.entry, g.type, std::move(g.id));
    *deleted = gone.size();
    return S_OK;
}

// Returns the lowest record number whose Unicode display name matches, or 0. Names are compared in
// code rather than in SQL so that case is ignored by the user locale's rules.
LONGLONG Book::FindByDisplayName(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> l(mutex_);
    sql::Statement s = db_.Prepare("SELECT entry, value FROM props WHERE id = ? AND tag = ? ORDER BY entry");
    if (!s) return 0;
    s.Bind(1, static_cast<int>(kIdDisplayName)).Bind(2, static_cast<DWORD>(PROP_TAG(PT_UNICODE, kIdDisplayName)));
    while (s.Step()) {
        const std::vector<BYTE> bytes = s.Blob(1);
        // An odd number of bytes cannot be UTF-16 text.
        if (bytes.size() % 2) continue;
        const std::u16string text = devmapi::ToU16(bytes);
        if (CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, text.c_str(), static_cast<int>(text.size()),
                           name.c_str(), static_cast<int>(name.size())) == CSTR_EQUAL)
            return s.Int(0);
    }
    return 0;
}

// Modifying an entry posts one event. Creating or deleting one posts two: the entry's own, with
// the personal address book as parent, then a modification of that address book.
void Book::Notify(ULONG event, LONGLONG entry, ULONG type, std::vector<BYTE> id) {
    std::vector<devmapi::Event> events;
    devmapi::Event e;
    e.type = event;
    e.objType = type;
    e.store = serial_;
    e.object = static_cast<ULONGLONG>(entry);
    e.parent = kPabObject;
    e.id = std::move(id);
    e.parentId = IdOf(Kind::Pab);
    events.push_back(e);
    // A new or deleted entry changes what the personal address book holds.
    if (event != fnevObjectModified) {
        devmapi::Event c;
        c.type = fnevObjectModified;
        c.objType = MAPI_ABCONT;
        c.store = serial_;
        c.object = kPabObject;
        c.id = IdOf(Kind::Pab);
        events.push_back(c);
    }
    machine_.State<WabState>().notifier.Post(events);
}

ULONG Book::Advise(const Ref& on, ULONG mask, IMAPIAdviseSink* sink) {
    devmapi::Notifier::Registration r;
    r.store = serial_;
    // Must give the same numbers that Notify puts in an event's object: entry 7 is 7 and the
    // personal address book is kPabObject. The root and the templates become 0.
    r.object = on.kind == Kind::Entry ? static_cast<ULONGLONG>(on.entry) : on.kind == Kind::Pab ? kPabObject : 0;
    r.mask = mask;
    r.sink = sink;
    r.owner = this;
    return machine_.State<WabState>().notifier.Add(r);
}

bool Book::Unadvise(ULONG connection) { return machine_.State<WabState>().notifier.Remove(connection); }

HRESULT OpenBook(const std::u16string& windowsPath, std::shared_ptr<Book>* out) {
    Machine& machine = Current();
    std::string host;
    if (windowsPath.empty() || !machine.HostPath(windowsPath, &host)) return MAPI_E_NOT_FOUND;
    std::error_code ec;
    // Only the folder has to exist; a missing file is created by Book::Open.
    if (!std::filesystem::is_directory(std::filesystem::path(host).parent_path(), ec)) return MAPI_E_NOT_FOUND;
    WabState& state = machine.State<WabState>();
    // Held until the new book is in the map, so two threads opening the same path get the same
    // Book instead of two on one file.
    std::lock_guard<std::mutex> l(state.lock);
    if (auto book = state.books[host].lock()) {
        *out = book;
        return S_OK;
    }
    auto book = std::make_shared<Book>(machine, host, state.nextSerial++);
    // A book that fails to open is not entered in the map, so the next call tries afresh with a
    // new serial.
    if (HRESULT hr = book->Open(); FAILED(hr)) return hr;
    state.books[host] = book;
    *out = std::move(book);
    return S_OK;
}

}  // namespace qb::wab
