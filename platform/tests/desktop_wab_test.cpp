// The address book: WABOpen through the library the registry names, entries
// whose changes wait for SaveChanges, the two identifier forms, the contents
// table, notifications on another thread, name resolution, and the one file
// that holds it all.
#include "desktop_mail_test_world.h"
#include "device_stores_testutil.h"
#include "store_files_testutil.h"

#include <desktop/wab.h>
#include <qb/mapiprops.h>
#include <qb/sqlite.h>
#include <qb/storerefusals.h>
#include <qb/wab.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/time.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using mapitest::RecordingSink;
using Bytes = std::vector<BYTE>;

using qb::props::Text;

// Each test starts with a freshly installed address book, opened as book_ (the book) and wab_ (its
// allocator). What the book hands out must be released before the test ends: TearDown drops both
// pointers and then expects no live object and no live buffer, so one forgotten FreeBuffer fails
// the test.
class WabTest : public ComWorldTest {
protected:
    void SetUp() override {
        ComWorldTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use book_ and
        // wab_ without checking them.
        ASSERT_EQ(qb::InstallAddressBook(), S_OK);
        ASSERT_EQ(WABOpen(book_.Out(), wab_.Out(), nullptr, 0), S_OK);
    }
    void TearDown() override {
        // Both pointers go before the counts are read, since they would count as live themselves.
        // They may already be empty or point to a book the test reopened; either is fine here.
        book_.Reset();
        wab_.Reset();
        EXPECT_EQ(qb::wab::LiveObjects(), 0u);
        EXPECT_EQ(qb::wab::LiveBuffers(), 0u);
        ComWorldTest::TearDown();
    }

    // The personal address book, opened.
    void OpenPab(Com<IABContainer>* pab) {
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        ASSERT_EQ(book_->GetPAB(&cb, &id), S_OK);
        ULONG type = 0;
        // Opened for modification because the callers create and delete entries through this
        // container.
        ASSERT_EQ(book_->OpenEntry(cb, id, nullptr, MAPI_MODIFY, &type, reinterpret_cast<IUnknown**>(pab->Out())), S_OK);
        EXPECT_EQ(type, MAPI_ABCONT);
        // GetPAB allocated the identifier; the caller has to give it back through the same WAB
        // object, and only after OpenEntry has used it.
        wab_->FreeBuffer(id);
    }

    // One value of an object (empty bytes and PT_ERROR's tag when missing).
    SPropValue Get(IMAPIProp* object, ULONG tag, std::string* text = nullptr, Bytes* bytes = nullptr) {
        // Asking for a single tag means values[0] is the whole answer.
        SPropTagArray tags{1, {tag}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        // The result is not checked: a missing property gives a warning, not a failure, and shows
        // itself through the PT_ERROR type in the returned tag, which callers compare.
        object->GetProps(&tags, 0, &count, &values);
        SPropValue v{};
        if (values) {
            // This copies the structure but not what it points to. Once the buffer is freed below,
            // string and binary pointers in the returned value are dead, so callers take those
            // through text and bytes and use the return value only for its tag, numbers and times.
            v = values[0];
            if (text && PROP_TYPE(v.ulPropTag) == PT_STRING8) *text = v.Value.lpszA;
            if (bytes && PROP_TYPE(v.ulPropTag) == PT_BINARY) bytes->assign(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
            wab_->FreeBuffer(values);
        }
        return v;
    }

    // A new contact with the given values, saved; its entry identifier.
    Bytes NewContact(std::vector<SPropValue> values) {
        Com<IABContainer> pab;
        OpenPab(&pab);
        Bytes templ;
        // The container says which template makes a mail user; CreateEntry takes that identifier
        // to know what kind of entry to make.
        Get(pab.get(), PR_DEF_CREATE_MAILUSER, nullptr, &templ);
        Com<IMAPIProp> entry;
        EXPECT_EQ(pab->CreateEntry(static_cast<ULONG>(templ.size()), reinterpret_cast<LPENTRYID>(templ.data()), 0,
                                   entry.Out()),
                  S_OK);
        if (!values.empty()) {
            EXPECT_EQ(entry->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        }
        // Kept open because the identifier is read from the same object after the save.
        EXPECT_EQ(entry->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        Bytes id;
        Get(entry.get(), PR_ENTRYID, nullptr, &id);
        return id;
    }

    // Returns the result instead of asserting it, so that tests can also check refusals. With the
    // default flags the entry is read-only. The const_cast is needed because the interface takes
    // identifiers as non-const pointers.
    HRESULT Open(const Bytes& id, Com<IMAPIProp>* entry, ULONG flags = 0) {
        ULONG type = 0;
        return book_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                nullptr, flags, &type, reinterpret_cast<IUnknown**>(entry->Out()));
    }

    // Sets one value of a stored entry and saves it.
    void Change(const Bytes& id, SPropValue value) {
        Com<IMAPIProp> w;
        ASSERT_EQ(Open(id, &w, MAPI_MODIFY), S_OK);
        ASSERT_EQ(w->SetProps(1, &value, nullptr), S_OK);
        // Without a KEEP_OPEN flag the save also closes the object, so w is of no further use.
        ASSERT_EQ(w->SaveChanges(0), S_OK);
    }

    // The expected result is a parameter because deleting an entry that is already gone is no
    // plain success: it gives MAPI_W_PARTIAL_COMPLETION.
    void Delete(const Bytes& id, HRESULT expected = S_OK) {
        Com<IABContainer> pab;
        OpenPab(&pab);
        SBinary bin{static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())};
        ENTRYLIST list{1, &bin};
        EXPECT_EQ(pab->DeleteEntries(&list, 0), expected);
    }

    std::string DisplayName(const Bytes& id) {
        Com<IMAPIProp> entry;
        if (FAILED(Open(id, &entry))) return "<gone>";
        std::string name = "<none>";
        Get(entry.get(), PR_DISPLAY_NAME_A, &name);
        return name;
    }

    Com<IAddrBook> book_;
    Com<IWABObject> wab_;
};

TEST_F(WabTest, OpensThroughTheLibraryTheRegistryNamesAndMakesTheUsersBookWhenNoneIsNamed) {
    HMODULE library = LoadLibraryW(QB_WAB_LIBRARY_PATH);
    ASSERT_NE(library, nullptr);
    auto open = reinterpret_cast<LPWABOPEN>(GetProcAddress(library, "WABOpen"));
    ASSERT_NE(open, nullptr);

    // With the key gone, the open below has neither a registry value nor a name in param to go by,
    // so it has to choose the user's own file and write its path back.
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Microsoft\\WAB\\WAB4");
    Com<IAddrBook> book;
    Com<IWABObject> wab;
    WAB_PARAM param{};
    param.cbSize = sizeof param;
    param.ulFlags = WAB_ENABLE_PROFILES;
    ASSERT_EQ(open(book.Out(), wab.Out(), &param, 0), S_OK);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\WAB\\WAB4\\Wab File Name", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    WCHAR path[MAX_PATH] = {};
    // Leaves the last character of the zeroed buffer out of reach: 520 bytes less 2 gives 518, so
    // the path ends in a NUL even if the stored value has none.
    DWORD cb = sizeof path - sizeof(WCHAR);
    // The null name reads the key's default value, which is where the file's path is kept.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(path), &cb), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::u16string(path), QB_WAB_FILE_PATH);

    // A structure size off by a single byte is refused.
    param.cbSize = sizeof param + 1;
    Com<IAddrBook> refused;
    Com<IWABObject> refusedWab;
    EXPECT_EQ(open(refused.Out(), refusedWab.Out(), &param, 0), MAPI_E_INVALID_PARAMETER);
    // The right size is put back so that the next refusal can only be due to the file name.
    param.cbSize = sizeof param;
    param.szFileName = const_cast<LPSTR>("C:\\No Such Folder\\x.wab");
    EXPECT_EQ(open(refused.Out(), refusedWab.Out(), &param, 0), MAPI_E_NOT_FOUND);
    FreeLibrary(library);
}

TEST_F(WabTest, ChangesWaitForSaveChangesAndReleaseDiscardsThem) {
    // The clock is set once and does not move by itself, so stamps taken straight from it would
    // all be equal. The comparisons further down depend on that.
    qb::Desktop().SetClock(0x01D0000000000000ULL);
    const Bytes id = NewContact({Text(PR_DISPLAY_NAME_A, "Ann Smith"), Text(PR_GIVEN_NAME_A, "Ann")});
    ASSERT_FALSE(id.empty());

    Com<IMAPIProp> reader;
    ASSERT_EQ(Open(id, &reader), S_OK);
    SPropValue first = Get(reader.get(), PR_LAST_MODIFICATION_TIME);
    ASSERT_EQ(first.ulPropTag, PR_LAST_MODIFICATION_TIME);
    SPropValue name = Text(PR_DISPLAY_NAME_A, "Changed");
    EXPECT_EQ(reader->SetProps(1, &name, nullptr), MAPI_E_NO_ACCESS) << "opened without MAPI_MODIFY";

    {
        // This writer lives only in this block. Its release at the closing brace, with the new
        // name still pending, is the step under test.
        Com<IMAPIProp> writer;
        ASSERT_EQ(Open(id, &writer, MAPI_MODIFY), S_OK);
        ASSERT_EQ(writer->SetProps(1, &name, nullptr), S_OK);
        std::string seen;
        Get(writer.get(), PR_DISPLAY_NAME_A, &seen);
        EXPECT_EQ(seen, "Changed") << "the writer sees what it put";
        EXPECT_EQ(DisplayName(id), "Ann Smith") << "others see nothing before SaveChanges";
    }
    EXPECT_EQ(DisplayName(id), "Ann Smith") << "released without SaveChanges";

    Com<IMAPIProp> writer;
    ASSERT_EQ(Open(id, &writer, MAPI_MODIFY), S_OK);
    SPropTagArray given{1, {PR_GIVEN_NAME_A}};
    ASSERT_EQ(writer->SetProps(1, &name, nullptr), S_OK);
    ASSERT_EQ(writer->DeleteProps(&given, nullptr), S_OK);
    // KEEP_OPEN_READWRITE leaves the writer usable, and the checks below go on reading and saving
    // through it.
    ASSERT_EQ(writer->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(DisplayName(id), "Changed");
    // A deleted property answers like one that never existed: same identifier, type PT_ERROR.
    EXPECT_EQ(Get(writer.get(), PR_GIVEN_NAME_A).ulPropTag, CHANGE_PROP_TYPE(PR_GIVEN_NAME_A, PT_ERROR));
    // The clock stood still: the stamp still moves on.
    SPropValue second = Get(writer.get(), PR_LAST_MODIFICATION_TIME);
    // CompareFileTime gives 1 when its first argument is the later one, and 0 for equal times.
    EXPECT_EQ(CompareFileTime(&second.Value.ft, &first.Value.ft), 1);
    // Nothing pending: no new stamp.
    ASSERT_EQ(writer->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    SPropValue third = Get(writer.get(), PR_LAST_MODIFICATION_TIME);
    EXPECT_EQ(CompareFileTime(&third.Value.ft, &second.Value.ft), 0);
    SPropValue stamp = second;
    SPropProblemArray* problems = nullptr;
    // The call as a whole succeeds; that the stamp is computed and cannot be set is only told in
    // the problem array. A caller that passes no array would not learn of it. The array is the
    // caller's to free.
    ASSERT_EQ(writer->SetProps(1, &stamp, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    wab_->FreeBuffer(problems);
    ASSERT_EQ(writer->SaveChanges(0), S_OK);
    EXPECT_EQ(writer->SetProps(1, &name, nullptr), MAPI_E_INVALID_OBJECT) << "closed by SaveChanges without KEEP_OPEN";
}

TEST_F(WabTest, TextsListsAndTimesComeBackInTheFormAskedFor) {
    LPSTR children[] = {const_cast<LPSTR>("Ann"), const_cast<LPSTR>("Bob")};
    SPropValue kids{};
    kids.ulPropTag = PR_CHILDRENS_NAMES_A;
    kids.Value.MVszA = SLPSTRArray{2, children};
    SPropValue birthday{};
    birthday.ulPropTag = PR_BIRTHDAY;
    birthday.Value.ft = FILETIME{0x12345678, 0x01C00000};
    // The name is given as UTF-8 bytes: C3 AB is one character, U+00EB.
    const Bytes id = NewContact({Text(PR_DISPLAY_NAME_A, "Zo\xC3\xAB"), kids, birthday});

    Com<IMAPIProp> entry;
    ASSERT_EQ(Open(id, &entry), S_OK);
    // Mixes a list, a time, an 8-bit text asked for as UTF-16 and a property that was never set,
    // to show that each is answered on its own.
    SizedSPropTagArray(4, tags) = {4, {PR_CHILDRENS_NAMES_A, PR_BIRTHDAY, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, PT_UNICODE),
                                       PR_NICKNAME_A}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // One missing property turns the result into a warning, not a failure: all four values still
    // come back, in the order of the tags, with the fourth holding its error.
    ASSERT_EQ(entry->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 4u);
    ASSERT_EQ(values[0].Value.MVszA.cValues, 2u);
    EXPECT_STREQ(values[0].Value.MVszA.lppszA[1], "Bob");
    EXPECT_EQ(values[1].Value.ft.dwLowDateTime, 0x12345678u);
    // Set as 8-bit text and read as UTF-16, so the two bytes C3 AB must come out as the single
    // unit 00EB.
    EXPECT_EQ(std::u16string(values[2].Value.lpszW), u"Zo\u00EB");
    EXPECT_EQ(values[3].ulPropTag, CHANGE_PROP_TYPE(PR_NICKNAME_A, PT_ERROR));
    EXPECT_EQ(values[3].Value.err, MAPI_E_NOT_FOUND);
    wab_->FreeBuffer(values);

    // Every value: texts 8-bit without MAPI_UNICODE, UTF-16 with it.
    for (ULONG flags : {0u, static_cast<ULONG>(MAPI_UNICODE)}) {
        // A null tag list asks for every property. With no tags to state a type, the flag alone
        // decides the form of the texts.
        ASSERT_EQ(entry->GetProps(nullptr, flags, &count, &values), S_OK);
        const ULONG want = flags ? CHANGE_PROP_TYPE(PR_DISPLAY_NAME_A, PT_UNICODE) : PR_DISPLAY_NAME_A;
        EXPECT_TRUE(std::any_of(values, values + count, [&](const SPropValue& v) { return v.ulPropTag == want; }));
        wab_->FreeBuffer(values);
    }
}

TEST_F(WabTest, IdentifierFormFollowsTheWindowsVersionAndEitherFormOpens) {
    struct Case {
        DWORD major;
        bool text;
    };
    // The identifier's form is chosen by the machine's major version when it is handed out: 5
    // gives 16 plain bytes, 6 gives a UTF-16 text with a GUID and the contact's path.
    for (const Case& c : {Case{5, false}, Case{6, true}}) {
        SCOPED_TRACE(c.major);
        qb::Desktop().SetVersion(c.major, 0);
        const Bytes id = NewContact({Text(PR_DISPLAY_NAME_A, "Ann Smith")});
        if (c.text) {
            // The bytes are copied into UTF-16 units, two bytes for each. The terminating NUL is
            // part of the identifier, so it ends up as the last unit.
            std::u16string text(id.size() / 2, u'\0');
            std::memcpy(text.data(), id.data(), text.size() * 2);
            EXPECT_EQ(text.substr(0, 6), u"/GUID:");
            EXPECT_NE(text.find(u"/PATH:C:\\Users\\user\\Contacts\\Ann Smith.contact"), std::u16string::npos);
            EXPECT_EQ(text.back(), u'\0');
        } else {
            EXPECT_EQ(id.size(), 16u);
        }
        EXPECT_EQ(DisplayName(id), "Ann Smith");
    }

    // A renamed entry's newer identifier has another path, names the same
    // entry, and the old one still opens it.
    qb::Desktop().SetVersion(6, 0);
    const Bytes before = NewContact({Text(PR_DISPLAY_NAME_A, "Bob")});
    // The path in the text form is built from the display name, so renaming the entry changes the
    // identifier it reports from then on.
    Change(before, Text(PR_DISPLAY_NAME_A, "Robert"));
    Com<IMAPIProp> entry;
    ASSERT_EQ(Open(before, &entry), S_OK);
    Bytes after;
    Get(entry.get(), PR_ENTRYID, nullptr, &after);
    EXPECT_NE(after, before);
    ULONG same = FALSE;
    // Identifiers must be compared through the book: these two differ as bytes yet name one entry.
    ASSERT_EQ(book_->CompareEntryIDs(static_cast<ULONG>(before.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(before.data())),
                                     static_cast<ULONG>(after.size()), reinterpret_cast<LPENTRYID>(after.data()), 0, &same),
              S_OK);
    EXPECT_TRUE(same);

    // Bytes of neither form, and an identifier whose entry is gone.
    Com<IMAPIProp> none;
    EXPECT_EQ(Open(Bytes{1, 2, 3}, &none), MAPI_E_INVALID_ENTRYID);
    Bytes odd = before;
    odd.resize(odd.size() - 3);  // cut inside the path, without its NUL, odd length
    // The GUID at the front is intact, and that is enough to find the entry; the path behind it is
    // not needed.
    EXPECT_EQ(Open(odd, &none), S_OK);
    Delete(after);
    // Deleted through the newer identifier, yet the older one finds nothing either, since both led
    // to the same entry.
    EXPECT_EQ(Open(before, &none), MAPI_E_NOT_FOUND);
    Delete(after, MAPI_W_PARTIAL_COMPLETION);
}

TEST_F(WabTest, ContentsTableListsEntriesOfEveryKindAndSkipsTheDeleted) {
    const Bytes ann = NewContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    Com<IABContainer> pab;
    OpenPab(&pab);
    Bytes dlTemplate;
    // A distribution list is made the same way as a contact, only from another template.
    Get(pab.get(), PR_DEF_CREATE_DL, nullptr, &dlTemplate);
    {
        Com<IMAPIProp> list;
        ASSERT_EQ(pab->CreateEntry(static_cast<ULONG>(dlTemplate.size()), reinterpret_cast<LPENTRYID>(dlTemplate.data()),
                                   0, list.Out()),
                  S_OK);
        SPropValue name = Text(PR_DISPLAY_NAME_A, "Team");
        ASSERT_EQ(list->SetProps(1, &name, nullptr), S_OK);
        ASSERT_EQ(list->SaveChanges(0), S_OK);
    }
    const Bytes bob = NewContact({Text(PR_DISPLAY_NAME_A, "Bob")});

    // The root container (no identifier) lists the same entries.
    Com<IABContainer> root;
    ULONG type = 0;
    ASSERT_EQ(book_->OpenEntry(0, nullptr, nullptr, 0, &type, reinterpret_cast<IUnknown**>(root.Out())), S_OK);
    EXPECT_EQ(type, MAPI_ABCONT);
    // The personal address book comes first because the second round deletes Bob, who must still
    // be there for the first.
    for (IABContainer* container : {pab.get(), root.get()}) {
        Com<IMAPITable> table;
        ASSERT_EQ(container->GetContentsTable(0x00300000, table.Out()), S_OK);
        ULONG rows = 0;
        ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
        EXPECT_EQ(rows, 3u);
        // The columns fix the layout of each row: lpProps[0] is the object type and lpProps[1] the
        // display name, which the loop below reads by position.
        SizedSPropTagArray(2, cols) = {2, {PR_OBJECT_TYPE, PR_DISPLAY_NAME_A}};
        ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
        ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        // Bob goes after the table was opened and had counted 3 rows. The rows fetched from here
        // on must pass over him, leaving Ann and Team.
        if (container == root.get()) Delete(bob);
        std::vector<std::pair<ULONG, std::string>> seen;
        for (;;) {
            LPSRowSet set = nullptr;
            // Fetches one row at a time and stops at the first empty set, so the reading position
            // must carry over from call to call.
            ASSERT_EQ(table->QueryRows(1, 0, &set), S_OK);
            // Kept in a local because the set is already freed when the loop tests for the end.
            const ULONG n = set->cRows;
            for (ULONG i = 0; i < n; ++i) {
                seen.emplace_back(set->aRow[i].lpProps[0].Value.ul, set->aRow[i].lpProps[1].Value.lpszA);
                // Each row's values are a buffer of their own and have to be freed before the set
                // that points to them.
                wab_->FreeBuffer(set->aRow[i].lpProps);
            }
            wab_->FreeBuffer(set);
            if (n == 0) break;
        }
        std::vector<std::pair<ULONG, std::string>> want = {{MAPI_MAILUSER, "Ann"}, {MAPI_DISTLIST, "Team"}};
        if (container == pab.get()) want.emplace_back(MAPI_MAILUSER, "Bob");
        EXPECT_EQ(seen, want);
    }
}

TEST_F(WabTest, SinksHearEveryChangeOnTheNotificationThread) {
    RecordingSink whole, pabOnly;
    ULONG c1 = 0, c2 = 0;
    // No identifier means the whole book. This sink asks for modifications only, so it will not be
    // told of the creation or the deletion themselves.
    ASSERT_EQ(book_->Advise(0, nullptr, fnevObjectModified, &whole, &c1), S_OK);
    ULONG cb = 0;
    LPENTRYID pab = nullptr;
    ASSERT_EQ(book_->GetPAB(&cb, &pab), S_OK);
    // This sink listens to the personal address book alone, but for all three kinds of event.
    ASSERT_EQ(book_->Advise(cb, pab, fnevObjectCreated | fnevObjectModified | fnevObjectDeleted, &pabOnly, &c2), S_OK);
    wab_->FreeBuffer(pab);

    const Bytes id = NewContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    Change(id, Text(PR_NICKNAME_A, "A"));
    Delete(id);

    // Modifications alone: the container on creation and deletion, the entry on its change.
    ASSERT_TRUE(whole.WaitFor(3));
    // Creating gives 2 events (the entry created, its container modified), changing gives 1,
    // deleting gives 2 (the entry deleted, the container modified): 5 in all, 3 of them
    // modifications. Waiting is needed because they arrive on another thread.
    ASSERT_TRUE(pabOnly.WaitFor(5));
    const auto w = whole.Snapshot();
    EXPECT_EQ(w[0].objType, MAPI_ABCONT);
    EXPECT_EQ(w[1].objType, MAPI_MAILUSER);
    EXPECT_EQ(w[2].objType, MAPI_ABCONT);
    const auto p = pabOnly.Snapshot();
    std::vector<ULONG> events;
    for (const auto& s : p) {
        events.push_back(s.type);
        EXPECT_NE(s.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(events, (std::vector<ULONG>{fnevObjectCreated, fnevObjectModified, fnevObjectModified, fnevObjectDeleted,
                                          fnevObjectModified}));
    EXPECT_EQ(p[0].id, id);
    EXPECT_EQ(book_->Unadvise(c1), S_OK);
    EXPECT_EQ(book_->Unadvise(c2), S_OK);
    EXPECT_EQ(book_->Unadvise(c2), MAPI_E_NOT_FOUND);
    // Both sinks are locals of this test, so the book must hold no reference to them once they are
    // unadvised.
    EXPECT_EQ(whole.refs, 0);
}

TEST_F(WabTest, ResolveNameReplacesTheEntrysValuesWithTheFirstMatch) {
    const Bytes ann = NewContact({Text(PR_DISPLAY_NAME_A, "Ann Smith"), Text(PR_EMAIL_ADDRESS_A, "ann@example.org")});
    // Also matches the name looked up below, since case is ignored. The contact created first is
    // the one that must win.
    NewContact({Text(PR_DISPLAY_NAME_A, "ANN SMITH")});

    LPADRLIST list = nullptr;
    ASSERT_EQ(wab_->AllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<LPVOID*>(&list)), S_OK);
    list->cEntries = 1;
    list->aEntries[0].cValues = 1;
    // The values of an entry are allocated apart from the list, with the WAB allocator, because
    // ResolveName puts a different array in their place.
    ASSERT_EQ(wab_->AllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&list->aEntries[0].rgPropVals)), S_OK);
    list->aEntries[0].rgPropVals[0] = Text(PR_DISPLAY_NAME_A, "ann smith");
    ASSERT_EQ(book_->ResolveName(0, 0xAE000000, nullptr, list), S_OK);
    const ADRENTRY& e = list->aEntries[0];
    Bytes id;
    std::string mail;
    // Looks for the values by tag, since their order in the new array is not something to rely on.
    for (ULONG i = 0; i < e.cValues; ++i) {
        if (e.rgPropVals[i].ulPropTag == PR_ENTRYID)
            id.assign(e.rgPropVals[i].Value.bin.lpb, e.rgPropVals[i].Value.bin.lpb + e.rgPropVals[i].Value.bin.cb);
        if (e.rgPropVals[i].ulPropTag == PR_EMAIL_ADDRESS_A) mail = e.rgPropVals[i].Value.lpszA;
    }
    EXPECT_EQ(id, ann);
    EXPECT_EQ(mail, "ann@example.org");
    wab_->FreeBuffer(list->aEntries[0].rgPropVals);

    // The resolved array was freed above, so the entry gets a new one with a single name before
    // the list is used again.
    ASSERT_EQ(wab_->AllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&list->aEntries[0].rgPropVals)), S_OK);
    list->aEntries[0].cValues = 1;
    list->aEntries[0].rgPropVals[0] = Text(PR_DISPLAY_NAME_A, "Nobody");
    // With one entry and no match the call itself fails. The list and its array remain the
    // caller's to free.
    EXPECT_EQ(book_->ResolveName(0, 0xAE000000, nullptr, list), MAPI_E_NOT_FOUND);
    wab_->FreeBuffer(list->aEntries[0].rgPropVals);
    wab_->FreeBuffer(list);
}

TEST_F(WabTest, TheFileAloneHoldsTheBookOnceReleasedAndDamagedValuesAreLeftOut) {
    const Bytes id = NewContact({Text(PR_DISPLAY_NAME_A, "Ann"), Text(PR_NICKNAME_A, "Annie")});
    // Everything is released before the file is copied, so the copy shows what the file holds
    // without any help from an open book.
    book_.Reset();
    wab_.Reset();

    std::string host, copy;
    // HostPath turns a path on the simulated desktop into the real file behind it, which the
    // filesystem and database calls need.
    ASSERT_TRUE(qb::Desktop().HostPath(QB_WAB_FILE_PATH, &host));
    ASSERT_TRUE(qb::Desktop().HostPath(u"C:\\copy.wab", &copy));
    std::filesystem::copy_file(host, copy);
    {
        // A nickname whose record claims more than it holds.
        qb::sql::Database db;
        // The database object lives only in this block, so it is gone before WABOpen opens the
        // same file.
        ASSERT_TRUE(db.Open(copy));
        const BYTE bad[] = {1, 0, 0};
        ASSERT_TRUE(db.Prepare("UPDATE props SET value = ? WHERE id = 14927").BindBlob(1, bad, sizeof bad).Run());
    }
    WAB_PARAM param{};
    param.cbSize = sizeof param;
    param.szFileName = const_cast<LPSTR>("C:\\copy.wab");
    ASSERT_EQ(WABOpen(book_.Out(), wab_.Out(), &param, 0), S_OK);
    // One damaged value does not spoil the entry: the name still reads, and the nickname below
    // answers as if it had never been set.
    EXPECT_EQ(DisplayName(id), "Ann");
    Com<IMAPIProp> entry;
    ASSERT_EQ(Open(id, &entry), S_OK);
    EXPECT_EQ(Get(entry.get(), PR_NICKNAME_A).ulPropTag, CHANGE_PROP_TYPE(PR_NICKNAME_A, PT_ERROR));
}

// A book that is there but cannot be read is refused, with its file named
// to the machine's refusals, and left as it was: an emptied book read as one
// without contacts would have the device's contacts deleted.
TEST_F(WabTest, ABookThatCannotBeReadIsRefusedAndLeftAsItWas) {
    NewContact({Text(PR_DISPLAY_NAME_A, "Ann")});
    book_.Reset();
    wab_.Reset();
    std::string host;
    ASSERT_TRUE(qb::Desktop().HostPath(QB_WAB_FILE_PATH, &host));
    std::string sound;  // the book as it was, put back before each case
    ASSERT_TRUE(qb::Desktop().HostPath(u"C:\\sound.wab", &sound));
    std::filesystem::copy_file(host, sound);
    // Taking the refusals also empties the list, so what was noted before the loop is dropped and
    // each round can expect exactly one.
    qb::TakeStoreRefusals(qb::Desktop());
    for (const storefiles::Spoil& spoil : storefiles::kSpoils) {
        SCOPED_TRACE(spoil.name);
        // Puts the good file back first, so that each kind of damage is tried alone and never on
        // top of the previous one.
        std::filesystem::copy_file(sound, host, std::filesystem::copy_options::overwrite_existing);
        spoil.apply(host);
        // Measured after the damage and before the open: a book that WABOpen emptied or rebuilt
        // would differ in size afterwards.
        const auto size = std::filesystem::file_size(host);
        EXPECT_EQ(WABOpen(book_.Out(), wab_.Out(), nullptr, 0), MAPI_E_CORRUPT_STORE);
        EXPECT_EQ(book_.get(), nullptr);
        auto refusals = qb::TakeStoreRefusals(qb::Desktop());
        ASSERT_EQ(refusals.size(), 1u);
        // The refusal has to name both the file and the particular damage, so that the reason can
        // be told from the message alone.
        EXPECT_NE(refusals[0].find(host), std::string::npos) << refusals[0];
        EXPECT_NE(refusals[0].find(spoil.says), std::string::npos) << refusals[0];
        EXPECT_EQ(std::filesystem::file_size(host), size);
    }
    // The book itself again opens with its contact.
    std::filesystem::copy_file(sound, host, std::filesystem::copy_options::overwrite_existing);
    // Opening through the same members shows that the refusals left nothing behind that blocks a
    // good file, and hands TearDown an open book to release as usual.
    ASSERT_EQ(WABOpen(book_.Out(), wab_.Out(), nullptr, 0), S_OK);
    Com<IABContainer> pab;
    OpenPab(&pab);
    Com<IMAPITable> table;
    ASSERT_EQ(pab->GetContentsTable(0, table.Out()), S_OK);
    ULONG rows = 0;
    EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 1u);
}

}  // namespace
