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

#include <MessageSync.h>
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
constexpr DWORD PR_MESSAGE_SIZE = 0x0E080003;
constexpr DWORD PR_MESSAGE_FLAGS = 0x0E070003;
constexpr DWORD PR_MSG_STATUS = 0x0E170003;
constexpr DWORD PR_ENTRYID = 0x0FFF0102;

// ---- PR_MESSAGE_FLAGS bits ----------------------------------------------------------
constexpr DWORD MSGFLAG_READ = 0x00000001;
constexpr DWORD MSGFLAG_HASATTACH = 0x00000010;

// The sender text of one address (8-bit): "\"name\" <address>" when the
// display name is present, not empty and differs from the address (exact
// comparison), else the address alone; cut to 259 characters of the ANSI
// code page (a double-byte character is never cut in two).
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
