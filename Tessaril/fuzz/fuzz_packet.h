// What the PIM packet targets share: the input as a packet of its own, read
// as far as its first property (the kind), the way SetPacket starts.
#pragma once

#include "PimPacket.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Copies the input into `packet` at exactly its length, so that any read
// past the packet is caught, and starts `reader` on it after the first
// property. False when the input is too large, not a whole packet, or holds
// no property.
inline bool BeginFuzzPacket(const uint8_t* data, size_t size, std::vector<BYTE>& packet, CPacketReader& reader) {
    if (size > PACKET_MAX_SIZE) return false;
    packet.assign(data, data + size);
    if (!PacketIsComplete(packet.data(), static_cast<UINT>(packet.size()))) return false;
    BeginReadPacket(&reader, packet.data(), static_cast<UINT>(packet.size()));
    DWORD tag = 0;
    return ReadPacketCount(&reader) != 0 && ReadProperty(&reader, &tag);
}
