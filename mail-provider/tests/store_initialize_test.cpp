// The mail store's identity, its Initialize checks and the messages they
// show, and the object bytes it rebuilds.
#include "MailFixture.h"

#include <MailItem.h>

#include <desktop/rapi.h>
#include <qb/deviceconfig.h>
#include <qb/mailstore.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/strings.h>

#include <optional>

namespace {

// Drives the mail store through IReplStore2 on a simulated desktop and device. Device version,
// partnership, registration and the scripted answer about sync sources are put in place first;
// then a store is created, told which type is tested and initialized, and its result and message
// boxes are compared. Other tests follow the identity taken from the installed mail client and the
// byte records that items and folders are rebuilt from. The scripted answer is shared state that
// outlives a store, so the fixture removes it after each test.
constexpr const char16_t* kOtherSource = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// The device's answer to the sync sources query: the sources in order, each
// with the mail provider enabled or not.
std::u16string SourcesAnswer(const std::vector<std::pair<std::u16string, bool>>& sources) {
    // The order of the sources is kept because the outcome depends on it: with two enabled
    // sources, Initialize refuses when the other one comes first and succeeds when this desktop's
    // does. The entries differ only in their id and in the Enabled value, 1 or 0.
    std::u16string doc = u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\">";
    for (const auto& [id, mail] : sources) {
        doc += u"<characteristic type=\"" + id +
               u"\"><characteristic type=\"Engines\"><characteristic type=\"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}\">"
               u"<characteristic type=\"Providers\"><characteristic type=\"{7DB5E4C0-0E3C-4EB4-9A1A-2A4C2C7B2C11}\">"
               u"<parm name=\"Name\" value=\"Message\"/><parm name=\"Enabled\" value=\"" +
               std::u16string(mail ? u"1" : u"0") +
               u"\"/></characteristic></characteristic></characteristic></characteristic></characteristic>";
    }
    return doc + u"</characteristic></characteristic></wap-provisioningdoc>";
}

void AnswerSources(std::optional<std::u16string> answer) {
    // The responder ignores the query and gives the same answer to all of them. It holds its own
    // copy of the answer, since it is called after this function has returned. An empty optional
    // still reports S_OK, so it stands for a call that succeeds without a document, not for a
    // failed one.
    qb::SetDeviceConfigResponder([answer](std::u16string_view, DWORD, HRESULT* hr, std::optional<std::u16string>* out) {
        *hr = S_OK;
        *out = answer;
        return true;
    });
}

// Replaces the first occurrence only; a text without it comes back unchanged.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
    const size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

class StoreTest : public MailTest {
protected:
    void TearDown() override {
        qb::SetDeviceConfigResponder(nullptr);
        MailTest::TearDown();
    }
};

}  // namespace

TEST_F(StoreTest, InitializeChecksTheDeviceAndTellsWhyItRefuses) {
    enum Conflict { kNoAnswer, kOtherFirst, kOursFirst, kOursOtherCase, kOtherWithoutMail };
    struct Row {
        const char* name;
        bool productKey;
        // Matters only together with productKey: without the key a missing version is accepted,
        // with the key it is refused just like one that is too old. The limit is tested from both
        // sides, 0x003FFFFF refused and 0x00400000 accepted.
        std::optional<DWORD> version;
        Conflict conflict;
        const char* typeTested;  // what RSC_OBJ_TYPE_ENABLED names
        bool enabledInPartnership;
        bool registeredOnDevice;
        UINT flags;
        DWORD winMajor;
        HRESULT expected;
        UINT message;  // resource id of the message box; 0: none
    };
    const Row rows[] = {
        {"no product key on the device", false, std::nullopt, kNoAnswer, "Message", true, true, 0, 6, S_OK, 0},
        {"device side too old", true, 0x003FFFFF, kNoAnswer, "Message", true, true, 0, 6, SYNC_E_STORE_REFUSED, 14},
        {"too old, remote connection", true, 0x003FFFFF, kNoAnswer, "Message", true, true, ISF_REMOTE_CONNECTED, 6,
         SYNC_E_STORE_REFUSED, 0},
        {"oldest accepted version", true, 0x00400000, kNoAnswer, "Message", true, true, 0, 6, S_OK, 0},
        {"product key without a version", true, std::nullopt, kNoAnswer, "Message", true, true, 0, 6,
         SYNC_E_STORE_REFUSED, 14},
        {"another source owns the mail", false, std::nullopt, kOtherFirst, "message", true, true, 0, 6,
         SYNC_E_STORE_REFUSED, 9},
        {"conflict on the older client", false, std::nullopt, kOtherFirst, "Message", true, true, 0, 5,
         SYNC_E_STORE_REFUSED, 9},
        {"conflict, remote connection", false, std::nullopt, kOtherFirst, "Message", true, true, ISF_REMOTE_CONNECTED,
         6, SYNC_E_STORE_REFUSED, 0},
        {"conflict, type disabled in the partnership", false, std::nullopt, kOtherFirst, "Message", false, true, 0, 6,
         SYNC_E_STORE_REFUSED, 0},
        {"conflict, type not registered on the device", false, std::nullopt, kOtherFirst, "Message", true, false, 0, 6,
         SYNC_E_STORE_REFUSED, 0},
        {"this desktop's source comes first", false, std::nullopt, kOursFirst, "Message", true, true, 0, 6, S_OK, 0},
        {"source differing only in case", false, std::nullopt, kOursOtherCase, "Message", true, true, 0, 6, S_OK, 0},
        {"another source without mail", false, std::nullopt, kOtherWithoutMail, "Message", true, true, 0, 6, S_OK, 0},
        {"another type is tested", false, std::nullopt, kOtherFirst, "Address", true, true, 0, 6, S_OK, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows run in one test, so boxes recorded for an earlier row would otherwise be
        // counted again here.
        qb::ui::ResetScript();
        qb::Desktop().SetVersion(row.winMajor, 0);
        SetDeviceVersion(row.version, row.productKey);
        EnableInPartnership(row.enabledInPartnership);
        RegisterOnDevice(row.registeredOnDevice);
        // A copy, because CharLowerW changes the text in place. In its row this is the only source
        // in the answer, so a comparison that respected case would take it for another desktop's
        // and refuse.
        std::u16string lower = kTestSource;
        CharLowerW(lower.data());
        switch (row.conflict) {
        case kNoAnswer: AnswerSources(std::nullopt); break;
        case kOtherFirst: AnswerSources(SourcesAnswer({{kOtherSource, true}, {kTestSource, true}})); break;
        case kOursFirst: AnswerSources(SourcesAnswer({{kTestSource, true}, {kOtherSource, true}})); break;
        case kOursOtherCase: AnswerSources(SourcesAnswer({{lower, true}})); break;
        case kOtherWithoutMail: AnswerSources(SourcesAnswer({{kOtherSource, false}, {kTestSource, true}})); break;
        }

        IReplStore2* pStore = NewStore();
        // The type name travels in the folder handle parameter, hence the casts. It has to be
        // reported before Initialize, whose conflict check depends on it: "message" in lower case
        // still meets the conflict, while "Address" passes although the other source comes first.
        EXPECT_EQ(pStore->ReportStatus(reinterpret_cast<HREPLFLD>(const_cast<char*>(row.typeTested)), nullptr,
                                       RSC_OBJ_TYPE_ENABLED, 0),
                  S_OK);
        EXPECT_EQ(Initialize(pStore, row.flags), row.expected);

        const auto boxes = qb::ui::MessageBoxes();
        // A refusal can be silent. Over a remote connection, or when the type is disabled in the
        // partnership or not registered on the device, Initialize still returns
        // SYNC_E_STORE_REFUSED but shows no box.
        if (row.message == 0) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        // Fatal, since the checks below read boxes[0]; a failure here ends the remaining rows too.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, m_hOwner);
        EXPECT_EQ(boxes[0].caption, u"Quillbridge");
        EXPECT_EQ(boxes[0].style & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
        std::string text = ResourceText(row.message);
        if (row.message == 9) {
            // Message 9 has two placeholders filled from other resources by Windows version: major
            // 5 takes 1013 and 12, major 6 takes 1014 and 13. Message 14 is compared as it stands.
            const bool old = row.winMajor < 6;
            text = Replace(Replace(text, "%1", ResourceText(old ? 1013 : 1014)), "%2", ResourceText(old ? 12 : 13));
        }
        EXPECT_EQ(qb::ToUtf8(boxes[0].text), text);
    }
}

TEST_F(StoreTest, InitializeWithoutNotifyIsRefusedAndStoreStaysNotReady) {
    IReplStore2* pStore = NewStore();
    EXPECT_EQ(pStore->Initialize(nullptr, 0), E_INVALIDARG);
    STOREINFO info = {};
    info.cbStruct = sizeof info;
    // A marker that tells a field left alone from one set to zero. The program id and the
    // description are filled in even though Initialize failed.
    info.cbStoreId = 77;
    EXPECT_EQ(pStore->GetStoreInfo(&info), S_OK);
    EXPECT_EQ(info.cbStoreId, 77u) << "identifier fields stay untouched before Initialize";
    EXPECT_STREQ(info.szProgId, "VX.WinCE.OE.4");
    EXPECT_STREQ(info.szStoreDesc, "Outlook Express");
    EXPECT_TRUE(qb::ui::MessageBoxes().empty());
}

TEST_F(StoreTest, IdentityAndIconsComeFromTheMailClientOfTheWindowsVersion) {
    struct Row {
        const char* name;
        DWORD winMajor;
        const char16_t* removedClientKey;  // nullptr: both clients registered
        bool found;
    };
    // The Windows version decides which client key counts. On version 6 the loss of Windows Mail
    // leaves the store without an identity; on version 5 the same loss changes nothing, because
    // Outlook Express is the one looked up.
    const Row rows[] = {
        {"newer client", 6, nullptr, true},
        {"newer client missing", 6, u"SOFTWARE\\Clients\\Mail\\Windows Mail", false},
        {"older client on Windows 5", 5, u"SOFTWARE\\Clients\\Mail\\Windows Mail", true},
        {"older client missing on Windows 5", 5, u"SOFTWARE\\Clients\\Mail\\Outlook Express", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qb::Desktop().SetVersion(row.winMajor, 0);
        // Installed anew for each row, since the end of the loop deletes the whole Mail key. The
        // removal of a single client must follow, or the installation would bring it back.
        ASSERT_EQ(qb::DesktopMailStore::Install(qb::MailClientSetup{m_mail.Identity()}, &m_mail), S_OK);
        if (row.removedClientKey) RegDeleteTreeW(HKEY_LOCAL_MACHINE, row.removedClientKey);

        IReplStore2* pStore = NewStore();
        ASSERT_EQ(Initialize(pStore), S_OK);
        std::string id;
        UINT cbStoreId = 0;
        ASSERT_EQ(StoreIdentifier(pStore, &id, &cbStoreId), S_OK);
        // A missing client does not make Initialize fail. The identity is then an empty string,
        // and its size is 1 because the terminating NUL is counted.
        const std::string expected = row.found ? m_mail.Identity() : "";
        EXPECT_EQ(cbStoreId, expected.size() + 1);
        EXPECT_EQ(id, expected);

        HREPLFLD hFolder = OpenFolder(pStore);
        OBJUIDATA ui = {};
        ui.cbStruct = sizeof ui;
        ASSERT_EQ(pStore->GetObjTypeUIData(hFolder, &ui), S_OK);
        EXPECT_STREQ(ui.szName, "Outlook Express");
        EXPECT_STREQ(ui.szSyncText, "Internet Mail");
        EXPECT_STREQ(ui.szTypeText, "Database");
        EXPECT_STREQ(ui.szPlTypeText, "Databases");
        // Only the icons depend on the client being found; the four texts above are the same in
        // every row.
        EXPECT_EQ(ui.hIconLarge != nullptr, row.found);
        EXPECT_EQ(ui.hIconSmall != nullptr, row.found);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail");
    }
}

TEST_F(StoreTest, ObjectBytesRebuildItemsAndTheFolder) {
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    const FILETIME received = MakeTime(2026, 5, 10, 8, 0);

    // The message id has its top bit set, so the round trip also covers ids that would be negative
    // as signed numbers.
    std::vector<BYTE> bytes = ItemBytes(0x80000001, 7, received, 1);
    ASSERT_EQ(bytes.size(), 26u);
    HREPLITEM hItem = pStore->BytesToObject(bytes.data(), static_cast<UINT>(bytes.size()));
    ASSERT_NE(hItem, nullptr);
    Own(hItem);
    // Two calls: with a null buffer ObjectToBytes only returns the size, then it fills a buffer of
    // that size.
    std::vector<BYTE> again(pStore->ObjectToBytes(hItem, nullptr));
    pStore->ObjectToBytes(hItem, again.data());
    EXPECT_EQ(again, bytes);
    HREPLITEM hSame = pStore->BytesToObject(again.data(), static_cast<UINT>(again.size()));
    Own(hSame);
    EXPECT_EQ(pStore->CompareItem(hItem, hSame), 0);

    const BYTE folderBytes[] = {3, 0, 6, 0, 0, 0};
    HREPLFLD hFolder = pStore->BytesToObject(const_cast<BYTE*>(folderBytes), sizeof folderBytes);
    ASSERT_NE(hFolder, nullptr);
    Own(hFolder);
    EXPECT_EQ(pStore->ObjectToBytes(hFolder, nullptr), 6u);
    EXPECT_FALSE(pStore->CopyObject(hItem, hFolder)) << "an item does not copy into a folder";

    // Differs from the folder record above in the third byte alone, so that byte is what gets it
    // refused.
    const BYTE unknown[] = {3, 0, 7, 0, 0, 0};
    EXPECT_EQ(pStore->BytesToObject(const_cast<BYTE*>(unknown), sizeof unknown), nullptr);
    EXPECT_EQ(pStore->BytesToObject(bytes.data(), 16), nullptr) << "an item record cut short is refused";
}

TEST_F(StoreTest, ItemsSortByFolderThenMessage) {
    IReplStore2* pStore = NewStore();
    const FILETIME t = MakeTime(2026, 1, 1);
    // The folder is compared first: a (message 9, folder 2) sorts before b (message 1, folder 3)
    // despite its larger message id. Then c shares folder 2 with a, and its id 0x80000000 would
    // sort before 9 if it were read as signed.
    std::vector<BYTE> a = ItemBytes(9, 2, t, 0), b = ItemBytes(1, 3, t, 0), c = ItemBytes(0x80000000, 2, t, 0);
    HREPLITEM ha = pStore->BytesToObject(a.data(), 26), hb = pStore->BytesToObject(b.data(), 26),
              hc = pStore->BytesToObject(c.data(), 26);
    Own(ha);
    Own(hb);
    Own(hc);
    EXPECT_EQ(pStore->CompareItem(ha, hb), -1);
    EXPECT_EQ(pStore->CompareItem(hb, ha), 1);
    EXPECT_EQ(pStore->CompareItem(ha, hc), -1) << "message ids compare unsigned";
}

TEST_F(StoreTest, DuplicatesAreNotLookedFor) {
    IReplStore2* pStore = NewStore();
    ASSERT_EQ(Initialize(pStore), S_OK);
    EXPECT_EQ(pStore->RemoveDuplicates(const_cast<LPSTR>("Message"), 0), E_NOTIMPL);
    // Without a type name the call succeeds and does nothing that the test can see; only a named
    // type gets E_NOTIMPL.
    EXPECT_EQ(pStore->RemoveDuplicates(nullptr, 0), S_OK);
}
