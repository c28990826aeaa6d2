// What the two ends of the contact, appointment and task packets agree on
// beyond Pocket Outlook's property identifiers (device/pimprops.h, which are
// the tags of the table properties): the packet's own tags. The desktop
// contacts provider and the device provider both include this header.
#pragma once

#include <win/types.h>

// The first property of every contact, appointment and task packet: the
// item's kind (0 contact, 1 appointment, 2 task).
constexpr DWORD PKT_ITEM_KIND = 0x60020003;
// BOOL, desktop packets only: non-zero leaves the device contact's picture
// alone.
constexpr DWORD PKT_KEEP_PICTURE = 0x6005000B;
