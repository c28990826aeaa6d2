// The state word, row by row, with the edge cases the service and the
// provider rely on.
#include "shared/ChangeState.h"

#include <gtest/gtest.h>

namespace {

using namespace chgstate;

// Each row is one independent call. For 0x0103 the echo count is 1, so it drops to 0 and leaves
// 0x0003; the old nibble was 3, which adds 0x0010 and gives 0x0013. For 0x0007 there is no echo,
// so the result is 0x0003, and a nibble of 7 is not 3, so nothing is added.
TEST(ChangeState, PimChangeNotification) {
    struct Row {
        WORD before, after;
    };
    const Row rows[] = {
        {0x0000, 0x0003},  // first change: both partners
        {0x0001, 0x0003},  // low nibble not 3: no changed-again
        {0x0002, 0x0003},
        {0x0003, 0x0013},  // changed again while both bits set
        {0x0013, 0x0013},  // the nibble is 3 again: stays changed again
        {0x0202, 0x0102},  // an echo of the provider's write is counted down
        {0x0102, 0x0002},
        {0x0103, 0x0013},  // echo swallowed, nibble was 3
        {0x0112, 0x0012},
        {0xFF01, 0xFE01},
        {0x0007, 0x0003},
    };
    for (const Row& r : rows) EXPECT_EQ(OnPimChange(r.before), r.after) << std::hex << r.before;
}

// Follows one word through its life. A write from partner 1 leaves bit 2 and a count of 2, which
// is 0x0202; two notifications use up the count without touching the partner bits, and the third
// finds no echo left and sets both.
TEST(ChangeState, ProviderEchoesAreSwallowedThenARealChangeCounts) {
    WORD v = AfterProviderPimWrite(1, 2);
    EXPECT_EQ(v, 0x0202);
    v = OnPimChange(v);
    EXPECT_EQ(v, 0x0102);
    v = OnPimChange(v);
    EXPECT_EQ(v, 0x0002);
    v = OnPimChange(v);
    EXPECT_EQ(v, 0x0003);
}

// With 256 echoes the count is held at 255, giving 0xFF00 | 2 = 0xFF02. Unclamped, 256 << 8 would
// be 0x10000, and the cut to 16 bits would lose the whole count.
TEST(ChangeState, ProviderWrites) {
    struct Row {
        UINT partner;
        DWORD echoes;
        WORD pim;
    };
    const Row rows[] = {
        {1, 0, 0x0002}, {2, 0, 0x0001}, {1, 1, 0x0102}, {2, 2, 0x0201},
        {1, 255, 0xFF02}, {1, 256, 0xFF02}, {2, 100000, 0xFF01},  // saturates, never wraps into the low byte
    };
    for (const Row& r : rows) EXPECT_EQ(AfterProviderPimWrite(r.partner, r.echoes), r.pim) << r.echoes;
    EXPECT_EQ(AfterProviderMessageWrite(1), 0x0002);
    EXPECT_EQ(AfterProviderMessageWrite(2), 0x0001);
}

// The three decisions of a row all start from the same word; none feeds the next. For 0x0203 and
// partner 1, enumerating strips the count and writes 0x0003, clearing also drops bit 1 and writes
// 0x0002, and asking writes nothing because 0x0010 is not set. For 0x0112 and partner 1, clearing
// still answers true, since the changed-again bit is tested without regard to the partner.
TEST(ChangeState, EnumerateClearAndAsk) {
    struct Row {
        WORD v;
        UINT p;
        Decision enumerate, clear, ask;
    };
    const Row rows[] = {
        {0x0000, 1, {false, false, 0x0000}, {false, true, 0x0000}, {false, false, 0x0000}},
        {0x0001, 1, {true, false, 0x0001}, {false, true, 0x0000}, {true, false, 0x0001}},
        {0x0002, 1, {false, false, 0x0002}, {false, true, 0x0002}, {false, false, 0x0002}},
        {0x0201, 1, {true, true, 0x0001}, {false, true, 0x0000}, {true, false, 0x0201}},
        {0x0013, 1, {true, true, 0x0003}, {true, true, 0x0003}, {true, true, 0x0003}},
        {0x0213, 1, {true, true, 0x0003}, {true, true, 0x0003}, {true, true, 0x0003}},
        {0x0203, 1, {true, true, 0x0003}, {false, true, 0x0002}, {true, false, 0x0203}},
        {0x0112, 2, {true, true, 0x0002}, {true, true, 0x0002}, {true, true, 0x0002}},
        {0x0112, 1, {false, false, 0x0112}, {true, true, 0x0002}, {false, false, 0x0112}},
        {0x0003, 2, {true, false, 0x0003}, {false, true, 0x0001}, {true, false, 0x0003}},
    };
    // The value is compared only when a write-back is due, so the value in a row without one has
    // no effect on the result.
    auto same = [](const Decision& a, const Decision& b) {
        return a.changed == b.changed && a.writeBack == b.writeBack && (!a.writeBack || a.value == b.value);
    };
    for (const Row& r : rows) {
        EXPECT_TRUE(same(OnEnumerate(r.v, r.p), r.enumerate)) << std::hex << r.v << " P" << r.p;
        EXPECT_TRUE(same(OnClearChange(r.v, r.p), r.clear)) << std::hex << r.v << " P" << r.p;
        EXPECT_TRUE(same(OnAskChanged(r.v, r.p), r.ask)) << std::hex << r.v << " P" << r.p;
    }
}

// The first clear turns 0x0013 into 0x0003 and keeps both partner bits, so partner 1 is offered
// the newer change; only the second clear removes bit 1 and leaves 0x0002.
TEST(ChangeState, ChangedAgainSurvivesOneClear) {
    WORD v = OnPimChange(0x0003);
    EXPECT_EQ(v, 0x0013);
    Decision d = OnClearChange(v, 1);
    EXPECT_TRUE(d.changed);
    EXPECT_EQ(d.value, 0x0003);
    d = OnClearChange(d.value, 1);
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(d.value, 0x0002);
}

// The folder decides first: Outbox and Deleted Items give 3 even with status 0, and an unwatched
// folder gives 0 even with a download bit set. Only the Inbox looks at the status, where
// 0x00000400 matches neither download bit.
TEST(ChangeState, MessageClassification) {
    struct Row {
        DWORD folder, status;
        WORD state;
    };
    const Row rows[] = {
        {kOutboxTag, 0, 3},
        {kDeletedItemsTag, 0, 3},
        {kInboxTag, 0, 0},
        {kInboxTag, kStatusFullDownload, 3},
        {kInboxTag, kStatusAttachmentDownload, 3},
        {kInboxTag, 0x00000400, 0},
        {0, kStatusFullDownload, 0},           // folder unknown
        {0x35E00102u, kStatusFullDownload, 0},  // top of the tree is not watched
    };
    for (const Row& r : rows) EXPECT_EQ(ClassifyMessage(r.folder, r.status), r.state) << std::hex << r.folder;
}

}  // namespace
