// What the desktop manager reaches on the device during a session: the
// packets it carries there, the device's own changes it brings back, the
// deletions, and the sync-data requests a desktop provider sends through
// QueryDevice(QDC_SYNC_DATA). The device provider will answer these; until
// it exists the scripted device (ScriptedDevice.h) does, as the device would.
#pragma once

#include "IdentityStore.h"

#include <MessageSync.h>
#include <win/types.h>

#include <vector>

namespace qb::harness {

// One object the device reports changed since the last session.
struct DeviceChange {
    DWORD oid = 0;      // the device's object id
    bool isNew = false; // no desktop object yet (RSF_NEW_OBJECT)
    bool deleted = false;  // the device deleted it: the desktop deletes its object (DeleteObj)
    Bytes desktopItem;  // object bytes of the desktop object it stands for (existing objects)
    Bytes packet;       // what SetPacket receives (not for deletions)
};

class DeviceSide {
public:
    virtual ~DeviceSide() = default;

    // One sync-data request in the device's form, as the device provider's
    // SyncData export takes it; called on the device machine. A get is
    // called twice by the manager: without data (the device stores the
    // answer's size in cbData), then with a block of that size.
    virtual HRESULT SyncData(SDREQUESTW* request) = 0;
    // A packet the desktop sent for one of its objects (GetPacket's
    // output), on the device machine.
    virtual void ReceivePacket(const Bytes& desktopItem, const BYTE* packet, DWORD size) = 0;
    // The device's changes for this session.
    virtual std::vector<DeviceChange> TakeChanges() = 0;
    // The desktop's answer to one change (SetPacket's or DeleteObj's result):
    // SYNC_E_ITEM_NOT_KEPT makes the device delete its object; any other
    // failure leaves it to be offered again next session.
    virtual void ChangeResult(const DeviceChange& change, HRESULT hr) = 0;
    // The desktop deleted one of its objects.
    virtual void DesktopDeleted(const Bytes& desktopItem) = 0;
};

}  // namespace qb::harness
