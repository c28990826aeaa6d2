/*
 * Builds the sender text for one address, splits recipient lists into addresses, and reads a
 * device packet into a plain record. The reader walks the packet once, copying numbers and texts
 * out as it meets them, and decodes the attachment block after the walk. The recipient lists it
 * stores are UTF-16 strings, the type the splitter takes, with the recipient class given by the
 * caller. The functions share no state.
 */
#include "MailPacket.h"

#include <AnsiString.h>
#include <PacketCodec.h>

#include <cstring>
#include <memory>

std::string MakeSenderText(LPCSTR lpszName, LPCSTR lpszAddress) {
    const std::string address = lpszAddress ? lpszAddress : "";
    std::string text;
    // Name Ann with address a@b gives "Ann" <a@b>; name a@b with the same address gives a@b alone.
    // A null address counts as empty.
    if (lpszName && *lpszName && address != lpszName)
        text = std::string("\"") + lpszName + "\" <" + address + ">";
    else
        text = address;
    // At most 259 characters of the ANSI code page, never ending inside a
    // double-byte one.
    const char* p = text.c_str();
    // The limit counts characters, not bytes: 259 double-byte characters keep 518 bytes. CharNextA
    // steps over both bytes of such a character.
    for (size_t chars = 0; *p && chars < MAIL_SENDER_TEXT_CHARS; ++chars) {
        const char* next = CharNextA(p);
        if (next == p) break;
        p = next;
    }
    text.resize(static_cast<size_t>(p - text.c_str()));
    return text;
}

// Appends to recipients and leaves earlier entries in place, so several lists can be gathered in
// one vector, told apart by ulClass.
void ParseRecipients(const std::u16string& list, std::vector<MAILRECIPIENT>& recipients, ULONG ulClass) {
    size_t start = 0;
    // After a trailing semicolon start equals the size; substr then gives an empty token, which is
    // skipped.
    while (start <= list.size()) {
        size_t end = list.find(u';', start);
        if (end == std::u16string::npos) end = list.size();
        std::u16string token = list.substr(start, end - start);
        // Must advance before the skip below, or an empty token would be found again without end.
        start = end + 1;
        if (token.empty()) continue;
        const size_t open = token.find(u'<');
        if (open != std::u16string::npos) token.erase(0, open + 1);
        std::string address;
        if (!token.empty()) {
            std::unique_ptr<char[]> narrow(ToAnsiString(token.c_str(), nullptr, static_cast<int>(token.size())));
            if (narrow) address = narrow.get();
        }
        // Removing single bytes cannot split a double-byte character, since trail bytes in the
        // Windows double-byte code pages start at 0x40, above '>' (0x3E).
        std::string cleaned;
        for (char c : address)
            if (c != '>') cleaned += c;
        recipients.push_back({ulClass, std::move(cleaned)});
    }
}

void ReadDevicePacket(const BYTE* pbData, DWORD cbData, MAILDEVICEPACKET* pPacket) {
    *pPacket = MAILDEVICEPACKET();
    // Held back until the walk ends, because the device sends PR_MESSAGE_FLAGS after the
    // attachment records and the flags decide whether those are read.
    bool hasAttachNum = false;
    DWORD attachNum = 0;
    const void* attachBlock = nullptr;
    for (const auto& [tag, value] : CPacketWalk(pbData, cbData)) {
        switch (tag) {
        case PR_MESSAGE_FLAGS:
            pPacket->hasFlags = true;
            pPacket->dwFlags = PacketReadU32(value);
            break;
        case PR_MSG_STATUS:
            pPacket->hasStatus = true;
            pPacket->dwStatus = PacketReadU32(value);
            break;
        case PR_ENTRYID: pPacket->pEntryIdBlock = static_cast<const BYTE*>(value); break;
        case PKT_SPECIAL_FOLDER:
            // The second word names the folder; a shorter block names none.
            pPacket->dwFolderTag =
                PacketBlobSize(value) >= MAIL_MARKER_SIZE ? PacketReadU32(PacketBlobBytes(value) + 4) : 0;
            break;
        case PR_MESSAGE_DELIVERY_TIME:
            pPacket->hasDeliveryTime = true;
            pPacket->ftDelivery = PacketReadFileTime(value);
            break;
        case PR_SUBJECT_W:
            pPacket->hasSubject = true;
            pPacket->subject = ReadPacketText(value);
            break;
        case PR_SENDER_NAME_W:
            pPacket->hasSender = true;
            pPacket->sender = ReadPacketText(value);
            break;
        case PR_BODY_W:
            pPacket->hasBody = true;
            pPacket->body = ReadPacketText(value);
            break;
        case PR_DISPLAY_TO_W:
            pPacket->hasTo = true;
            pPacket->to = ReadPacketText(value);
            break;
        case PR_DISPLAY_CC_W:
            pPacket->hasCc = true;
            pPacket->cc = ReadPacketText(value);
            break;
        case PR_DISPLAY_BCC_W:
            pPacket->hasBcc = true;
            pPacket->bcc = ReadPacketText(value);
            break;
        case PR_ATTACH_NUM:
            hasAttachNum = true;
            attachNum = PacketReadU32(value);
            break;
        case PR_ATTACH_DATA_BIN: attachBlock = value; break;
        default: break;
        }
    }
    if ((pPacket->dwFlags & MSGFLAG_HASATTACH) && hasAttachNum && attachNum != 0 && attachBlock)
        ReadAttachRecords(PacketBlobBytes(attachBlock), PacketBlobSize(attachBlock), attachNum, pPacket->attachments);
}
