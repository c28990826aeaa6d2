// The device's side of the message packet (MessageSync.h has what both ends
// share): reading the packets the desktop sends for a new message or for a
// read flag, the recipient tokens in them, and the sender text the device
// writes for an Outbox message's recipients.
#pragma once

#include <MessageSync.h>
#include <device/mapi.h>

#include <string>
#include <string_view>
#include <vector>

// What the device keeps of one desktop packet: a tag that occurs twice keeps
// its last value, texts are copied out of the packet (its values are only
// 4-aligned), the attachment block stays a pointer into the packet.
struct MAILPACKETIN {
    bool hasFlags = false;
    DWORD dwFlags = 0;
    bool hasStatus = false;
    DWORD dwStatus = 0;
    bool hasDeliveryTime = false;
    FILETIME ftDelivery = {0, 0};
    bool hasContentSize = false;
    DWORD dwContentSize = 0;
    bool hasSenderAddress = false, hasSenderName = false, hasSubject = false;
    std::u16string senderAddress, senderName, subject;
    // To, Cc, Bcc (recipient types 1, 2, 3).
    bool hasList[3] = {false, false, false};
    std::u16string lists[3];
    bool hasAttachNum = false;
    DWORD dwAttachNum = 0;
    const BYTE* pbAttachBlock = nullptr;  // the records, NULL when absent
    DWORD cbAttachBlock = 0;
    bool hasBodyName = false;  // from PR_BODY_W or PR_BODY_HTML_W
    std::u16string bodyName;
};

// Walks a packet once (at most as many properties as its count announces
// and it holds) and keeps what a new message or a read flag needs.
void ReadDesktopMessagePacket(const BYTE* pbData, UINT cbData, MAILPACKETIN* pIn);

// The attachment records of the packet: at most PR_ATTACH_NUM of them and
// never more than the block holds whole; none without the block or count.
void ReadPacketAttachments(const MAILPACKETIN& in, std::vector<ATTACHRECORD>& records);

// One recipient as the device makes it from a token of a recipient list.
struct MAILRECIPIENTIN {
    ULONG ulType = 0;  // MAPI_TO, MAPI_CC, MAPI_BCC
    bool hasName = false;
    std::u16string name;
    std::u16string address;
};

// Splits a list at ";" (empty tokens skipped) into recipients of one type.
void ParseRecipientList(std::u16string_view list, ULONG ulType, std::vector<MAILRECIPIENTIN>& recipients);
// A token of the form "\"name\" [SMTP:address]" gives a name and an address;
// any other token (the desktop's own sender text included, and a token whose
// address part is empty or lacks its closing "]") is an address as a whole.
void ParseRecipientToken(std::u16string_view token, MAILRECIPIENTIN* recipient);

// The sender text of one address: "\"name\" <address>" when the name is
// present, not empty and differs from the address (exact comparison), else
// the address alone; at most 259 characters.
std::u16string MakeDeviceSenderText(LPCWSTR name, LPCWSTR address);
