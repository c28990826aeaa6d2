/*
 * Stores a sequence in an anchor's first eight bytes and reads it back, so records can be ordered
 * by age.
 */
#include "Anchor.h"

#include <algorithm>
#include <random>

namespace qb::harness {

std::uint64_t AnchorSequence(const Bytes& anchor) {
    // An empty anchor counts as 0, so the first one made gets 1.
    if (anchor.size() < 8) return 0;
    std::uint64_t sequence = 0;
    // Goes from the highest byte down: bytes 2, 1, then zeros give 258.
    for (int i = 7; i >= 0; --i) sequence = sequence << 8 | anchor[static_cast<size_t>(i)];
    return sequence;
}

std::uint64_t AnchorRecord::Sequence() const { return AnchorSequence(anchor); }

std::uint64_t AnchorRecord::Highest() const { return std::max(AnchorSequence(anchor), AnchorSequence(pending)); }

Bytes NewAnchor(std::uint64_t sequence) {
    Bytes anchor(24);
    for (int i = 0; i < 8; ++i) anchor[static_cast<size_t>(i)] = static_cast<BYTE>(sequence >> (8 * i));
    std::random_device source;
    for (size_t i = 8; i < anchor.size(); ++i) anchor[i] = static_cast<BYTE>(source());
    return anchor;
}

}  // namespace qb::harness
