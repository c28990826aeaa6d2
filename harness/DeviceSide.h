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
// Re-merge: when the stores either side's knowledge describes were made
// anew, replaced or lost (or the desktop's memory was), the type's session
// starts over from what both sides hold. The desktop asks what the device
// knows (Recall), pairs what both sides can still name, and tells the
// device (Remerge); every other object is new to the other side, matched by
// content where the desktop's provider finds a duplicate, and nothing is
// deleted because of the change. The new identities count once the session
// completed (SessionCompleted).
#pragma once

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
    std::string remerge;    // why the device's own stores call for a re-merge ("" when they do not)
    Bytes memory;           // the identity of the desktop's identities store it last heard
    std::vector<RecalledObject> objects;
};

// One object both sides hold, as the desktop pairs them in a re-merge.
struct RemergePair {
    DWORD oid = 0;
    Bytes desktopItem;
};

class DeviceSide {
public:
    virtual ~DeviceSide() = default;

    // The object type of the session about to run; a failure leaves the
    // type out of the session (the device does not synchronize it).
    virtual HRESULT BeginSession(const std::string& type) { return type.empty() ? E_INVALIDARG : S_OK; }
    // The session of the type is over and the desktop has saved what it
    // knows: writes journalled up to `journal` need no outcome any more.
    virtual void EndSession(std::int64_t journal) { (void)journal; }
    // Why the device cannot go on with the session: its stores' refusals
    // and its provider's failures (each naming what failed); empty when it
    // can.
    virtual std::vector<std::string> Refusals() { return {}; }

    // What the device knows of the session's type; `desktopMemory` is the
    // identity of the desktop's identities store, which the device records
    // when the session completes.
    virtual HRESULT Recall(const Bytes& desktopMemory, DeviceKnowledge* knowledge) {
        (void)desktopMemory;
        *knowledge = DeviceKnowledge();
        return S_OK;
    }
    // The session is a re-merge: the device sets its knowledge of the type
    // aside (unless a re-merge cut short did) and knows the paired objects.
    virtual HRESULT Remerge(const std::string& reason, const std::vector<RemergePair>& pairs) {
        (void)reason, (void)pairs;
        return S_OK;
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
