// Anchors: the mark of a type's synchronization that both managers record and
// write into every store the type's objects live in (the device's change
// volume and item or message store, the desktop store behind the provider),
// so that a store put back from an older copy is told from the one last
// synchronized. A store's identity says which store it is; its anchor says
// which moment of it. An anchor is 24 bytes: a sequence (8 bytes,
// little-endian, one more than the highest either manager recorded) and 16
// random bytes.
//
// A session marks its stores before its first write, in steps that a kill
// may cut anywhere: the desktop manager records the new anchor as pending,
// the device agent records it as pending, writes it into the device's
// stores and records it as its anchor, then the desktop manager writes it
// into the desktop store and records it as its anchor. A store therefore
// carries its manager's anchor, or (cut short before any write of the
// session) its pending one; the two managers' records always share one; and
// a copy taken before the session's first write carries neither once the
// session went on to write.
#pragma once

#include <win/types.h>

#include <cstdint>
#include <vector>

namespace qb::harness {

using Bytes = std::vector<BYTE>;

struct AnchorRecord {
    Bytes anchor;   // the last anchor whose marking completed
    Bytes pending;  // one being written: a store may carry it or still the one before
    bool Empty() const { return anchor.empty() && pending.empty(); }
    // Whether a store carrying this mark is as the manager left it.
    bool Holds(const Bytes& mark) const { return !mark.empty() && (mark == anchor || mark == pending); }
    // Whether the two managers' records name one moment.
    bool Shares(const AnchorRecord& other) const { return Holds(other.anchor) || Holds(other.pending); }
    // The sequence of the anchor whose marking completed (0 for none): what
    // tells which of two records is older. A pending one proves nothing.
    std::uint64_t Sequence() const;
    // The highest sequence either anchor names: a new one is higher.
    std::uint64_t Highest() const;
};

std::uint64_t AnchorSequence(const Bytes& anchor);
Bytes NewAnchor(std::uint64_t sequence);

}  // namespace qb::harness
