#include "DeviceAgent.h"

#include "AgentStore.h"
#include "ServiceQueue.h"
#include "StoreFiles.h"

#include <shared/ChangeDbDefs.h>

#include <device/cedbfeed.h>
#include <device/mapistore.h>
#include <device/replsync.h>
#include <device/storeflush.h>
#include <qb/registry.h>
#include <qb/sqlite.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/memory.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/window.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qb::harness {

namespace {

// The device manager's status codes around a type's session (the provider
// answers every code alike).
constexpr UINT kBeginSync = 0;
constexpr UINT kEndSync = 1;
// Packets start at this size and grow as the provider needs.
constexpr DWORD kRecommendedPacket = 4096;

template <size_t N>
void SetName(WCHAR (&to)[N], const std::string& type) {
    const std::u16string wide = ToUtf16(type);
    const size_t n = std::min(wide.size(), N - 1);
    std::memcpy(to, wide.data(), n * sizeof(WCHAR));
    to[n] = 0;
}

// The thread every provider call runs on; calls from other threads are
// queued and waited for, calls posted from the feed are queued only.
class ReplicationThread {
public:
    ~ReplicationThread() { Stop(); }

    void Start() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!thread_.joinable()) return;
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
        id_.store(std::thread::id(), std::memory_order_release);
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
    }
    bool OnThread() const { return std::this_thread::get_id() == id_.load(std::memory_order_acquire); }

    void Post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_ || !thread_.joinable()) return;
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    template <class F>
    auto Call(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if (OnThread()) return f();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        std::future<R> done = task->get_future();
        Post([task] { (*task)(); });
        return done.get();
    }

private:
    void Run() {
        id_.store(std::this_thread::get_id(), std::memory_order_release);
        MachineScope onDevice(Device());
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;  // stopped with nothing left
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
    // Written by the replication thread as it starts, read by callers on
    // their own threads (Call asks whether it runs on the thread already).
    std::atomic<std::thread::id> id_{};
};

// One loaded provider library and its exports.
struct ProviderModule {
    std::u16string path;
    HMODULE module = nullptr;
    PFN_INITOBJTYPE initObjType = nullptr;
    PFN_OBJECTNOTIFY objectNotify = nullptr;
    PFN_FINDOBJECTS findObjects = nullptr;
    PFN_REPORTSTATUS reportStatus = nullptr;
    PFN_SYNCDATA syncData = nullptr;
};

struct TypeState {
    ProviderModule* provider = nullptr;
    IReplObjHandler* handler = nullptr;
    std::string refusal;
    bool failed = false;  // not served because a store refused its file
};

const char16_t* ChangeDatabaseOf(const std::string& type) {
    if (type == "Message") return CHGDB_MESSAGES;
    if (type == "Address") return CHGDB_CONTACTS;
    if (type == "Dayvex") return CHGDB_CALENDAR;
    return nullptr;
}

// A type's change database as the agent reads it: its identifier, and the
// item each record names (the Pocket Outlook object identifier of a
// contact, appointment or task; the entry identifier of a message). The
// volume is mounted only when it exists; the device provider has it mounted
// too, so both share one volume.
class ChangeRecordReader {
public:
    explicit ChangeRecordReader(const std::string& type) : message_(type == "Message") {
        const char16_t* name = ChangeDatabaseOf(type);
        if (!name) return;
        std::u16string path = CHGDB_VOLUME_PATH;
        if (!CeMountDBVol(&volume_, path.data(), OPEN_EXISTING)) return;
        mounted_ = true;
        std::u16string database = name;
        db_ = CeOpenDatabaseEx(&volume_, &oid_, database.data(), 0, 0, nullptr);
    }
    ~ChangeRecordReader() {
        if (db_ != INVALID_HANDLE_VALUE) CloseHandle(db_);
        if (mounted_) CeUnmountDBVol(&volume_);
    }
    ChangeRecordReader(const ChangeRecordReader&) = delete;
    ChangeRecordReader& operator=(const ChangeRecordReader&) = delete;

    bool IsOpen() const { return db_ != INVALID_HANDLE_VALUE; }
    CEOID Database() const { return IsOpen() ? oid_ : 0; }

    // Every record's key, by record.
    std::map<DWORD, Bytes> Keys() {
        std::map<DWORD, Bytes> keys;
        if (!IsOpen()) return keys;
        for (CEOID r = CeSeekDatabaseEx(db_, CEDB_SEEK_BEGINNING, 0, 0, nullptr); r;
             r = CeSeekDatabaseEx(db_, CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
            Bytes key = ReadKey();
            if (!key.empty()) keys[r] = std::move(key);
        }
        return keys;
    }
    // One record's key; empty when the record is gone or names nothing.
    Bytes KeyOf(DWORD oid) {
        if (!IsOpen() || !oid || CeSeekDatabaseEx(db_, CEDB_SEEK_CEOID, oid, 0, nullptr) != oid) return {};
        return ReadKey();
    }

private:
    Bytes ReadKey() {
        CEPROPID id = message_ ? CHGPROP_ENTRYID : CHGPROP_ITEM_OID;
        WORD count = 1;
        LPBYTE buffer = nullptr;
        DWORD size = 0;
        Bytes key;
        if (CeReadRecordPropsEx(db_, CEDB_ALLOWREALLOC, &count, &id, &buffer, &size, nullptr) && buffer && count == 1) {
            const CEPROPVAL& v = *reinterpret_cast<const CEPROPVAL*>(buffer);
            if (!(v.wFlags & CEDB_PROPNOTFOUND)) {
                if (message_ && v.val.blob.lpb && v.val.blob.dwCount)
                    key.assign(v.val.blob.lpb, v.val.blob.lpb + v.val.blob.dwCount);
                else if (!message_ && v.val.ulVal)
                    key = {BYTE(v.val.ulVal), BYTE(v.val.ulVal >> 8), BYTE(v.val.ulVal >> 16), BYTE(v.val.ulVal >> 24)};
            }
        }
        if (buffer) LocalFree(buffer);
        return key;
    }

    bool message_;
    CEGUID volume_{};
    bool mounted_ = false;
    HANDLE db_ = INVALID_HANDLE_VALUE;
    CEOID oid_ = 0;
};

// The identity of the synchronized message store: the store file's and the
// entry identifier "TREntryID" names. On the device machine.
StoreIdentity MessageStoreIdentity() {
    StoreIdentity found = FileIdentity(MessageStoreFile());
    if (found.identity.empty()) return found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, u"TREntryID", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY &&
            size) {
            Bytes entry(size);
            if (RegQueryValueExW(key, u"TREntryID", nullptr, &type, entry.data(), &size) == ERROR_SUCCESS)
                found.identity.insert(found.identity.end(), entry.begin(), entry.begin() + size);
        }
        RegCloseKey(key);
    }
    return found;
}

// What a type's device objects live in, as its session finds them: the
// stores' identities, and the anchors the stores carry under the agent's name
// for the type.
struct DeviceStores {
    StoreIdentity volume;
    DWORD database = 0;
    StoreIdentity store;
    StoreMark volumeMark;
    StoreMark storeMark;
};

std::string DescribedStoreFile(const std::string& type) { return type == "Message" ? MessageStoreFile() : PimStoreFile(); }

std::string DescribedStoreName(const std::string& type) {
    return type == "Message" ? "the device's synchronized message store" : "the device's Pocket Outlook store (pim.db)";
}

DeviceStores CurrentStores(const std::string& type, const std::string& markName) {
    DeviceStores now;
    now.volume = FileIdentity(ChangeVolumeFile());
    now.database = ChangeRecordReader(type).Database();
    now.store = type == "Message" ? MessageStoreIdentity() : FileIdentity(PimStoreFile());
    now.volumeMark = ReadFileMark(ChangeVolumeFile(), markName);
    now.storeMark = ReadFileMark(DescribedStoreFile(type), markName);
    return now;
}

// Whether a store carries an anchor the record does not hold: a copy of
// another moment. A store without one (made before anchors were written,
// or since the last marking) tells nothing; a store that is gone is told by
// its identity.
bool MarkDiffers(const StoreMark& mark, const AnchorRecord& record) {
    return mark.present && mark.readable && !mark.anchor.empty() && !record.Empty() && !record.Holds(mark.anchor);
}

std::string OlderOrOther(const StoreMark& mark, const AnchorRecord& record) {
    return AnchorSequence(mark.anchor) < record.Sequence() ? "was put back from an older copy"
                                                           : "is not the one last synchronized";
}

// What the device's stores tell of a type's objects at the start of its
// session, against what the agent recorded (or, when the agent's own memory
// of the type is lost or older, against the desktop's record of the anchors).
struct Evaluation {
    std::vector<std::string> reasons;
    bool ownMemory = true;     // the agent's record holds (not lost nor older than the desktop's)
    bool recordsValid = true;  // record identifiers still name the objects they named
    bool keysValid = true;     // the items records name are those the partnership knew
    bool stale = false;        // the store was put back from an older copy
    bool absence = true;       // what is gone from the store was deleted there
};

}  // namespace

class DeviceAgent::Impl {
public:
    Impl(UINT partner, std::string storePath)
        : partner_(partner), storePath_(storePath.empty() ? AgentStore::DefaultPath() : std::move(storePath)) {}
    ~Impl() { Disconnect(); }

    HRESULT Connect(const std::vector<std::string>& types);
    void Disconnect();

    UINT partner_;
    std::string storePath_;
    AgentStore store_;
    ReplicationThread thread_;
    std::vector<std::unique_ptr<ProviderModule>> modules_;
    std::map<std::string, TypeState> types_;
    bool connected_ = false;
    std::string current_;
    DWORD feed_ = 0;
    std::map<CEOID, std::string> databaseTypes_;  // replication thread only
    size_t unreadable_ = 0;
    std::string storeRefusal_;  // the agent's own store refused its file

    // The current session (replication thread only).
    DeviceStores stores_;        // the type's stores as the session found them
    Bytes desktopMemory_;        // the desktop's identities store, as Recall heard it
    Evaluation evaluation_;      // what Recall found of the stores
    AnchorRecord desktopAnchors_;  // the desktop's record of the anchors, as Recall heard it
    std::vector<std::string> refusals_;
    // The keys of the current type's records, read through one open
    // database for the whole session (KeyOf).
    std::unique_ptr<ChangeRecordReader> keys_;

    mutable std::mutex pendingLock_;
    mutable std::condition_variable pendingChanged_;
    std::map<std::string, std::set<DWORD>> pending_;

    TypeState* Current() {
        auto it = types_.find(current_);
        return it != types_.end() && it->second.handler ? &it->second : nullptr;
    }
    ProviderModule* Load(const std::u16string& path, std::string* why);
    HRESULT Find(const std::string& type, std::vector<DWORD>* unchanged, std::vector<DWORD>* changed);
    BOOL Notify(const std::string& type, UINT flags, DWORD oid, const CEGUID* volume = nullptr, CEOID database = 0);
    void ClearStaleEchoes(const std::string& type);
    std::string TypeOfDatabase(const CEGUID& volume, CEOID database);
    void OnRecordChanges(const std::vector<qb::cedb::RecordChange>& batch);
    void AddPending(const std::string& type, DWORD oid);
    // What the type's stores tell, against the agent's record or the
    // desktop's anchors.
    Evaluation Evaluate(const std::string& type, const TypeRecord& recorded, const AnchorRecord& mine,
                        const AnchorRecord& desktop);
    // A known object whose change record now names another item: the
    // records were made anew under the same identifiers.
    bool RecordsMoved(const std::string& type);
    // The name the agent marks the type's stores under.
    std::string MarkName(const std::string& type) const { return "partner " + std::to_string(partner_) + " " + type; }
    // Records the object as known with the item its record names.
    void MakeKnown(const std::string& type, DWORD oid, bool mapped, const Bytes* desktop);
    // An object's packet as the provider makes it now (empty when it cannot).
    Bytes ReadPacket(TypeState& state, const std::string& type, DWORD oid);
    // The key of one record of the current type (ChangeRecordReader::KeyOf).
    Bytes KeyOf(DWORD oid) {
        if (!keys_ || !keys_->IsOpen()) keys_ = std::make_unique<ChangeRecordReader>(current_);
        return keys_->KeyOf(oid);
    }
};

ProviderModule* DeviceAgent::Impl::Load(const std::u16string& path, std::string* why) {
    for (auto& m : modules_)
        if (m->path == path) return m.get();
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        *why = "the provider " + ToUtf8(path) + " does not load";
        return nullptr;
    }
    auto m = std::make_unique<ProviderModule>();
    m->path = path;
    m->module = module;
    m->initObjType = reinterpret_cast<PFN_INITOBJTYPE>(GetProcAddress(module, "InitObjType"));
    m->objectNotify = reinterpret_cast<PFN_OBJECTNOTIFY>(GetProcAddress(module, "ObjectNotify"));
    m->findObjects = reinterpret_cast<PFN_FINDOBJECTS>(GetProcAddress(module, "FindObjects"));
    m->reportStatus = reinterpret_cast<PFN_REPORTSTATUS>(GetProcAddress(module, "ReportStatus"));
    m->syncData = reinterpret_cast<PFN_SYNCDATA>(GetProcAddress(module, "SyncData"));
    if (!m->initObjType || !m->objectNotify || !m->findObjects || !m->reportStatus || !m->syncData) {
        FreeLibrary(module);
        *why = "the provider " + ToUtf8(path) + " lacks an export";
        return nullptr;
    }
    modules_.push_back(std::move(m));
    return modules_.back().get();
}

HRESULT DeviceAgent::Impl::Connect(const std::vector<std::string>& types) {
    if (connected_) return S_OK;
    if (!store_.Open(storePath_)) {
        // Every type's session fails with the reason: nothing moves, and the
        // desktop says why.
        storeRefusal_ = store_.Error();
        for (const std::string& type : types) types_[type] = {nullptr, nullptr, storeRefusal_, true};
        connected_ = true;
        return S_OK;
    }
    storeRefusal_.clear();
    thread_.Start();
    const size_t served = thread_.Call([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        size_t count = 0;
        for (const std::string& type : types) {
            TypeState& state = types_[type];
            std::u16string path;
            if (RegGetString(Device(), HKEY_LOCAL_MACHINE,
                             u"Windows CE Services\\Synchronization\\Objects\\" + ToUtf16(type), u"Store",
                             &path) != ERROR_SUCCESS ||
                path.empty()) {
                state.refusal = "no provider is registered for it";
                continue;
            }
            state.provider = Load(path, &state.refusal);
            if (!state.provider) continue;
            std::u16string name = ToUtf16(type);
            IReplObjHandler* handler = nullptr;
            if (!state.provider->initObjType(name.data(), &handler, partner_) || !handler) {
                if (handler) handler->Release();
                // A store that refused its file is why, when one did.
                std::string why;
                for (const std::string& reason : TakeStoreRefusalsFor(type)) why += (why.empty() ? "" : "; ") + reason;
                // A message store without any store is one lost and made
                // anew, the mail account gone with it: said as such, not as
                // a type the device skips.
                if (why.empty() && type == "Message" && qb::mapi::ListStores().empty())
                    why = MessageStoreFile() + ": holds no account (the store was lost and made anew); install the device side again";
                state.failed = !why.empty();
                state.refusal = state.failed ? why : "the provider does not initialise it";
                continue;
            }
            state.handler = handler;
            ++count;
        }
        for (const auto& [type, state] : types_)
            if (state.handler) ClearStaleEchoes(type);
        return count;
    });
    connected_ = true;
    bool failed = false;
    for (const auto& [type, state] : types_) failed = failed || state.failed;
    if (served == 0 && !failed) {
        Disconnect();
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    feed_ = qb::cedb::SubscribeRecordChanges(Device(), [this](const std::vector<qb::cedb::RecordChange>& batch) {
        thread_.Post([this, batch] { OnRecordChanges(batch); });
    });
    return S_OK;
}

void DeviceAgent::Impl::Disconnect() {
    if (!connected_) return;
    if (!storeRefusal_.empty()) {
        types_.clear();
        connected_ = false;
        return;
    }
    if (feed_) qb::cedb::UnsubscribeRecordChanges(Device(), feed_);
    feed_ = 0;
    thread_.Call([&] {
        keys_.reset();
        for (auto& [type, state] : types_) {
            if (state.handler) state.handler->Release();
            state.handler = nullptr;
        }
        for (auto& m : modules_) {
            m->initObjType(nullptr, nullptr, 0);
            FreeLibrary(m->module);
        }
        modules_.clear();
        CoUninitialize();
    });
    thread_.Stop();
    types_.clear();
    connected_ = false;
}

HRESULT DeviceAgent::Impl::Find(const std::string& type, std::vector<DWORD>* unchanged, std::vector<DWORD>* changed) {
    TypeState& state = types_.at(type);
    FINDOBJINFO info;
    std::memset(&info, 0, sizeof info);
    SetName(info.szObjType, type);
    const HRESULT hr = state.provider->findObjects(&info);
    if (FAILED(hr)) return hr;
    if (info.poid) {
        unchanged->assign(info.poid, info.poid + info.cUnChg);
        changed->assign(info.poid + info.cUnChg, info.poid + info.cUnChg + info.cChg);
    }
    // The provider frees the array it handed out.
    info.uFlags = FO_DONE_ONE_VOL;
    state.provider->findObjects(&info);
    return hr;
}

BOOL DeviceAgent::Impl::Notify(const std::string& type, UINT flags, DWORD oid, const CEGUID* volume, CEOID database) {
    TypeState& state = types_.at(type);
    OBJNOTIFY n;
    std::memset(&n, 0, sizeof n);
    n.cbStruct = sizeof n;
    SetName(n.szObjType, type);
    n.uFlags = flags;
    n.uPartnerBit = partner_;
    n.oidObject = oid;
    if (volume) {
        n.oidInfo.wObjType = OBJTYPE_RECORD;
        n.oidInfo.infRecord.oidParent = database;
        n.lpbVolumeID = reinterpret_cast<LPBYTE>(const_cast<CEGUID*>(volume));
        n.cbVolumeID = sizeof *volume;
    }
    const BOOL answer = state.provider->objectNotify(&n);
    if (answer && volume && (n.cOidChg || n.cOidDel)) {
        // A deletion counts only for an object the partnership has.
        if (n.cOidChg || store_.IsKnown(partner_, type, oid)) AddPending(type, oid);
    }
    return answer;
}

void DeviceAgent::Impl::ClearStaleEchoes(const std::string& type) {
    // The device provider marks a contact it writes with the number of
    // Pocket Outlook notifications still to come from that write; the
    // notification service counts them down as they arrive. Those
    // notifications are window messages of the process that made the
    // write: when it was killed before the service had them, the count
    // stays, and would swallow the user's next real changes. Clearing the
    // change of the objects the desktop wrote, while they are unchanged for
    // this partner, drops such a count and nothing else.
    const std::vector<DWORD> written = store_.WrittenObjects(partner_, type);
    if (written.empty()) return;
    std::vector<DWORD> unchanged, changed;
    if (FAILED(Find(type, &unchanged, &changed))) return;
    const std::set<DWORD> quiet(unchanged.begin(), unchanged.end());
    for (DWORD oid : written)
        if (quiet.count(oid)) Notify(type, ONF_CLEAR_CHANGE, oid);
}

std::string DeviceAgent::Impl::TypeOfDatabase(const CEGUID& volume, CEOID database) {
    auto it = databaseTypes_.find(database);
    if (it != databaseTypes_.end()) return it->second;
    CEGUID guid = volume;
    CEOIDINFO info;
    std::memset(&info, 0, sizeof info);
    std::string type;
    if (CeOidGetInfoEx(&guid, database, &info) && info.wObjType == OBJTYPE_DATABASE) {
        const std::u16string name(info.infDatabase.szDbaseName);
        if (name == CHGDB_MESSAGES) type = "Message";
        else if (name == CHGDB_CONTACTS) type = "Address";
        else if (name == CHGDB_CALENDAR) type = "Dayvex";
        databaseTypes_[database] = type;
    }
    return type;
}

void DeviceAgent::Impl::OnRecordChanges(const std::vector<qb::cedb::RecordChange>& batch) {
    if (!connected_) return;
    for (const qb::cedb::RecordChange& change : batch) {
        if (!EqualsNoCase(change.volumePath, CHGDB_VOLUME_PATH)) continue;
        const std::string type = TypeOfDatabase(change.volume, change.database);
        auto it = types_.find(type);
        if (it == types_.end() || !it->second.handler) continue;
        const UINT kind = change.kind == qb::cedb::RecordChangeKind::Deleted ? ONF_DELETED : ONF_CHANGED;
        Notify(type, ONF_RECORD | kind, change.record, &change.volume, change.database);
    }
}

void DeviceAgent::Impl::AddPending(const std::string& type, DWORD oid) {
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        pending_[type].insert(oid);
    }
    pendingChanged_.notify_all();
}

void DeviceAgent::Impl::MakeKnown(const std::string& type, DWORD oid, bool mapped, const Bytes* desktop) {
    store_.SetKnown(partner_, type, oid, mapped, type == current_ ? KeyOf(oid) : ChangeRecordReader(type).KeyOf(oid),
                    desktop);
}

bool DeviceAgent::Impl::RecordsMoved(const std::string& type) {
    const std::vector<KnownObject> known = store_.KnownObjects(partner_, type);
    if (known.empty()) return false;
    ChangeRecordReader records(type);
    if (!records.IsOpen()) return false;
    const std::map<DWORD, Bytes> now = records.Keys();
    std::set<Bytes> named;
    for (const auto& [oid, key] : now) named.insert(key);
    for (const KnownObject& k : known) {
        if (k.key.empty()) continue;
        // A record that names another item, or an item named by another
        // record than the one known: a record keeps its identifier for the
        // life of its item, so the records were made anew.
        auto at = now.find(k.oid);
        if (at != now.end() ? at->second != k.key : named.count(k.key) != 0) return true;
    }
    return false;
}

Evaluation DeviceAgent::Impl::Evaluate(const std::string& type, const TypeRecord& recorded, const AnchorRecord& mine,
                                        const AnchorRecord& desktop) {
    Evaluation e;
    // The agent's record holds unless it is gone while the desktop has one,
    // or names an older moment than the desktop's (the two always share one
    // anchor otherwise, Anchor.h).
    e.ownMemory = desktop.Empty() || (!mine.Empty() && (mine.Shares(desktop) || mine.Sequence() > desktop.Sequence()));
    if (!e.ownMemory)
        e.reasons.push_back("the device manager's store " + storePath_ +
                            (mine.Empty() ? " was lost or made anew" : " was put back from an older copy"));
    const AnchorRecord& ref = e.ownMemory ? mine : desktop;
    const DeviceStores& now = stores_;
    const bool identities = e.ownMemory && recorded.found;  // the recorded identities can be compared
    const std::string storeName = DescribedStoreName(type);
    if (identities && now.store.DiffersFrom(recorded.store)) {
        // Its records, and the keys they hold, name items of the store that
        // was there before.
        e.keysValid = false;
        e.recordsValid = false;
        e.reasons.push_back(storeName + " is another one");
    } else if (MarkDiffers(now.storeMark, ref)) {
        e.stale = true;
        e.reasons.push_back(storeName + " " + OlderOrOther(now.storeMark, ref));
    } else if (!e.ownMemory && !ref.Empty() && !ref.Holds(now.storeMark.anchor)) {
        // Nothing vouches for it: what is gone from it is not taken for
        // deleted.
        e.absence = false;
    }
    if (identities && now.volume.DiffersFrom(recorded.volume)) {
        e.recordsValid = false;
        e.reasons.push_back("the device's change volume \\tessaril.vol was made anew");
    } else if (MarkDiffers(now.volumeMark, ref)) {
        e.recordsValid = false;
        e.reasons.push_back("the device's change volume \\tessaril.vol " + OlderOrOther(now.volumeMark, ref));
    } else if (!e.ownMemory && (ref.Empty() || !ref.Holds(now.volumeMark.anchor))) {
        e.recordsValid = false;
    } else if (identities && recorded.database && now.database && recorded.database != now.database) {
        e.recordsValid = false;
        e.reasons.push_back("the device's change database \"" + ToUtf8(ChangeDatabaseOf(type)) + "\" was made anew");
    } else if (e.ownMemory && !e.stale && RecordsMoved(type)) {
        e.recordsValid = false;
        e.reasons.push_back("the device's change records name other items than before");
    }
    if (!e.keysValid || e.stale) e.absence = false;
    if (!e.recordsValid && !e.keysValid) e.absence = false;
    return e;
}

// ---- DeviceAgent -----------------------------------------------------------------------

DeviceAgent::DeviceAgent(UINT partnerBit, std::string storePath)
    : impl_(std::make_unique<Impl>(partnerBit, std::move(storePath))) {}

DeviceAgent::~DeviceAgent() = default;

HRESULT DeviceAgent::Connect(const std::vector<std::string>& types) { return impl_->Connect(types); }

void DeviceAgent::Disconnect() { impl_->Disconnect(); }

bool DeviceAgent::Serves(const std::string& type) const {
    auto it = impl_->types_.find(type);
    return it != impl_->types_.end() && it->second.handler;
}

bool DeviceAgent::Failed(const std::string& type) const {
    auto it = impl_->types_.find(type);
    return it != impl_->types_.end() && it->second.failed;
}

std::string DeviceAgent::Refusal(const std::string& type) const {
    auto it = impl_->types_.find(type);
    if (it == impl_->types_.end()) return impl_->connected_ ? "not asked for" : "the device is not connected";
    return it->second.refusal;
}

size_t DeviceAgent::WaitingChanges(const std::string& type) const {
    std::lock_guard<std::mutex> lock(impl_->pendingLock_);
    auto it = impl_->pending_.find(type);
    return it == impl_->pending_.end() ? 0 : it->second.size();
}

bool DeviceAgent::WaitForChanges(const std::string& type, size_t count, int seconds) const {
    std::unique_lock<std::mutex> lock(impl_->pendingLock_);
    return impl_->pendingChanged_.wait_for(lock, std::chrono::seconds(seconds), [&] {
        auto it = impl_->pending_.find(type);
        return it != impl_->pending_.end() && it->second.size() >= count;
    });
}

size_t DeviceAgent::Unreadable() const { return impl_->unreadable_; }

HRESULT DeviceAgent::BeginSession(const std::string& type) {
    impl_->refusals_.clear();
    if (!Serves(type)) {
        if (Failed(type)) impl_->refusals_.push_back(Refusal(type));
        return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    }
    return impl_->thread_.Call([&] {
        impl_->current_ = type;
        impl_->keys_.reset();
        impl_->desktopMemory_.clear();
        impl_->desktopAnchors_ = AnchorRecord();
        impl_->evaluation_ = Evaluation();
        impl_->stores_ = CurrentStores(type, impl_->MarkName(type));
        std::u16string name = ToUtf16(type);
        impl_->types_[type].provider->reportStatus(name.data(), kBeginSync, 0);
        return S_OK;
    });
}

std::vector<std::string> DeviceAgent::Refusals() { return impl_->refusals_; }

HRESULT DeviceAgent::Recall(const Bytes& desktopMemory, const AnchorRecord& desktopAnchors, DeviceKnowledge* knowledge) {
    *knowledge = DeviceKnowledge();
    return impl_->thread_.Call([&] {
        if (!impl_->Current()) return E_UNEXPECTED;
        const std::string& type = impl_->current_;
        AgentStore& store = impl_->store_;
        const UINT partner = impl_->partner_;
        impl_->desktopMemory_ = desktopMemory;
        impl_->desktopAnchors_ = desktopAnchors;
        TypeRecord recorded;
        AnchorRecord mine;
        if (!store.ReadType(partner, type, &recorded) || !store.ReadAnchors(partner, type, &mine)) {
            impl_->refusals_.push_back(impl_->storePath_ + ": cannot be read (" + store.Error() + ")");
            return E_FAIL;
        }
        const std::vector<KnownObject> known = store.KnownObjects(partner, type);
        const std::vector<KnownObject> aside = store.SetAside(partner, type);
        knowledge->knows = recorded.found || !known.empty() || !aside.empty();
        knowledge->memory = recorded.memory;
        knowledge->anchors = mine;
        knowledge->inProgress = recorded.remerge;
        const Evaluation e = impl_->Evaluate(type, recorded, mine, desktopAnchors);
        impl_->evaluation_ = e;
        for (const std::string& why : e.reasons) knowledge->remerge += (knowledge->remerge.empty() ? "" : "; ") + why;

        const std::map<DWORD, Bytes> records = ChangeRecordReader(type).Keys();
        std::map<Bytes, DWORD> byKey;
        for (const auto& [oid, key] : records) byKey.emplace(key, oid);
        if (!recorded.remerge.empty()) {
            // A re-merge that did not complete: what it made known names
            // objects as they are now (their `previous` is not the last
            // completed session's); what it set aside is found again by key
            // while its store is the same. Nothing is taken for deleted.
            knowledge->recordsValid = false;
            knowledge->state = ChangeState::Unknown;
            knowledge->absence = false;
            for (const KnownObject& o : known)
                if (records.count(o.oid)) knowledge->objects.push_back({o.oid, 0, o.desktop});
            if (recorded.keysValid && e.keysValid)
                for (const KnownObject& o : aside) {
                    auto now = o.key.empty() ? byKey.end() : byKey.find(o.key);
                    if (now != byKey.end()) knowledge->objects.push_back({now->second, o.oid, o.desktop});
                }
            return S_OK;
        }
        knowledge->recordsValid = e.recordsValid;
        knowledge->absence = e.absence;
        knowledge->state = e.stale ? ChangeState::Stale : e.recordsValid ? ChangeState::Tracked : ChangeState::Unknown;
        if (!e.ownMemory) {
            // Its own knowledge is lost or older: the desktop's mapping names
            // the objects, when the records are those it describes.
            if (e.recordsValid)
                for (const auto& [oid, key] : records) knowledge->objects.push_back({oid, oid, {}});
            return S_OK;
        }
        if (e.recordsValid) {
            // Every object now, by the identifier the partnership knows it by;
            // a known one whose record is gone was deleted here.
            std::map<DWORD, const KnownObject*> byOid;
            for (const KnownObject& o : known) byOid[o.oid] = &o;
            for (const auto& [oid, key] : records) {
                auto k = byOid.find(oid);
                knowledge->objects.push_back({oid, oid, k == byOid.end() ? Bytes() : k->second->desktop});
            }
            for (const KnownObject& o : known)
                if (!records.count(o.oid) && e.absence) knowledge->gone.push_back({0, o.oid, o.desktop});
        } else if (e.keysValid) {
            // The records made anew: each known object found again by the item
            // its record names; one whose item is gone was deleted here.
            for (const KnownObject& o : known) {
                auto now = o.key.empty() ? byKey.end() : byKey.find(o.key);
                if (now != byKey.end()) knowledge->objects.push_back({now->second, o.oid, o.desktop});
                else if (!o.key.empty() && e.absence) knowledge->gone.push_back({0, o.oid, o.desktop});
            }
        }
        return S_OK;
    });
}

HRESULT DeviceAgent::MarkAnchor(const Bytes& anchor) {
    return impl_->thread_.Call([&] {
        if (!impl_->Current() || anchor.empty()) return E_UNEXPECTED;
        const std::string& type = impl_->current_;
        AgentStore& store = impl_->store_;
        const UINT partner = impl_->partner_;
        AnchorRecord record;
        if (!store.ReadAnchors(partner, type, &record)) return E_FAIL;
        // Until it completes, a store may carry the anchor it had (the one
        // the record that holds names: the desktop's when the agent's own
        // memory is lost or older) or the new one.
        const Bytes& from = impl_->evaluation_.ownMemory ? record.anchor : impl_->desktopAnchors_.anchor;
        if (record.anchor != anchor && (record.pending != anchor || record.anchor != from) &&
            !store.WriteAnchors(partner, type, {from, anchor})) {
            impl_->refusals_.push_back(impl_->storePath_ + ": the anchor cannot be recorded (" + store.Error() + ")");
            return E_FAIL;
        }
        // What the provider and the service wrote so far is committed first:
        // the volumes are written in a transaction that their flush ends.
        CeFlushDBVol(nullptr);
        const std::string name = impl_->MarkName(type);
        for (const std::string& file : {ChangeVolumeFile(), DescribedStoreFile(type)}) {
            std::string why;
            if (FAILED(WriteFileMark(file, name, anchor, &why))) {
                impl_->refusals_.push_back(why);
                return E_FAIL;
            }
        }
        // The stores as marked are the ones the knowledge describes from now
        // on: a store made anew or lost after this is told by its identity
        // again, whether or not the session completes.
        TypeRecord recorded;
        store.ReadType(partner, type, &recorded);
        const DeviceStores now = CurrentStores(type, name);
        TypeRecord identities;
        identities.volume = now.volume.identity;
        identities.database = now.database;
        identities.store = now.store.identity;
        identities.memory = impl_->desktopMemory_.empty() ? recorded.memory : impl_->desktopMemory_;
        if (!store.MarkCompleted(partner, type, anchor, identities)) {
            impl_->refusals_.push_back(impl_->storePath_ + ": the anchor cannot be recorded (" + store.Error() + ")");
            return E_FAIL;
        }
        impl_->stores_ = now;
        return S_OK;
    });
}

HRESULT DeviceAgent::Remerge(const std::string& reason, const std::vector<RemergePair>& pairs, bool restart) {
    return impl_->thread_.Call([&] {
        if (!impl_->Current()) return E_UNEXPECTED;
        const std::string& type = impl_->current_;
        std::vector<KnownPair> known;
        for (const RemergePair& p : pairs)
            known.push_back({p.oid, impl_->KeyOf(p.oid), p.desktopItem, p.verify, p.state});
        if (!impl_->store_.BeginRemerge(impl_->partner_, type, reason, impl_->evaluation_.keysValid, known, restart))
            return E_FAIL;
        return S_OK;
    });
}

void DeviceAgent::SessionCompleted() {
    impl_->thread_.Call([&] {
        if (!impl_->Current()) return;
        TypeRecord recorded;
        impl_->store_.ReadType(impl_->partner_, impl_->current_, &recorded);
        // The stores as the session marked them; one that was missing then
        // (its stand-in made it during the session) as it is now, and marked
        // with the session's anchor.
        const std::string name = impl_->MarkName(impl_->current_);
        const DeviceStores& start = impl_->stores_;
        const DeviceStores now = CurrentStores(impl_->current_, name);
        AnchorRecord anchors;
        impl_->store_.ReadAnchors(impl_->partner_, impl_->current_, &anchors);
        if (!anchors.anchor.empty()) {
            std::string why;
            if (!start.volumeMark.present) WriteFileMark(ChangeVolumeFile(), name, anchors.anchor, &why);
            if (!start.storeMark.present) WriteFileMark(DescribedStoreFile(impl_->current_), name, anchors.anchor, &why);
        }
        TypeRecord identities;
        identities.volume = start.volume.identity.empty() ? now.volume.identity : start.volume.identity;
        identities.database = start.database ? start.database : now.database;
        identities.store = start.store.identity.empty() ? now.store.identity : start.store.identity;
        identities.memory = impl_->desktopMemory_.empty() ? recorded.memory : impl_->desktopMemory_;
        impl_->store_.Complete(impl_->partner_, impl_->current_, identities);
    });
}

HRESULT DeviceAgent::EndSession(std::int64_t journal) {
    return impl_->thread_.Call([&] {
        impl_->keys_.reset();
        TypeState* state = impl_->Current();
        if (!state) return S_OK;
        std::u16string name = ToUtf16(impl_->current_);
        state->provider->reportStatus(name.data(), kEndSync, 0);
        // The notification service takes the echoes of this session's
        // writes before the journal that names them goes.
        WaitForNotificationService(60);
        // What the session reported survives a power loss; a flush that
        // failed is the session's failure.
        const HRESULT flushed = FlushDeviceStores();
        if (FAILED(flushed)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(flushed));
            impl_->refusals_.push_back("the device's stores could not be put on the disk at the end of the session (" +
                                       std::string(code) + ")");
        }
        impl_->store_.Settle(impl_->partner_, impl_->current_, journal);
        // Objects known before keys were kept get theirs.
        ChangeRecordReader records(impl_->current_);
        for (const KnownObject& o : impl_->store_.KnownObjects(impl_->partner_, impl_->current_)) {
            if (!o.key.empty()) continue;
            const Bytes key = records.KeyOf(o.oid);
            if (!key.empty()) impl_->store_.SetKnown(impl_->partner_, impl_->current_, o.oid, o.mapped, key);
        }
        return flushed;
    });
}

HRESULT DeviceAgent::SyncData(SDREQUESTW* request) {
    if (!request) return E_INVALIDARG;
    return impl_->thread_.Call([&] {
        const std::string type = ToUtf8(std::u16string_view(request->szObjType));
        auto it = impl_->types_.find(type);
        if (it == impl_->types_.end() || !it->second.handler) return E_FAIL;  // no provider for the type
        return it->second.provider->syncData(request);
    });
}

HRESULT DeviceAgent::ReceivePacket(const DeviceWrite& write, DWORD* oid) {
    *oid = 0;
    return impl_->thread_.Call([&] {
        TypeState* state = impl_->Current();
        if (!state) return E_UNEXPECTED;
        AgentStore& store = impl_->store_;
        const UINT partner = impl_->partner_;
        if (write.journal && !store.BeginWrite(write.journal, partner, impl_->current_, write.oid)) return E_FAIL;
        REPLSETUP setup;
        std::memset(&setup, 0, sizeof setup);
        setup.cbStruct = sizeof setup;
        setup.fRead = FALSE;
        setup.dwFlags = (write.oid ? 0 : RSF_NEW_OBJECT) | (write.conflict ? RSF_CONFLICT_OBJECT : 0);
        setup.oid = write.oid;
        SetName(setup.szObjType, impl_->current_);
        std::vector<BYTE> packet(write.packet, write.packet + write.size);
        state->handler->Setup(&setup);
        const HRESULT hr = state->handler->SetPacket(packet.data(), static_cast<DWORD>(packet.size()));
        state->handler->Reset(&setup);
        const DWORD object = SUCCEEDED(hr) ? (write.oid ? write.oid : setup.oidNew) : 0;
        const Bytes key = object ? impl_->KeyOf(object) : Bytes();
        if (write.journal) {
            store.CompleteWrite(write.journal, partner, impl_->current_, hr, object, key, write.desktopItem);
        } else if (object) {
            store.SetKnown(partner, impl_->current_, object, true, key, &write.desktopItem);
        }
        *oid = object;
        return SUCCEEDED(hr) && !object ? E_FAIL : hr;
    });
}

bool DeviceAgent::WriteOutcome(std::int64_t journal, HRESULT* hr, DWORD* oid) {
    return impl_->store_.Outcome(journal, hr, oid);
}

Bytes DeviceAgent::Impl::ReadPacket(TypeState& state, const std::string& type, DWORD oid) {
    REPLSETUP setup;
    std::memset(&setup, 0, sizeof setup);
    setup.cbStruct = sizeof setup;
    setup.fRead = TRUE;
    setup.oid = oid;
    SetName(setup.szObjType, type);
    state.handler->Setup(&setup);
    LPBYTE data = nullptr;
    DWORD size = 0;
    const HRESULT hr = state.handler->GetPacket(&data, &size, kRecommendedPacket);
    Bytes packet;
    if (SUCCEEDED(hr) && data) packet.assign(data, data + size);
    state.handler->Reset(&setup);
    return packet;
}

std::vector<DeviceChange> DeviceAgent::TakeChanges() {
    return impl_->thread_.Call([&] {
        std::vector<DeviceChange> changes;
        TypeState* state = impl_->Current();
        if (!state) return changes;
        const std::string type = impl_->current_;
        {
            std::lock_guard<std::mutex> lock(impl_->pendingLock_);
            impl_->pending_.erase(type);
        }
        std::vector<DWORD> unchanged, changed;
        // Without the list nothing can be told, deletions least of all: the
        // session stops.
        if (const HRESULT hr = impl_->Find(type, &unchanged, &changed); FAILED(hr)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
            impl_->refusals_.push_back("the device provider could not list the objects of " + type + " (" + code + ")");
            return changes;
        }
        std::map<DWORD, bool> known = impl_->store_.Known(impl_->partner_, type);
        const std::map<DWORD, ChangeState> verify = impl_->store_.ToVerify(impl_->partner_, type);
        std::set<DWORD> listed(unchanged.begin(), unchanged.end());
        listed.insert(changed.begin(), changed.end());
        const std::set<DWORD> changedSet(changed.begin(), changed.end());

        auto offer = [&](DWORD oid, bool isNew) {
            DeviceChange change;
            change.oid = oid;
            change.isNew = isNew;
            change.packet = impl_->ReadPacket(*state, type, oid);
            if (change.packet.empty()) {
                // An object the provider cannot read now (its item is going
                // away): it is offered again next time.
                ++impl_->unreadable_;
                return;
            }
            // A paired object whose contents are compared goes whether or
            // not it changed, saying what the device can tell of it.
            if (auto v = verify.find(oid); v != verify.end() && !isNew) {
                change.verify = true;
                change.state = v->second;
                change.changed = changedSet.count(oid) != 0;
            }
            changes.push_back(std::move(change));
        };
        impl_->unreadable_ = 0;
        for (DWORD oid : changed) {
            auto it = known.find(oid);
            offer(oid, it == known.end() || !it->second);
        }
        for (DWORD oid : unchanged) {
            auto it = known.find(oid);
            if (it == known.end()) offer(oid, true);
            else if (it->second && verify.count(oid)) offer(oid, false);
        }
        for (const auto& [oid, mapped] : known) {
            if (listed.count(oid)) continue;
            DeviceChange gone;
            gone.oid = oid;
            gone.deleted = true;
            changes.push_back(std::move(gone));
        }
        return changes;
    });
}

void DeviceAgent::ChangeResult(const DeviceChange& change, HRESULT hr) {
    impl_->thread_.Call([&] {
        TypeState* state = impl_->Current();
        if (!state) return;
        const std::string& type = impl_->current_;
        AgentStore& store = impl_->store_;
        const UINT partner = impl_->partner_;
        if (change.deleted) {
            if (SUCCEEDED(hr)) store.Forget(partner, type, change.oid);
            return;
        }
        if (hr == SYNC_E_ITEM_NOT_KEPT) {
            // The desktop does not keep it (a message it sent, one moved to
            // Deleted Items, a duplicate): the device deletes its object.
            REPLSETUP setup;
            std::memset(&setup, 0, sizeof setup);
            setup.cbStruct = sizeof setup;
            setup.oid = change.oid;
            SetName(setup.szObjType, type);
            state->handler->DeleteObj(&setup);
            store.Forget(partner, type, change.oid);
            return;
        }
        if (SUCCEEDED(hr) || hr == SYNC_E_KIND_REFUSED) {
            // Taken (or refused for good): the partnership knows it, its
            // contents are the desktop's, and the change is cleared. A change
            // made since stays for the next session (the provider answers
            // TRUE for it).
            impl_->MakeKnown(type, change.oid, SUCCEEDED(hr), change.desktopItem.empty() ? nullptr : &change.desktopItem);
            store.Verified(partner, type, change.oid);
            if (impl_->Notify(type, ONF_CLEAR_CHANGE, change.oid)) impl_->AddPending(type, change.oid);
        }
        // Any other failure: offered again next session.
    });
}

HRESULT DeviceAgent::DeleteObject(DWORD oid) {
    return impl_->thread_.Call([&] {
        TypeState* state = impl_->Current();
        if (!state) return E_UNEXPECTED;
        REPLSETUP setup;
        std::memset(&setup, 0, sizeof setup);
        setup.cbStruct = sizeof setup;
        setup.oid = oid;
        SetName(setup.szObjType, impl_->current_);
        HRESULT hr = state->handler->DeleteObj(&setup);
        // An object whose record is gone is deleted already (a session cut
        // short after deleting it asks again): what was asked for is done.
        if (FAILED(hr) && impl_->KeyOf(oid).empty()) hr = S_OK;
        // The partnership no longer has it, whatever the provider found.
        impl_->store_.Forget(impl_->partner_, impl_->current_, oid);
        return hr;
    });
}

Bytes DeviceAgent::ObjectPacket(DWORD oid) {
    return impl_->thread_.Call([&] {
        TypeState* state = impl_->Current();
        return state ? impl_->ReadPacket(*state, impl_->current_, oid) : Bytes();
    });
}

}  // namespace qb::harness
