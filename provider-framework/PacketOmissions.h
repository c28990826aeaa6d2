// What a contact, appointment or task packet could not carry. A value that
// would take the packet past its size limit is left out; the writer names
// it in PKT_OMITTED_PROPS, so that the reader does not take the absence for
// a deletion. And what a side's own packet leaves out of an item never
// reached the other side: a reader runs its own writer on the item as it
// is stored and keeps every value that writer leaves out, whatever a packet
// says, since the packet was written without knowing it.
#pragma once

#include "PacketCodec.h"

#include <PimSync.h>

#include <vector>

// The most tags the list names (more than any item's table has) and the
// room a writer keeps free for what closes its packet: the list and the
// desktop's keep-picture flag.
constexpr UINT PKT_OMITTED_MAX = 48;
constexpr UINT PKT_CLOSING_RESERVE = 8 + 4 * PKT_OMITTED_MAX + 8;

class COmittedProps {
public:
    COmittedProps() = default;
    virtual ~COmittedProps() = default;

    // Starts a packet: its closing room is reserved (SetPacketReserve) and
    // nothing is noted yet.
    void Begin(CPacketBuffer* packet);
    // Appends one property; one that the limit refuses is noted instead.
    // The codec's result either way.
    HRESULT Append(CPacketBuffer* packet, DWORD tag, const void* value);
    // Notes a tag as left out (once).
    void Note(DWORD tag);
    // Gives the reserved room back and appends PKT_OMITTED_PROPS when
    // anything was left out.
    HRESULT Close(CPacketBuffer* packet);

    // Takes the tags a PKT_OMITTED_PROPS value names (a blob of u32 tags; a
    // last partial tag is no tag).
    void Read(const void* value);

    bool Has(DWORD tag) const;
    bool Empty() const { return m_tags.empty(); }
    const std::vector<DWORD>& Tags() const { return m_tags; }

private:
    std::vector<DWORD> m_tags;
};
