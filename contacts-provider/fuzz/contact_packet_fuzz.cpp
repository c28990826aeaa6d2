// Arbitrary bytes as a contact packet from the device, read as SetPacket
// reads it: the picture stays inside the packet, every value taken is one
// the map pairs, and no tag is taken twice.
#include <ContactMap.h>
#include <ContactPacketReader.h>

#include <PacketCodec.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PACKET_MAX_SIZE) return 0;
    // The separator comes from the first byte: one to four characters.
    char separator[5] = {};
    const size_t cchSeparator = size ? (data[0] % 4) + 1 : 1;
    std::memset(separator, size ? static_cast<char>(';' + (data[0] >> 4)) : ',', cchSeparator);
    for (bool takeFileAs : {false, true}) {
        CONTACTPACKET packet;
        ReadContactPacket(data, static_cast<DWORD>(size), separator, takeFileAs, &packet);
        if (packet.fPicture &&
            (packet.pPicture < data + 8 || packet.pPicture + packet.cbPicture > data + size))
            abort();
        for (size_t i = 0; i < packet.props.Count(); ++i) {
            const SPropValue& v = packet.props.At(i);
            if (!FindContactRowByWabTag(v.ulPropTag)) abort();
            if (packet.props.Find(v.ulPropTag) != &v) abort();
            if (v.ulPropTag == PR_DISPLAY_NAME_A && !takeFileAs) abort();
        }
        if (packet.props.Count() > CONTACT_MAP_ROWS) abort();
    }
    return 0;
}
