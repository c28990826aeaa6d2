// Device message store: stores and their special folders, entry
// identifiers, properties, tables, attachments, streams, recipients,
// persistence, sessions and injected failures.
#include "device_store_files_testutil.h"
#include "device_stores_testutil.h"

namespace {

using namespace mapitest;

// Drives the device's MAPI message store through its COM interfaces and through the qb::mapi
// functions, usually making a change on one side and checking it on the other. The fixture holds
// one logged-on session per test, from which stores, folders and messages are opened; each
// interface a test opens is released by that test. Property values and table rows point into MAPI
// buffers, so those are freed only after the last read. Tests that restart the world or count
// initialisations end the fixture's session themselves, and must leave session_ either null or
// valid for TearDown. Two tests also work on the database file beneath the store.
class MapiStore : public DeviceWorld {
protected:
    void SetUp() override {
        DeviceWorld::SetUp();
        Logon();
    }
    void TearDown() override {
        Logoff();
        DeviceWorld::TearDown();
    }
    // Initialisation has to come first, as a logon without it answers MAPI_E_NOT_INITIALIZED. Each
    // successful call adds one initialisation, which Logoff takes back.
    void Logon() {
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session_), S_OK);
    }
    void Logoff() {
        // A null session means there is nothing to end. A test may thus log off on its own, and
        // the call from TearDown does not uninitialise a second time.
        if (!session_) return;
        session_->Logoff(0, 0, 0);
        session_->Release();
        session_ = nullptr;
        MAPIUninitialize();
    }
    // Hands the caller a reference to release. A failure is recorded without stopping the test,
    // and the result is then null.
    IMsgStore* Open(Bytes store) {
        IMsgStore* mdb = nullptr;
        EXPECT_EQ(session_->OpenMsgStore(0, Cb(store), Eid(store), nullptr, 0, &mdb), S_OK);
        return mdb;
    }
    // Takes a special folder's entry identifier from a property of the store, then opens that
    // identifier through the same store. The caller releases the folder; when the property is
    // missing the failure is recorded and null comes back.
    IMAPIFolder* OpenFolder(IMsgStore* mdb, ULONG tag) {
        LPSPropValue keep = nullptr;
        auto v = GetOne(mdb, tag, &keep);
        EXPECT_TRUE(v.has_value());
        IUnknown* unk = nullptr;
        ULONG type = 0;
        if (v) {
            EXPECT_EQ(mdb->OpenEntry(v->Value.bin.cb, reinterpret_cast<LPENTRYID>(v->Value.bin.lpb), nullptr,
                                     MAPI_BEST_ACCESS, &type, &unk),
                      S_OK);
        }
        // The identifier passed to OpenEntry lies inside this buffer, so it is freed only after
        // that call.
        MAPIFreeBuffer(keep);
        EXPECT_EQ(type, MAPI_FOLDER);
        return static_cast<IMAPIFolder*>(unk);
    }
    // The rows of a table, one QueryRows of one row at a time, as the
    // device code walks them.
    std::vector<std::vector<SPropValue>> Walk(IMAPITable* table, std::vector<LPSRowSet>* keep) {
        // The copies are shallow: strings and binaries still point into the row sets. The sets are
        // therefore collected in keep, and the caller frees them once it has finished with the
        // rows.
        std::vector<std::vector<SPropValue>> rows;
        for (;;) {
            LPSRowSet set = nullptr;
            if (FAILED(table->QueryRows(1, 0, &set))) break;
            keep->push_back(set);
            // A successful query without rows marks the end. That empty set has been put in keep
            // already, because it needs freeing like the others.
            if (set->cRows == 0) break;
            rows.emplace_back(set->aRow[0].lpProps, set->aRow[0].lpProps + set->aRow[0].cValues);
        }
        return rows;
    }

    // Null between Logoff and the next Logon.
    IMAPISession* session_ = nullptr;
};

// Checks the store list as a session sees it, then what a deleted store leaves behind, then the
// special folders of a store that remains.
TEST_F(MapiStore, StoreTableListsEveryStoreWithItsTransportAndSpecialFolders) {
    Bytes a, b;
    ASSERT_EQ(qb::mapi::CreateStore(u"Quill account", u"Tessaril", &a), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"SMS", u"", &b), S_OK);

    IMAPITable* table = nullptr;
    ASSERT_EQ(session_->GetMsgStoresTable(MAPI_UNICODE, &table), S_OK);
    // The order of the tags fixes the order of the values in each row: 0 is the identifier, 1 the
    // transport, 2 the display name.
    SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_CE_TRANSPORT_NAME, PR_DISPLAY_NAME_W}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 2u);
    std::vector<LPSRowSet> keep;
    auto rows = Walk(table, &keep);
    ASSERT_EQ(rows.size(), 2u);
    // The checks expect the rows in the order in which the stores were created.
    EXPECT_EQ(ToBytes(rows[0][0].Value.bin.cb, rows[0][0].Value.bin.lpb), a);
    EXPECT_EQ(std::u16string(rows[0][1].Value.lpszW), u"Tessaril");
    EXPECT_EQ(std::u16string(rows[0][2].Value.lpszW), u"Quill account");
    EXPECT_EQ(ToBytes(rows[1][0].Value.bin.cb, rows[1][0].Value.bin.lpb), b);
    // A store without a transport has no such column value.
    EXPECT_EQ(rows[1][1].ulPropTag, CHANGE_PROP_TYPE(PR_CE_TRANSPORT_NAME, PT_ERROR));
    EXPECT_EQ(rows[1][1].Value.err, MAPI_E_NOT_FOUND);
    // Freed only here, since the values compared above live in these sets.
    for (auto* s : keep) FreeProws(s);
    table->Release();

    // A removed store leaves the table; its identifier opens nothing.
    Bytes gone;
    ASSERT_EQ(qb::mapi::CreateStore(u"Gone", u"Tessaril", &gone), S_OK);
    ASSERT_EQ(qb::mapi::DeleteStore(gone), S_OK);
    // Three stores were created and one deleted.
    EXPECT_EQ(qb::mapi::ListStores().size(), 2u);
    IMsgStore* none = nullptr;
    EXPECT_EQ(session_->OpenMsgStore(0, Cb(gone), Eid(gone), nullptr, 0, &none), MAPI_E_NOT_FOUND);

    IMsgStore* mdb = Open(a);
    ASSERT_NE(mdb, nullptr);
    struct Case {
        ULONG tag;
        const char16_t* name;
    };
    // Each folder is found through its property tag and then checked by name, so two tags leading
    // to the wrong folders would show.
    for (const Case& c : {Case{PR_CE_IPM_INBOX_ENTRYID, u"Inbox"}, Case{PR_IPM_OUTBOX_ENTRYID, u"Outbox"},
                          Case{PR_IPM_SENTMAIL_ENTRYID, u"Sent Items"},
                          Case{PR_IPM_WASTEBASKET_ENTRYID, u"Deleted Items"},
                          Case{PR_CE_IPM_DRAFTS_ENTRYID, u"Drafts"}}) {
        IMAPIFolder* f = OpenFolder(mdb, c.tag);
        ASSERT_NE(f, nullptr);
        LPSPropValue keepName = nullptr, keepParent = nullptr;
        auto name = GetOne(f, PR_DISPLAY_NAME_W, &keepName);
        ASSERT_TRUE(name);
        EXPECT_EQ(std::u16string(name->Value.lpszW), c.name);
        // Each special folder lies directly under the top of the message tree.
        auto parent = GetOne(f, PR_PARENT_ENTRYID, &keepParent);
        Bytes top;
        ASSERT_EQ(qb::mapi::SpecialFolder(a, PR_IPM_SUBTREE_ENTRYID, &top), S_OK);
        ASSERT_TRUE(parent);
        EXPECT_EQ(ToBytes(parent->Value.bin.cb, parent->Value.bin.lpb), top);
        MAPIFreeBuffer(keepName);
        MAPIFreeBuffer(keepParent);
        f->Release();
    }
    mdb->Release();
}

// Runs one table of identifier pairs through both the session's and the store's comparison, which
// must agree, and then tries to open identifiers that compare well or badly.
TEST_F(MapiStore, EntryIdentifiersCompareByObjectAndRejectForeignBytes) {
    Bytes a, b, inboxA, inboxB, msg, copy;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &a), S_OK);
    ASSERT_EQ(qb::mapi::CreateStore(u"B", u"Other", &b), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(a, PR_CE_IPM_INBOX_ENTRYID, &inboxA), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(b, PR_CE_IPM_INBOX_ENTRYID, &inboxB), S_OK);
    ASSERT_EQ(qb::mapi::CreateMessage(inboxA, nullptr, 0, &msg), S_OK);
    // The copy goes into the same folder, so the two messages differ in nothing but being separate
    // objects.
    ASSERT_EQ(qb::mapi::CopyMessage(msg, inboxA, &copy), S_OK);
    Bytes flagged = msg;
    flagged[0] = 0x80;  // the flag bytes do not name the object
    Bytes shortId(msg.begin(), msg.end() - 1);
    // As long as a real identifier, so it has to be refused for its content; shortId above has the
    // right content and the wrong length.
    Bytes garbage(msg.size(), 0xEE);

    struct Case {
        const char* what;
        Bytes x, y;
        HRESULT hr;
        ULONG equal;
    };
    const Case cases[] = {
        {"same message", msg, msg, S_OK, TRUE},
        {"flag bytes differ", msg, flagged, S_OK, TRUE},
        {"a copy is another message", msg, copy, S_OK, FALSE},
        {"same folder of two stores", inboxA, inboxB, S_OK, FALSE},
        {"store and its inbox", a, inboxA, S_OK, FALSE},
        {"cut short", msg, shortId, MAPI_E_INVALID_ENTRYID, 2},
        {"not an identifier", garbage, msg, MAPI_E_INVALID_ENTRYID, 2},
    };
    IMsgStore* mdb = Open(a);
    for (const Case& c : cases) {
        Bytes x = c.x, y = c.y;
        // 2 is neither TRUE nor FALSE. The cases that expect 2 show that a refused comparison
        // leaves the caller's value alone.
        ULONG result = 2;
        EXPECT_EQ(session_->CompareEntryIDs(Cb(x), Eid(x), Cb(y), Eid(y), 0, &result), c.hr) << c.what;
        EXPECT_EQ(result, c.equal) << c.what;
        // Reset, so the store's answer cannot be the one left by the session.
        result = 2;
        EXPECT_EQ(mdb->CompareEntryIDs(Cb(x), Eid(x), Cb(y), Eid(y), 0, &result), c.hr) << c.what;
        EXPECT_EQ(result, c.equal) << c.what;
    }
    // A deleted message still compares, but no longer opens.
    ASSERT_EQ(qb::mapi::DeleteMessage(msg), S_OK);
    // Starts as FALSE, so the TRUE expected below has to come from the call.
    ULONG result = 0;
    EXPECT_EQ(session_->CompareEntryIDs(Cb(msg), Eid(msg), Cb(msg), Eid(msg), 0, &result), S_OK);
    EXPECT_EQ(result, TRUE);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    EXPECT_EQ(session_->OpenEntry(Cb(msg), Eid(msg), nullptr, MAPI_BEST_ACCESS, &type, &unk), MAPI_E_NOT_FOUND);
    EXPECT_EQ(session_->OpenEntry(Cb(garbage), Eid(garbage), nullptr, 0, &type, &unk), MAPI_E_INVALID_ENTRYID);
    // Neither failed open may hand out an object.
    EXPECT_EQ(unk, nullptr);
    // A store's OpenEntry does not open another store's objects.
    EXPECT_EQ(mdb->OpenEntry(Cb(inboxB), Eid(inboxB), nullptr, 0, &type, &unk), MAPI_E_INVALID_ENTRYID);
    mdb->Release();
}

// Works on a message that is never explicitly saved, so all the properties here are set and read
// back through the open object.
TEST_F(MapiStore, PropertiesAreExactAboutTypesAndComputedOnesStayReadOnly) {
    Bytes store, inbox;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    IMsgStore* mdb = Open(store);
    IMAPIFolder* folder = OpenFolder(mdb, PR_CE_IPM_INBOX_ENTRYID);
    IMessage* msg = nullptr;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &msg), S_OK);

    Bytes fake(32, 1);
    // Two ordinary properties and one that the store computes itself. The call still succeeds as a
    // whole, and the refused one is reported by its zero-based position, 2.
    SPropValue in[] = {Str(PR_SUBJECT_W, u"Hello"), Long(PR_MSG_STATUS, 0x00201000), Bin(PR_ENTRYID, fake)};
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(msg->SetProps(3, in, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 2u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);

    // One tag for each way of asking: the stored type, the same property as 8-bit text, another
    // stored one, one never set on this message, and one with its type left open.
    SizedSPropTagArray(5, tags) = {5,
                                   {PR_SUBJECT_W, PROP_TAG(PT_STRING8, 0x0037), PR_MSG_STATUS, PR_MESSAGE_FLAGS,
                                    PROP_TAG(PT_UNSPECIFIED, 0x0E17)}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    // The warning means that some values are missing. The array still has one entry per tag in the
    // order asked, with a PT_ERROR type in place of each missing value, so fixed positions can be
    // checked.
    ASSERT_EQ(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(std::u16string(v[0].Value.lpszW), u"Hello");
    EXPECT_EQ(v[1].ulPropTag, PROP_TAG(PT_ERROR, 0x0037));  // stored as Unicode, asked as 8-bit
    EXPECT_EQ(v[2].Value.ul, 0x00201000u);
    EXPECT_EQ(v[3].ulPropTag, CHANGE_PROP_TYPE(PR_MESSAGE_FLAGS, PT_ERROR));
    EXPECT_EQ(v[4].ulPropTag, PR_MSG_STATUS);  // PT_UNSPECIFIED takes what is stored
    MAPIFreeBuffer(v);

    // The subject exists and goes away; the flags were never set, so they come back as a problem
    // while the call itself succeeds.
    SizedSPropTagArray(2, gone) = {2, {PR_SUBJECT_W, PR_MESSAGE_FLAGS}};
    ASSERT_EQ(msg->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_MESSAGE_FLAGS);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(problems);
    LPSPropValue keep = nullptr;
    // The buffer is freed below whether or not a value was found.
    EXPECT_FALSE(GetOne(msg, PR_SUBJECT_W, &keep));
    MAPIFreeBuffer(keep);

    // The parent and the store come out as entry identifiers of the
    // objects that hold the message.
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    auto parent = GetOne(msg, PR_PARENT_ENTRYID, &keep);
    ASSERT_TRUE(parent);
    EXPECT_EQ(ToBytes(parent->Value.bin.cb, parent->Value.bin.lpb), inbox);
    MAPIFreeBuffer(keep);
    auto st = GetOne(msg, PR_STORE_ENTRYID, &keep);
    ASSERT_TRUE(st);
    EXPECT_EQ(ToBytes(st->Value.bin.cb, st->Value.bin.lpb), store);
    MAPIFreeBuffer(keep);

    // Released from the inside out: message, folder, store.
    msg->Release();
    folder->Release();
    mdb->Release();
}

// A table is read partly, a message it has not reached is deleted, and the rest must come without
// a gap or an error.
TEST_F(MapiStore, ContentsTableWalksRowsAndSkipsMessagesDeletedMeanwhile) {
    Bytes store, inbox;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    std::vector<Bytes> ids(4);
    const char16_t* classes[] = {u"IPM.Note", u"IPM.Note", u"IPM.Sharing", u"IPM.Note"};
    // The third message gets another class, so a row can be told apart by its content as well as
    // by its identifier.
    for (int i = 0; i < 4; ++i) {
        SPropValue p = Str(PR_MESSAGE_CLASS_W, classes[i]);
        ASSERT_EQ(qb::mapi::CreateMessage(inbox, &p, 1, &ids[i]), S_OK);
    }
    IMsgStore* mdb = Open(store);
    IMAPIFolder* folder = OpenFolder(mdb, PR_CE_IPM_INBOX_ENTRYID);
    IMAPITable* table = nullptr;
    ASSERT_EQ(folder->GetContentsTable(0, &table), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_MESSAGE_CLASS_W}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);

    // Reading one row leaves the table's position on the second one, and that is the message
    // deleted next.
    LPSRowSet first = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &first), S_OK);
    ASSERT_EQ(first->cRows, 1u);
    EXPECT_EQ(ToBytes(first->aRow[0].lpProps[0].Value.bin.cb, first->aRow[0].lpProps[0].Value.bin.lpb), ids[0]);
    FreeProws(first);
    ASSERT_EQ(qb::mapi::DeleteMessage(ids[1]), S_OK);

    std::vector<LPSRowSet> keep;
    auto rows = Walk(table, &keep);
    // Of four messages one has been read and one deleted, so the walk finds the third and the
    // fourth.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(ToBytes(rows[0][0].Value.bin.cb, rows[0][0].Value.bin.lpb), ids[2]);
    EXPECT_EQ(std::u16string(rows[0][1].Value.lpszW), u"IPM.Sharing");
    EXPECT_EQ(ToBytes(rows[1][0].Value.bin.cb, rows[1][0].Value.bin.lpb), ids[3]);
    for (auto* s : keep) FreeProws(s);

    LONG sought = 0;
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, &sought), S_OK);
    LPSRowSet all = nullptr;
    // Ten rows are asked for, but only the three remaining messages come back.
    ASSERT_EQ(table->QueryRows(10, 0, &all), S_OK);
    EXPECT_EQ(all->cRows, 3u);
    FreeProws(all);
    // Seeking backwards from the end needs a negative count, and sought reports the signed
    // distance really moved. With three rows, two steps back are possible in full.
    ASSERT_EQ(table->SeekRow(BOOKMARK_END, -2, &sought), S_OK);
    EXPECT_EQ(sought, -2);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 3u);
    table->Release();
    folder->Release();
    mdb->Release();
}

// Follows one message's attachments through creation, deletion, numbering and content, with
// PR_HASATTACH read before the first is made and again at the end.
TEST_F(MapiStore, AttachmentsAreNumberedFromOneAndCarryStreams) {
    Bytes store, inbox, id;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    ASSERT_EQ(qb::mapi::CreateMessage(inbox, nullptr, 0, &id), S_OK);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    ASSERT_EQ(session_->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_BEST_ACCESS, &type, &unk), S_OK);
    ASSERT_EQ(type, MAPI_MESSAGE);
    auto* msg = static_cast<IMessage*>(unk);
    LPSPropValue keep = nullptr;
    auto has = GetOne(msg, PR_HASATTACH, &keep);
    ASSERT_TRUE(has);
    EXPECT_EQ(has->Value.b, 0);
    MAPIFreeBuffer(keep);

    ULONG nums[3] = {};
    // CreateAttach writes the new number into the array element, and the file name is then chosen
    // from it, so number 2 becomes two.txt.
    for (ULONG& num : nums) {
        IAttach* att = nullptr;
        ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, &att), S_OK);
        SPropValue name = Str(PR_ATTACH_FILENAME_W, num == 2 ? u"two.txt" : u"other.bin");
        ASSERT_EQ(att->SetProps(1, &name, nullptr), S_OK);
        att->Release();
    }
    EXPECT_EQ(nums[0], 1u);
    EXPECT_EQ(nums[2], 3u);
    // The highest number is deleted on purpose: a numbering that took the largest one in use plus
    // one would hand out 3 again.
    ASSERT_EQ(msg->DeleteAttach(3, 0, nullptr, 0), S_OK);
    IAttach* att = nullptr;
    EXPECT_EQ(msg->OpenAttach(3, nullptr, 0, &att), MAPI_E_NOT_FOUND);
    ULONG again = 0;
    ASSERT_EQ(msg->CreateAttach(nullptr, 0, &again, &att), S_OK);
    EXPECT_EQ(again, 4u);  // numbers are not reused
    att->Release();

    // Content through a stream, written and committed, read back whole.
    ASSERT_EQ(msg->OpenAttach(2, nullptr, 0, &att), S_OK);
    IUnknown* s = nullptr;
    ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, nullptr, 0, MAPI_MODIFY, &s), S_OK);
    auto* stream = static_cast<IStream*>(s);
    const char payload[] = "attachment bytes";
    ULONG written = 0;
    // sizeof counts the terminator, so 17 bytes are written; that is why the bytes read back can
    // be compared as a string.
    ASSERT_EQ(stream->Write(payload, sizeof payload, &written), S_OK);
    // Needed before the release, because a stream let go without a commit drops what was written.
    ASSERT_EQ(stream->Commit(0), S_OK);
    stream->Release();
    att->Release();

    IMAPITable* table = nullptr;
    ASSERT_EQ(msg->GetAttachmentTable(MAPI_UNICODE, &table), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ATTACH_NUM, PR_ATTACH_FILENAME_W}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), 0), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
    // Attachments 1, 2 and 4 remain, so the second row is number 2 and the third is number 4.
    ASSERT_EQ(rows->cRows, 3u);
    EXPECT_EQ(rows->aRow[1].lpProps[0].Value.ul, 2u);
    EXPECT_EQ(std::u16string(rows->aRow[1].lpProps[1].Value.lpszW), u"two.txt");
    EXPECT_EQ(rows->aRow[2].lpProps[0].Value.ul, 4u);
    FreeProws(rows);
    table->Release();

    ASSERT_EQ(msg->OpenAttach(2, nullptr, 0, &att), S_OK);
    // Opened without MAPI_MODIFY this time: reading works and the write further down is refused.
    ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, nullptr, 0, 0, &s), S_OK);
    stream = static_cast<IStream*>(s);
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, sizeof payload);
    char back[64] = {};
    ULONG read = 0;
    // The buffer is larger than the content, so a read that stops at the end reports 17 bytes, not
    // 64.
    ASSERT_EQ(stream->Read(back, sizeof back, &read), S_OK);
    EXPECT_EQ(read, sizeof payload);
    EXPECT_STREQ(back, payload);
    EXPECT_EQ(stream->Write(payload, 1, &written), STG_E_ACCESSDENIED);
    stream->Release();
    att->Release();
    // The same property as at the start, now expected to be set because attachments exist.
    has = GetOne(msg, PR_HASATTACH, &keep);
    ASSERT_TRUE(has);
    EXPECT_EQ(has->Value.b, 1);
    MAPIFreeBuffer(keep);
    msg->Release();
}

// Opens the body and an HTML property with different flags and checks what a write, a commit or
// neither leaves behind.
TEST_F(MapiStore, PropertyStreamsFollowTheirOpenFlags) {
    Bytes store, inbox, id;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    SPropValue body = Str(PR_BODY_W, u"old body text");
    ASSERT_EQ(qb::mapi::CreateMessage(inbox, &body, 1, &id), S_OK);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    ASSERT_EQ(session_->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_BEST_ACCESS, &type, &unk), S_OK);
    auto* msg = static_cast<IMessage*>(unk);

    const std::u16string fresh = u"new";
    struct Case {
        const char* what;
        ULONG tag;
        ULONG flags;
        bool write;
        bool commit;
        // The result expected from OpenProperty itself; on a failure no stream is used.
        HRESULT open;
        std::u16string after;  // body text afterwards
    };
    // The cases share one message and depend on their order. The uncommitted write leaves "old
    // body text", the modify case replaces its first three characters to give "new body text", and
    // the create case throws the old text away and leaves "new".
    const Case cases[] = {
        {"read an 8-bit body that only exists as Unicode", PR_BODY_HTML_A, 0, false, false, MAPI_E_NOT_FOUND,
         u"old body text"},
        {"write without commit changes nothing", PR_BODY_W, MAPI_MODIFY, true, false, S_OK, u"old body text"},
        {"modify overwrites from the start", PR_BODY_W, MAPI_MODIFY, true, true, S_OK, u"new body text"},
        {"create starts empty", PR_BODY_W, MAPI_CREATE | MAPI_MODIFY, true, true, S_OK, u"new"},
    };
    for (const Case& c : cases) {
        IUnknown* s = nullptr;
        ASSERT_EQ(msg->OpenProperty(c.tag, &IID_IStream, 0, c.flags, &s), c.open) << c.what;
        // Stays null when the open was meant to fail, and the body is still checked afterwards.
        if (s) {
            auto* stream = static_cast<IStream*>(s);
            if (c.write) {
                // The length is in bytes: three UTF-16 characters make 6. No terminator is
                // written, so the store has to end the text itself.
                ASSERT_EQ(stream->Write(fresh.data(), static_cast<ULONG>(fresh.size() * 2), nullptr), S_OK);
            }
            if (c.commit) {
                ASSERT_EQ(stream->Commit(0), S_OK);
            }
            stream->Release();
        }
        LPSPropValue keep = nullptr;
        auto v = GetOne(msg, PR_BODY_W, &keep);
        ASSERT_TRUE(v) << c.what;
        EXPECT_EQ(std::u16string(v->Value.lpszW), c.after) << c.what;
        MAPIFreeBuffer(keep);
    }
    // A missing binary property opened for modifying starts empty.
    IUnknown* s = nullptr;
    // The same tag failed with MAPI_E_NOT_FOUND in the first case; asking to modify makes the
    // difference.
    ASSERT_EQ(msg->OpenProperty(PR_BODY_HTML_A, nullptr, 0, MAPI_MODIFY, &s), S_OK);
    STATSTG st{};
    static_cast<IStream*>(s)->Stat(&st, STATFLAG_NONAME);
    EXPECT_EQ(st.cbSize.QuadPart, 0u);
    // A stream is addressed with 32 bits: a seek beyond that is refused and
    // a write that would pass it fails, rather than growing without bound.
    auto* stream = static_cast<IStream*>(s);
    LARGE_INTEGER far;
    far.QuadPart = 1LL << 40;
    EXPECT_EQ(stream->Seek(far, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
    // The seek itself is allowed. One byte written at 0x7FFFFFFF would end at 0x80000000, and that
    // write is refused.
    far.QuadPart = 0x7FFFFFFF;
    ASSERT_EQ(stream->Seek(far, STREAM_SEEK_SET, nullptr), S_OK);
    // Starts at 1, so the 0 expected below shows that the failed write reported its count.
    ULONG written = 1;
    EXPECT_EQ(stream->Write("x", 1, &written), STG_E_MEDIUMFULL);
    EXPECT_EQ(written, 0u);
    // s and stream are the same object with one reference, so it is released once.
    s->Release();
    msg->Release();
}

// Adds two recipients, changes one and removes the other, then reads the recipient table to see
// what is left.
TEST_F(MapiStore, RecipientsAreAddedModifiedAndRemovedByRowId) {
    Bytes store, outbox, id;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_IPM_OUTBOX_ENTRYID, &outbox), S_OK);
    ASSERT_EQ(qb::mapi::CreateMessage(outbox, nullptr, 0, &id), S_OK);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    ASSERT_EQ(session_->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_BEST_ACCESS, &type, &unk), S_OK);
    auto* msg = static_cast<IMessage*>(unk);

    SPropValue ann[] = {Long(PR_RECIPIENT_TYPE, MAPI_TO), Str(PR_EMAIL_ADDRESS_W, u"ann@example.com"),
                        Str(PR_DISPLAY_NAME_W, u"Ann")};
    SPropValue bob[] = {Long(PR_RECIPIENT_TYPE, MAPI_CC), Str(PR_EMAIL_ADDRESS_W, u"bob@example.com")};
    void* p = nullptr;
    // Allocated for two entries and reused for the later calls, which use one; cEntries says how
    // many count.
    ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(2)), &p), S_OK);
    auto* list = static_cast<ADRLIST*>(p);
    list->cEntries = 2;
    // Each entry holds a reserved zero, the number of properties and a pointer to them. The
    // properties are local arrays, so later only the list itself is freed.
    list->aEntries[0] = ADRENTRY{0, 3, ann};
    list->aEntries[1] = ADRENTRY{0, 2, bob};
    ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, list), S_OK);

    // Bob moves to Bcc, then Ann goes.
    SPropValue bobBcc[] = {Long(PR_ROWID, 2), Long(PR_RECIPIENT_TYPE, MAPI_BCC),
                           Str(PR_EMAIL_ADDRESS_W, u"bob@example.com")};
    list->cEntries = 1;
    list->aEntries[0] = ADRENTRY{0, 3, bobBcc};
    ASSERT_EQ(msg->ModifyRecipients(MODRECIP_MODIFY, list), S_OK);
    SPropValue annRow[] = {Long(PR_ROWID, 1)};
    list->aEntries[0] = ADRENTRY{0, 1, annRow};
    ASSERT_EQ(msg->ModifyRecipients(MODRECIP_REMOVE, list), S_OK);
    // No recipient ever had row 9, so removing it has to be reported.
    SPropValue nobody[] = {Long(PR_ROWID, 9)};
    list->aEntries[0] = ADRENTRY{0, 1, nobody};
    EXPECT_EQ(msg->ModifyRecipients(MODRECIP_REMOVE, list), MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(list);

    // The default columns carry what the device code reads.
    IMAPITable* table = nullptr;
    ASSERT_EQ(msg->GetRecipientTable(MAPI_UNICODE, &table), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(5, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SRow& r = rows->aRow[0];
    // No columns were set on the table, so values are looked up by tag and not by position. The
    // map points into the row set and is used only before that is freed.
    std::map<ULONG, const SPropValue*> byTag;
    for (ULONG i = 0; i < r.cValues; ++i) byTag[r.lpProps[i].ulPropTag] = &r.lpProps[i];
    ASSERT_TRUE(byTag.count(PR_RECIPIENT_TYPE));
    EXPECT_EQ(byTag[PR_RECIPIENT_TYPE]->Value.ul, MAPI_BCC);
    ASSERT_TRUE(byTag.count(PR_EMAIL_ADDRESS_W));
    EXPECT_EQ(std::u16string(byTag[PR_EMAIL_ADDRESS_W]->Value.lpszW), u"bob@example.com");
    // Bob was added without a display name, so no such value may appear; Ann's must not turn up in
    // his row.
    EXPECT_FALSE(byTag.count(PR_DISPLAY_NAME_W));
    FreeProws(rows);
    table->Release();
    msg->Release();
}

// Builds a store with a moved message and an attachment, restarts the world, and looks for all of
// it under the identifiers from before.
TEST_F(MapiStore, StoresMessagesAndIdentifiersSurviveAWorldReopen) {
    Bytes store, inbox, drafts, id;
    ASSERT_EQ(qb::mapi::CreateStore(u"Kept", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_DRAFTS_ENTRYID, &drafts), S_OK);
    SPropValue props[] = {Str(PR_SUBJECT_W, u"kept"), Long(PR_MSG_STATUS, 0x1000)};
    ASSERT_EQ(qb::mapi::CreateMessage(inbox, props, 2, &id), S_OK);
    ULONG num = 0;
    // Its number is kept to check after the restart that the numbering goes on from there.
    ASSERT_EQ(qb::mapi::AddAttachment(id, props, 1, &num), S_OK);
    ASSERT_EQ(qb::mapi::MoveMessage(id, drafts), S_OK);

    // The session is ended before its world closes, and a new one is made only once the world is
    // open again.
    Logoff();
    ReopenWorld();
    Logon();

    auto stores = qb::mapi::ListStores();
    ASSERT_EQ(stores.size(), 1u);
    // Compared byte for byte, because a program may have kept the identifier from before the
    // restart.
    EXPECT_EQ(stores[0].entryId, store);
    EXPECT_EQ(stores[0].displayName, u"Kept");
    EXPECT_EQ(stores[0].transport, u"Tessaril");
    std::vector<Bytes> inDrafts;
    ASSERT_EQ(qb::mapi::ListMessages(drafts, &inDrafts), S_OK);
    ASSERT_EQ(inDrafts.size(), 1u);
    EXPECT_EQ(inDrafts[0], id);  // the move kept the identifier
    IUnknown* unk = nullptr;
    ULONG type = 0;
    ASSERT_EQ(session_->OpenEntry(Cb(id), Eid(id), nullptr, MAPI_BEST_ACCESS, &type, &unk), S_OK);
    auto* msg = static_cast<IMessage*>(unk);
    LPSPropValue keep = nullptr;
    auto subject = GetOne(msg, PR_SUBJECT_W, &keep);
    ASSERT_TRUE(subject);
    EXPECT_EQ(std::u16string(subject->Value.lpszW), u"kept");
    MAPIFreeBuffer(keep);
    ULONG next = 0;
    IAttach* att = nullptr;
    ASSERT_EQ(msg->CreateAttach(nullptr, 0, &next, &att), S_OK);
    // The attachment made before the restart still counts, so the next number follows it.
    EXPECT_EQ(next, num + 1);
    att->Release();
    msg->Release();
}

// A message made through a message object is stored in one transaction,
// when the object is saved or let go: until then the file (read through a
// connection of its own, as after a killed process) holds nothing of it. A
// write of another caller stores what was made so far first, and an
// object that opened an existing message writes through at once.
TEST_F(MapiStore, ANewMessageIsStoredWholeWhenItsObjectIsSavedOrLetGo) {
    Bytes store, inbox, drafts, old;
    ASSERT_EQ(qb::mapi::CreateStore(u"Batch", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_DRAFTS_ENTRYID, &drafts), S_OK);
    // Made before the starting count is taken, so it is part of that count. It serves at the end
    // as the message that already exists.
    ASSERT_EQ(qb::mapi::CreateMessage(drafts, nullptr, 0, &old), S_OK);
    qb::sql::Database file;
    ASSERT_TRUE(file.Open(qb::Device().Root() + "/mapi.db"));
    // What the file holds: rows of a type, and subjects.
    auto count = [&](ULONG type) {
        // A query that yields no row gives -1, which none of the expected counts can equal.
        auto s = file.Prepare("SELECT count(*) FROM objects WHERE type = ?");
        return s.Bind(1, type).Step() ? s.Int(0) : -1;
    };
    auto subjects = [&] {
        auto s = file.Prepare("SELECT count(*) FROM props WHERE tag = ?");
        return s.Bind(1, static_cast<DWORD>(PR_SUBJECT_W)).Step() ? s.Int(0) : -1;
    };
    // The starting point for the message counts below, which are this number plus what the rounds
    // have added.
    const std::int64_t messages = count(MAPI_MESSAGE);

    // The three events that make a pending message reach the file.
    enum class End { LetGo, Saved, AnotherCallerWrites };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {{"let go", End::LetGo}, {"saved", End::Saved}, {"another caller", End::AnotherCallerWrites}};
    // They are kept apart because the last case also makes a message without an attachment or a
    // subject. After the three rounds made is 4 and attached is 3.
    std::int64_t made = 0, attached = 0;  // what the file holds beyond the start
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IMsgStore* mdb = Open(store);
        IMAPIFolder* folder = OpenFolder(mdb, PR_CE_IPM_INBOX_ENTRYID);
        IMessage* msg = nullptr;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &msg), S_OK);
        SPropValue subject = Str(PR_SUBJECT_W, u"whole");
        ASSERT_EQ(msg->SetProps(1, &subject, nullptr), S_OK);
        IAttach* att = nullptr;
        ULONG num = 0;
        ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, &att), S_OK);
        IUnknown* unk = nullptr;
        ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, nullptr, 0, MAPI_CREATE | MAPI_MODIFY, &unk), S_OK);
        auto* stream = static_cast<IStream*>(unk);
        ASSERT_EQ(stream->Write("data", 4, nullptr), S_OK);
        // Committing the stream hands the data to the attachment, not to the file, as the
        // attachment count below shows.
        ASSERT_EQ(stream->Commit(0), S_OK);
        stream->Release();
        att->Release();
        // The object reads back what it wrote before anything is stored.
        LPSPropValue keep = nullptr;
        auto back = GetOne(msg, PR_SUBJECT_W, &keep);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::u16string(back->Value.lpszW), u"whole");
        MAPIFreeBuffer(keep);
        // The message, its subject, its attachment and its data all exist in the object by now,
        // yet the counts have not moved.
        EXPECT_EQ(count(MAPI_MESSAGE), messages + made);
        EXPECT_EQ(count(MAPI_ATTACH), attached);

        Bytes other;
        switch (c.end) {
        case End::LetGo:
            break;
        case End::Saved:
            ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
            break;
        case End::AnotherCallerWrites:
            // The write goes to another folder and has nothing to do with the open message, but
            // still causes it to be stored.
            ASSERT_EQ(qb::mapi::CreateMessage(drafts, nullptr, 0, &other), S_OK);
            // Counts the other caller's message; the + 1 in the check below is the one still open.
            ++made;
            break;
        }
        // In the first case nothing has happened yet to store the message, so it is checked only
        // after the release.
        if (c.end != End::LetGo) {
            EXPECT_EQ(count(MAPI_MESSAGE), messages + made + 1);
            EXPECT_EQ(count(MAPI_ATTACH), attached + 1);
        }
        msg->Release();
        // By now the message is in the file in each case. The release may not store it a second
        // time, which the exact counts below would show.
        ++made;
        ++attached;
        EXPECT_EQ(count(MAPI_MESSAGE), messages + made);
        EXPECT_EQ(count(MAPI_ATTACH), attached);
        // Each round stores one message with a subject, so the subjects keep step with the
        // attachments.
        EXPECT_EQ(subjects(), attached);
        folder->Release();
        mdb->Release();
    }

    // An existing message opened for writing: each call is stored at once.
    IUnknown* unk = nullptr;
    ULONG type = 0;
    ASSERT_EQ(session_->OpenEntry(Cb(old), Eid(old), nullptr, MAPI_BEST_ACCESS, &type, &unk), S_OK);
    auto* msg = static_cast<IMessage*>(unk);
    // The message had no subject before, so setting one adds a row instead of replacing one.
    const std::int64_t before = subjects();
    SPropValue subject = Str(PR_SUBJECT_W, u"at once");
    ASSERT_EQ(msg->SetProps(1, &subject, nullptr), S_OK);
    // Checked before the release and without SaveChanges, to show that neither was needed.
    EXPECT_EQ(subjects(), before + 1);
    msg->Release();
}

// The message store's file: a damaged, emptied or foreign file fails the
// initialisation (so no logon finds an empty store) and is left as it was;
// only a missing file is made, with an identity that a restart keeps.
TEST_F(MapiStore, OnlyAMissingFileIsMadeAndAnUnsoundOneFailsTheInitialisation) {
    const std::string path = qb::Device().Root() + "/mapi.db";
    // Restarts the device with `between` done while nothing holds the file.
    auto restart = [&](const std::function<void()>& between) {
        // The order matters: the session ends, the scope on the device is left, and the world is
        // closed before the file is touched. Afterwards the world is opened and the scope entered
        // again. No logon follows, so session_ stays null and TearDown has nothing to end.
        Logoff();
        scope_.reset();
        world_.Close();
        between();
        ASSERT_EQ(world_.Open(), S_OK);
        scope_.emplace(qb::Device());
    };
    auto fill = [&] {
        ASSERT_NO_FATAL_FAILURE(restart([&] {
            // The side files that SQLite keeps go together with the database, so that an old log
            // is not left beside a new file. Removing a file that is not there is no error.
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        }));
        Bytes store, inbox, id;
        ASSERT_EQ(qb::mapi::CreateStore(u"Kept", u"Tessaril", &store), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
        const std::u16string subject(1000, u'x');
        SPropValue props[] = {Str(PR_SUBJECT_W, subject.c_str())};
        // 80 subjects of 1000 characters make 80,000 characters, so the data spreads over many
        // pages of the file.
        for (int i = 0; i < 80; ++i) ASSERT_EQ(qb::mapi::CreateMessage(inbox, props, 1, &id), S_OK);
    };
    // Tries only the initialisation and takes a successful one back at once, so repeated calls
    // leave no count behind.
    auto open = [&] {
        const HRESULT hr = MAPIInitialize(nullptr);
        if (SUCCEEDED(hr)) MAPIUninitialize();
        return hr;
    };
    // The helper gets the path, the three steps and the error that an unsound file must give.
    storefiles::CheckStrictOpen(path, restart, fill, open, MAPI_E_CORRUPT_STORE);
}

// Checks that initialisations are counted, that they work only on the device, and that a session
// object outlives its logoff only to refuse calls.
TEST_F(MapiStore, SessionsNeedInitialisationAndEndAtLogoff) {
    Bytes store;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    // This fixture's own initialisation is counted once: undo it.
    Logoff();
    IMAPISession* s = nullptr;
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &s), MAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(s, nullptr);
    {
        // The scope makes the desktop the current machine, where MAPI cannot be initialised; the
        // calls after the block are made on the device again.
        qb::MachineScope desktop(qb::Desktop());
        EXPECT_EQ(MAPIInitialize(nullptr), MAPI_E_CALL_FAILED);
    }
    // Two initialisations and one uninitialisation leave one standing, which is enough for the
    // logon below.
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    MAPIUninitialize();
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &s), S_OK);  // still initialised once
    ASSERT_EQ(s->Logoff(0, 0, 0), S_OK);
    IMsgStore* mdb = nullptr;
    // Logging off ends the session but not the object, which can still be called until its
    // release.
    EXPECT_EQ(s->OpenMsgStore(0, Cb(store), Eid(store), nullptr, 0, &mdb), MAPI_E_END_OF_SESSION);
    s->Release();
    // Takes back the initialisation left over from the two above. The Logon after it gives
    // TearDown a session to end.
    MAPIUninitialize();
    Logon();
}

// Arms a failure for one named call at a time and checks that this very call returns it.
TEST_F(MapiStore, InjectedFailuresAnswerWhatWasAsked) {
    Bytes store, inbox;
    ASSERT_EQ(qb::mapi::CreateStore(u"A", u"Tessaril", &store), S_OK);
    ASSERT_EQ(qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox), S_OK);
    // Opened before any failure is armed, because several cases call through the store or the
    // folder.
    IMsgStore* mdb = Open(store);
    IMAPIFolder* folder = OpenFolder(mdb, PR_CE_IPM_INBOX_ENTRYID);

    // Pairs the name under which a failure is armed with a call that has to meet it. The calls are
    // otherwise valid, so the error can only be the injected one.
    struct Case {
        const char* call;
        std::function<HRESULT()> run;
    };
    const Case cases[] = {
        {"MAPIInitialize", [] { return MAPIInitialize(nullptr); }},
        {"MAPILogonEx",
         [] {
             IMAPISession* s = nullptr;
             return MAPILogonEx(0, nullptr, nullptr, 0, &s);
         }},
        {"IMAPISession::OpenMsgStore",
         [&] {
             IMsgStore* m = nullptr;
             return session_->OpenMsgStore(0, Cb(store), Eid(store), nullptr, 0, &m);
         }},
        {"IMAPISession::GetMsgStoresTable",
         [&] {
             IMAPITable* t = nullptr;
             return session_->GetMsgStoresTable(0, &t);
         }},
        {"IMAPISession::OpenEntry",
         [&] {
             IUnknown* u = nullptr;
             ULONG t;
             return session_->OpenEntry(Cb(inbox), Eid(inbox), nullptr, 0, &t, &u);
         }},
        {"IMAPISession::CompareEntryIDs",
         [&] {
             ULONG r;
             return session_->CompareEntryIDs(Cb(inbox), Eid(inbox), Cb(inbox), Eid(inbox), 0, &r);
         }},
        {"IMsgStore::Advise",
         [&] {
             // The sink lives only as long as this call, so the case depends on the failed Advise
             // keeping no registration.
             RecordingSink sink;
             ULONG c;
             return mdb->Advise(0, nullptr, fnevObjectCreated, &sink, &c);
         }},
        {"IMAPIProp::GetProps",
         [&] {
             ULONG n;
             LPSPropValue v;
             return folder->GetProps(nullptr, 0, &n, &v);
         }},
        {"IMAPIFolder::GetContentsTable",
         [&] {
             IMAPITable* t = nullptr;
             return folder->GetContentsTable(0, &t);
         }},
        {"IMAPIFolder::CreateMessage",
         [&] {
             IMessage* m = nullptr;
             return folder->CreateMessage(nullptr, 0, &m);
         }},
        {"MAPIAllocateBuffer",
         [] {
             void* p = nullptr;
             return MAPIAllocateBuffer(8, &p);
         }},
    };
    const HRESULT injected = MAPI_E_NOT_ENOUGH_MEMORY;
    for (const Case& c : cases) {
        // Armed just before its own call, so a name that did not match would show as a wrong
        // result for that case.
        qb::InjectFault(c.call, static_cast<DWORD>(injected));
        EXPECT_EQ(c.run(), injected) << c.call;
    }
    // Nothing was created by the failed calls.
    std::vector<Bytes> messages;
    // The folder was empty at the start, so a message left by the failed CreateMessage would be
    // seen here.
    ASSERT_EQ(qb::mapi::ListMessages(inbox, &messages), S_OK);
    EXPECT_TRUE(messages.empty());
    folder->Release();
    mdb->Release();
}

// Blocks from MAPIAllocateMore belong to the buffer they were allocated for, and have no free of
// their own here.
TEST(MapiMemory, MoreBlocksGoWithTheirBuffer) {
    void* buffer = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(16, &buffer), S_OK);
    void* more[3] = {};
    for (void*& m : more) ASSERT_EQ(MAPIAllocateMore(100, buffer, &m), S_OK);
    // Writes the whole of the last block to show that all 100 bytes can be used.
    std::memset(more[2], 0xAB, 100);
    // more[0] is itself an additional block, and only a block from MAPIAllocateBuffer can own
    // others.
    EXPECT_EQ(MAPIAllocateMore(4, more[0], &more[1]), MAPI_E_INVALID_PARAMETER);  // not a buffer
    // This one call releases the buffer and the three blocks tied to it; freeing null below is
    // allowed and succeeds.
    EXPECT_EQ(MAPIFreeBuffer(buffer), static_cast<ULONG>(S_OK));
    EXPECT_EQ(MAPIFreeBuffer(nullptr), static_cast<ULONG>(S_OK));
}

}  // namespace
