// The message packet: which properties one message carries between the
// desktop and the device, their forms, and the reader of the packets the
// device sends.
//
// Desktop to device, in this order, each under its condition:
//   PR_MESSAGE_DELIVERY_TIME, PR_SUBJECT_W, PR_SENDER_EMAIL_ADDRESS_W,
//   PR_SENDER_NAME_W, PR_DISPLAY_TO_W / _CC_W / _BCC_W (when not empty),
//   PR_ATTACH_NUM + PR_ATTACH_DATA_BIN (when the message has files, at most
//   64 records), PR_BODY_HTML_W or PR_BODY_W (the body file's bare name),
//   PKT_CONTENT_SIZE, PR_MESSAGE_SIZE, PKT_SPECIAL_FOLDER (the device
//   Inbox), PR_MESSAGE_FLAGS, PR_MSG_STATUS.
// Device to desktop: PKT_SPECIAL_FOLDER (when the message lies in a special
//   folder); for Outbox messages PR_MESSAGE_DELIVERY_TIME, PR_SENDER_NAME_W
//   ("<address>"), PR_SUBJECT_W, PR_BODY_W (the body file's full device
//   path), the recipient lists; then the attachment records, PR_MESSAGE_FLAGS,
//   PR_MSG_STATUS, PR_ENTRYID.
// Readers ignore tags they do not know and take the last value of a tag
// that occurs twice.
#pragma once

#include <desktop/sdrequest.h>
#include <win/windows.h>

#include <string>
#include <vector>

// ---- Property tags -----------------------------------------------------------------
constexpr DWORD PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
constexpr DWORD PR_SUBJECT_W = 0x0037001F;
constexpr DWORD PR_SENDER_EMAIL_ADDRESS_W = 0x0C1F001F;
constexpr DWORD PR_SENDER_NAME_W = 0x0C1A001F;
constexpr DWORD PR_DISPLAY_TO_W = 0x0E04001F;
constexpr DWORD PR_DISPLAY_CC_W = 0x0E03001F;
constexpr DWORD PR_DISPLAY_BCC_W = 0x0E02001F;
constexpr DWORD PR_ATTACH_NUM = 0x0E210003;
constexpr DWORD PR_ATTACH_DATA_BIN = 0x37010102;
constexpr DWORD PR_BODY_HTML_W = 0x1013001F;
constexpr DWORD PR_BODY_W = 0x1000001F;
constexpr DWORD PKT_CONTENT_SIZE = 0x81110003;
constexpr DWORD PR_MESSAGE_SIZE = 0x0E080003;
constexpr DWORD PKT_SPECIAL_FOLDER = 0x3E0A0102;
constexpr DWORD PR_MESSAGE_FLAGS = 0x0E070003;
constexpr DWORD PR_MSG_STATUS = 0x0E170003;
constexpr DWORD PR_ENTRYID = 0x0FFF0102;

// ---- PR_MESSAGE_FLAGS bits ----------------------------------------------------------
constexpr DWORD MSGFLAG_READ = 0x00000001;
constexpr DWORD MSGFLAG_HASATTACH = 0x00000010;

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

// The sender text of one address (8-bit): "\"name\" <address>" when the
// display name is present, not empty and differs from the address (exact
// comparison), else the address alone; cut to 259 characters.
std::string MakeSenderText(LPCSTR lpszName, LPCSTR lpszAddress);

// One recipient of the mail the desktop sends for the device.
struct MAILRECIPIENT {
    ULONG ulClass;        // 1 To, 2 Cc, 3 Bcc
    std::string address;  // in the ANSI code page
};

// Splits a device recipient list at ";" (empty tokens skipped); the address
// of a token is the text after its first "<" (else the whole token),
// narrowed to the ANSI code page, with every ">" removed.
void ParseRecipients(const std::u16string& list, std::vector<MAILRECIPIENT>& recipients, ULONG ulClass);

// The values of one device-to-desktop packet that the desktop reads. Text
// values are copied out (packet values are only 4-aligned); the entry
// identifier stays a pointer to its {u32 count, bytes} block inside the
// packet, valid while the packet is.
struct MAILDEVICEPACKET {
    bool hasFlags = false;
    DWORD dwFlags = 0;
    bool hasStatus = false;
    DWORD dwStatus = 0;
    DWORD dwFolderTag = 0;  // 0 when the packet has no marker
    bool hasDeliveryTime = false;
    FILETIME ftDelivery = {0, 0};
    const BYTE* pEntryIdBlock = nullptr;  // {u32 count, bytes}, NULL when absent
    bool hasSubject = false, hasSender = false, hasBody = false;
    bool hasTo = false, hasCc = false, hasBcc = false;
    std::u16string subject, sender, body, to, cc, bcc;
    // Read only when PR_MESSAGE_FLAGS has MSGFLAG_HASATTACH and PR_ATTACH_NUM
    // is not 0, and never more than the block holds whole.
    std::vector<ATTACHRECORD> attachments;
};

// Reads a device packet once. A truncated or malformed packet gives the
// values read before the fault; the rest stay unset.
void ReadDevicePacket(const BYTE* pbData, DWORD cbData, MAILDEVICEPACKET* pPacket);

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
    qb::sdr::WriteU32(marker, 0);
    qb::sdr::WriteU32(marker + 4, dwTag);
}
