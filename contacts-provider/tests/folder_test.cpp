// The address-book folder and its items: object bytes, the identity order of
// both identifier forms, enumeration, change and validity questions,
// conflicts, the options dialog, the list separator, and a folder without
// an address book.
#include "ContactFixture.h"

#include <ObjectBytes.h>
#include <WABHandler.h>
#include <desktop/rapi.h>
#include <oequib_contacts.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <win/locale.h>

#include <cstring>

namespace {

constexpr const char16_t* kSyncEngine = u"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}";

// Gives the text's UTF-16 bytes, plus two zero bytes unless withNul is false. Without them the
// identifier ends exactly at its last character, which the cut marker case needs.
Bytes Utf16Id(const std::u16string& text, bool withNul = true) {
    Bytes id(text.size() * 2);
    std::memcpy(id.data(), text.data(), id.size());
    if (withNul) id.insert(id.end(), {0, 0});
    return id;
}

using ContactFolderTest = ContactTest;

TEST_F(ContactFolderTest, ItemBytesHoldTheIdentifierAndTimeAndRefuseWhatTheyCannotHold) {
    Start();
    CWABItem item(static_cast<CStore*>(m_pStore));
    // The length is passed explicitly, so the literal's terminator is not part of the identifier.
    item.SetEntryId(reinterpret_cast<const BYTE*>("abcde"), 5);
    item.SetModified(FILETIME{0x11223344, 0x01D00000});
    // A null buffer only asks for the size. With a 5-byte identifier the record takes 23 bytes, so
    // 18 of them do not depend on the identifier.
    EXPECT_EQ(item.ObjectToBytes(nullptr), 23u);
    Bytes bytes(23);
    ASSERT_EQ(m_pStore->ObjectToBytes(item.Handle(), bytes.data()), 23u);
    HREPLITEM back = m_pStore->BytesToObject(bytes.data(), 23);
    ASSERT_NE(back, nullptr);
    m_owned.push_back(back);
    EXPECT_EQ(m_pStore->CompareItem(item.Handle(), back), 0);
    // Given two items, the question compares them with each other rather than with the address
    // book.
    EXPECT_FALSE(m_pStore->IsItemChanged(m_hFolder, item.Handle(), back));
    // Any other time is a change, an earlier one too (a contact put back
    // from a backup).
    for (DWORD low : {0x11223345u, 0x11223343u}) {
        // The identifier stays the same and only the low half of the time moves by one, up and
        // then down, so a test for "newer" alone would fail here.
        CWABItem other(static_cast<CStore*>(m_pStore));
        other.SetEntryId(reinterpret_cast<const BYTE*>("abcde"), 5);
        other.SetModified(FILETIME{low, 0x01D00000});
        EXPECT_TRUE(m_pStore->IsItemChanged(m_hFolder, item.Handle(), other.Handle())) << std::hex << low;
    }

    // An identifier length the record cannot hold, and records too short.
    for (UINT cut : {22u, 9u, 6u}) EXPECT_EQ(m_pStore->BytesToObject(bytes.data(), cut), nullptr) << cut;
    // The length sits at offset 6. Added to the 18 other bytes in 32 bits, 0xFFFFFFFF wraps around
    // to 17, which looks as if it fits in 23, so the check must not rely on such a sum.
    PutObjectU32(bytes.data() + 6, 0xFFFFFFFF);
    EXPECT_EQ(m_pStore->BytesToObject(bytes.data(), 23), nullptr);

    // A folder carries no identifier or time, so its record is shorter than any item's.
    const UINT folderBytes = m_pStore->ObjectToBytes(m_hFolder, nullptr);
    EXPECT_EQ(folderBytes, 6u);
}

// The result is compared exactly, so CompareItem has to return -1, 0 or 1 and not just a value of
// the right sign.
TEST_F(ContactFolderTest, IdentifiersOrderByLengthAndBytesOrFromWindows6ByTheirTextBeforeThePath) {
    struct Case {
        DWORD major;
        Bytes a, b;
        int expected;
    };
    // These two differ in the case of the part before "/PATH:" and in the path itself, and the
    // second is longer. From version 6 they are the same contact, while version 5 sees two
    // different lengths.
    const Bytes upper = Utf16Id(u"/GUID:{ABCDEF}/PATH:C:\\Contacts\\Ann.contact");
    const Bytes lower = Utf16Id(u"/guid:{abcdef}/PATH:C:\\Contacts\\Annie Smith.contact");
    // Cut right after "/PAT": the marker is not inside the identifier.
    const Bytes cut = Utf16Id(u"/GUID:{ABCDEF}/PAT", false);
    const Case cases[] = {
        {6, {9, 9, 9}, {1, 1, 1, 1}, -1},            // the shorter first, whatever its bytes
        {6, {1, 2, 4}, {1, 2, 3}, 1},                // equal lengths: byte by byte
        {6, {1, 2, 3}, {1, 2, 3}, 0},
        {6, upper, lower, 0},                        // case and path do not count
        {5, upper, lower, upper.size() < lower.size() ? -1 : 1},  // before 6: lengths
        {6, Utf16Id(u"/GUID:{ABCDEF}/PATH:x"), Utf16Id(u"/GUID:{ABCDEG}/PATH:x"), -1},
        {6, cut, upper, -1},                         // no marker in one: lengths
        {6, {}, {1}, -1},
    };
    for (const Case& c : cases) {
        // The version has to be set before the store is made; a store that exists already would
        // keep the old rules.
        qb::Desktop().SetVersion(c.major, 0);
        IReplStore2* pStore = NewStore();  // the store reads the version when made
        CWABItem a(static_cast<CStore*>(pStore)), b(static_cast<CStore*>(pStore));
        a.SetEntryId(c.a.data(), static_cast<ULONG>(c.a.size()));
        b.SetEntryId(c.b.data(), static_cast<ULONG>(c.b.size()));
        // The pointer difference prints the index of the failing case.
        EXPECT_EQ(pStore->CompareItem(a.Handle(), b.Handle()), c.expected) << &c - cases;
    }
    // The marker's position counts characters, not bytes: "/GUID:{ABCDEF}" has 14, so the marker
    // starts at character 14, which is byte 28. An incomplete marker at the very end gives -1, and
    // the search must not read past the end to complete it.
    EXPECT_EQ(FindPathMarker(cut.data(), static_cast<ULONG>(cut.size())), -1);
    EXPECT_EQ(FindPathMarker(upper.data(), static_cast<ULONG>(upper.size())), 14);
}

TEST_F(ContactFolderTest, EnumerationListsContactsOnlyWithTheirTimesAndFollowsChanges) {
    Start();
    EXPECT_TRUE(Enumerate().empty()) << "an empty book";
    const Bytes ann = AddContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    // A distribution list sits between the two contacts, so that enumeration has something to
    // leave out.
    AddContact({Text(PR_DISPLAY_NAME_A, "Team")}, PR_DEF_CREATE_DL);
    const Bytes bob = AddContact({Text(PR_DISPLAY_NAME_A, "Bob")});

    const auto items = Enumerate();
    // Three entries were added and two are listed. The checks below rely on the order in which
    // they were added: items[0] is Ann and items[1] is Bob.
    ASSERT_EQ(items.size(), 2u);
    CWABItem* pAnn = CWABItem::FromHandle(items[0]);
    EXPECT_EQ(Bytes(pAnn->GetEntryId().Bytes(), pAnn->GetEntryId().Bytes() + pAnn->GetEntryId().Count()), ann);
    EXPECT_EQ(FileTimeValue(pAnn->GetModified()), FileTimeValue(Modified(ann)));
    // With no second item, the time held by the item is compared with the one the address book has
    // now.
    EXPECT_FALSE(m_pStore->IsItemChanged(m_hFolder, items[0], nullptr));

    ChangeContact(ann, {Text(PR_NICKNAME_A, "Annie")});
    EXPECT_TRUE(m_pStore->IsItemChanged(m_hFolder, items[0], nullptr));
    // UpdateItem brings the item's stored time up to date. Without it the same change would be
    // reported again at the next question.
    m_pStore->UpdateItem(m_hFolder, items[0], nullptr);
    EXPECT_FALSE(m_pStore->IsItemChanged(m_hFolder, items[0], nullptr));

    EXPECT_EQ(m_pStore->IsValidObject(m_hFolder, items[1], 0), S_OK);
    EXPECT_EQ(m_pStore->IsValidObject(m_hFolder, m_hFolder, 0), S_OK) << "the folder itself";
    IReplObjHandler* pHandler = m_pHandler;
    // The handler learns what to delete from the setup's folder and item handles alone.
    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.hFolder = m_hFolder;
    setup.hItem = items[1];
    EXPECT_EQ(pHandler->DeleteObj(&setup), S_OK);
    EXPECT_EQ(m_pStore->IsValidObject(m_hFolder, items[1], 0), SYNC_E_OBJECT_GONE);
    // A deletion is reported by IsValidObject above; calling the item changed as well would ask
    // for a transfer of a contact that no longer exists.
    EXPECT_FALSE(m_pStore->IsItemChanged(m_hFolder, items[1], nullptr)) << "a contact that cannot be read";
    // The count includes the distribution list: Ann and Team remain after Bob is deleted.
    EXPECT_EQ(ContactCount(), 2u);
    (void)bob;
}

TEST_F(ContactFolderTest, ConflictsNameBothContactsAndFollowTheDeviceSetting) {
    Start();
    const Bytes ann = AddContact({Text(PR_DISPLAY_NAME_A, "Ann Smith")});
    // The name of 600 letters is longer than the description field, to show that it is cut and not
    // written past the end.
    const Bytes bob = AddContact({Text(PR_DISPLAY_NAME_A, std::string(600, 'b').c_str())});
    struct Case {
        const char16_t* setting;
        HRESULT expected;
    };
    // Only the texts "2" and "1" select a side here. A text that is no number and a missing
    // setting both lead to the conflict being ignored.
    for (const Case& c : {Case{u"2", SYNC_E_CONFLICT_SETTING_2}, Case{u"1", SYNC_E_CONFLICT_SETTING_1},
                          Case{u"two", SYNC_E_IGNORE_CONFLICT}, Case{nullptr, SYNC_E_IGNORE_CONFLICT}}) {
        // Clears what the case before stored, or the last case, which sets nothing, would still
        // find "two".
        qb::ClearDeviceConfig();
        if (c.setting) {
            ASSERT_EQ(qb::SetDeviceConfigParm({u"Sync", u"Sources", u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", u"Engines",
                                               kSyncEngine, u"Settings"},
                                              u"ConflictResolution", c.setting),
                      S_OK);
        }
        CONFINFO info = {};
        info.cbStruct = sizeof info;
        info.hFolder = m_hFolder;
        info.hLocalItem = Item(ann)->Handle();
        info.hRemoteItem = Item(bob)->Handle();
        EXPECT_EQ(m_pStore->GetConflictInfo(&info), c.expected);
        // The name fields hold the same fixed resource text for both sides; the contacts are told
        // apart by the descriptions, which hold their display names.
        EXPECT_EQ(std::string(info.szLocalName), ResourceText(IDS_CONTACTS_CONFLICT_NAME));
        EXPECT_EQ(std::string(info.szRemoteName), ResourceText(IDS_CONTACTS_CONFLICT_NAME));
        EXPECT_EQ(std::string(info.szLocalDesc), "Ann Smith");
        // 511 of the 600 letters remain, which leaves room for the terminator.
        EXPECT_EQ(std::string(info.szRemoteDesc), std::string(511, 'b')) << "cut to the field";
    }
}

TEST_F(ContactFolderTest, TheOptionsDialogIsAMessageBeforeWindows6AndNothingFromIt) {
    Start();
    // The fixture's own store follows the newer behavior: the dialog is not implemented and no
    // message appears.
    EXPECT_EQ(m_pStore->ActivateDialog(0, m_hOwner, m_hFolder, nullptr), E_NOTIMPL);
    EXPECT_TRUE(qb::ui::MessageBoxes().empty());

    // The store made earlier keeps its version, so the older behavior needs a second store,
    // initialized and with a folder of its own.
    qb::Desktop().SetVersion(5, 1);
    IReplStore2* pOld = NewStore();
    ASSERT_EQ(Initialize(pOld), S_OK);
    HREPLFLD hFolder = OpenFolder(pOld);
    // The message offers nothing to change, so the caller is told that the dialog was cancelled.
    EXPECT_EQ(pOld->ActivateDialog(0, m_hOwner, hFolder, nullptr), SYNC_E_CANCELLED);
    const auto boxes = qb::ui::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The expected text is put together from the module's own resources, with the older type name
    // in place of "%1", so a reworded resource does not break the test.
    std::string expected = ResourceText(IDS_CONTACTS_NO_OPTIONS);
    expected.replace(expected.find("%1"), 2, ResourceText(IDS_CONTACTS_TYPE_OLD));
    EXPECT_EQ(qb::ToUtf8(boxes[0].text), expected);
    EXPECT_EQ(boxes[0].owner, m_hOwner);
    EXPECT_NE(boxes[0].style & MB_ICONINFORMATION, 0u);

    // Back to the first store, whose type goes by the newer name although the desktop's version is
    // now 5.1.
    OBJUIDATA ui = {};
    ui.cbStruct = sizeof ui;
    ASSERT_EQ(m_pStore->GetObjTypeUIData(m_hFolder, &ui), S_OK);
    EXPECT_STREQ(ui.szName, "Address Book");
    EXPECT_STREQ(ui.szSyncText, "Address Book");
    EXPECT_STREQ(ui.szTypeText, "Database");
    EXPECT_STREQ(ui.szPlTypeText, "Databases");
    EXPECT_TRUE(qb::IconIsLive(ui.hIconLarge));
    EXPECT_TRUE(qb::IconIsLive(ui.hIconSmall));
}

TEST_F(ContactFolderTest, TheListSeparatorComesFromTheDeviceThenTheDesktopAndOnlyWhenItFits) {
    struct Case {
        const char16_t* slist;   // device "nls\overrides" "SList"; NULL: none
        DWORD defaultLcid;       // device "nls" "DefaultLCID"; 0: none
        const char16_t* desktop;  // the desktop user's list separator; NULL: the locale's
        const char* expected;
    };
    // Sources are tried in order: the device's override, the device's locale, the desktop user's
    // separator, a comma. In the second case "abcdef" is too long, so locale 0x0407 supplies the
    // semicolon.
    const Case cases[] = {
        {u";", 0x0409, nullptr, ";"},           // the override wins over the locale id
        {u"abcdef", 0x0407, nullptr, ";"},      // too long: the device locale's
        {nullptr, 0x0411, u"|", ","},           // the device locale's, not the desktop user's
        {nullptr, 0, u"|", "|"},                // the desktop user's
        {nullptr, 0, u"@@@@@@", ","},           // too long everywhere: a comma
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        {
            // The deletion has to reach the device's registry, not the desktop's, and the inner
            // block ends the device scope before the desktop's separator is set. It also removes
            // the values of the case before.
            qb::MachineScope device(qb::Device());
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"nls");
        }
        if (c.slist)
            SetDeviceRegistry(u"nls\\overrides", u"SList", c.slist,
                              static_cast<DWORD>((std::char_traits<char16_t>::length(c.slist) + 1) * 2), REG_SZ);
        if (c.defaultLcid) SetDeviceRegistry(u"nls", u"DefaultLCID", &c.defaultLcid, sizeof(DWORD), REG_DWORD);
        qb::SetListSeparator(qb::Desktop(), c.desktop ? c.desktop : u"");
        // Room for four characters and the terminator, so the six-character texts in the cases
        // cannot fit.
        char separator[5] = {};
        CWabSession::ReadListSeparator(separator);
        EXPECT_STREQ(separator, c.expected);
    }
}

TEST_F(ContactFolderTest, WithoutTheAddressBookLibraryEveryOperationFailsAsItsOwn) {
    // The contact is made while the library is still available, so that a real identifier exists
    // for the calls below.
    const Bytes ann = AddContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    // The library is missing only while Start runs. It is back before the first call, so the
    // failures below show that the session does not try to load it again.
    qb::SetModuleMissing(u"wab32.dll", true);
    Start();
    qb::SetModuleMissing(u"wab32.dll", false);
    HREPLITEM hItem = nullptr;
    // Starts as TRUE, so that FALSE afterwards proves the call wrote it even though it failed.
    BOOL fExist = TRUE;
    EXPECT_EQ(m_pStore->FindFirstItem(m_hFolder, &hItem, &fExist), E_FAIL);
    EXPECT_FALSE(fExist);
    CWABItem* pItem = Item(ann);
    // Without an address book no contact can be found, so the item counts as gone, yet it is not
    // reported as changed.
    EXPECT_EQ(m_pStore->IsValidObject(m_hFolder, pItem->Handle(), 0), SYNC_E_OBJECT_GONE);
    EXPECT_FALSE(m_pStore->IsItemChanged(m_hFolder, pItem->Handle(), nullptr));
    Bytes packet;
    EXPECT_EQ(Send(pItem, &packet), E_UNEXPECTED);
    EXPECT_EQ(Receive(pItem, DevicePacket().Get()), E_UNEXPECTED);
    REPLSETUP setup = {};
    setup.hFolder = m_hFolder;
    setup.hItem = pItem->Handle();
    EXPECT_EQ(m_pHandler->DeleteObj(&setup), E_UNEXPECTED);
}

}  // namespace
