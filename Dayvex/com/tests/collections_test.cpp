// Collections, Save and Delete.
#include "DayvexTestSupport.h"

namespace dayvextest {
namespace {

// Four components but three collection entries: the weekly event a, the plain event b and the task
// c. The second component shares UID a and moves its occurrence of 2009-05-19 from 09:30 to 11:00,
// which makes it an exception and not an entry of its own.
const char kThree[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Home\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:A\r\nDTSTART:20090505T093000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID:20090519T093000Z\r\nSUMMARY:A moved\r\n"
    "DTSTART:20090519T110000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:B\r\nEND:VEVENT\r\n"
    "BEGIN:VTODO\r\nUID:c\r\nSUMMARY:C\r\nEND:VTODO\r\n"
    "END:VCALENDAR\r\n";

class DayvexCollectionTest : public DayvexTest {
protected:
    void SetUp() override {
        DayvexTest::SetUp();
        // Must come after the base SetUp, which empties the folder, and before Initialize, which
        // loads the file.
        WriteCalendar(u"Home", kThree);
        ASSERT_EQ(Initialize(u"Home"), S_OK);
    }
    IDayvexCollection* Collection() {
        IDayvexCollection* c = nullptr;
        EXPECT_EQ(manager_->GetCollection(&c), S_OK);
        return c;
    }
    // Reads the element under the cursor without moving it. Any answer but S_OK reads as "<end>",
    // so tests can compare plain strings.
    std::u16string CurrentUid(IDayvexCollection* c) {
        IDayvexItem* item = nullptr;
        if (c->GetCurrent(&item) != S_OK) return u"<end>";
        std::u16string uid = GetText(item, u"UID");
        item->Release();
        return uid;
    }
};

TEST_F(DayvexCollectionTest, WalksInKeyOrderWithTheDocumentedAnswers) {
    IDayvexCollection* c = Collection();
    LONG n = 0;
    ASSERT_EQ(c->GetCount(&n), S_OK);
    EXPECT_EQ(n, 3);  // exception appointments are not in it
    EXPECT_EQ(CurrentUid(c), u"a");
    EXPECT_EQ(c->Next(), S_OK);
    EXPECT_EQ(CurrentUid(c), u"b");
    EXPECT_EQ(c->Next(), S_OK);
    EXPECT_EQ(CurrentUid(c), u"c");
    // Stepping off the last element is reported once as "no more items"; from then on Next and
    // GetCurrent fail until Reset.
    EXPECT_EQ(c->Next(), HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(c->Next(), E_FAIL);
    IDayvexItem* item = nullptr;
    EXPECT_EQ(c->GetCurrent(&item), E_FAIL);
    EXPECT_EQ(c->Reset(), S_OK);
    EXPECT_EQ(CurrentUid(c), u"a");
    c->Release();
}

TEST_F(DayvexCollectionTest, DeletingDuringAWalkIsSafe) {
    IDayvexCollection* c = Collection();
    std::vector<std::u16string> seen;
    // Next has to move from the deleted element to its follower without skipping one: after a
    // goes, the cursor must land on b. GetCurrent is not called between Delete and Next, which
    // sets this walk apart from the next test.
    do {
        IDayvexItem* item = nullptr;
        ASSERT_EQ(c->GetCurrent(&item), S_OK);
        seen.push_back(GetText(item, u"UID"));
        ASSERT_EQ(item->Delete(), S_OK);  // the element under the cursor goes
        item->Release();
    } while (c->Next() == S_OK);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    LONG n = -1;
    c->GetCount(&n);
    EXPECT_EQ(n, 0);
    c->Release();
    EXPECT_TRUE(Modified());
    // The exception appointment of a deleted master stays openable, but is not written.
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    std::string written = ReadCalendar(u"Home");
    // No VEVENT at all may remain, which covers b as well as both components with UID a.
    EXPECT_EQ(written.find("BEGIN:VEVENT"), std::string::npos) << written;
}

TEST_F(DayvexCollectionTest, GetCurrentAfterItsElementWentShowsTheNextOnce) {
    IDayvexCollection* c = Collection();
    IDayvexItem* a = Open(u"a");
    // The collection was made first, so its cursor stands on a when a goes. GetCurrent then shows
    // b, and because b has been shown, Next moves on to c and does not give b a second time.
    ASSERT_EQ(a->Delete(), S_OK);
    a->Release();
    EXPECT_EQ(CurrentUid(c), u"b");
    EXPECT_EQ(c->Next(), S_OK);
    EXPECT_EQ(CurrentUid(c), u"c");
    c->Release();
}

TEST_F(DayvexCollectionTest, ReinitializingWhileCollectionsLiveIsSafe) {
    IDayvexCollection* c = Collection();
    IDayvexItem* a = Open(u"a");
    IDayvexCollection* attendees = GetObject<IDayvexCollection>(a, u"ATTENDEE", IID_IDayvexCollection);
    ASSERT_NE(attendees, nullptr);
    a->Release();  // the collection keeps its item alive
    // The same collection object follows its manager to the new calendar: it now counts 0 and
    // stands at the end, instead of still showing Home's items.
    ASSERT_EQ(Initialize(u"Work"), S_OK);  // an empty calendar
    LONG n = -1;
    c->GetCount(&n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(CurrentUid(c), u"<end>");
    EXPECT_EQ(c->Next(), E_FAIL);
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    // Home has been loaded from its file again, and Reset puts the old collection back on a.
    EXPECT_EQ(c->Reset(), S_OK);
    EXPECT_EQ(CurrentUid(c), u"a");
    // The text of a has no ATTENDEE lines, hence 0. The point is that the collection still answers
    // after two initializations and after the test let go of its item.
    attendees->GetCount(&n);
    EXPECT_EQ(n, 0);
    attendees->Release();
    c->Release();
}

TEST_F(DayvexCollectionTest, RemoveAllEmptiesTheCalendarButKeepsItsHeader) {
    IDayvexCollection* c = Collection();
    // Empties the calendar itself, not just this walk: the commit writes a file without events or
    // tasks, while the X-WR-CALNAME line survives.
    ASSERT_EQ(c->RemoveAll(), S_OK);
    LONG n = -1;
    c->GetCount(&n);
    EXPECT_EQ(n, 0);
    c->Release();
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    std::string written = ReadCalendar(u"Home");
    EXPECT_NE(written.find("X-WR-CALNAME:Home"), std::string::npos);
    EXPECT_EQ(written.find("BEGIN:VEVENT"), std::string::npos);
    EXPECT_EQ(written.find("BEGIN:VTODO"), std::string::npos);
}

TEST_F(DayvexCollectionTest, SaveStoresCopiesAndSetsTheStamp) {
    IDayvexItem* item = New(DAYVEX_ITEM_APPOINTMENT);
    ASSERT_EQ(Put(item, u"SUMMARY", Text(u"Fresh")), S_OK);
    // A put changes the item in hand; the calendar counts as modified only after Save.
    EXPECT_FALSE(Modified());
    ASSERT_EQ(item->Save(), S_OK);
    EXPECT_TRUE(Modified());
    EXPECT_NE(GetDate(item, u"DTSTAMP"), 949998.0);
    // The three entries of kThree and the new one.
    EXPECT_EQ(Count(), 4);
    // A new UID stores a second record; the old one stays.
    ASSERT_EQ(Put(item, u"UID", Text(u"zz")), S_OK);
    ASSERT_EQ(item->Save(), S_OK);
    EXPECT_EQ(Count(), 5);
    ASSERT_EQ(Put(item, u"UID", Text(u"")), S_OK);
    // The UID is the key a record is stored under, so an item with an empty one cannot be saved.
    EXPECT_EQ(item->Save(), E_FAIL);
    item->Release();
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    EXPECT_NE(ReadCalendar(u"Home").find("SUMMARY:Fresh"), std::string::npos);
}

TEST_F(DayvexCollectionTest, PatternAndExceptionSavesAndDeletes) {
    // A pattern for an appointment that has none; one whose owner is missing.
    IDayvexItem* rule = New(DAYVEX_ITEM_PATTERN);
    EXPECT_EQ(rule->Save(), E_FAIL);  // no UID
    // A pattern's UID names the appointment it belongs to, so saving this one gives b a recurrence
    // rule.
    ASSERT_EQ(Put(rule, u"UID", Text(u"b")), S_OK);
    ASSERT_EQ(Put(rule, u"FREQ", Long(0)), S_OK);
    ASSERT_EQ(rule->Save(), S_OK);
    rule->Release();
    // Opened afresh after the save, so the rule read here comes from the calendar and not from the
    // object that was put.
    IDayvexItem* b = Open(u"b");
    IDayvexItem* saved = GetObject<IDayvexItem>(b, u"RRULE", IID_IDayvexItem);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(GetLong(saved, u"FREQ"), 0);
    saved->Release();
    b->Release();

    // Deleting the exception appointment of 2009-05-19 turns it into a deleted occurrence.
    IDayvexItem* master = Open(u"a");
    // The way down to the moved appointment: the master's RRULE is the pattern, the pattern's
    // EXDATE is a collection of exception records, and a record's own EXDATE is the appointment
    // that replaces the occurrence.
    IDayvexItem* pattern = GetObject<IDayvexItem>(master, u"RRULE", IID_IDayvexItem);
    IDayvexCollection* exceptions = GetObject<IDayvexCollection>(pattern, u"EXDATE", IID_IDayvexCollection);
    IDayvexItem* record = nullptr;
    ASSERT_EQ(exceptions->GetCurrent(&record), S_OK);
    IDayvexItem* moved = GetObject<IDayvexItem>(record, u"EXDATE", IID_IDayvexItem);
    ASSERT_NE(moved, nullptr);
    // Read before the delete, because the UID is needed afterwards to show that the appointment
    // can no longer be opened.
    std::u16string movedUid = GetText(moved, u"UID");
    ASSERT_EQ(moved->Delete(), S_OK);
    moved->Release();
    record->Release();
    exceptions->Release();
    pattern->Release();
    EXPECT_EQ(Open(movedUid), nullptr);
    // Pattern and collection are fetched again through the master, which has been open all along,
    // so the check sees the state after the delete.
    pattern = GetObject<IDayvexItem>(master, u"RRULE", IID_IDayvexItem);
    exceptions = GetObject<IDayvexCollection>(pattern, u"EXDATE", IID_IDayvexCollection);
    // The record is still there: the date stays an exception, now marked as deleted, so the weekly
    // rule does not bring the 09:30 occurrence back by itself.
    ASSERT_EQ(exceptions->GetCurrent(&record), S_OK);
    Var flag;
    ASSERT_EQ(Get(record, u"X-CV-EXDELETED", &flag), S_OK);
    EXPECT_EQ(flag.v.boolVal, VARIANT_TRUE);
    // Deleting the exception record brings the occurrence back.
    ASSERT_EQ(record->Delete(), S_OK);
    record->Release();
    exceptions->Release();
    pattern->Release();
    pattern = GetObject<IDayvexItem>(master, u"RRULE", IID_IDayvexItem);
    exceptions = GetObject<IDayvexCollection>(pattern, u"EXDATE", IID_IDayvexCollection);
    LONG n = -1;
    exceptions->GetCount(&n);
    EXPECT_EQ(n, 0);
    exceptions->Release();
    // Deleting the pattern leaves a plain appointment.
    ASSERT_EQ(pattern->Delete(), S_OK);
    pattern->Release();
    master->Release();
    // Reopened to look at the stored appointment; a missing RRULE answers E_INVALIDARG, not an
    // empty value.
    master = Open(u"a");
    Var none;
    EXPECT_EQ(Get(master, u"RRULE", &none), E_INVALIDARG);
    master->Release();

    IDayvexItem* orphanRule = New(DAYVEX_ITEM_PATTERN);
    ASSERT_EQ(Put(orphanRule, u"UID", Text(u"c")), S_OK);
    IDayvexItem* c = Open(u"c");
    ASSERT_EQ(c->Delete(), S_OK);
    c->Release();
    // The commit resets the modified flag that deleting c had set. Without it, the last
    // expectation could not show that the failing Save sets the flag even though it returns an
    // error.
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(Modified());
    EXPECT_EQ(orphanRule->Save(), E_INVALIDARG);  // the owner is gone
    EXPECT_TRUE(Modified());
    orphanRule->Release();
}

TEST_F(DayvexCollectionTest, ItemsKeepTheirManagerAlive) {
    IDayvexItem* item = Open(u"b");
    manager_->Release();
    // Set to null so that TearDown does not release the manager a second time. From here on the
    // item's own reference keeps the manager there for Save.
    manager_ = nullptr;
    ASSERT_EQ(Put(item, u"SUMMARY", Text(u"Still here")), S_OK);
    EXPECT_EQ(item->Save(), S_OK);
    item->Release();
}

}  // namespace
}  // namespace dayvextest
