// New device contacts that duplicate an existing contact: equal in every
// mapped property to the contact their display name resolves to, they are
// not created again, and the manager learns why.
#include "ContactFixture.h"

#include <qb/imaging.h>
#include <qb/text.h>

#include <functional>

namespace {

// Every test here starts with the store already running, so contacts can be received at once.
class ContactDuplicateTest : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        Start();
    }
};

// Builds the device packet for one base contact, from which a case departs in a single respect.
// The extra step runs last, so an address it sets takes the place of the base address, as the
// cases with another spelling of it need.
Bytes AnnPacket(const char16_t* phone, const char16_t* fileAs = u"Ann Smith",
               const std::function<void(DevicePacket&)>& more = {}, ULONGLONG birthday = 0x01C2E3F400000000ULL) {
    DevicePacket p;
    p.Text(PIMPR_FILEAS, fileAs)
        .Text(PIMPR_FIRST_NAME, u"Ann")
        .Text(PIMPR_LAST_NAME, u"Smith")
        .Text(PIMPR_EMAIL1_ADDRESS, u"ann@example.org")
        .Text(PIMPR_BUSINESS_TELEPHONE_NUMBER, phone)
        .Time(PIMPR_BIRTHDAY, birthday);
    if (more) more(p);
    return p.Get();
}

TEST_F(ContactDuplicateTest, ANewContactEqualInEveryMappedPropertyIsNotKept) {
    // Makes the contact that the cases are compared with. No duplicate check is asked for, so it
    // is stored in any event.
    ASSERT_EQ(Receive(nullptr, AnnPacket(u"555-0100")), S_OK);
    const Bytes picture = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Jpeg, 8, 8);
    struct Case {
        const char* what;
        Bytes packet;
        DWORD flags;
        bool kept;
    };
    // The cases run in order in one address book, and the contacts that are kept stay in it.
    // Differences in an e-mail address's case or surrounding white space do not count, but a
    // display name in other capitals does. The two birthdays are 2^32 units of 100 ns apart, about
    // seven minutes, so the time has to match exactly and not just the day.
    const Case cases[] = {
        {"the same", AnnPacket(u"555-0100"), RSF_CHECK_DUPLICATES, false},
        {"one phone number differs", AnnPacket(u"555-0199"), RSF_CHECK_DUPLICATES, true},
        {"the manager did not ask", AnnPacket(u"555-0100"), 0, true},
        {"resolves, but the name differs", AnnPacket(u"555-0100", u"ANN SMITH"), RSF_CHECK_DUPLICATES, true},
        {"no name to resolve", DevicePacket().Text(PIMPR_LAST_NAME, u"Smith").Get(), RSF_CHECK_DUPLICATES, true},
        {"the birthday differs", AnnPacket(u"555-0100", u"Ann Smith", {}, 0x01C2E3F500000000ULL),
         RSF_CHECK_DUPLICATES, true},
        {"a second address",
         AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_EMAIL2_ADDRESS, u"a@x.org"); }),
         RSF_CHECK_DUPLICATES, true},
        {"the address with white space around it",
         AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_EMAIL1_ADDRESS, u" ann@example.org\t"); }),
         RSF_CHECK_DUPLICATES, false},
        {"the address's domain in capitals",
         AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_EMAIL1_ADDRESS, u"ann@Example.ORG"); }),
         RSF_CHECK_DUPLICATES, false},
        {"the address's local part in capitals: servers ignore its case",
         AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_EMAIL1_ADDRESS, u"ANN@example.org"); }),
         RSF_CHECK_DUPLICATES, false},
        {"another address",
         AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_EMAIL1_ADDRESS, u"anna@example.org"); }),
         RSF_CHECK_DUPLICATES, true},
        {"a third address",
         AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_EMAIL3_ADDRESS, u"a@x.org"); }),
         RSF_CHECK_DUPLICATES, true},
        {"children", AnnPacket(u"555-0100", u"Ann Smith", [](DevicePacket& p) { p.Text(PIMPR_CHILDREN, u"Bo"); }),
         RSF_CHECK_DUPLICATES, true},
        {"a picture",
         AnnPacket(u"555-0100", u"Ann Smith", [&](DevicePacket& p) { p.Blob(PIMPR_PICTURE, picture); }),
         RSF_CHECK_DUPLICATES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case, because earlier cases may have added contacts.
        const size_t before = ContactCount();
        DWORD flags = 0;
        CWABItem* pNew = nullptr;
        const HRESULT hr = Receive(nullptr, c.packet, c.flags, &pNew, &flags);
        if (c.kept) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(ContactCount(), before + 1);
            EXPECT_EQ(flags & RSF_DUPLICATE_OBJECT, 0u);
        } else {
            // A duplicate is reported twice, by the result and by the flag, and no item may be
            // handed back since none was created.
            EXPECT_EQ(hr, SYNC_E_ITEM_NOT_KEPT);
            EXPECT_EQ(ContactCount(), before);
            EXPECT_NE(flags & RSF_DUPLICATE_OBJECT, 0u);
            EXPECT_EQ(pNew, nullptr);
        }
    }
}

// The device copy with its texts only (one of them replaced when asked),
// and what more `more` adds.
Bytes TextsOf(const Bytes& packet, DWORD replaced = 0, const std::string& text = "",
              const std::function<void(DevicePacket&)>& more = {}) {
    // Rebuilds the packet from its Unicode texts alone. Pictures, times and the list of omitted
    // properties are lost on the way, which the cases below use on purpose. A replacement only
    // takes effect for a tag the packet already carries.
    const PacketRead read = ReadPacket(packet);
    DevicePacket copy;
    for (DWORD tag : read.tags)
        if (PacketTagType(tag) == PKT_TYPE_UNICODE) copy.Text(tag, qb::ToUtf16(tag == replaced ? text : read.TextOf(tag)));
    if (more) more(copy);
    return copy.Get();
}

// The test compares what a packet carries: a contact made in the address
// book with one address (no list, no default index) equals its device copy,
// and so does one whose picture is the desktop's own, against the picture
// the desktop would send; a device copy with another picture, other
// children's names, or a value that either packet had no room for is no
// duplicate (the device's contact would be deleted for one).
TEST_F(ContactDuplicateTest, TheDesktopsContactEqualsWhatItWouldSendWhateverFormItsValuesHave) {
    const Bytes png = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Png, 30, 20);
    const Bytes other = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Jpeg, 30, 20);
    const std::string note(140000, 'n');  // more than any packet holds
    // The list of omitted properties holds 4-byte tags, low byte first; this one names the body
    // text.
    Bytes named(4);
    for (int i = 0; i < 4; ++i) named[i] = static_cast<BYTE>(PIMPR_BODY_TEXT >> (8 * i));
    // Each multi-valued property gets a vector of its own, declared before the cases so that it
    // lives as long as the values built with it.
    std::vector<LPSTR> storage, children, otherChildren;
    struct Case {
        const char* what;
        std::vector<SPropValue> values;
        // Runs on the packet the desktop produced; an empty function leaves the device copy
        // identical to it.
        std::function<void(Bytes&)> change;  // the device copy's difference
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"one address", {Text(PR_EMAIL_ADDRESS_A, "gina@x.org"), Text(PR_MOBILE_TELEPHONE_NUMBER_A, "555")}, {}, true},
        {"a list without its index", {Texts(PR_CONTACT_EMAIL_ADDRESSES_A, storage, {"g@x.org", "h@x.org"})}, {}, true},
        {"a picture of the desktop's own",
         {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, png)}, {}, true},
        {"another picture on the device",
         {Text(PR_WAB_PICTURE_MIME_A, "image/png"), Binary(PR_ICON, png)},
         [&](Bytes& packet) { packet = TextsOf(packet, 0, "", [&](DevicePacket& p) { p.Blob(PIMPR_PICTURE, other); }); },
         false},
        {"the same children", {Texts(PR_CHILDRENS_NAMES_A, children, {"Bo", "Cy"})}, {}, true},
        {"other children on the device",
         {Texts(PR_CHILDRENS_NAMES_A, otherChildren, {"Bo", "Cy"})},
         [&](Bytes& packet) {
             // Only the second name is exchanged, "Cy" for "Di". The separator between the names
             // stays as the desktop wrote it, so the case does not depend on which one is in use.
             std::string names = ReadPacket(packet).TextOf(PIMPR_CHILDREN);
             names.replace(names.find("Cy"), 2, "Di");
             packet = TextsOf(packet, PIMPR_CHILDREN, names);
         },
         false},
        {"a note the desktop's packet had no room for",
         {Text(PR_COMMENT_A, note.c_str())},
         [&](Bytes& packet) { packet = TextsOf(packet); },  // the device's copy names nothing left out
         false},
        {"a value the device's copy names as left out", {Text(PR_NICKNAME_A, "Gi")},
         [&](Bytes& packet) {
             // The contact has a nickname and no note, and all its texts are in the copy. Naming
             // the note as left out is still enough to refuse the match, because the device may
             // hold a value that the packet does not show.
             packet = TextsOf(packet, 0, "", [&](DevicePacket& p) { p.Blob(PKT_OMITTED_PROPS, named); });
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own display name, "Gina 1", "Gina 2" and so on, so that the name
        // cannot resolve to a contact from an earlier case.
        const std::string name = "Gina " + std::to_string(++n);
        std::vector<SPropValue> values = c.values;
        values.push_back(Text(PR_DISPLAY_NAME_A, name.c_str()));
        const Bytes id = AddContact(values);
        // The device copy: what the desktop sends for it.
        Bytes packet;
        // The packet is made from the stored contact, so an unchanged copy has to compare equal
        // whatever form the address book keeps the values in.
        ASSERT_EQ(Send(Item(id), &packet), RWRN_LAST_PACKET);
        if (c.change) c.change(packet);
        const size_t before = ContactCount();
        // The same packet comes in as if it were a new device contact, with no item given. A
        // duplicate leaves the count alone, anything else adds one.
        EXPECT_EQ(Receive(nullptr, packet, RSF_CHECK_DUPLICATES), c.duplicate ? SYNC_E_ITEM_NOT_KEPT : S_OK);
        EXPECT_EQ(ContactCount(), before + (c.duplicate ? 0 : 1));
    }
}

TEST_F(ContactDuplicateTest, AnExistingContactWithOneMoreValueIsNoDuplicate) {
    // The existing contact has a nickname that the device packet lacks, so comparing only the
    // properties present in the packet would wrongly find them equal.
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Bob Jones"), Text(PR_NICKNAME_A, "Bobby")});
    const size_t before = ContactCount();
    EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Bob Jones").Get(), RSF_CHECK_DUPLICATES), S_OK);
    EXPECT_EQ(ContactCount(), before + 1);
    // With the nickname removed, the first contact carries just its name, like the packet.
    ChangeContact(id, {}, {PR_NICKNAME_A});
    DWORD flags = 0;
    EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Bob Jones").Get(), RSF_CHECK_DUPLICATES, nullptr,
                      &flags),
              SYNC_E_ITEM_NOT_KEPT);
    // The first packet raised the count by one and the second, identical one was refused, so the
    // count stays there.
    EXPECT_EQ(ContactCount(), before + 1);
}

}  // namespace
