// A contact made on the device travels to the address book and back with
// the real device provider on the other end: the device's packet (its
// serializer), the desktop's SetPacket and GetPacket, and the device's
// parser. Every mapped field, the three e-mails, the children joined at the
// device's list separator, a text outside ASCII and the picture come back
// as they left, the picture byte for byte.
#include "ContactFixture.h"
#include "DeviceContacts.h"

#include <qb/imaging.h>
#include <qb/text.h>


namespace {

using Props = DeviceContacts::Props;

Bytes Utf16Le(const std::string& utf8) {
    Bytes b;
    for (char16_t c : qb::ToUtf16(utf8)) {
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    return b;
}

Bytes FileTimeBytes(ULONGLONG ft) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<BYTE>(ft >> (8 * i));
    return b;
}

// A device text field and the 8-bit text the address book holds for it
// (Windows-1252, the desktop's code page here).
struct TextField {
    DWORD device;
    ULONG wab;
    const char* utf8;
    const char* ansi;
};
const TextField kTexts[] = {
    {PIMPR_FILEAS, PR_DISPLAY_NAME_A, "M\xC3\xBCller, Anna B", "M\xFCller, Anna B"},
    {PIMPR_TITLE, PR_DISPLAY_NAME_PREFIX_A, "Dr.", "Dr."},
    {PIMPR_FIRST_NAME, PR_GIVEN_NAME_A, "Anna", "Anna"},
    {PIMPR_MIDDLE_NAME, PR_MIDDLE_NAME_A, "B", "B"},
    {PIMPR_LAST_NAME, PR_SURNAME_A, "M\xC3\xBCller", "M\xFCller"},
    {PIMPR_NICKNAME, PR_NICKNAME_A, "Annie", "Annie"},
    {PIMPR_COMPANY_NAME, PR_COMPANY_NAME_A, "Corvanta", "Corvanta"},
    {PIMPR_DEPARTMENT, PR_DEPARTMENT_NAME_A, "Research", "Research"},
    {PIMPR_JOB_TITLE, PR_TITLE_A, "Engineer", "Engineer"},
    {PIMPR_OFFICE_LOCATION, PR_OFFICE_LOCATION_A, "Room 4", "Room 4"},
    {PIMPR_MOBILE_TELEPHONE_NUMBER, PR_MOBILE_TELEPHONE_NUMBER_A, "+49 170 1", "+49 170 1"},
    {PIMPR_BUSINESS_TELEPHONE_NUMBER, PR_BUSINESS_TELEPHONE_NUMBER_A, "+49 30 2", "+49 30 2"},
    {PIMPR_BUSINESS2_TELEPHONE_NUMBER, PR_WAB_BUSINESS2_TELEPHONE_NUMBER_A, "+49 30 3", "+49 30 3"},
    {PIMPR_HOME_TELEPHONE_NUMBER, PR_HOME_TELEPHONE_NUMBER_A, "+49 30 4", "+49 30 4"},
    {PIMPR_BUSINESS_FAX_NUMBER, PR_BUSINESS_FAX_NUMBER_A, "+49 30 5", "+49 30 5"},
    {PIMPR_HOME_FAX_NUMBER, PR_HOME_FAX_NUMBER_A, "+49 30 6", "+49 30 6"},
    {PIMPR_PAGER_NUMBER, PR_PAGER_TELEPHONE_NUMBER_A, "+49 30 7", "+49 30 7"},
    {PIMPR_SPOUSE, PR_SPOUSE_NAME_A, "Jo", "Jo"},
    {PIMPR_WEB_PAGE, PR_PERSONAL_HOME_PAGE_A, "http://example.org/anna", "http://example.org/anna"},
    {PIMPR_BUSINESS_ADDRESS_STREET, PR_STREET_ADDRESS_A, "Hauptstra\xC3\x9F" "e 1", "Hauptstra\xDF" "e 1"},
    {PIMPR_BUSINESS_ADDRESS_CITY, PR_LOCALITY_A, "Berlin", "Berlin"},
    {PIMPR_BUSINESS_ADDRESS_STATE, PR_STATE_OR_PROVINCE_A, "BE", "BE"},
    {PIMPR_BUSINESS_ADDRESS_POSTAL_CODE, PR_POSTAL_CODE_A, "10115", "10115"},
    {PIMPR_BUSINESS_ADDRESS_COUNTRY, PR_COUNTRY_A, "Germany", "Germany"},
    {PIMPR_HOME_ADDRESS_STREET, PR_HOME_ADDRESS_STREET_A, "Gartenweg 2", "Gartenweg 2"},
    {PIMPR_HOME_ADDRESS_CITY, PR_HOME_ADDRESS_CITY_A, "Potsdam", "Potsdam"},
    {PIMPR_HOME_ADDRESS_STATE, PR_HOME_ADDRESS_STATE_OR_PROVINCE_A, "BB", "BB"},
    {PIMPR_HOME_ADDRESS_POSTAL_CODE, PR_HOME_ADDRESS_POSTAL_CODE_A, "14467", "14467"},
    {PIMPR_HOME_ADDRESS_COUNTRY, PR_HOME_ADDRESS_COUNTRY_A, "Germany", "Germany"},
    {PIMPR_BODY_TEXT, PR_COMMENT_A, "Met at the fair.\r\nLikes tea.", "Met at the fair.\r\nLikes tea."},
};
const char* const kEmails[] = {"anna@example.org", "a.mueller@corvanta.example", "annie@example.net"};
constexpr DWORD kEmailTags[] = {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS};
constexpr ULONGLONG kBirthday = 0x01B8E5A1C2F34000ull;
constexpr ULONGLONG kAnniversary = 0x01D2A3B4C5D60000ull;

// With "NoChangeDisplayName" set the desktop sends a file-as made of the
// name parts; the device's file-as here is made the same way, so it comes
// back unchanged either way.
class DeviceRoundTrip : public ContactTest, public ::testing::WithParamInterface<DWORD> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContactTest::SetUp());
        qb::Desktop().SetAnsiCodePage(1252);
        SetNoChangeDisplayName(GetParam());
        // The device joins multi-valued texts with a semicolon.
        static const char16_t semicolon[] = u";";
        SetDeviceRegistry(u"nls\\overrides", u"SList", semicolon, sizeof semicolon, REG_SZ);
        const std::string error = device_.Start();
        ASSERT_TRUE(error.empty()) << error;
    }
    void TearDown() override {
        device_.Stop();
        ContactTest::TearDown();
    }

    DeviceContacts device_;
};

TEST_P(DeviceRoundTrip, ADeviceContactComesBackWithEveryMappedFieldAndItsPicture) {
    const Bytes picture = qb::imaging::MakeTestPicture(qb::imaging::PictureKind::Jpeg, 120, 90);
    ASSERT_FALSE(picture.empty());
    Props original;
    for (const TextField& f : kTexts) original[f.device] = Utf16Le(f.utf8);
    for (int i = 0; i < 3; ++i) original[kEmailTags[i]] = Utf16Le(kEmails[i]);
    original[PIMPR_CHILDREN] = Utf16Le("Ben;Cleo");
    original[PIMPR_BIRTHDAY] = FileTimeBytes(kBirthday);
    original[PIMPR_ANNIVERSARY] = FileTimeBytes(kAnniversary);
    original[PIMPR_PICTURE] = picture;
    ASSERT_EQ(original.size(), 37u) << "every device contact property of the packet";
    const DWORD contact = device_.AddContact(original);
    ASSERT_NE(contact, 0u);

    // Device to desktop: the device's packet makes a new address-book contact.
    const std::vector<DWORD> records = device_.Records();
    ASSERT_EQ(records.size(), 1u);
    Bytes packet;
    ASSERT_EQ(device_.GetPacket(records[0], &packet), RWRN_LAST_PACKET);
    Start();
    CWABItem* item = nullptr;
    ASSERT_EQ(Receive(nullptr, packet, RSF_CHECK_DUPLICATES, &item), S_OK);
    ASSERT_NE(item, nullptr);
    const Bytes id(item->GetEntryId().Bytes(), item->GetEntryId().Bytes() + item->GetEntryId().Count());
    Values desktop = ReadContact(id);
    for (const TextField& f : kTexts) EXPECT_EQ(desktop[f.wab].text, f.ansi) << std::hex << f.wab;
    EXPECT_EQ(desktop[PR_EMAIL_ADDRESS_A].text, kEmails[0]);
    EXPECT_EQ(desktop[PR_CONTACT_EMAIL_ADDRESSES_A].texts, (std::vector<std::string>{kEmails[0], kEmails[1], kEmails[2]}));
    EXPECT_EQ(desktop.count(PR_CONTACT_DEFAULT_ADDRESS_INDEX), 1u);
    EXPECT_EQ(desktop[PR_CONTACT_DEFAULT_ADDRESS_INDEX].number, 0);
    EXPECT_EQ(desktop[PR_CHILDRENS_NAMES_A].texts, (std::vector<std::string>{"Ben", "Cleo"}));
    EXPECT_EQ(desktop[PR_BIRTHDAY].time, kBirthday);
    EXPECT_EQ(desktop[PR_WEDDING_ANNIVERSARY].time, kAnniversary);
    EXPECT_EQ(desktop[PR_ICON].bytes, picture);  // kept as the device sent it
    EXPECT_EQ(desktop[PR_WAB_PICTURE_MIME_A].text, "image/jpeg");
    EXPECT_TRUE(m_pNotify->m_items.empty()) << "nothing merged: nothing to send back";

    // Desktop to device: the contact's packet applied to the same device contact.
    ASSERT_EQ(Send(item, &packet), RWRN_LAST_PACKET);
    ASSERT_EQ(device_.SetPacket(records[0], packet), S_OK);
    std::vector<DWORD> tags;
    for (const auto& [tag, bytes] : original) tags.push_back(tag);
    Props back = device_.ReadContact(contact, tags);
    for (const auto& [tag, bytes] : original) {
        if (tag == PIMPR_PICTURE) continue;
        EXPECT_EQ(back[tag], bytes) << std::hex << tag;
    }
    // The picture is still the one the desktop got from the device: the
    // device keeps its own bytes rather than getting a re-encoded copy.
    EXPECT_EQ(back[PIMPR_PICTURE], picture);
}

INSTANTIATE_TEST_SUITE_P(NoChangeDisplayName, DeviceRoundTrip, ::testing::Values(0u, 1u));

}  // namespace
