// Builds a packet property by property, as the device writes one.
#pragma once

#include <PacketCodec.h>

#include <vector>

// Owns one packet buffer from construction to destruction; copying is deleted because two builders
// would free the same buffer. Each adding method returns the builder, so calls can be chained.
class PacketBuilder {
public:
    PacketBuilder() { ResetPacket(&m_packet, 64); }
    ~PacketBuilder() { FreePacket(&m_packet); }
    PacketBuilder(const PacketBuilder&) = delete;
    PacketBuilder& operator=(const PacketBuilder&) = delete;

    PacketBuilder& U32(DWORD tag, DWORD value) {
        AppendProperty(&m_packet, tag, &value);
        return *this;
    }
    PacketBuilder& Text(DWORD tag, const char16_t* text) {
        AppendProperty(&m_packet, tag, text);
        return *this;
    }
    PacketBuilder& Block(DWORD tag, const std::vector<BYTE>& bytes) {
        // The blob only points at the caller's bytes, so they must live until the append returns;
        // a temporary vector in the call does.
        const PACKETBLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
        AppendProperty(&m_packet, tag, &blob);
        return *this;
    }
    // The special-folder marker {0, tag}.
    PacketBuilder& Marker(DWORD folderTag) {
        // Four zero bytes, then the tag with its lowest byte first: 0x11223344 becomes 44 33 22
        // 11.
        return Block(0x3E0A0102, {0, 0, 0, 0, BYTE(folderTag), BYTE(folderTag >> 8), BYTE(folderTag >> 16),
                                  BYTE(folderTag >> 24)});
    }
    // Returns a copy, which stays valid after the builder is gone.
    std::vector<BYTE> Bytes() const { return {m_packet.m_pStart, m_packet.m_pStart + PacketSize(&m_packet)}; }

private:
    CPacketBuffer m_packet;
};
