// The calendar stand-in's store as the keeper and the harness use it: its
// index of items by what a user tells them apart by, its next identifier,
// and its duplicate test, which merges two items only when nothing either
// holds would be lost.
#include <DayvexKeeper.h>
#include <PacketCodec.h>
#include <PimSync.h>

#include <device/pimprops.h>
#include <qb/faults.h>
#include <qb/tempworld.h>
#include <qb/world.h>
#include <win/registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

constexpr ULONGLONG kMonday = 0x01DAB6F3C4A21000ull;  // a June morning
constexpr ULONGLONG kHour = 36000000000ull;

// A packet, property by property.
class Packet {
public:
    Packet() { ResetPacket(m_b.get(), 256); }
    explicit Packet(DWORD kind) : Packet() { U32(PKT_ITEM_KIND, kind); }
    Packet& Text(DWORD tag, const char16_t* text) {
        AppendProperty(m_b.get(), tag, text);
        return *this;
    }
    Packet& U32(DWORD tag, DWORD value) {
        AppendProperty(m_b.get(), tag, &value);
        return *this;
    }
    Packet& Time(DWORD tag, ULONGLONG value) {
        const FILETIME ft{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
        AppendProperty(m_b.get(), tag, &ft);
        return *this;
    }
    Packet& Double(DWORD tag, double value) {
        AppendProperty(m_b.get(), tag, &value);
        return *this;
    }
    Packet& Nested(DWORD tag, const Bytes& packet) {
        const PACKETBLOB blob{static_cast<DWORD>(packet.size()), packet.data()};
        AppendProperty(m_b.get(), tag, &blob);
        return *this;
    }
    Bytes Get() const { return Bytes(m_b->m_pStart, m_b->m_pStart + PacketSize(m_b.get())); }

private:
    std::unique_ptr<CPacketBuffer> m_b = std::make_unique<CPacketBuffer>();
};

// An appointment of one subject at the same start.
Packet Review(const char16_t* subject = u"Review") {
    Packet p(1);
    p.Text(PIMPR_SUBJECT, subject).Time(PIMPR_START, kMonday).Time(PIMPR_END, kMonday + kHour);
    return p;
}

class KeeperIndex : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(world_.Open(), S_OK);
        qb::SetCurrent(qb::Desktop());
    }
    void TearDown() override {
        qb::ClearFaults();
        world_.Close();
    }

    DWORD Write(const Bytes& packet, DWORD id = 0) {
        KeptPacket kept;
        EXPECT_EQ(WriteKeptPacket(id, packet.data(), static_cast<DWORD>(packet.size()), &kept), S_OK);
        return kept.dwId;
    }
    static DWORD Find(const Bytes& packet) { return FindKeptDuplicate(packet.data(), static_cast<DWORD>(packet.size())); }
    static std::vector<DWORD> Ids() {
        std::vector<DWORD> ids;
        for (const KeptPacket& kept : ListKeptPackets()) ids.push_back(kept.dwId);
        return ids;
    }
    // Every kept item is found by its own packet.
    static void ExpectEveryItemFound() {
        for (const KeptPacket& kept : ListKeptPackets())
            EXPECT_EQ(Find(kept.packet), kept.dwId) << "item " << kept.dwId;
    }

    qb::TempWorld world_{"qbkeeper"};
};

TEST_F(KeeperIndex, FindsItemsThroughRenamesDeletionsAndItemsMadeAnew) {
    const Bytes first = Review().Get();
    // Two items of one subject and start, one ending later: two entries of
    // one index value.
    const Bytes later = Packet(1)
                            .Text(PIMPR_SUBJECT, u"Review")
                            .Time(PIMPR_START, kMonday)
                            .Time(PIMPR_END, kMonday + 2 * kHour)
                            .Get();
    const DWORD a = Write(first), b = Write(later);
    ASSERT_NE(a, b);
    EXPECT_EQ(Find(first), a);
    EXPECT_EQ(Find(later), b);

    // Renamed: found by its new subject only.
    const Bytes renamed = Review(u"Review (moved)").Get();
    EXPECT_EQ(Write(renamed, a), a);
    EXPECT_EQ(Find(first), 0u);
    EXPECT_EQ(Find(renamed), a);
    EXPECT_EQ(Find(later), b);

    // Deleted: found no more; made anew, it gets an id never given before.
    ASSERT_EQ(DeleteKeptPacket(b), S_OK);
    EXPECT_EQ(Find(later), 0u);
    EXPECT_EQ(DeleteKeptPacket(b), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    const DWORD c = Write(later);
    EXPECT_GT(c, std::max(a, b));
    EXPECT_EQ(Find(later), c);
    EXPECT_EQ(Ids(), (std::vector<DWORD>{a, c}));
    // The store made anew starts from nothing.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY), ERROR_SUCCESS);
    EXPECT_EQ(Find(renamed), 0u);
    EXPECT_EQ(Write(first), 1u);
    EXPECT_EQ(Find(first), 1u);
}

// A store that an earlier keeper wrote has items but no index and no next
// id: its duplicates are found all the same, and its first write gives it
// both. Its first change may be a deletion of its last item: that id is
// not given again.
TEST_F(KeeperIndex, AnEarlierKeepersStoreGetsItsIndexAtItsFirstWrite) {
    auto earlierStore = [] {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        for (const char* name : {"3", "7"}) {
            Bytes value = {1, 0, 0, 0};
            const Bytes packet = Review(name[0] == '3' ? u"Older" : u"Old").Get();
            value.insert(value.end(), packet.begin(), packet.end());
            ASSERT_EQ(RegSetValueExA(key, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size())),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    };
    ASSERT_NO_FATAL_FAILURE(earlierStore());
    ASSERT_EQ(DeleteKeptPacket(7), S_OK);
    EXPECT_EQ(Write(Review(u"New").Get()), 8u);
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, KEEPER_ITEMS_KEY), ERROR_SUCCESS);

    ASSERT_NO_FATAL_FAILURE(earlierStore());
    const Bytes old = Review(u"Old").Get();
    EXPECT_EQ(Find(old), 7u);
    EXPECT_EQ(Write(Review(u"New").Get()), 8u);
    EXPECT_EQ(Find(old), 7u);
    EXPECT_EQ(Find(Review(u"Older").Get()), 3u);
}

// A write the registry refuses part of leaves no item that its duplicate
// test cannot find, and never an id given twice.
TEST_F(KeeperIndex, AWriteRefusedHalfWayLeavesEveryItemFound) {
    const DWORD kept = Write(Review(u"Kept").Get());
    for (int skip = 0; skip < 4; ++skip) {
        SCOPED_TRACE("the write refused after " + std::to_string(skip));
        const std::u16string subject = u"Refused " + std::u16string(1, static_cast<char16_t>(u'0' + skip));
        const Bytes fresh = Review(subject.c_str()).Get();
        const Bytes renamed = Review((subject + u" renamed").c_str()).Get();
        {
            qb::ScopedFault refused("RegSetValueEx", ERROR_CANTWRITE, skip);
            KeptPacket made;
            WriteKeptPacket(0, fresh.data(), static_cast<DWORD>(fresh.size()), &made);
            WriteKeptPacket(kept, renamed.data(), static_cast<DWORD>(renamed.size()), nullptr);
        }
        ExpectEveryItemFound();
        const std::vector<DWORD> ids = Ids();
        EXPECT_GT(Write(Review(u"After").Get()), ids.back());
        ASSERT_EQ(DeleteKeptPacket(Ids().back()), S_OK);
    }
}

// What the duplicate test takes for the same item: every value either
// packet holds, the other holds the same, as the device would apply it.
TEST_F(KeeperIndex, TheDuplicateTestMergesOnlyWhatLosesNothing) {
    const Bytes occurrence = Packet(1).Text(PIMPR_SUBJECT, u"Review moved").Time(PIMPR_START, kMonday + 7 * 864000000000ull + kHour).Get();
    // The occurrence after its exception's date, inline (the device's form)
    // or in a packet of its own (the desktop's).
    Packet inlineForm;
    inlineForm.Double(PKT_EXCEPTION_DATE, 45460.0).U32(PKT_EXCEPTION_DELETED, 0).U32(PKT_ITEM_KIND, 1)
        .Text(PIMPR_SUBJECT, u"Review moved").Time(PIMPR_START, kMonday + 7 * 864000000000ull + kHour);
    Packet ownForm;
    ownForm.Double(PKT_EXCEPTION_DATE, 45460.0).U32(PKT_EXCEPTION_DELETED, 0).Nested(PKT_EXCEPTION_ITEM, occurrence);
    auto recurring = [&](const Bytes& exception) {
        return Review().U32(PIMPR_IS_RECURRING, 1).U32(PKT_RECURRENCE_TYPE, 1).U32(PKT_EXCEPTION_COUNT, 1)
            .Nested(PktExceptionTag(0), exception).Get();
    };
    const Bytes zone(172, 0x11);
    struct Case {
        const char* what;
        Bytes kept, incoming;
        bool same;
    } cases[] = {
        {"the same packet", Review().Text(PIMPR_LOCATION, u"Room 1").Get(),
         Review().Text(PIMPR_LOCATION, u"Room 1").Get(), true},
        {"a place only one holds", Review().Text(PIMPR_LOCATION, u"Room 1").Get(), Review().Get(), false},
        {"another note", Review().Text(PIMPR_BODY_TEXT, u"a").Get(), Review().Text(PIMPR_BODY_TEXT, u"b").Get(), false},
        {"an empty text is none", Review().Text(PIMPR_LOCATION, u"").Get(), Review().Get(), true},
        {"a flag that is off is none", Review().U32(PIMPR_REMINDER_SET, 0).U32(PIMPR_IS_RECURRING, 0).Get(),
         Review().Get(), true},
        {"an interval of 1 is none", Review().U32(PKT_INTERVAL, 1).Get(), Review().Get(), true},
        {"categories are a set", Review().Text(PIMPR_CATEGORIES, u"Work,Home").Get(),
         Review().Text(PIMPR_CATEGORIES, u"Home, Work").Get(), true},
        {"the device's zone is not the item's",
         Review().U32(PKT_TIMEZONE_ID, 1).Nested(PKT_TIMEZONE, zone).Get(), Review().Get(), true},
        {"a value left out cannot be compared",
         Review().Nested(PKT_OMITTED_PROPS, Bytes{0x1F, 0, 0x1F, 0x10}).Get(), Review().Get(), false},
        {"a changed occurrence inline or in its own packet", recurring(inlineForm.Get()), recurring(ownForm.Get()),
         true},
        {"another attendee", Review().U32(PKT_ATTENDEE_COUNT, 1).Nested(PktAttendeeTag(0), Packet().Text(PKT_ATTENDEE_NAME, u"Ann").Text(PIMPR_EMAIL1_ADDRESS, u"ann@example.com").Get()).Get(),
         Review().U32(PKT_ATTENDEE_COUNT, 1).Nested(PktAttendeeTag(0), Packet().Text(PKT_ATTENDEE_NAME, u"Bo").Text(PIMPR_EMAIL1_ADDRESS, u"bo@example.com").Get()).Get(),
         false},
        {"a task is no appointment", Packet(2).Text(PIMPR_SUBJECT, u"Review").Get(),
         Packet(1).Text(PIMPR_SUBJECT, u"Review").Get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DWORD id = Write(c.kept);
        EXPECT_EQ(Find(c.incoming), c.same ? id : 0u);
        ASSERT_EQ(DeleteKeptPacket(id), S_OK);
    }
}

}  // namespace
