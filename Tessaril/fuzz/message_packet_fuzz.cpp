// A message packet from the desktop as the device walks it for a new
// message: the kept values, the recipient tokens of the three lists, the
// attachment records and the names the body and records carry.
#include "MessagePacket.h"
#include "PimPacket.h"
#include "TempFiles.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PACKET_MAX_SIZE) return 0;
    std::vector<BYTE> packet(data, data + size);
    PacketIsComplete(packet.data(), static_cast<UINT>(packet.size()));
    MAILPACKETIN in;
    ReadDesktopMessagePacket(packet.data(), static_cast<UINT>(packet.size()), &in);
    std::vector<MAILRECIPIENTIN> recipients;
    for (ULONG l = 0; l < 3; ++l)
        if (in.hasList[l]) ParseRecipientList(in.lists[l], MAPI_TO + l, recipients);
    for (const MAILRECIPIENTIN& r : recipients) {
        if (r.address.size() > in.lists[r.ulType - MAPI_TO].size()) __builtin_trap();
        if (r.hasName && r.name.size() + r.address.size() > in.lists[r.ulType - MAPI_TO].size()) __builtin_trap();
    }
    std::vector<ATTACHRECORD> records;
    ReadPacketAttachments(in, records);
    if (records.size() > in.cbAttachBlock / ATTACH_RECORD_SIZE) __builtin_trap();
    for (const ATTACHRECORD& r : records) IsBareFileName(r.szName);
    if (in.hasBodyName) IsBareFileName(in.bodyName.c_str());
    return 0;
}
