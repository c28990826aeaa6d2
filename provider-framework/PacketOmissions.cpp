#include "PacketOmissions.h"

#include <algorithm>

void COmittedProps::Begin(CPacketBuffer* packet) {
    m_tags.clear();
    SetPacketReserve(packet, PKT_CLOSING_RESERVE);
}

HRESULT COmittedProps::Append(CPacketBuffer* packet, DWORD tag, const void* value) {
    const HRESULT hr = AppendProperty(packet, tag, value);
    if (hr == E_POINTER) Note(tag);
    return hr;
}

void COmittedProps::Note(DWORD tag) {
    if (!Has(tag)) m_tags.push_back(tag);
}

HRESULT COmittedProps::Close(CPacketBuffer* packet) {
    SetPacketReserve(packet, 0);
    if (m_tags.empty()) return S_OK;
    std::vector<BYTE> bytes(4 * m_tags.size());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(m_tags[i / 4] >> (8 * (i % 4)));
    const PACKETBLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    return AppendProperty(packet, PKT_OMITTED_PROPS, &blob);
}

void COmittedProps::Read(const void* value) {
    const DWORD cb = PacketBlobSize(value);
    const BYTE* p = PacketBlobBytes(value);
    // Taken as they come: a packet from elsewhere may name a tag twice, and
    // looking each up would cost the square of its length.
    for (DWORD at = 0; at + 4 <= cb; at += 4) m_tags.push_back(PacketReadU32(p + at));
}

bool COmittedProps::Has(DWORD tag) const { return std::find(m_tags.begin(), m_tags.end(), tag) != m_tags.end(); }
