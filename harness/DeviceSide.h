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
// the partnership knows, so that it can tell deletions.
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
    Bytes desktopItem;     // the scripted device's note of what it stands for (not used by the manager)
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
