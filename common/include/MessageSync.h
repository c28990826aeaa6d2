// What the two ends of the "Message" type agree on beyond the platform's
// message properties: the packet's own tags, status bits and special-folder
// markers, the request codes of the sync-data requests of "Message" and
// "Address", and the 532-byte attachment record that rides in the message
// packets (PR_ATTACH_DATA_BIN) and in the requests. The desktop mail
// provider and the device provider both include this header; the request
// record itself is the platform's (win/syncdata.h).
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
#pragma once

#include <win/syncdata.h>
#include <win/types.h>

#include <cstring>
#include <string>
#include <vector>

// ---- Packet tags of the message packet beyond the message properties --------------
constexpr DWORD PKT_CONTENT_SIZE = 0x81110003;
constexpr DWORD PKT_SPECIAL_FOLDER = 0x3E0A0102;

// ---- PR_MSG_STATUS bits -------------------------------------------------------------
constexpr DWORD MSGSTATUS_HTML_BODY = 0x80000000;       // desktop: PR_BODY_HTML_W names the HTML body; device: PR_BODY_W holds HTML
constexpr DWORD MSGSTATUS_TEXT_BODY = 0x10000000;       // desktop: PR_BODY_W names the text body
constexpr DWORD MSGSTATUS_ATTACH_MISSING = 0x04000000;  // fewer attachment contents sent than files
constexpr DWORD MSGSTATUS_BODY_CUT = 0x00100000;        // the body was cut at the body limit
constexpr DWORD MSGSTATUS_WANT_MESSAGE = 0x00001000;    // device: the user asked for the whole message
constexpr DWORD MSGSTATUS_WANT_ATTACH = 0x00200000;     // device: the user asked for the attachments

// ---- Special-folder marker: {u32 0, u32 tag} -----------------------------------------
constexpr DWORD MAIL_FOLDER_SUBTREE = 0x35E00102;
constexpr DWORD MAIL_FOLDER_INBOX = 0x81060102;  // the desktop always sends this one
constexpr DWORD MAIL_FOLDER_OUTBOX = 0x35E20102;
constexpr DWORD MAIL_FOLDER_DELETED = 0x35E30102;
constexpr DWORD MAIL_FOLDER_OTHER = 0x81040102;
constexpr DWORD MAIL_FOLDER_SENT = 0x35E40102;
constexpr UINT MAIL_MARKER_SIZE = 8;

// At most this many attachment records travel from the desktop.
constexpr UINT MAIL_MAX_ATTACHMENTS = 64;
// A sender text (and a record's name) holds at most this many characters.
constexpr size_t MAIL_SENDER_TEXT_CHARS = 259;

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

inline DWORD ReadLE32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

inline void WriteLE32(BYTE* p, DWORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

// Reads one record from ATTACH_RECORD_SIZE bytes. The name is cut at its
// first NUL and always ends in one (a record whose 260 units hold no NUL
// keeps 259).
inline void ReadAttachRecord(const BYTE* bytes, ATTACHRECORD* record) {
    record->dwKind = ReadLE32(bytes);
    record->dwSize = ReadLE32(bytes + 4);
    record->dwNumber = ReadLE32(bytes + 8);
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
    WriteLE32(bytes, record.dwKind);
    WriteLE32(bytes + 4, record.dwSize);
    WriteLE32(bytes + 8, record.dwNumber);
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

// A UTF-16 value inside a packet (the codec checked that its NUL lies before
// the packet's end), copied out unit by unit since it may be unaligned.
inline std::u16string ReadPacketText(const void* value) {
    const BYTE* p = static_cast<const BYTE*>(value);
    std::u16string text;
    for (; p[0] | p[1]; p += 2) text += static_cast<char16_t>(p[0] | p[1] << 8);
    return text;
}

// The 8-byte special-folder marker {0, tag}.
inline void MakeSpecialFolderMarker(DWORD dwTag, BYTE (&marker)[MAIL_MARKER_SIZE]) {
    WriteLE32(marker, 0);
    WriteLE32(marker + 4, dwTag);
}
