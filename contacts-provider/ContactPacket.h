// The contact packet as the device defines it: the kind property that opens
// every packet and the keep-picture flag that ends the desktop's. The device
// contact properties' tags are the device's Pocket Outlook property
// identifiers (device/pimprops.h).
#pragma once

#include <device/pimprops.h>
#include <win/types.h>

constexpr DWORD PKT_ITEM_KIND = 0x60020003;     // u32: 0 for a contact
constexpr DWORD PKT_KEEP_PICTURE = 0x6005000B;  // BOOL: 1 = the device keeps its own picture
constexpr DWORD ITEM_KIND_CONTACT = 0;
