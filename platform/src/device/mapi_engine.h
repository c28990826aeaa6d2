// The device message store behind the MAPI objects: one SQLite file per
// device machine holding every store, folder, message, attachment and
// recipient with their properties, and the notification thread that calls
// the advise sinks.
#pragma once

#include <device/mapi.h>
#include <qb/world.h>

#include "device/call_queue.h"
#include "device/mapi_common.h"

#include <qb/sqlite.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qb::devmapi {

// Entry identifier layout: 4 flag bytes (0), the store's 16-byte MAPIUID,
// the object type (u32 LE), the object's row id (u64 LE).
constexpr ULONG kEntryIdSize = 32;

struct ObjectInfo {
    ULONGLONG id = 0;
    ULONGLONG store = 0;  // row id of the store (its own id for a store)
    ULONG type = 0;       // MAPI_STORE, MAPI_FOLDER, MAPI_MESSAGE, MAPI_ATTACH, MAPI_MAILUSER
    ULONGLONG parent = 0;
    ULONG num = 0;  // attachment number or recipient row id
};

// A property value as the store keeps it: its tag and its bytes (integers
// little-endian, strings without terminator, UTF-16LE for PT_UNICODE).
struct StoredValue {
    ULONG tag = 0;
    std::vector<BYTE> bytes;
};

struct Problem {
    ULONG index;
    ULONG tag;
    SCODE scode;
};

struct Event {
    ULONG type = 0;
    ULONG objType = 0;
    ULONGLONG store = 0;
    ULONGLONG object = 0;
    ULONGLONG parent = 0;
    ULONGLONG oldParent = 0;
    std::vector<BYTE> id, parentId, oldId, oldParentId;
};

// Calls advise sinks on the machine's notification thread, one
// registration at a time. A registration has at most one call waiting:
// changes made while it waits join it, so a sink that is slower than the
// changes hears of them in fewer, larger batches (everything that came
// since its last call), as a device's notification queue drains.
class Notifier {
public:
    explicit Notifier(Machine& machine) : calls_(machine) {}
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    struct Registration {
        ULONGLONG store = 0;   // 0: every store
        ULONGLONG object = 0;  // 0: the whole store; else the object and its children
        ULONG mask = 0;
        IMAPIAdviseSink* sink = nullptr;  // referenced while registered
        const void* owner = nullptr;
        std::vector<Event> waiting;  // for the call queued and not yet begun
        bool queued = false;
    };
    ULONG Add(const Registration& r);
    // Drops a registration and its queued calls; waits for its call in
    // flight unless called from that call. False when unknown.
    bool Remove(ULONG connection);
    void RemoveOwner(const void* owner);
    void Post(const std::vector<Event>& events);

private:
    // The queued call of a registration: what waits for it, in one batch.
    void Deliver(ULONG connection, IMAPIAdviseSink* sink);

    std::mutex mutex_;
    std::map<ULONG, Registration> registrations_;
    ULONG next_ = 1;
    devstores::CallQueue calls_;
};

// Changes made through a message object (the message, its attachments,
// their property streams) are notified when the object is saved
// (SaveChanges) or let go, all in one batch, as a message store notifies a
// message once it is saved: one notification of a provider's new message
// rather than one per property call. A message made through the object
// (Engine::Batch) is also stored that way: its calls are steps of one
// transaction, committed when the object is saved or let go, so that a new
// message costs one commit and a killed process leaves none half made.
// Each step is undone alone when it fails, so a call's answer is still
// what the store holds; a write of any other caller commits the open batch
// first. Calls through an object that opened an existing message commit on
// their own. The object whose calls run on this thread is named by a
// ChangeOwnerScope; without one, changes are notified when they are
// committed.
class ChangeOwnerScope {
public:
    explicit ChangeOwnerScope(const void* owner);
    ~ChangeOwnerScope();
    ChangeOwnerScope(const ChangeOwnerScope&) = delete;
    ChangeOwnerScope& operator=(const ChangeOwnerScope&) = delete;

private:
    const void* previous_;
};

class Engine : public MachineState {
public:
    explicit Engine(Machine& machine);
    ~Engine() override;

    // The engine of the calling thread's machine.
    static Engine& Current();

    Machine& Owner() const { return machine_; }
    Notifier& Notifications() { return notifier_; }

    // Initialisation count (MAPIInitialize / MAPIUninitialize).
    HRESULT Initialize();
    void Uninitialize();
    bool Initialized();

    // Makes what was committed since the last flush survive a power loss
    // (qb::FlushDeviceStores).
    HRESULT Flush();
    // Stores what a message object changes in one transaction (see
    // ChangeOwnerScope), from its next call on.
    void Batch(const void* owner);
    // Commits what a message object changed and notifies it (see
    // ChangeOwnerScope): at its SaveChanges and, gone = true, when it goes.
    // A failure when its batch could not be committed: nothing of the
    // batch is stored or notified.
    HRESULT Announce(const void* owner, bool gone = false);
    // Null once the engine is gone: a message object that outlives its
    // machine has nothing left to announce to.
    std::shared_ptr<std::atomic<Engine*>> Life() const { return life_; }

    // ---- Identifiers ----
    std::vector<BYTE> EntryId(const ObjectInfo& o);
    // MAPI_E_INVALID_ENTRYID for bytes of another form, MAPI_E_NOT_FOUND
    // for an object that does not exist (any more).
    HRESULT Resolve(ULONG cb, const void* entryId, ObjectInfo* out);
    HRESULT Compare(ULONG cb1, const void* e1, ULONG cb2, const void* e2, bool* equal);
    bool Lookup(ULONGLONG id, ObjectInfo* out);

    // ---- Stores ----
    HRESULT CreateStore(std::u16string_view displayName, std::u16string_view transport, ObjectInfo* store);
    std::vector<ULONGLONG> Stores();
    // Removes a store with everything in it.
    HRESULT DeleteStore(ULONGLONG store);

    // ---- Properties ----
    // tags == nullptr reads every property (computed ones included); a tag
    // with PT_UNSPECIFIED matches the stored type.
    HRESULT GetProps(const ObjectInfo& o, const std::vector<ULONG>* tags, std::vector<std::optional<StoredValue>>* out);
    HRESULT SetProps(const ObjectInfo& o, const std::vector<StoredValue>& values, std::vector<Problem>* problems);
    HRESULT DeleteProps(const ObjectInfo& o, const std::vector<ULONG>& tags, std::vector<Problem>* problems);
    // Exact tag; MAPI_E_NOT_FOUND when the object has no such value.
    HRESULT ReadProp(const ObjectInfo& o, ULONG tag, std::vector<BYTE>* bytes);
    HRESULT WriteProp(const ObjectInfo& o, ULONG tag, const std::vector<BYTE>& bytes);

    // ---- Hierarchy ----
    std::vector<ULONGLONG> Children(ULONGLONG parent, ULONG type);
    HRESULT CreateFolder(const ObjectInfo& parent, std::u16string_view name, std::u16string_view comment,
                         bool openIfExists, ObjectInfo* out);
    HRESULT DeleteFolder(const ObjectInfo& parent, const ObjectInfo& folder, ULONG flags);
    HRESULT CreateMessage(const ObjectInfo& folder, const std::vector<StoredValue>& props, ObjectInfo* out);
    // Messages that are not in the source folder are skipped
    // (MAPI_W_PARTIAL_COMPLETION). Both folders must be of one store.
    HRESULT CopyMessages(const ObjectInfo& source, const std::vector<ObjectInfo>& messages, const ObjectInfo& dest,
                         bool move, std::vector<ObjectInfo>* copies);
    HRESULT DeleteMessages(const ObjectInfo& folder, const std::vector<ObjectInfo>& messages);
    HRESULT CreateAttach(const ObjectInfo& message, ObjectInfo* out);
    HRESULT FindAttach(const ObjectInfo& message, ULONG num, ObjectInfo* out);
    HRESULT DeleteAttach(const ObjectInfo& message, ULONG num);
    HRESULT ModifyRecipients(const ObjectInfo& message, ULONG flags,
                             const std::vector<std::vector<StoredValue>>& entries);

private:
    bool OpenDb();
    bool EnsureOpen();
    bool StoreUid(ULONGLONG store, MAPIUID* uid);
    bool FindStoreByUid(const BYTE* uid, ULONGLONG* store);
    bool InsertObject(ULONGLONG store, ULONG type, ULONGLONG parent, ULONG num, ULONGLONG* id);
    bool PutProp(ULONGLONG obj, const StoredValue& v);
    bool RemoveProp(ULONGLONG obj, ULONG id);
    // The message as it is now, when it still lies in the folder.
    bool MessageIn(const ObjectInfo& wanted, const ObjectInfo& folder, ObjectInfo* now);
    // One step for each listed message that lies in `folder`, in one
    // transaction (see the definition).
    template <class Step>
    HRESULT ChangeMessagesIn(const ObjectInfo& folder, const std::vector<ObjectInfo>& messages, Step step);
    // Deletes an object row; its properties and children go with it.
    bool DeleteObject(ULONGLONG id);
    bool NextNumber(ULONGLONG message, const char* column, ULONG* num);
    bool CopyTree(ULONGLONG from, ULONGLONG newParent, ULONGLONG* newId);
    void Computed(const ObjectInfo& o, std::vector<StoredValue>* out);
    bool IsComputed(const ObjectInfo& o, ULONG tag);
    void StoredProps(ULONGLONG obj, std::vector<StoredValue>* out);
    Event MakeEvent(ULONG type, const ObjectInfo& o, const ObjectInfo* parent, const ObjectInfo* oldParent,
                    const ObjectInfo* oldObject);
    // A change to an attachment or a recipient is a change of its message.
    void NoteModified(const ObjectInfo& o, std::vector<Event>* events);
    // One write call: a transaction of its own, or a step of its message
    // object's batch.
    class Write;
    HRESULT Commit(Write& tx, std::vector<Event>* events);
    // Commits the open batch; false when that failed (then nothing of it is
    // stored, and its owner's next Announce fails).
    bool EndBatch();

    Machine& machine_;
    std::recursive_mutex mutex_;
    qb::sql::Database db_;
    // What each message object changed and has not yet announced.
    std::map<const void*, std::vector<Event>> unannounced_;
    // The message objects whose changes are batched, the one whose batch is
    // open (a transaction on db_), and those whose batch was lost.
    std::set<const void*> batched_, lost_;
    const void* batchOwner_ = nullptr;
    std::shared_ptr<std::atomic<Engine*>> life_;
    int initCount_ = 0;
    std::map<ULONGLONG, MAPIUID> uids_;
    Notifier notifier_;
};

// Private interface identifier that our MAPI objects answer with their
// internal object (to recognise a folder handed to CopyMessages).
extern const IID IID_QbMapiObject;

struct InternalObject {
    Engine* engine;
    ObjectInfo info;
};

// Conversions between SPropValue and the store's form.
HRESULT ToStored(const SPropValue& v, StoredValue* out);
// Fills *out, allocating strings and bytes "more" onto parent.
HRESULT ToPropValue(const StoredValue& v, void* parent, SPropValue* out);
// A PT_ERROR value saying MAPI_E_NOT_FOUND for the tag.
void NotFoundValue(ULONG tag, SPropValue* out);
// Builds a MAPIAllocateBuffer array of the values (missing ones as
// PT_ERROR); *warning is MAPI_W_ERRORS_RETURNED when one is missing.
HRESULT BuildPropArray(const std::vector<ULONG>* tags, const std::vector<std::optional<StoredValue>>& values,
                       ULONG* count, LPSPropValue* array, HRESULT* warning);
HRESULT BuildProblems(const std::vector<Problem>& problems, LPSPropProblemArray* out);
std::vector<ULONG> TagsOf(const SPropTagArray* tags);
std::u16string ToU16(const std::vector<BYTE>& bytes);
std::vector<BYTE> FromU16(std::u16string_view s);

}  // namespace qb::devmapi
