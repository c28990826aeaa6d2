// One session of the desktop synchronization manager with one provider, run
// phase by phase as the manager drives a store:
//
//   Load        the provider's class from the partnership's registration
//               (ProgID -> CLSID -> InprocServer32), its class factory, the
//               store; with a device, the device's side of the type opens
//   EnableTest  ReportStatus(RSC_OBJ_TYPE_ENABLED) with the type name
//   Initialize  Initialize with the manager's IReplNotify
//   StoreInfo   GetStoreInfo twice (size, then identifier)
//   Restore     the identities persisted for the partnership: CompareStoreIDs
//               against the stored identifier, the desktop store file's
//               identity against the recorded one, what the device knows
//               (Recall); then BytesToObject of the folder and of every
//               item, or a re-merge (below); then the journal of a session
//               that did not finish (the mappings it made, the outcome of
//               writes whose answer it never heard, asked of the device)
//   Folder      GetFolderInfo, IsFolderChanged
//   Enumerate   FindFirstItem/FindNextItem/FindItemClose, each item matched
//               with the persisted ones by CompareItem; IsItemChanged,
//               UpdateItem, IsItemReplicated, IsValidObject
//   Pump        the provider's window messages: item notifications of
//               changes made while the session runs join the enumeration's
//   Exchange    with a device: its changes are taken first, so that an
//               object changed on both sides is a conflict
//               (GetConflictInfo, then the configured winner), and one
//               deleted on one side and changed on the other keeps the
//               change (it goes to the deleting side as new); then
//     to the device    Setup/GetPacket/Reset (read) of every new or changed
//                      item, the packet written on the device; desktop
//                      deletions deleted there
//     from the device  Setup/SetPacket/Reset (write) of each device change
//                      (new objects with RSF_CHECK_DUPLICATES), a kept write
//                      followed by UpdateItem; device deletions by DeleteObj;
//                      each answer goes back to the device
//   Resend      items the provider reported changed while device objects
//               were written (a merged contact) go to the device again
//   Duplicates  after the first session of a partnership, RemoveDuplicates
//   Persist     ObjectToBytes of the folder and the kept items with their
//               device objects, saved (which empties the journal)
//   Release     FreeObject of every handle, the handler's Release,
//               RSC_RELEASE, the store's Release, DllCanUnloadNow
//
// Re-merge: when the provider's store identifier or the identity of the
// desktop store file behind it changed, when the device's stores changed
// (its change volume or database made anew, its Pocket Outlook or message
// store another one), or when the desktop's identities of the partnership
// were lost while the device still knows it, the session starts over from
// what both sides hold. Objects both sides can still name are paired again
// (the persisted identities, with the device objects found again by what
// their change records name; or, when the desktop's identities were lost,
// the device's record of the desktop's bytes); every other object is new to
// the other side. Device objects go first, with RSF_CHECK_DUPLICATES: one
// the provider finds a duplicate of is paired with the new desktop item
// whose packet agrees with it most, and stays on the device. Nothing is
// deleted on either side because of the change. The new identities are
// saved, and the device's recorded, only when the session completes: a
// re-merge cut short is taken up again by the next session, whose journal
// keeps it from doubling anything.
//
// Store refusals: a store of either machine that refused its file
// (qb/storerefusals.h, attributed by StoreFiles.h), the device's failure to
// go on (DeviceSide::Refusals) or the identities store refusing its own
// file stop the session before anything moves, with the reasons in the
// result (kStoreRefused).
//
// Every call is recorded in the result's event log. Every write between the
// two sides is journalled before it goes and completed when its answer is
// back, so a session killed at any point is finished by the next one
// without making duplicates (see IdentityStore.h). A packet the provider
// could not make, or that the device did not take, is offered again next
// session; so is a device object whose write failed (the device keeps it).
#pragma once

#include "DeviceSide.h"
#include "IdentityStore.h"
#include "ManagerNotify.h"
#include "ManagerWindow.h"
#include "Partnership.h"

#include <desktop/replstore.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qb::harness {

// A session that a store's refusal of its file stopped before anything
// moved (ERROR_FILE_CORRUPT); SessionResult::refusals name the files.
constexpr HRESULT kStoreRefused = static_cast<HRESULT>(0x80070570);

enum class Phase {
    Load, EnableTest, Initialize, StoreInfo, Restore, Folder, Enumerate, Pump, ToDevice, FromDevice, Resend, Duplicates,
    Persist, Release
};
const char* PhaseName(Phase phase);

struct SessionEvent {
    Phase phase;
    std::string call;  // the interface call, e.g. "GetStoreInfo"
    HRESULT hr;        // its result (BOOL and int answers as they came)
    std::string detail;
};

// What one side holds that the other has to hear about, by object bytes.
struct SideChanges {
    std::vector<Bytes> added;
    std::vector<Bytes> changed;
    std::vector<Bytes> deleted;
    size_t unchanged = 0;
    size_t notReplicated = 0;  // enumerated, but the provider keeps them out
};

// Who keeps an object changed on both sides since the last session: the
// manager asks the provider to describe the conflict (GetConflictInfo) and
// takes this answer in the user's place.
enum class ConflictWinner { Desktop, Device };

// How far a session has come, for a progress line: objects handled so far
// and in all in the current direction.
struct SessionProgress {
    Phase phase;
    size_t done;
    size_t total;
};

struct SessionOptions {
    DWORD deviceId = 1;  // the partnership's device
    std::string objectType;
    // Empty: the ProgID the partnership registered for the object type.
    std::string progId;
    UINT initFlags = 0;  // ISF_* for Initialize
    // The identities file; empty: IdentityStore::DefaultPath().
    std::string identitiesPath;
    // The device packets go to and come from, and that answers sync-data
    // requests (not owned). Without one the session ends with the desktop's
    // changes found and QDC_SYNC_DATA answers E_NOTIMPL.
    DeviceSide* device = nullptr;
    // Runs after the enumeration, before the manager pumps the provider's
    // messages: changes made here reach the session through notifications.
    std::function<void()> whileConnected;
    ConflictWinner conflictWinner = ConflictWinner::Desktop;
    std::function<void(const SessionProgress&)> progress;
};

// One object carried between the two sides.
struct PacketTransfer {
    Bytes item;        // the desktop object's bytes (empty for a new device object not kept)
    DWORD oid = 0;     // the device object
    bool isNew = false;
    bool deleted = false;    // a deletion, not a packet
    bool duplicate = false;  // the provider found the new device object a duplicate (RSF_DUPLICATE_OBJECT)
    bool matched = false;    // a re-merge paired the duplicate with the desktop item it duplicates
    HRESULT hr = S_OK; // GetPacket's, SetPacket's or DeleteObj's answer
    HRESULT deviceHr = S_OK;  // to the device: the device's answer to the write or deletion
    DWORD size = 0;    // packet bytes
    std::string title;  // what a user knows it by (a subject or a name), where a packet told it
    // Why it failed, in the provider's words and those of the store that
    // could not read it ("" when they said nothing).
    std::string reason;
};

// An object changed on both sides.
struct ConflictRecord {
    Bytes item;
    DWORD oid = 0;
    HRESULT info = S_OK;  // GetConflictInfo's answer
    std::string localName, localDesc, remoteName, remoteDesc;
    std::string title;  // the subject or name the device's packet carries
    bool desktopWon = true;
    // Found by a re-merge: a pair whose contents differ while neither side
    // can tell that it alone changed them.
    bool remerge = false;
};

// An object deleted on one side and changed on the other: the change wins,
// whoever wins conflicts, and the object goes to the side that deleted it
// again as a new one, so that nothing is lost.
struct DeletionConflict {
    DWORD oid = 0;                 // the device object the partnership knew
    bool deletedOnDevice = false;  // else deleted on the desktop
    std::string title;             // the subject or name the changed side's packet carries
};

struct SessionResult {
    HRESULT hr = S_OK;  // S_OK, or what ended the session early (SYNC_E_STORE_REFUSED: refused)
    Phase endedIn = Phase::Load;
    std::string progId;
    std::string storeDescription;
    Bytes storeId;
    bool restored = false;      // identities of an earlier session were found
    bool storeChanged = false;  // they belonged to another store and were dropped
    bool folderChanged = false;
    size_t restoredItems = 0;
    size_t unreadableIdentities = 0;  // persisted bytes the store refused
    size_t persistedItems = 0;
    SideChanges desktop;
    std::vector<ItemNotification> notifications;  // handles already freed
    std::vector<PacketTransfer> toDevice;
    std::vector<PacketTransfer> fromDevice;
    std::vector<Bytes> deletedOnDesktop;  // objects DeleteObj removed
    std::vector<PacketTransfer> resent;   // sent again after a device write changed them
    std::vector<ConflictRecord> conflicts;
    std::vector<DeletionConflict> deletionConflicts;
    HRESULT removeDuplicates = S_FALSE;   // RemoveDuplicates' answer after a first session (S_FALSE: not called)
    // The journal of a session that did not finish: writes whose mapping
    // was restored from it, and writes whose outcome no side knew (a device
    // object the provider may have taken; it is offered again).
    size_t recovered = 0;
    size_t unresolved = 0;
    // A re-merge: why ("" when the session was not one), the objects both
    // sides could still name, the device objects paired with the desktop
    // item they duplicate, and duplicates left on the device as they are
    // (no desktop item agreed with them), and device objects the desktop
    // does not keep, left on the device too.
    std::string remerge;
    bool remergeResumed = false;  // the plan of a re-merge cut short was taken up
    size_t remergePaired = 0;
    size_t remergeDuplicates = 0;
    size_t remergeLeft = 0;
    size_t remergeNotKept = 0;
    // Pairs whose contents differed, made equal (the side that changed, or
    // held the newer version, kept; conflicts among them in `conflicts`).
    size_t remergeDiffered = 0;
    // Objects one side's user deleted since the last session, deleted on the
    // other side by the re-merge (its stores could tell).
    size_t remergeDeleted = 0;
    // Why the session stopped (kStoreRefused, or a failure a store's refusal
    // explains): each reason names the file or what failed.
    std::vector<std::string> refusals;
    HRESULT canUnloadNow = E_FAIL;
    ULONG notifyRefsLeft = 0;  // references to the manager's notify still held after the release
    std::vector<SessionEvent> events;
    std::vector<std::string> notifyCalls;  // what the provider asked of the notify

    bool Refused() const { return hr == SYNC_E_STORE_REFUSED; }
    // The calls in order, e.g. "ReportStatus", "Initialize", ...
    std::vector<std::string> Calls() const;
    // A readable account of the session.
    std::string Summary() const;
};

// A re-merge's line: what it paired, found, left and made equal; for a
// session that stopped, that the next one takes it up. "" when the session
// was no re-merge.
std::string RemergeLine(const SessionResult& result);

// "kind 11: 01000000 02000000" for object bytes.
std::string DescribeObjectBytes(const Bytes& bytes);

class DesktopSession {
public:
    explicit DesktopSession(SessionOptions options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Runs every phase; a failing phase skips to Release.
    SessionResult Run();

private:
    HRESULT Load();
    HRESULT EnableTest();
    HRESULT InitializeStore();
    HRESULT ReadStoreInfo();
    HRESULT Restore();
    // Restore's re-merge: plans which objects both sides still name (or takes
    // up the recorded plan of one cut short).
    HRESULT Remerge(const std::string& why, bool useDesktopMemory, bool desktopValid, const DeviceKnowledge& device,
                    std::int64_t untrusted);
    HRESULT ResumeRemerge(const RemergePlan& plan);
    // Marks the type's stores with the session's anchor (Anchor.h), both
    // sides, before the first write.
    HRESULT MarkAnchors();
    // A pair a re-merge compares: decides which side's version goes.
    void Verify(HREPLITEM item, const DeviceChange& change, std::vector<DeviceChange>* incoming,
                std::vector<DeviceChange>* overwritten);
    // Items whose device object the device's user deleted (a re-merge found
    // them): deleted here, or sent back as new when changed here.
    void DeleteGoneOnDevice();
    // The stores' refusals that concern the session and the device's
    // failures, into the result; kStoreRefused when there are any.
    HRESULT CheckStores(Phase phase);
    // Records the re-merge's plan (the pairs of items gone here left out
    // unless their user deleted them), and tells the device.
    HRESULT SaveRemerge();
    HRESULT TellRemerge();
    HRESULT OpenFolder();
    HRESULT Enumerate();
    HRESULT Pump();
    HRESULT Exchange();
    HRESULT Resend();
    HRESULT RemoveDuplicateObjects();
    HRESULT Persist();
    void Release();

    void Log(Phase phase, std::string call, HRESULT hr, std::string detail = {});
    Bytes ObjectBytes(Phase phase, HREPLOBJ object);
    void Own(HREPLOBJ object);
    IReplObjHandler* Handler() const;
    // A setup record of the session's folder for one object.
    REPLSETUP Setup(BOOL read, DWORD flags, HREPLITEM item) const;

    // An item the manager keeps, and the device object it stands for (0:
    // none on the device).
    struct Kept {
        HREPLITEM item;
        DWORD oid;
    };
    // The kept entry the store finds equal to `item`, or NULL.
    Kept* FindKept(HREPLITEM item);
    Kept* FindKeptByOid(DWORD oid);
    // Adds an entry to what Persist writes, and to the lookup by handle.
    void AddKept(const Kept& kept);
    void Keep(HREPLITEM item, DWORD oid);
    // Whether a device object stands for the item (or nothing recorded says
    // otherwise).
    bool StandsFor(DWORD oid, HREPLITEM item);
    void Forget(HREPLITEM item);
    void Queue(std::vector<HREPLITEM>& list, HREPLITEM item);
    // Dispatches the messages waiting for this thread's windows.
    void DispatchMessages();
    // Takes the provider's item notifications; deletions are done at once.
    // `writing`: the device object being written, whose own deletion the
    // device learns from the write's answer.
    void TakeNotifications(Phase phase, DWORD writing = 0);
    HRESULT DeleteObject(Phase phase, HREPLITEM item, HRESULT* answer);
    // Restore's second half: the journal of a session that did not finish.
    // Entries up to `untrusted` name device objects by identifiers a
    // re-merge no longer takes: only their numbers count.
    void Recover(std::vector<DWORD>* notKept, std::int64_t untrusted = 0);
    // A restored identity with a device object; `bytes` replace the
    // persisted ones when given.
    void RestoreMapping(const Bytes& bytes, DWORD oid);
    // One desktop item to the device (journalled); false when it did not go.
    bool SendItem(Phase phase, HREPLITEM item, PacketTransfer* transfer);
    // One device change to the desktop (journalled), its answer back to the
    // device.
    void ReceiveChange(const DeviceChange& change, PacketTransfer* transfer);
    void ReceiveAll(const std::vector<DeviceChange>& incoming);
    void DescribeConflict(HREPLITEM item, const DeviceChange& change);
    // What the provider and the stores said of an object whose call failed
    // (the status text set since the call began, the message files that
    // could not be read); "" when nothing.
    std::string FailureReason();
    // The packet the provider makes of an item now (empty when none).
    Bytes ReadPacket(Phase phase, HREPLITEM item);
    // In a re-merge: the new desktop item whose packet agrees most with a
    // device object's (the provider found it a duplicate); NULL when none.
    HREPLITEM FindTwin(const Bytes& devicePacket);
    // A new desktop item's packet, read once (twinPackets_).
    const Bytes& TwinPacket(HREPLITEM item);
    // Pairs new device objects with the items of writes a killed session
    // left without an outcome (or, for an object whose write here it cut
    // short, with any item new here), where the packets carry the same;
    // the paired ones leave `incoming`.
    void MatchUnresolved(std::vector<DeviceChange>* incoming);
    void Progress(Phase phase, size_t done, size_t total) const;

    SessionOptions options_;
    Partnership partnership_;
    SessionResult result_;
    IdentityStore identities_;
    PersistedIdentities persisted_;

    bool comInitialized_ = false;
    HMODULE module_ = nullptr;
    IReplStore* store_ = nullptr;
    std::unique_ptr<ManagerWindow> window_;  // the owner of the provider's message boxes
    ManagerNotify* notify_ = nullptr;
    IUnknown* handler_ = nullptr;
    HREPLFLD folder_ = nullptr;
    std::vector<Kept> restored_;            // from BytesToObject, with their device objects
    std::vector<Kept> kept_;                // what Persist writes
    // kept_'s index by handle (the first entry of each), so that a session
    // of thousands of items does not walk the list once per item.
    std::unordered_map<HREPLITEM, size_t> keptByItem_;
    std::vector<HREPLITEM> toSend_;         // new and changed items, for the device
    std::vector<HREPLITEM> resend_;         // changed while device objects were written
    std::vector<Kept> deletedHere_;         // restored items gone from the store
    std::vector<DWORD> replayNotKept_;      // device objects the journal says were not kept
    std::vector<DWORD> cutShort_;           // device objects whose write here a kill cut short
    // Identities as they were before the enumeration took the current
    // state: an item whose change did not reach the device keeps them, so
    // that the next session finds it changed again.
    std::vector<std::pair<HREPLITEM, Bytes>> before_;
    std::vector<HREPLOBJ> owned_;           // every handle to free at the release
    std::unordered_set<HREPLOBJ> ownedSet_;  // owned_, to look up
    bool deviceOpen_ = false;
    std::int64_t lastJournal_ = 0;
    Bytes desktopStore_;       // the identity of the desktop store file at the start
    std::string desktopStoreWhere_;
    std::vector<std::pair<HREPLITEM, Bytes>> twinPackets_;  // packets of new desktop items, read once
    std::vector<HREPLITEM> unresolved_;  // items of writes the journal knows no outcome of
    std::vector<RemergePair> remergePairs_;  // what a re-merge paired, for the device
    RemergePlan plan_;           // the re-merge as planned (pairs in remergePairs_)
    bool restartDevice_ = false;  // the device's re-merge in progress is planned anew
    std::vector<HREPLITEM> goneOnDevice_;  // items whose device object the device's user deleted
    AnchorRecord anchors_;       // the desktop's record of the type's anchors at the start
    std::uint64_t anchorSequence_ = 0;
    Bytes markedFrom_;           // the anchor the stores carry when the marking begins
    bool ownMemory_ = true;      // the desktop's record of the anchors holds
    bool desktopMarked_ = false; // the desktop store carried a mark or was marked this session
    // The desktop's bytes the device recorded for its objects (and those this
    // session paired): a desktop item is written only over the device object
    // that stands for it.
    std::unordered_map<DWORD, Bytes> deviceItems_;
    // Items changed here whose device object was deleted: the index of their
    // deletion conflict, whose title their packet gives when it goes.
    std::vector<std::pair<HREPLITEM, size_t>> deletedThere_;
};

}  // namespace qb::harness
