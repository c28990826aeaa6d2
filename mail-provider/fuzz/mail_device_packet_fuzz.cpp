// Arbitrary bytes as a packet from the device, read as SetPacket reads it:
// every value taken stays inside the packet, the records never outnumber
// what the block holds, and the recipient lists and names parse safely.
#include <FileTransfer.h>
#include <MailPacket.h>

#include <PacketCodec.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PACKET_MAX_SIZE) return 0;
    MAILDEVICEPACKET packet;
    ReadDevicePacket(data, static_cast<DWORD>(size), &packet);
    if (packet.attachments.size() > size / ATTACH_RECORD_SIZE) abort();
    if (!(packet.dwFlags & MSGFLAG_HASATTACH) && !packet.attachments.empty()) abort();
    if (packet.pEntryIdBlock) {
        if (packet.pEntryIdBlock < data || packet.pEntryIdBlock + 4 > data + size) abort();
        const DWORD cb = PacketReadU32(packet.pEntryIdBlock);
        if (packet.pEntryIdBlock + 4 + cb > data + size) abort();
    }
    std::vector<MAILRECIPIENT> recipients;
    ParseRecipients(packet.to, recipients, 1);
    ParseRecipients(packet.cc, recipients, 2);
    ParseRecipients(packet.bcc, recipients, 3);
    for (const MAILRECIPIENT& r : recipients)
        if (r.address.find('>') != std::string::npos) abort();
    for (const ATTACHRECORD& record : packet.attachments) {
        const std::u16string bare = MakeBareFileName(record.szName, u"f.dat");
        if (bare.empty() || bare == u"." || bare == u".." || bare.find_first_of(u"\\/:") != std::u16string::npos)
            abort();
    }
    return 0;
}
