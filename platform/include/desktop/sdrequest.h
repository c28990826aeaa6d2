// Sync-data requests: the record a desktop provider hands the manager's
// device query (IReplNotify::QueryDevice with QDC_SYNC_DATA) and that the
// device provider's SyncData export receives, the request codes of each
// object type, and the 532-byte attachment record that rides in the
// "Message" requests (and in the message packets' PR_ATTACH_DATA_BIN).
//
// Both ends include this header. The desktop record carries the type name in
// 8 bits (SDREQUESTA), the device record in UTF-16 (SDREQUESTW); the
// platform converts the name and carries the data bytes between them.
// Device code defines QB_DEVICE_SIDE so that SDREQUEST names its form.
//
// Sequences the desktop sends for one message (the device holds the message
// and a lock from code 1 to code 2, so every sequence that begins with 1
// ends with 2):
//   - collecting the attachments of a message composed on the device:
//     1 (entry identifier), then per attachment record 4 (the record) and
//     5 (get: the record back with the full device path of the written
//     file as its name), then 2 (the packet's status);
//   - completing a message the device asked for: 1, 3 with the body record
//     {82, size, 0, name} and 3 per attachment content copied to the device,
//     then 2 (the new status).
//
// A get is served by the device in two calls: with no data it only stores
// the answer's size in cbData; with room of that size it writes the answer.
// The desktop sends the get once, with no data; the manager does the two
// calls and hands the answer back in lpData/cbData as a block from
// GlobalAlloc, which the desktop frees with GlobalFree.
#pragma once

#include <win/types.h>

#include <cstring>
#include <vector>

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

// ---- Request codes of the object type "Message" -------------------------------
#define SYNC_MSG_OPEN 1u            // set: the message's entry identifier
#define SYNC_MSG_CLOSE 2u           // set: u32 status, the message's new PR_MSG_STATUS
#define SYNC_MSG_PUT_CONTENT 3u     // set: an attachment record naming a file in the device's temporary folder
#define SYNC_MSG_SET_ATTACHMENT 4u  // set: an attachment record as the device sent it
#define SYNC_MSG_GET_ATTACHMENT 5u  // get: the record kept by code 4, its name the written file's full path

// ---- Request code of the object type "Address" -----------------------------------
#define SYNC_ADDR_QUERY_ENABLED 5u  // get: a u32 answer

// ---- The attachment record -------------------------------------------------------
// 532 bytes, little-endian, read and written byte by byte (records sit
// unaligned inside packets):
//   0 u32 kind    ATTACH_KIND_CONTENT (82): the content travels; ATTACH_KIND_NAME (32): the name only
//   4 u32 size
//   8 u32 number  the device attachment number (0 from the desktop)
//  12 WCHAR[260]  name, NUL-terminated, at most 259 characters
#define ATTACH_RECORD_SIZE 532u
#define ATTACH_NAME_CHARS 260u
#define ATTACH_KIND_CONTENT 82u
#define ATTACH_KIND_NAME 32u

struct ATTACHRECORD {
    DWORD dwKind;
    DWORD dwSize;
    DWORD dwNumber;
    WCHAR szName[ATTACH_NAME_CHARS];  // always NUL-terminated once read
};

namespace qb::sdr {

inline DWORD ReadU32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

inline void WriteU32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace qb::sdr

// Reads one record from ATTACH_RECORD_SIZE bytes. The name is cut at its
// first NUL and always ends in one (a record whose 260 units hold no NUL
// keeps 259).
inline void ReadAttachRecord(const BYTE* bytes, ATTACHRECORD* record) {
    record->dwKind = qb::sdr::ReadU32(bytes);
    record->dwSize = qb::sdr::ReadU32(bytes + 4);
    record->dwNumber = qb::sdr::ReadU32(bytes + 8);
    const BYTE* name = bytes + 12;
    UINT i = 0;
    for (; i + 1 < ATTACH_NAME_CHARS; ++i) {
        const WCHAR c = static_cast<WCHAR>(name[2 * i] | name[2 * i + 1] << 8);
        if (c == 0) break;
        record->szName[i] = c;
    }
    for (; i < ATTACH_NAME_CHARS; ++i) record->szName[i] = 0;
}

// Writes one record into ATTACH_RECORD_SIZE bytes; the name is cut to 259
// characters and the rest of the field is zero.
inline void WriteAttachRecord(const ATTACHRECORD& record, BYTE* bytes) {
    qb::sdr::WriteU32(bytes, record.dwKind);
    qb::sdr::WriteU32(bytes + 4, record.dwSize);
    qb::sdr::WriteU32(bytes + 8, record.dwNumber);
    BYTE* name = bytes + 12;
    std::memset(name, 0, 2 * ATTACH_NAME_CHARS);
    for (UINT i = 0; i + 1 < ATTACH_NAME_CHARS && record.szName[i]; ++i) {
        name[2 * i] = static_cast<BYTE>(record.szName[i]);
        name[2 * i + 1] = static_cast<BYTE>(record.szName[i] >> 8);
    }
}

// Sets a record's name from a UTF-16 text, cut to 259 characters.
inline void SetAttachRecordName(ATTACHRECORD* record, const WCHAR* name) {
    UINT i = 0;
    for (; name && name[i] && i + 1 < ATTACH_NAME_CHARS; ++i) record->szName[i] = name[i];
    for (; i < ATTACH_NAME_CHARS; ++i) record->szName[i] = 0;
}

// The records of a block of cbBlock bytes (PR_ATTACH_DATA_BIN): at most
// cRecords, and never more than the block holds whole.
inline void ReadAttachRecords(const BYTE* pbBlock, DWORD cbBlock, DWORD cRecords, std::vector<ATTACHRECORD>& records) {
    const DWORD whole = cbBlock / ATTACH_RECORD_SIZE;
    const DWORD count = cRecords < whole ? cRecords : whole;
    records.resize(count);
    for (DWORD i = 0; i < count; ++i) ReadAttachRecord(pbBlock + static_cast<size_t>(i) * ATTACH_RECORD_SIZE, &records[i]);
}
