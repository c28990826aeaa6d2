// The contact packet as the device defines it: the kind property that opens
// every packet and the keep-picture flag that ends the desktop's. The device
// contact properties' tags are the device's Pocket Outlook property
// identifiers (device/pimprops.h).
#pragma once

#include <PimSync.h>
#include <device/pimprops.h>
#include <win/types.h>

constexpr DWORD ITEM_KIND_CONTACT = 0;
