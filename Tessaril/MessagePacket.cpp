/*
 * Decodes the desktop's message packets into plain structures and composes sender text.
 * ReadDesktopMessagePacket runs first and fills a MAILPACKETIN; ReadPacketAttachments then decodes
 * the records from it, while the packet is still in memory. ParseRecipientList cuts a list text
 * into tokens and hands each to ParseRecipientToken. MakeDeviceSenderText uses none of the others.
 */
#include "MessagePacket.h"

#include "PacketCodec.h"

namespace {

// The position of a tag is also its index into hasList and lists, so the order must stay To, Cc,
// Bcc.
const ULONG kListTags[3] = {PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W};

void KeepText(const void* value, bool* has, std::u16string* text) {
    *has = true;
    *text = ReadPacketText(value);
}

}  // namespace

void ReadDesktopMessagePacket(const BYTE* pbData, UINT cbData, MAILPACKETIN* pIn) {
    *pIn = MAILPACKETIN{};
    for (const auto& [tag, value] : CPacketWalk(pbData, cbData)) {
        switch (tag) {
        case PR_MESSAGE_FLAGS:
            pIn->hasFlags = true;
            pIn->dwFlags = PacketReadU32(value);
            break;
        case PR_MSG_STATUS:
            pIn->hasStatus = true;
            pIn->dwStatus = PacketReadU32(value);
            break;
        case PR_MESSAGE_DELIVERY_TIME:
            pIn->hasDeliveryTime = true;
            pIn->ftDelivery = PacketReadFileTime(value);
            break;
        case PKT_CONTENT_SIZE:
            pIn->hasContentSize = true;
            pIn->dwContentSize = PacketReadU32(value);
            break;
        case PR_SENDER_EMAIL_ADDRESS_W:
            KeepText(value, &pIn->hasSenderAddress, &pIn->senderAddress);
            break;
        case PR_SENDER_NAME_W:
            KeepText(value, &pIn->hasSenderName, &pIn->senderName);
            break;
        case PR_SUBJECT_W:
            KeepText(value, &pIn->hasSubject, &pIn->subject);
            break;
        case PR_ATTACH_NUM:
            pIn->hasAttachNum = true;
            pIn->dwAttachNum = PacketReadU32(value);
            break;
        case PR_ATTACH_DATA_BIN:
            pIn->cbAttachBlock = PacketBlobSize(value);
            pIn->pbAttachBlock = PacketBlobBytes(value);
            break;
        case PR_BODY_W:
        case PR_BODY_HTML_W:
            KeepText(value, &pIn->hasBodyName, &pIn->bodyName);
            break;
        default:
            for (int l = 0; l < 3; ++l)
                if (tag == kListTags[l]) KeepText(value, &pIn->hasList[l], &pIn->lists[l]);
            break;
        }
    }
}

void ReadPacketAttachments(const MAILPACKETIN& in, std::vector<ATTACHRECORD>& records) {
    records.clear();
    // The block and its count are separate properties that may arrive in either order, so the
    // records are decoded only after the whole walk.
    if (!in.pbAttachBlock || !in.hasAttachNum) return;
    ReadAttachRecords(in.pbAttachBlock, in.cbAttachBlock, in.dwAttachNum, records);
}

void ParseRecipientToken(std::u16string_view token, MAILRECIPIENTIN* recipient) {
    static constexpr std::u16string_view kMarker = u"\" [SMTP:";
    recipient->hasName = false;
    recipient->name.clear();
    // The whole token becomes the address first, so each early return below leaves the unsplit
    // form.
    recipient->address.assign(token);
    const size_t quote = token.find(kMarker);
    // The name runs from the second character to the quote, the address from
    // behind the marker to the closing bracket, which ends the token; both
    // must be there for the token to be read as name and address.
    if (quote == std::u16string_view::npos || quote < 1 || token.back() != u']') return;
    const size_t addressStart = quote + kMarker.size();
    const size_t addressEnd = token.size() - 1;
    if (addressEnd <= addressStart) return;
    recipient->hasName = true;
    recipient->name.assign(token.substr(1, quote - 1));
    recipient->address.assign(token.substr(addressStart, addressEnd - addressStart));
}

void ParseRecipientList(std::u16string_view list, ULONG ulType, std::vector<MAILRECIPIENTIN>& recipients) {
    size_t start = 0;
    // Recipients are appended, so several lists can share one vector. With "a;;b" start goes 0, 2,
    // 3 and then 5, which ends the loop; the empty token at 2 is skipped.
    while (start <= list.size()) {
        size_t end = list.find(u';', start);
        if (end == std::u16string_view::npos) end = list.size();
        if (end > start) {
            MAILRECIPIENTIN r;
            r.ulType = ulType;
            ParseRecipientToken(list.substr(start, end - start), &r);
            recipients.push_back(std::move(r));
        }
        start = end + 1;
    }
}

std::u16string MakeDeviceSenderText(LPCWSTR name, LPCWSTR address) {
    const std::u16string addr = address ? address : u"";
    std::u16string text;
    if (name && *name && addr != name)
        text = u"\"" + std::u16string(name) + u"\" <" + addr + u">";
    else
        text = addr;
    // The limit applies to the finished text, so an overlong one loses its end, the closing
    // bracket included.
    if (text.size() > MAIL_SENDER_TEXT_CHARS) text.resize(MAIL_SENDER_TEXT_CHARS);
    return text;
}
