// What the desktop manager reaches on the device during a session: the
// packets it writes there, the device's own changes it brings back, the
// deletions both ways, and the sync-data requests a desktop provider sends
// through QueryDevice(QDC_SYNC_DATA). The device sync agent (DeviceAgent.h)
// answers these with the device provider; the scripted device
// (ScriptedDevice.h) plays a device for the mail provider's own tests.
//
// Device objects are named by their identifier (the CEOID the device
// provider reports). Which desktop object stands for which device object is
// the desktop manager's to keep; the device side keeps which of its objects
// the partnership knows, so that it can tell deletions, and the desktop's
// object bytes it last heard for each, so that a desktop that lost its
// memory can have it back.
//
// Anchors (Anchor.h): before a session's first write both sides mark the
// type's stores with a new anchor (the device's half is MarkAnchor), so that
// a store, or a manager's memory, put back from an older copy is noticed at
// the next session (Recall hears the desktop's record and answers the
// device's).
//
// Re-merge: when the stores either side's knowledge describes were made
// anew, replaced, put back from an older copy or lost (or a manager's memory
// was), the type's session starts over from what both sides hold. The
// desktop asks what the device knows (Recall), plans once which objects both
// sides can still name, records the plan and tells the device (Remerge);
// every other object is new to the other side, matched by content where the
// desktop's provider finds a duplicate, and nothing is deleted because of
// the change. A paired object one side cannot tell its changes of is
// offered by the device with its packet (`verify`), and the two sides'
// contents are compared. The new identities count once the session
// completed (SessionCompleted).
#pragma once

#include "Anchor.h"
#include "IdentityStore.h"

#include <MessageSync.h>
#include <win/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qb::harness {

// One object the desktop writes on the device.
struct DeviceWrite {
    DWORD oid = 0;        // the device object; 0: a new one
    Bytes desktopItem;    // object bytes of the desktop object it stands for
    const BYTE* packet = nullptr;
    DWORD size = 0;
    // The desktop's version of an object both sides changed, which won the
    // conflict: the write setup carries RSF_CONFLICT_OBJECT.
    bool conflict = false;
    // The desktop manager's journal number of this write: a device side
    // that keeps it can tell the outcome after a crash (WriteOutcome).
    std::int64_t journal = 0;
};

// One object the device reports since the last session.
struct DeviceChange {
    DWORD oid = 0;
    bool isNew = false;    // the partnership does not know it yet
    bool deleted = false;  // the device deleted it
    Bytes packet;          // what SetPacket receives (not for deletions)
    // What it stands for on the desktop: in ChangeResult, the desktop
    // object's bytes when the desktop keeps it (the scripted device also
    // notes its own here).
    Bytes desktopItem;
    // A paired object of a re-merge whose contents are compared with the
    // desktop item's (whether or not it changed), with what the device can
    // tell of its changes; `changed`: its records say it changed since the
    // last session.
    bool verify = false;
    ChangeState state = ChangeState::Tracked;
    bool changed = true;
};

// A device object as the device can still name it at the start of a
// session: `oid` now, `previous` the identifier the partnership knew it by
// (the same, unless the change records were made anew and the object found
// again by the item its record names), and the desktop's bytes last heard.
struct RecalledObject {
    DWORD oid = 0;
    DWORD previous = 0;
    Bytes desktopItem;
};

// What the device knows of a type's partnership.
struct DeviceKnowledge {
    bool knows = false;     // it has synchronized the type with this desktop
    // Why the device's own stores, or its own memory, call for a re-merge now
    // ("" when they do not), and the reason of a re-merge it recorded that
    // did not complete ("" when none).
    std::string remerge;
    std::string inProgress;
    Bytes memory;           // the identity of the desktop's identities store it last heard
    AnchorRecord anchors;   // its record of the type's anchors (empty: none, its memory of the type is gone)
    // What its objects can tell: `recordsValid`, the identifiers the
    // partnership knew still name the same objects (otherwise `previous`
    // is found again by the item a record names); `state`, what it can tell
    // of its own changes; `absence`, an object gone from its store was
    // deleted there by the device's user.
    bool recordsValid = true;
    ChangeState state = ChangeState::Tracked;
    bool absence = true;
    // The objects it holds now that the partnership knew (every current
    // object while `recordsValid`, with the desktop's bytes where it knows
    // them; during a re-merge that did not complete, what it made known
    // then has `previous` 0), and the ones it knew that are gone.
    std::vector<RecalledObject> objects;
    std::vector<RecalledObject> gone;
};

// One object both sides hold, as the desktop pairs them in a re-merge, and
// whether the device offers it for its contents to be compared.
struct RemergePair {
    DWORD oid = 0;
    Bytes desktopItem;
    bool verify = false;
    ChangeState state = ChangeState::Tracked;
};

class DeviceSide {
public:
    virtual ~DeviceSide() = default;

    // The object type of the session about to run; a failure leaves the
    // type out of the session (the device does not synchronize it).
    virtual HRESULT BeginSession(const std::string& type) { return type.empty() ? E_INVALIDARG : S_OK; }
    // The session of the type is over (after the desktop saved what it knows
    // when it completed): writes journalled up to `journal` need no outcome
    // any more, and what the device stores hold is put on the disk. A
    // failure to do so is answered.
    virtual HRESULT EndSession(std::int64_t journal) {
        (void)journal;
        return S_OK;
    }
    // Why the device cannot go on with the session: its stores' refusals
    // and its provider's failures (each naming what failed); empty when it
    // can.
    virtual std::vector<std::string> Refusals() { return {}; }

    // What the device knows of the session's type; `desktopMemory` is the
    // identity of the desktop's identities store, which the device records
    // when the session completes, and `desktopAnchors` the desktop's record
    // of the type's anchors, which vouch for the device's stores when the
    // device's own memory is lost or older.
    virtual HRESULT Recall(const Bytes& desktopMemory, const AnchorRecord& desktopAnchors, DeviceKnowledge* knowledge) {
        (void)desktopMemory, (void)desktopAnchors;
        *knowledge = DeviceKnowledge();
        return S_OK;
    }
    // The device's half of marking the type's stores with a new anchor:
    // recorded as pending, written into its stores, recorded as its anchor.
    virtual HRESULT MarkAnchor(const Bytes& anchor) {
        (void)anchor;
        return S_OK;
    }
    // The session is a re-merge: the device sets its knowledge of the type
    // aside (unless a re-merge cut short did, whose plan `restart` replaces)
    // and knows the paired objects, in one step.
    virtual HRESULT Remerge(const std::string& reason, const std::vector<RemergePair>& pairs, bool restart) {
        (void)reason, (void)pairs, (void)restart;
        return S_OK;
    }
    // An object's packet as the device makes it now (empty when it cannot):
    // what names an object whose write failed.
    virtual Bytes ObjectPacket(DWORD oid) {
        (void)oid;
        return {};
    }
    // The desktop saved the session's outcome (called before EndSession):
    // a re-merge is over, and the stores' identities now hold.
    virtual void SessionCompleted() {}

    // One sync-data request in the device's form, as the device provider's
    // SyncData export takes it; called on the device machine. A get is
    // called twice by the manager: without data (the device stores the
    // answer's size in cbData), then with a block of that size.
    virtual HRESULT SyncData(SDREQUESTW* request) = 0;
    // Writes a desktop packet: the device's SetPacket answer, and in *oid
    // the device object it is now (for a new object, the one made).
    virtual HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) = 0;
    // What came of a journalled write whose answer the desktop never heard
    // (it crashed): true with the answer and object when the device knows.
    virtual bool WriteOutcome(std::int64_t journal, HRESULT* hr, DWORD* oid) {
        (void)journal, (void)hr, (void)oid;
        return false;
    }
    // The device's changes for this session: new, changed and deleted
    // objects.
    virtual std::vector<DeviceChange> TakeChanges() = 0;
    // The desktop's answer to one change (SetPacket's or the deletion's):
    // success makes the change known and cleared; SYNC_E_ITEM_NOT_KEPT makes
    // the device delete its object; any other failure leaves it to be
    // offered again next session.
    virtual void ChangeResult(const DeviceChange& change, HRESULT hr) = 0;
    // The desktop deleted the object standing for a device object.
    virtual HRESULT DeleteObject(DWORD oid) = 0;
};

}  // namespace qb::harness
