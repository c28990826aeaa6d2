// The contact object handler's property map and rules: every mapped property
// both ways, the file-as name, the children's names, the e-mail list and its
// merge with the device's three addresses, what a packet leaves out, and the
// failures that hand out nothing.
#include "ContactFixture.h"

#include <ContactPacketWriter.h>
#include <WABHandler.h>
#include <qb/faults.h>
#include <qb/imaging.h>
#include <qb/text.h>
#include <win/locale.h>

namespace {

constexpr ULONGLONG kBirthday = 0x01C2E3F400000000ULL;
constexpr ULONGLONG kAnniversary = 0x01D1A2B300000000ULL;

// The rows whose values travel one for one (texts and times).
std::vector<const CONTACTMAPROW*> PlainRows() {
    std::vector<const CONTACTMAPROW*> rows;
    for (const CONTACTMAPROW& row : g_ContactMap)
        if (row.rule == ContactRule::Text || row.rule == ContactRule::NamePart || row.rule == ContactRule::FileAs ||
            row.rule == ContactRule::FileTime)
            rows.push_back(&row);
    return rows;
}

std::string RowText(const CONTACTMAPROW& row, const char* side) {
    return std::string(side) + " " + std::to_string(&row - g_ContactMap + 1) + " \xC3\xA9";
}

class ContactHandlerTest : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        Start();
    }
    // The packet GetPacket builds for a contact.
    PacketRead SendContact(const Bytes& id) {
        Bytes packet;
        EXPECT_EQ(Send(Item(id), &packet), RWRN_LAST_PACKET);
        return ReadPacket(packet);
    }
    // The contacts a new device contact's packet made.
    Values ReceiveNew(const Bytes& packet) {
        CWABItem* pNew = nullptr;
        EXPECT_EQ(Receive(nullptr, packet, 0, &pNew), S_OK);
        if (!pNew) return {};
        return ReadContact(Bytes(pNew->GetEntryId().Bytes(), pNew->GetEntryId().Bytes() + pNew->GetEntryId().Count()));
    }
};

TEST_F(ContactHandlerTest, EveryMappedPropertyTravelsBothWays) {
    const auto rows = PlainRows();
    ASSERT_EQ(rows.size(), 32u);  // rows 1 to 34 but the children's names and the e-mail address
    std::vector<std::string> texts;
    std::vector<SPropValue> values;
    texts.reserve(rows.size());
    DevicePacket device;
    for (const CONTACTMAPROW* row : rows) {
        if (row->rule == ContactRule::FileTime) {
            const ULONGLONG t = row->ulWabTag == PR_BIRTHDAY ? kBirthday : kAnniversary;
            values.push_back(Time(row->ulWabTag, t));
            device.Time(row->dwDeviceTag, t + 1);
            continue;
        }
        texts.push_back(RowText(*row, "desktop"));
        values.push_back(Text(row->ulWabTag, texts.back().c_str()));
        device.Text(row->dwDeviceTag, qb::ToUtf16(RowText(*row, "device")));
    }

    // Desktop to device: each value under its device tag, texts in UTF-16.
    const PacketRead out = SendContact(AddContact(values));
    ASSERT_FALSE(out.tags.empty());
    EXPECT_EQ(out.tags.front(), PKT_ITEM_KIND);
    EXPECT_EQ(out.tags.back(), PKT_KEEP_PICTURE);
    for (const CONTACTMAPROW* row : rows) {
        SCOPED_TRACE(row - g_ContactMap + 1);
        ASSERT_TRUE(out.Has(row->dwDeviceTag));
        if (row->rule == ContactRule::FileTime)
            EXPECT_EQ(out.values.at(row->dwDeviceTag).time, row->ulWabTag == PR_BIRTHDAY ? kBirthday : kAnniversary);
        else
            EXPECT_EQ(out.TextOf(row->dwDeviceTag), RowText(*row, "desktop"));
    }

    // Device to desktop: each value under its address-book tag, 8-bit.
    Values in = ReceiveNew(device.Get());
    for (const CONTACTMAPROW* row : rows) {
        SCOPED_TRACE(row - g_ContactMap + 1);
        ASSERT_EQ(in.count(row->ulWabTag), 1u);
        if (row->rule == ContactRule::FileTime)
            EXPECT_EQ(in[row->ulWabTag].time, (row->ulWabTag == PR_BIRTHDAY ? kBirthday : kAnniversary) + 1);
        else
            EXPECT_EQ(in[row->ulWabTag].text, RowText(*row, "device"));
    }
}

TEST_F(ContactHandlerTest, FileAsIsBuiltFromTheNamePartsWhenTheDisplayNameIsNotToChange) {
    struct Case {
        DWORD noChange;
        const char *surname, *given, *middle, *display;
        const char* fileAs;
    };
    const Case cases[] = {
        {1, "Smith", "Ann", "B", "Ann B. Smith", "Smith, Ann B"},
        {1, "Smith", nullptr, nullptr, "Ann B. Smith", "Smith"},
        {1, "Smith", nullptr, "B", "Ann B. Smith", "Smith, B"},
        {1, nullptr, "Ann", nullptr, "Ann the Great", "Ann the Great"},
        {0, "Smith", "Ann", "B", "Dr. Ann Smith", "Dr. Ann Smith"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileAs);
        SetNoChangeDisplayName(c.noChange);
        IReplStore2* pStore = NewStore();
        ASSERT_EQ(Initialize(pStore), S_OK);
        m_pStore = pStore;
        m_hFolder = OpenFolder(pStore);  // the folder reads the setting when it opens
        std::vector<SPropValue> values = {Text(PR_DISPLAY_NAME_A, c.display)};
        if (c.surname) values.push_back(Text(PR_SURNAME_A, c.surname));
        if (c.given) values.push_back(Text(PR_GIVEN_NAME_A, c.given));
        if (c.middle) values.push_back(Text(PR_MIDDLE_NAME_A, c.middle));
        const PacketRead out = SendContact(AddContact(values));
        EXPECT_EQ(out.TextOf(PIMPR_FILEAS), c.fileAs);
        EXPECT_EQ(out.TextOf(PIMPR_LAST_NAME), c.surname ? c.surname : "<none>");
    }
}

TEST_F(ContactHandlerTest, ChildrensNamesJoinAndSplitAtTheDevicesListSeparator) {
    const char16_t slist[] = u";";
    SetDeviceRegistry(u"nls\\overrides", u"SList", slist, sizeof slist, REG_SZ);
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    m_pStore = pStore;
    m_hFolder = OpenFolder(pStore);

    std::vector<LPSTR> storage;
    EXPECT_EQ(SendContact(AddContact({Texts(PR_CHILDRENS_NAMES_A, storage, {"Ann", "Bob"})})).TextOf(PIMPR_CHILDREN),
              "Ann;Bob");
    struct Case {
        const char16_t* device;
        std::vector<std::string> names;
    };
    for (const Case& c : {Case{u"Ann; Bob", {"Ann", "Bob"}}, Case{u"A;;  B;", {"A", "", "B", ""}},
                          Case{u"Solo", {"Solo"}}}) {
        Values in = ReceiveNew(DevicePacket().Text(PIMPR_CHILDREN, c.device).Get());
        EXPECT_EQ(in[PR_CHILDRENS_NAMES_A].texts, c.names) << qb::ToUtf8(c.device);
    }
}

TEST_F(ContactHandlerTest, TheDeviceGetsTheFirstThreeAddressesOfTheListOrTheOneAddress) {
    std::vector<LPSTR> storage;
    struct Case {
        bool list, index, single;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true, true, true, {"l0", "l1", "l2"}},  // five listed, the first three go
        {false, false, true, {"one"}},           // only the one address
        // A list without its default index goes all the same: sending only
        // the one address would have the device's next edit cut the list.
        {true, false, true, {"l0", "l1", "l2"}},
    };
    for (const Case& c : cases) {
        std::vector<SPropValue> values;
        if (c.list) values.push_back(Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {"l0", "l1", "l2", "l3", "l4"}));
        if (c.index) values.push_back(Long(PR_CONTACT_DEFAULT_ADDRESS_INDEX, 4));
        if (c.single) values.push_back(Text(PR_EMAIL_ADDRESS_A, "one"));
        const PacketRead out = SendContact(AddContact(values));
        std::vector<std::string> sent;
        for (DWORD tag : {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS})
            if (out.Has(tag)) sent.push_back(out.TextOf(tag));
        EXPECT_EQ(sent, c.expected) << &c - cases;
    }
}

TEST_F(ContactHandlerTest, TheDevicesAddressesMergeWithTheListAndTheMergedContactGoesBack) {
    std::vector<LPSTR> storage;
    struct Case {
        std::vector<const char*> list;  // the contact's e-mail list (empty: none)
        std::optional<LONG> index;      // its default index
        std::vector<const char*> device;  // e-mails 1 to 3 of the packet (empty text: absent)
        std::vector<std::string> merged;
        LONG mergedIndex;
        bool notified;
    };
    const Case cases[] = {
        {{}, {}, {"e1", "", "e3"}, {"e1", "e3"}, 0, true},                                // a gap
        {{}, {}, {"e1", "e2"}, {"e1", "e2"}, 0, false},
        {{"x", "y", "z", "w"}, 3, {"a", "b"}, {"a", "b", "w"}, 2, true},                  // the default follows w
        {{"x", "y", "z"}, 1, {}, {}, 0, false},                                           // every address goes
        {{"x", "y", "z", "w"}, -5, {"a"}, {"a", "w"}, 0, true},                           // a negative default
        {{"x", "y", "z", "a", "q"}, 4, {"a", "b", "c"}, {"a", "b", "c", "q"}, 3, true},   // known ones are found
        {{"x", "y", "z", "w"}, 9, {"a"}, {"a", "w"}, 0, true},                            // a default past the list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        std::vector<SPropValue> values = {Text(PR_DISPLAY_NAME_A, "Ann")};
        if (!c.list.empty()) {
            storage.clear();
            for (const char* e : c.list) storage.push_back(const_cast<LPSTR>(e));
            SPropValue list{};
            list.ulPropTag = PR_CONTACT_EMAIL_ADDRESSES_A;
            list.Value.MVszA = SLPSTRArray{static_cast<ULONG>(storage.size()), storage.data()};
            values.push_back(list);
            values.push_back(Text(PR_EMAIL_ADDRESS_A, c.list[0]));
        }
        if (c.index) values.push_back(Long(PR_CONTACT_DEFAULT_ADDRESS_INDEX, *c.index));
        const Bytes id = AddContact(values);
        DevicePacket packet;
        packet.Text(PIMPR_FILEAS, u"Ann");
        const DWORD tags[] = {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS};
        for (size_t i = 0; i < c.device.size(); ++i)
            if (*c.device[i]) packet.Text(tags[i], qb::ToUtf16(c.device[i]));
        const size_t before = m_pNotify->m_items.size();
        CWABItem* pItem = Item(id);
        ASSERT_EQ(Receive(pItem, packet.Get()), S_OK);

        Values now = ReadContact(id);
        if (c.merged.empty()) {
            EXPECT_EQ(now.count(PR_CONTACT_EMAIL_ADDRESSES_A) + now.count(PR_CONTACT_DEFAULT_ADDRESS_INDEX) +
                          now.count(PR_EMAIL_ADDRESS_A),
                      0u);
        } else {
            EXPECT_EQ(now[PR_CONTACT_EMAIL_ADDRESSES_A].texts, c.merged);
            EXPECT_EQ(now[PR_CONTACT_DEFAULT_ADDRESS_INDEX].number, c.mergedIndex);
            EXPECT_EQ(now[PR_EMAIL_ADDRESS_A].text, c.merged[static_cast<size_t>(c.mergedIndex)]);
        }
        ASSERT_EQ(m_pNotify->m_items.size() - before, c.notified ? 1u : 0u);
        if (c.notified) {
            const auto& n = m_pNotify->m_items.back();
            EXPECT_EQ(n.code, RNC_MODIFIED);
            EXPECT_EQ(n.progId, "Corvanta.WinContacts.Sync");
            EXPECT_EQ(n.type, "Address");
            EXPECT_NE(n.item, pItem->Handle()) << "the manager gets an item of its own";
            EXPECT_EQ(m_pStore->CompareItem(n.item, pItem->Handle()), 0);
        }
    }
}

// A device edit never removes an address the device was never sent: a list
// without a default index travels whole (its first three), and an address
// of the contact outside its list stays after the device's, still the
// default when no index says otherwise.
TEST_F(ContactHandlerTest, ADeviceEditKeepsTheAddressesTheDeviceWasNeverSent) {
    std::vector<LPSTR> storage;
    struct Case {
        const char* what;
        std::vector<SPropValue> values;
        std::vector<std::string> merged;
        LONG index;
        bool notified;
    };
    const std::vector<Case> cases = {
        {"a list without its index", {Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {"a", "b"}),
                                      Text(PR_EMAIL_ADDRESS_A, "b")}, {"a", "b"}, 1, false},
        {"an address outside the list", {Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {"a", "b"}),
                                         Text(PR_EMAIL_ADDRESS_A, "solo")}, {"a", "b", "solo"}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SPropValue> values = c.values;
        values.push_back(Text(PR_DISPLAY_NAME_A, "Ann"));
        const Bytes id = AddContact(values);
        // The device edits the contact it was sent.
        const PacketRead sent = SendContact(id);
        DevicePacket edit;
        edit.Text(PIMPR_FILEAS, u"Ann").Text(PIMPR_MOBILE_TELEPHONE_NUMBER, u"555");
        for (DWORD tag : {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS})
            if (sent.Has(tag)) edit.Text(tag, qb::ToUtf16(sent.TextOf(tag)));
        const size_t before = m_pNotify->m_items.size();
        ASSERT_EQ(Receive(Item(id), edit.Get()), S_OK);
        Values now = ReadContact(id);
        EXPECT_EQ(now[PR_CONTACT_EMAIL_ADDRESSES_A].texts, c.merged);
        EXPECT_EQ(now[PR_CONTACT_DEFAULT_ADDRESS_INDEX].number, c.index);
        EXPECT_EQ(now[PR_EMAIL_ADDRESS_A].text, c.merged[static_cast<size_t>(c.index)]);
        EXPECT_EQ(m_pNotify->m_items.size() - before, c.notified ? 1u : 0u);
    }
}

// What the device's packet could not carry stays on the desktop: a value
// the packet names as left out, and a value the desktop's own packet leaves
// out of the contact as stored (the device never saw it): one too large for
// any packet, or one of two that fit a packet only apart, where a value
// that fits alone used to count as sent. An e-mail slot either side could
// not carry keeps the desktop's address there; the other slots take the
// device's (e-mail 3 gone here).
TEST_F(ContactHandlerTest, WhatTheDevicesPacketCouldNotCarryStays) {
    const std::string comment(140000, 'c');     // 280,002 bytes as a packet value
    const std::string address(300000, 'e');     // a 300 KB e-mail text
    std::vector<LPSTR> storage;
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Ann"), Text(PR_NICKNAME_A, "Annie"),
                                 Text(PR_COMMENT_A, comment.c_str()), Text(PR_SPOUSE_NAME_A, "Jo"),
                                 Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {"a@x", "b@x", "c@x", "d@x"}),
                                 Long(PR_CONTACT_DEFAULT_ADDRESS_INDEX, 1), Text(PR_EMAIL_ADDRESS_A, "b@x")});
    // The desktop's own packet names its comment as left out.
    const PacketRead sent = SendContact(id);
    EXPECT_FALSE(sent.Has(PIMPR_BODY_TEXT));
    ASSERT_TRUE(sent.Has(PKT_OMITTED_PROPS));
    EXPECT_EQ(sent.values.at(PKT_OMITTED_PROPS).bytes, (Bytes{0x1F, 0x00, 0x1F, 0x10}));

    Bytes named(8);
    for (int i = 0; i < 4; ++i) {
        named[i] = static_cast<BYTE>(PIMPR_NICKNAME >> (8 * i));
        named[4 + i] = static_cast<BYTE>(PIMPR_EMAIL2_ADDRESS >> (8 * i));
    }
    ASSERT_EQ(Receive(Item(id), DevicePacket()
                                    .Text(PIMPR_FILEAS, u"Ann")
                                    .Text(PIMPR_BODY_TEXT, u"short")
                                    .Text(PIMPR_EMAIL1_ADDRESS, u"a@x")
                                    .Blob(PKT_OMITTED_PROPS, named)
                                    .Get()),
              S_OK);
    Values now = ReadContact(id);
    EXPECT_EQ(now[PR_NICKNAME_A].text, "Annie") << "named as left out";
    EXPECT_EQ(now[PR_COMMENT_A].text.size(), comment.size()) << "too large to have travelled";
    EXPECT_EQ(now.count(PR_SPOUSE_NAME_A), 0u) << "not named: what the packet lacks goes";
    EXPECT_EQ(now[PR_CONTACT_EMAIL_ADDRESSES_A].texts, (std::vector<std::string>{"a@x", "b@x", "d@x"}));
    EXPECT_EQ(now[PR_CONTACT_DEFAULT_ADDRESS_INDEX].number, 1);

    const Bytes bob = AddContact({Text(PR_DISPLAY_NAME_A, "Bob"), Text(PR_EMAIL_ADDRESS_A, address.c_str())});
    ASSERT_EQ(Receive(Item(bob), DevicePacket().Text(PIMPR_FILEAS, u"Bob").Get()), S_OK);
    EXPECT_EQ(ReadContact(bob)[PR_EMAIL_ADDRESS_A].text.size(), address.size());

    // A 100,000-character comment and a 40,000-character street each fit a
    // packet, not both: the street, later in the address book's order, is
    // left out and stays; the comment travelled and the device's replaces it.
    const std::string half(100000, 'h'), street(40000, 's');
    const Bytes cleo = AddContact({Text(PR_DISPLAY_NAME_A, "Cleo"), Text(PR_COMMENT_A, half.c_str()),
                                   Text(PR_STREET_ADDRESS_A, street.c_str())});
    const PacketRead cleoSent = SendContact(cleo);
    EXPECT_EQ(cleoSent.values.at(PIMPR_BODY_TEXT).text.size(), half.size());
    ASSERT_TRUE(cleoSent.Has(PKT_OMITTED_PROPS));
    EXPECT_EQ(cleoSent.values.at(PKT_OMITTED_PROPS).bytes, (Bytes{0x1F, 0x00, 0xC1, 0x00}));
    ASSERT_EQ(Receive(Item(cleo), DevicePacket().Text(PIMPR_FILEAS, u"Cleo").Text(PIMPR_BODY_TEXT, u"short").Get()),
              S_OK);
    now = ReadContact(cleo);
    EXPECT_EQ(now[PR_STREET_ADDRESS_A].text.size(), street.size());
    EXPECT_EQ(now[PR_COMMENT_A].text, "short");
}

// The device's three e-mails are slots. One the device's packet names as
// left out (an address too large for any packet) keeps the desktop's
// address there; where the desktop has none, the contact notes the slot as
// the device's alone: its addresses go to the other slots and its packets
// name that one as left out, so the device keeps it. When the device's
// packet no longer names it, the slot takes the device's address or its
// absence, and the addresses close up.
TEST_F(ContactHandlerTest, AnAddressTheDeviceCouldNotSendKeepsItsSlotAndTheOthersTravel) {
    auto named = [](std::initializer_list<DWORD> tags) {
        Bytes b;
        for (DWORD tag : tags)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(tag >> (8 * i)));
        return b;
    };
    // What the desktop sends: e-mails 1 to 3 ("" for none) and what it names as left out.
    auto sentSlots = [&](const Bytes& id, Bytes* left) {
        const PacketRead out = SendContact(id);
        *left = out.Has(PKT_OMITTED_PROPS) ? out.values.at(PKT_OMITTED_PROPS).bytes : Bytes();
        std::vector<std::string> slots;
        for (DWORD tag : {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS})
            slots.push_back(out.Has(tag) ? out.TextOf(tag) : "");
        return slots;
    };
    CWABItem* pNew = nullptr;
    ASSERT_EQ(Receive(nullptr, DevicePacket()
                                   .Text(PIMPR_FILEAS, u"Ida")
                                   .Text(PIMPR_EMAIL2_ADDRESS, u"x@ex")
                                   .Blob(PKT_OMITTED_PROPS, named({PIMPR_EMAIL1_ADDRESS}))
                                   .Get(),
                      0, &pNew),
              S_OK);
    const Bytes ida(pNew->GetEntryId().Bytes(), pNew->GetEntryId().Bytes() + pNew->GetEntryId().Count());
    std::vector<LPSTR> storage;
    const Bytes kay = AddContact({Text(PR_DISPLAY_NAME_A, "Kay"),
                                  Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {"a@ex", "b@ex"})});
    struct Step {
        const char* what;
        const Bytes* contact;
        Bytes packet;  // the device's, with the name
        std::vector<std::string> list;
        bool notified;
        std::vector<std::string> sent;  // then the desktop's e-mails 1 to 3
        Bytes left;                     // and what it names as left out
    };
    const Step steps[] = {
        {"a new contact: the device's e-mail 2 travels, e-mail 1 is its own", &ida, {}, {"x@ex"}, false,
         {"", "x@ex", ""}, named({PIMPR_EMAIL1_ADDRESS})},
        {"the device changes e-mail 2",
         &ida,
         DevicePacket()
             .Text(PIMPR_FILEAS, u"Ida")
             .Text(PIMPR_EMAIL2_ADDRESS, u"y@ex")
             .Blob(PKT_OMITTED_PROPS, named({PIMPR_EMAIL1_ADDRESS}))
             .Get(),
         {"y@ex"}, false, {"", "y@ex", ""}, named({PIMPR_EMAIL1_ADDRESS})},
        {"the device's large address goes: the slots close up", &ida,
         DevicePacket().Text(PIMPR_FILEAS, u"Ida").Text(PIMPR_EMAIL2_ADDRESS, u"y@ex").Get(), {"y@ex"}, true,
         {"y@ex", "", ""}, {}},
        {"the device's e-mail 1 grows too large: the desktop's stays there", &kay,
         DevicePacket()
             .Text(PIMPR_FILEAS, u"Kay")
             .Text(PIMPR_EMAIL2_ADDRESS, u"c@ex")
             .Blob(PKT_OMITTED_PROPS, named({PIMPR_EMAIL1_ADDRESS}))
             .Get(),
         {"a@ex", "c@ex"}, false, {"a@ex", "c@ex", ""}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t before = m_pNotify->m_items.size();
        if (!step.packet.empty()) {
            ASSERT_EQ(Receive(Item(*step.contact), step.packet), S_OK);
        }
        EXPECT_EQ(m_pNotify->m_items.size() - before, step.notified ? 1u : 0u);
        EXPECT_EQ(ReadContact(*step.contact)[PR_CONTACT_EMAIL_ADDRESSES_A].texts, step.list);
        Bytes left;
        EXPECT_EQ(sentSlots(*step.contact, &left), step.sent);
        EXPECT_EQ(left, step.left);
    }
}

// A value the address book has but cannot hand out (an error in its place,
// as for a value too large to be read at once) is named as left out, so
// that the device keeps its own rather than taking the absence for a
// deletion; a picture that cannot be read leaves the device's. A value the
// contact does not have is no such value.
TEST_F(ContactHandlerTest, AValueTheAddressBookCannotReadIsNamedAsLeftOut) {
    auto error = [](ULONG tag, SCODE err) {
        SPropValue v{};
        v.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
        v.Value.err = err;
        return v;
    };
    struct Case {
        const char* what;
        SPropValue value;
        std::vector<DWORD> named;
        BOOL keep;
    } cases[] = {
        {"a nickname", error(PR_NICKNAME_A, MAPI_E_NOT_ENOUGH_MEMORY), {PIMPR_NICKNAME}, FALSE},
        {"a nickname it does not have", error(PR_NICKNAME_A, MAPI_E_NOT_FOUND), {}, FALSE},
        {"the e-mail list",
         error(PR_CONTACT_EMAIL_ADDRESSES_A, MAPI_E_NOT_ENOUGH_MEMORY),
         {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS},
         FALSE},
        {"the picture's bytes", error(PR_ICON, MAPI_E_NOT_ENOUGH_MEMORY), {}, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SPropValue values[] = {Text(PR_DISPLAY_NAME_A, "Ann"), c.value};
        CONTACTWRITE how;
        how.fPictures = true;
        CPacketBuffer packet;
        ASSERT_NE(ResetPacket(&packet, 256), nullptr);
        WriteContactPacket(values, 2, how, &packet);
        const PacketRead read = ReadPacket(Bytes(packet.m_pStart, packet.m_pStart + PacketSize(&packet)));
        Bytes named;
        for (DWORD tag : c.named)
            for (int i = 0; i < 4; ++i) named.push_back(static_cast<BYTE>(tag >> (8 * i)));
        EXPECT_EQ(read.Has(PKT_OMITTED_PROPS) ? read.values.at(PKT_OMITTED_PROPS).bytes : Bytes(), named);
        EXPECT_EQ(read.values.at(PKT_KEEP_PICTURE).number, c.keep);
        EXPECT_EQ(read.TextOf(PIMPR_FILEAS), "Ann");
    }
}

TEST_F(ContactHandlerTest, WhatAPacketLeavesOutIsDeletedAndSavedEvenAfterTheLastWrite) {
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Ann"), Text(PR_NICKNAME_A, "old"),
                                 Text(PR_PERSONAL_HOME_PAGE_A, "http://ann.example"), Time(PR_BIRTHDAY, kBirthday)});
    // The nickname is the map's first row: every later row only deletes. An
    // empty text counts as none.
    ASSERT_EQ(Receive(Item(id), DevicePacket()
                                    .Text(PIMPR_NICKNAME, u"new")
                                    .Text(0x7777001F, u"not mapped")
                                    .Text(PIMPR_WEB_PAGE, u"")
                                    .Get()),
              S_OK);
    Values now = ReadContact(id);
    EXPECT_EQ(now[PR_NICKNAME_A].text, "new");
    EXPECT_EQ(now.count(PR_PERSONAL_HOME_PAGE_A), 0u);
    EXPECT_EQ(now.count(PR_BIRTHDAY), 0u);
    EXPECT_EQ(now.count(PR_DISPLAY_NAME_A), 0u) << "the display name goes with the file-as name";

    // A new contact whose packet maps nothing is still stored.
    const size_t before = ContactCount();
    CWABItem* pNew = nullptr;
    ASSERT_EQ(Receive(nullptr, DevicePacket().Text(0x7777001F, u"not mapped").Get(), 0, &pNew), S_OK);
    ASSERT_NE(pNew, nullptr);
    EXPECT_FALSE(pNew->GetEntryId().IsEmpty());
    EXPECT_EQ(ContactCount(), before + 1);
}

TEST_F(ContactHandlerTest, AChangedContactKeepsItsDisplayNameWhenTheSettingSaysSo) {
    SetNoChangeDisplayName(1);
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    m_pStore = pStore;
    m_hFolder = OpenFolder(pStore);
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Ann B. Smith"), Text(PR_SURNAME_A, "Smith")});
    ASSERT_EQ(Receive(Item(id), DevicePacket().Text(PIMPR_FILEAS, u"Smith, Ann").Text(PIMPR_LAST_NAME, u"Smyth").Get()),
              S_OK);
    Values now = ReadContact(id);
    EXPECT_EQ(now[PR_DISPLAY_NAME_A].text, "Ann B. Smith");
    EXPECT_EQ(now[PR_SURNAME_A].text, "Smyth");
    // A new contact takes the device's file-as name.
    EXPECT_EQ(ReceiveNew(DevicePacket().Text(PIMPR_FILEAS, u"Smith, Ann").Get())[PR_DISPLAY_NAME_A].text, "Smith, Ann");
}

TEST_F(ContactHandlerTest, AContactWhoseValuesCannotBeReadHandsOutNoPacket) {
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    CWABItem* pItem = Item(id);
    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.fRead = TRUE;
    setup.hFolder = m_hFolder;
    setup.hItem = pItem->Handle();
    ASSERT_EQ(m_pHandler->Setup(&setup), S_OK);
    LPBYTE data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(m_pHandler->GetPacket(&data, &size, 4096), RWRN_LAST_PACKET);
    ASSERT_NE(data, nullptr);
    {
        qb::ScopedFault fault("IMailUser::GetProps", static_cast<DWORD>(E_FAIL));
        EXPECT_EQ(m_pHandler->GetPacket(&data, &size, 4096), SYNC_E_PACKET_FAILED);
    }
    EXPECT_EQ(data, nullptr) << "never the previous contact's packet";
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m_pHandler->GetPacket(&data, &size, 0), SYNC_E_PACKET_FAILED) << "no room recommended: no packet";
    EXPECT_EQ(data, nullptr);
    setup.hItem = nullptr;
    EXPECT_EQ(m_pHandler->GetPacket(&data, &size, 4096), E_UNEXPECTED);
    EXPECT_EQ(m_pHandler->Reset(&setup), S_OK);

    CWABItem* pGone = Item(AddContact({Text(PR_DISPLAY_NAME_A, "Bob")}));
    REPLSETUP del = {};
    del.hFolder = m_hFolder;
    del.hItem = pGone->Handle();
    ASSERT_EQ(m_pHandler->DeleteObj(&del), S_OK);
    Bytes packet;
    EXPECT_EQ(Send(pGone, &packet), E_UNEXPECTED);
    EXPECT_EQ(Receive(pGone, DevicePacket().Get()), E_UNEXPECTED) << "a gone contact is not written";
    {
        qb::ScopedFault fault("IABContainer::DeleteEntries", static_cast<DWORD>(E_FAIL));
        del.hItem = pItem->Handle();
        EXPECT_EQ(m_pHandler->DeleteObj(&del), E_UNEXPECTED);
    }

    // A new contact that cannot be created gives the manager no item.
    qb::ScopedFault fault("IABContainer::CreateEntry", static_cast<DWORD>(E_FAIL));
    CWABItem* pNew = nullptr;
    const size_t before = ContactCount();
    EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Cy").Get(), 0, &pNew), E_UNEXPECTED);
    EXPECT_EQ(pNew, nullptr);
    EXPECT_EQ(ContactCount(), before);
}

TEST_F(ContactHandlerTest, ADevicePacketAsTheDeviceWritesItComesBackTheSame) {
    // The device's layout: the kind, then the contact table in its order,
    // the picture last.
    const Bytes picture = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Jpeg, 64, 48);
    const Bytes packet = DevicePacket()
                             .Text(PIMPR_FILEAS, u"Smith, Ann")
                             .Text(PIMPR_TITLE, u"Dr.")
                             .Text(PIMPR_FIRST_NAME, u"Ann")
                             .Text(PIMPR_LAST_NAME, u"Smith")
                             .Text(PIMPR_COMPANY_NAME, u"Corvanta")
                             .Text(PIMPR_EMAIL1_ADDRESS, u"ann@example.org")
                             .Text(PIMPR_EMAIL2_ADDRESS, u"a.smith@example.com")
                             .Text(PIMPR_MOBILE_TELEPHONE_NUMBER, u"+44 20 7946 0000")
                             .Text(PIMPR_CHILDREN, u"Bob,Cy")
                             .Time(PIMPR_BIRTHDAY, kBirthday)
                             .Text(PIMPR_BODY_TEXT, u"Met at the fair.\r\nCall back.")
                             .Blob(PIMPR_PICTURE, picture)
                             .Get();
    CWABItem* pNew = nullptr;
    ASSERT_EQ(Receive(nullptr, packet, 0, &pNew), S_OK);
    ASSERT_NE(pNew, nullptr);
    Bytes out;
    ASSERT_EQ(Send(pNew, &out), RWRN_LAST_PACKET);
    const PacketRead in = ReadPacket(packet), back = ReadPacket(out);
    for (DWORD tag : in.tags) {
        if (tag == PKT_ITEM_KIND || tag == PIMPR_PICTURE) continue;
        EXPECT_EQ(back.TextOf(tag), in.TextOf(tag)) << std::hex << tag;
        if (PacketTagType(tag) == PKT_TYPE_FILETIME) {
            EXPECT_EQ(back.values.at(tag).time, in.values.at(tag).time);
        }
    }
    // The picture is still the device's: the device keeps its original
    // rather than getting a re-encoded copy, and its bytes need not travel;
    // a device that makes the contact anew (it lost it) gets its very bytes.
    EXPECT_FALSE(back.Has(PIMPR_PICTURE));
    EXPECT_EQ(back.values.at(PKT_KEEP_PICTURE).number, 1);
    ASSERT_EQ(Send(pNew, &out, RSF_NEW_OBJECT), RWRN_LAST_PACKET);
    const PacketRead anew = ReadPacket(out);
    ASSERT_TRUE(anew.Has(PIMPR_PICTURE));
    EXPECT_EQ(anew.values.at(PIMPR_PICTURE).bytes, in.values.at(PIMPR_PICTURE).bytes);
    EXPECT_EQ(anew.values.at(PKT_KEEP_PICTURE).number, 0);
}

}  // namespace
