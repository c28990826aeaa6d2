// The end of a synchronization on the device (the harness's device sync
// agent): every store of the device made durable at once.
//
// Each store stand-in commits as it goes, so what it reported written
// survives a killed process; a commit reaches the disk for good (survives a
// power loss) only at a flush. The device's own code flushes its record
// volumes where the platform promises it (CeFlushDBVol); the message store
// and the item store have no flush of their own. When a synchronization
// ends, everything it reported must survive a power loss: this flushes the
// calling thread's device's message store, item store and every mounted
// record volume, syncing only what was committed since their last flush.
#pragma once

#include <win/types.h>

namespace qb {

// S_OK, or the failure of the first store that could not be made durable
// (the others are still flushed). Failure injection: "FlushDeviceStores"
// fails the whole flush (nothing is synced).
QB_API HRESULT FlushDeviceStores();

}  // namespace qb
