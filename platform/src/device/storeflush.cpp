// qb::FlushDeviceStores (device/storeflush.h).
#include <device/storeflush.h>

#include <device/cedb.h>
#include <qb/faults.h>
#include <win/base.h>

#include "device/mapi_engine.h"
#include "device/poom_store.h"

namespace qb {

HRESULT FlushDeviceStores() {
    QB_RETURN_IF_INJECTED("FlushDeviceStores");
    HRESULT result = devmapi::Engine::Current().Flush();
    const HRESULT items = poomimpl::PoomStore::Current().Flush();
    if (SUCCEEDED(result)) result = items;
    // A null volume identifier flushes every mounted volume.
    if (!CeFlushDBVol(nullptr) && SUCCEEDED(result)) result = HRESULT_FROM_WIN32(GetLastError());
    return result;
}

}  // namespace qb
