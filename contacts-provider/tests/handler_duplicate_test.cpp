// New device contacts that duplicate an existing contact: equal in every
// mapped property to the contact their display name resolves to, they are
// not created again, and the manager learns why.
#include "ContactFixture.h"

#include <qb/text.h>

namespace {

class ContactDuplicateTest : public ContactTest {
protected:
    void SetUp() override {
        ContactTest::SetUp();
        Start();
    }
};

Bytes AnnPacket(const char16_t* phone, const char16_t* fileAs = u"Ann Smith") {
    return DevicePacket()
        .Text(PIMPR_FILEAS, fileAs)
        .Text(PIMPR_FIRST_NAME, u"Ann")
        .Text(PIMPR_LAST_NAME, u"Smith")
        .Text(PIMPR_EMAIL1_ADDRESS, u"ann@example.org")
        .Text(PIMPR_BUSINESS_TELEPHONE_NUMBER, phone)
        .Time(PIMPR_BIRTHDAY, 0x01C2E3F400000000ULL)
        .Get();
}

TEST_F(ContactDuplicateTest, ANewContactEqualInEveryMappedPropertyIsNotKept) {
    ASSERT_EQ(Receive(nullptr, AnnPacket(u"555-0100")), S_OK);
    struct Case {
        Bytes packet;
        DWORD flags;
        bool kept;
    };
    const Case cases[] = {
        {AnnPacket(u"555-0100"), RSF_CHECK_DUPLICATES, false},
        {AnnPacket(u"555-0199"), RSF_CHECK_DUPLICATES, true},                 // one phone number differs
        {AnnPacket(u"555-0100"), 0, true},                                     // the manager did not ask
        {AnnPacket(u"555-0100", u"ANN SMITH"), RSF_CHECK_DUPLICATES, true},    // resolves, but the name differs
        {DevicePacket().Text(PIMPR_LAST_NAME, u"Smith").Get(), RSF_CHECK_DUPLICATES, true},  // no name to resolve
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        const size_t before = ContactCount();
        DWORD flags = 0;
        CWABItem* pNew = nullptr;
        const HRESULT hr = Receive(nullptr, c.packet, c.flags, &pNew, &flags);
        if (c.kept) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(ContactCount(), before + 1);
            EXPECT_EQ(flags & RSF_DUPLICATE_OBJECT, 0u);
        } else {
            EXPECT_EQ(hr, SYNC_E_ITEM_NOT_KEPT);
            EXPECT_EQ(ContactCount(), before);
            EXPECT_NE(flags & RSF_DUPLICATE_OBJECT, 0u);
            EXPECT_EQ(pNew, nullptr);
        }
    }
}

TEST_F(ContactDuplicateTest, AnExistingContactWithOneMoreValueIsNoDuplicate) {
    const Bytes id = AddContact({Text(PR_DISPLAY_NAME_A, "Bob Jones"), Text(PR_NICKNAME_A, "Bobby")});
    const size_t before = ContactCount();
    EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Bob Jones").Get(), RSF_CHECK_DUPLICATES), S_OK);
    EXPECT_EQ(ContactCount(), before + 1);
    ChangeContact(id, {}, {PR_NICKNAME_A});
    DWORD flags = 0;
    EXPECT_EQ(Receive(nullptr, DevicePacket().Text(PIMPR_FILEAS, u"Bob Jones").Get(), RSF_CHECK_DUPLICATES, nullptr,
                      &flags),
              SYNC_E_ITEM_NOT_KEPT);
    EXPECT_EQ(ContactCount(), before + 1);
}

}  // namespace
