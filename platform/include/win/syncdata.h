// What both synchronization managers pass between the two ends: the
// sync-data request record that a desktop provider hands the manager's
// device query (IReplNotify::QueryDevice with QDC_SYNC_DATA) and that the
// device provider's SyncData export receives, and the result codes of the
// synchronization interfaces (facility 0x14) that providers on both ends
// answer.
//
// The desktop record carries the type name in 8 bits (SDREQUESTA), the device
// record in UTF-16 (SDREQUESTW); the manager converts the name and carries
// the data bytes between them. Device code defines QB_DEVICE_SIDE so that
// SDREQUEST names its form. What the data bytes mean is the providers' own
// business (the request codes of each object type).
//
// A get is served by the device in two calls: with no data it only stores
// the answer's size in cbData; with room of that size it writes the answer.
// The desktop sends the get once, with no data; the manager does the two
// calls and hands the answer back in lpData/cbData as a block from
// GlobalAlloc, which the desktop frees with GlobalFree.
#pragma once

#include <win/types.h>

#define SDREQUEST_TYPE_CHARS 100

// Desktop form (32-bit size 116).
struct SDREQUESTA {
    char szObjType[SDREQUEST_TYPE_CHARS];  // "Message" or "Address", NUL-terminated
    BOOL fSet;                             // non-zero: data to the device; 0: data from it
    UINT uCode;                            // request code of the type
    LPBYTE lpData;
    UINT cbData;  // data size; in a get, the size of the device's answer
};

// Device form (32-bit size 216).
struct SDREQUESTW {
    WCHAR szObjType[SDREQUEST_TYPE_CHARS];
    BOOL fSet;
    UINT uCode;
    LPBYTE lpData;
    UINT cbData;
};

#ifdef QB_DEVICE_SIDE
using SDREQUEST = SDREQUESTW;
#else
using SDREQUEST = SDREQUESTA;
#endif
using PSDREQUEST = SDREQUEST*;

// ---- Result codes of the synchronization interfaces (facility 0x14) -----------
#define FACILITY_SYNC 0x14
#define RWRN_LAST_PACKET QB_HR(0x00140001)            // the last (here the only) packet of an object
#define SYNC_E_CANCELLED QB_HR(0x80140003)
#define SYNC_E_DUPLICATES QB_HR(0x80140004)
#define SYNC_E_IGNORE_CONFLICT QB_HR(0x80140005)
#define SYNC_E_OBJECT_GONE QB_HR(0x80140007)
#define SYNC_E_OBJECT_UNREADABLE QB_HR(0x80140008)
#define SYNC_E_STORE_REFUSED QB_HR(0x80140010)
#define SYNC_E_ITEM_NOT_KEPT QB_HR(0x80140011)
#define SYNC_E_KIND_REFUSED QB_HR(0x80140012)
#define SYNC_E_CONFLICT_SETTING_2 QB_HR(0x80140017)
#define SYNC_E_CONFLICT_SETTING_1 QB_HR(0x80140018)
#define SYNC_E_RECORD_FAILED QB_HR(0x80140100)         // the device answers it for a change record it cannot use
#define SYNC_E_PACKET_FAILED QB_HR(0x80140101)

