// Item creation and the properties of every item type.
#include "DayvexTestSupport.h"

namespace dayvextest {
namespace {

// Checks calendar items through their COM interface, against a small calendar that the fixture
// writes and loads before each test. The tests obtain items in two ways, as blank ones by type
// number or as copies of stored ones by UID, then read and write named properties and compare both
// values and error codes. Changes stay in the item until Save puts them in the loaded calendar,
// and CommitChanges then writes the file. Interface pointers are raw, so each test releases what
// it obtained. Expected dates, counts and masks follow from the calendar text below.
const char kRecurring[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Standup\r\nDTSTART:20090505T093000Z\r\nDTEND:20090505T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=TU\r\nEXDATE:20090512T093000Z\r\nATTENDEE;CN=Ann:MAILTO:ann@example.org\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:weekly\r\nRECURRENCE-ID:20090519T093000Z\r\nSUMMARY:Standup moved\r\n"
    "DTSTART:20090519T110000Z\r\nDTEND:20090519T113000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VTODO\r\nUID:task\r\nSUMMARY:Taxes\r\nPRIORITY:1\r\nEND:VTODO\r\n"
    "END:VCALENDAR\r\n";

class DayvexItemTest : public DayvexTest {
protected:
    // The file has to exist before Initialize, which would otherwise start an empty calendar. A
    // failed ASSERT here makes googletest skip the test body, so the tests can rely on the
    // calendar being loaded.
    void SetUp() override {
        DayvexTest::SetUp();
        WriteCalendar(u"Home", kRecurring);
        ASSERT_EQ(Initialize(u"Home"), S_OK);
    }
};

TEST_F(DayvexItemTest, NewMakesFreeStandingItemsOfEachType) {
    const struct {
        LONG type;
        LONG objType;
    } cases[] = {{1, 1}, {2, 2}, {3, 3}, {203, 203}, {204, 204}};
    for (const auto& c : cases) {
        IDayvexItem* item = New(c.type);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(GetLong(item, u"x-cv-objtype"), c.objType);
        item->Release();
    }
    for (LONG bad : {0, 4, 205, -1}) {
        // A non-null marker, so that a New which wrote even a null pointer on failure would be
        // noticed. It is only compared, never dereferenced or released.
        IDayvexItem* item = reinterpret_cast<IDayvexItem*>(0x1);
        EXPECT_EQ(manager_->New(bad, &item), E_INVALIDARG) << bad;
        EXPECT_EQ(item, reinterpret_cast<IDayvexItem*>(0x1));  // untouched
    }
    IDayvexItem* task = New(DAYVEX_ITEM_TASK);
    std::u16string uid = GetText(task, u"UID");
    // The textual GUID form without braces: 32 hex digits in groups of 8-4-4-4-12, which puts the
    // dashes at 8, 13, 18 and 23.
    ASSERT_EQ(uid.size(), 36u);
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(uid[dash], u'-');
    EXPECT_EQ(GetDate(task, u"DTSTAMP"), 949998.0);
    // The file has three components, but the moved Standup shares its master's UID and is not
    // counted, leaving the event and the task.
    EXPECT_EQ(Count(), 2);  // nothing stored before Save
    task->Release();
}

TEST_F(DayvexItemTest, OpenFindsAppointmentsByCaseSensitiveUidAndZonesByName) {
    IDayvexItem* a = Open(u"weekly");
    IDayvexItem* b = Open(u"weekly");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // No Save follows, so the change lives in this copy alone and must not reach the second one.
    ASSERT_EQ(Put(a, u"SUMMARY", Text(u"Changed")), S_OK);
    EXPECT_EQ(GetText(b, u"SUMMARY"), u"Standup");  // independent copies
    a->Release();
    b->Release();
    // Only the UID value is compared by case; property names are not, as the lower-case "summary"
    // and "priority" in the next test show.
    EXPECT_EQ(Open(u"WEEKLY"), nullptr);
    EXPECT_EQ(Open(u"nothing"), nullptr);
    // The prefix selects a time zone item instead of looking up a UID. Such an item is read-only:
    // Put, Save and Delete all answer E_NOTIMPL.
    IDayvexItem* tz = Open(u"tzid:");
    ASSERT_NE(tz, nullptr);
    EXPECT_EQ(GetLong(tz, u"X-CV-OBJTYPE"), DAYVEX_ITEM_TIMEZONE);
    IStream* stream = GetObject<IStream>(tz, u"TZID", IID_IStream);
    ASSERT_NE(stream, nullptr);
    // Larger than the expected 172 bytes, so a stream that is too long shows up in n instead of
    // being cut to the right size.
    BYTE bytes[200];
    ULONG n = 0;
    stream->Read(bytes, sizeof bytes, &n);
    EXPECT_EQ(n, 172u);
    stream->Release();
    Var v;
    EXPECT_EQ(Get(tz, u"SUMMARY", &v), E_INVALIDARG);
    EXPECT_EQ(Put(tz, u"TZID", Text(u"x")), E_NOTIMPL);
    EXPECT_EQ(tz->Save(), E_NOTIMPL);
    EXPECT_EQ(tz->Delete(), E_NOTIMPL);
    tz->Release();
}

TEST_F(DayvexItemTest, EventsAndTasksAnswerTheirOwnProperties) {
    IDayvexItem* event = Open(u"weekly");
    IDayvexItem* task = Open(u"task");
    ASSERT_NE(event, nullptr);
    ASSERT_NE(task, nullptr);
    // Event properties are refused on a task for reading as well as writing, so a caller gets an
    // error and not an empty value.
    for (const char16_t* name : {u"LOCATION", u"DTEND", u"DURATION", u"ATTENDEE", u"RRULE", u"URL", u"X-CV-TZSTART"}) {
        Var v;
        EXPECT_EQ(Get(task, name, &v), E_INVALIDARG) << qb::ToUtf8(name);
        EXPECT_EQ(Put(task, name, Text(u"x")), E_INVALIDARG) << qb::ToUtf8(name);
    }
    for (const char16_t* name : {u"DUE", u"COMPLETED", u"PRIORITY"}) {
        Var v;
        EXPECT_EQ(Get(event, name, &v), E_INVALIDARG) << qb::ToUtf8(name);
    }
    // The file says PRIORITY:1 and the item answers 2: the property has a scale of its own and
    // does not pass the file's number through.
    EXPECT_EQ(GetLong(task, u"priority"), 2);
    for (LONG bad : {3, -2}) EXPECT_EQ(Put(task, u"PRIORITY", Long(bad)), E_INVALIDARG);
    EXPECT_EQ(Put(task, u"PRIORITY", Long(0)), S_OK);
    EXPECT_EQ(GetLong(task, u"PRIORITY"), 0);
    // Not settable, or unknown: E_INVALIDARG for appointments.
    for (const char16_t* name : {u"DTSTAMP", u"X-CV-CRC", u"RECURRENCE-ID", u"X-CV-OBJTYPE", u"ROLE"})
        EXPECT_EQ(Put(event, name, Long(1)), E_INVALIDARG) << qb::ToUtf8(name);
    // Text properties take text only.
    EXPECT_EQ(Put(event, u"SUMMARY", Long(5)), E_INVALIDARG);
    // The refused Put just above left the old text in place.
    EXPECT_EQ(GetText(event, u"summary"), u"Standup");
    Var empty;
    ASSERT_EQ(Get(event, u"LOCATION", &empty), S_OK);
    // A text property that the event lacks still succeeds, as a string of length zero and not as
    // VT_EMPTY. SysStringLen gives 0 for a null BSTR too, so either form passes.
    EXPECT_EQ(empty.v.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(empty.v.bstrVal), 0u);
    event->Release();
    task->Release();
}

TEST_F(DayvexItemTest, DatesDurationsAndAlarms) {
    IDayvexItem* e = New(DAYVEX_ITEM_APPOINTMENT);
    // DURATION is in milliseconds and is applied to DTSTART to give the end, so it needs a start
    // first: 10:00 plus 3600000 ms is 11:00.
    EXPECT_EQ(Put(e, u"DURATION", Long(3600000)), E_INVALIDARG);  // no DTSTART yet
    ASSERT_EQ(Put(e, u"DTSTART", Date(MakeDate(2009, 5, 12, 10))), S_OK);
    ASSERT_EQ(Put(e, u"DURATION", Long(3600000)), S_OK);
    EXPECT_DOUBLE_EQ(GetDate(e, u"DTEND"), MakeDate(2009, 5, 12, 11));
    EXPECT_EQ(GetLong(e, u"DURATION"), 3600000);
    // Text converts to a date; a failed conversion is reported and not used.
    ASSERT_EQ(Put(e, u"DTEND", Text(u"2009-05-12 12:30")), S_OK);
    EXPECT_DOUBLE_EQ(GetDate(e, u"DTEND"), MakeDate(2009, 5, 12, 12, 30));
    // Two kinds of refusal: text that is no date is a type mismatch, while a date out of range is
    // an invalid argument. Both keep the earlier 12:30.
    EXPECT_EQ(Put(e, u"DTEND", Text(u"soon")), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Put(e, u"DTEND", Date(1e10)), E_INVALIDARG);
    EXPECT_DOUBLE_EQ(GetDate(e, u"DTEND"), MakeDate(2009, 5, 12, 12, 30));
    EXPECT_EQ(Put(e, u"VALUE=DATE", Text(u"maybe")), DISP_E_TYPEMISMATCH);
    // A span too long for milliseconds in 32 bits overflows instead of wrapping.
    ASSERT_EQ(Put(e, u"DTEND", Date(MakeDate(2010, 5, 12))), S_OK);
    Var d;
    // From 12 May 2009 10:00 to 12 May 2010 00:00 is 364 days and 14 hours, or 31,500,000,000 ms,
    // far above the 2,147,483,647 a LONG holds. The end date itself is valid; only reading it as a
    // duration fails.
    EXPECT_EQ(Get(e, u"DURATION", &d), DISP_E_OVERFLOW);
    EXPECT_EQ(Put(e, u"DURATION", Text(u"99999999999")), DISP_E_OVERFLOW);

    // Alarms: a flag that makes or drops the alarm's UID, and a trigger.
    Var on;
    ASSERT_EQ(Get(e, u"X-WR-ALARMUID", &on), S_OK);
    EXPECT_EQ(on.v.boolVal, VARIANT_FALSE);
    ASSERT_EQ(Put(e, u"X-WR-ALARMUID", Bool(true)), S_OK);
    // The variant's type decides the meaning: a number is an offset in milliseconds, here 15
    // minutes before, and a date is an absolute time. Text is refused even when it holds a number,
    // unlike DTEND, which converts it.
    ASSERT_EQ(Put(e, u"TRIGGER", Long(-900000)), S_OK);
    EXPECT_EQ(GetLong(e, u"TRIGGER"), -900000);
    ASSERT_EQ(Put(e, u"TRIGGER", Date(MakeDate(2009, 5, 12, 9))), S_OK);
    EXPECT_DOUBLE_EQ(GetDate(e, u"TRIGGER"), MakeDate(2009, 5, 12, 9));
    EXPECT_EQ(Put(e, u"TRIGGER", Text(u"-900000")), E_INVALIDARG);
    e->Release();
}

// An alarm another program wrote without X-WR-ALARMUID reads as its trigger
// (the item shows no alarm of its own: no UID) and goes back to the file as
// read; once a client sets the alarm, the file holds the client's.
TEST_F(DayvexItemTest, AlarmsReadWithoutTheirUidKeepTheirTriggerAndTheirBlock) {
    WriteCalendar(u"Home",
                  "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20090512T100000Z\r\n"
                  "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // The fixture has already loaded its own calendar, so the replaced file is read only by this
    // second Initialize.
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    IDayvexItem* a = Open(u"a");
    ASSERT_NE(a, nullptr);
    // -PT10M is 10 x 60 x 1000 ms before the start.
    EXPECT_EQ(GetLong(a, u"TRIGGER"), -600000);
    Var on;
    ASSERT_EQ(Get(a, u"X-WR-ALARMUID", &on), S_OK);
    EXPECT_EQ(on.v.boolVal, VARIANT_FALSE);
    // An unrelated edit makes the commit rewrite the file; with VARIANT_FALSE an unchanged
    // calendar would not be written, and the alarm block would prove nothing.
    ASSERT_EQ(Put(a, u"SUMMARY", Text(u"Call")), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    EXPECT_NE(ReadCalendar(u"Home").find("BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"),
              std::string::npos);
    ASSERT_EQ(Put(a, u"X-WR-ALARMUID", Bool(true)), S_OK);
    ASSERT_EQ(Put(a, u"TRIGGER", Long(-300000)), S_OK);
    ASSERT_EQ(a->Save(), S_OK);
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    std::string file = ReadCalendar(u"Home");
    // The search stops at the property name because the UID after it is generated. -300000 ms is
    // written as -PT5M.
    EXPECT_NE(file.find("BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT5M\r\nX-WR-ALARMUID:"), std::string::npos)
        << file;
    // The client's alarm replaces the one that was read and is not added beside it.
    EXPECT_EQ(file.find("PT10M"), std::string::npos);
    a->Release();
}

TEST_F(DayvexItemTest, TimeZonePutsRegisterTheirZone) {
    IDayvexItem* e = New(DAYVEX_ITEM_APPOINTMENT);
    // A name that is no registry zone is kept but reported.
    EXPECT_EQ(Put(e, u"X-CV-TZSTART", Text(u"America/New_York")), E_INVALIDARG);
    // A failed Put does not always mean an unchanged item: here the name is stored despite the
    // error, whereas a refused DTEND keeps its old value.
    EXPECT_EQ(GetText(e, u"X-CV-TZSTART"), u"America/New_York");
    e->Release();
}

TEST_F(DayvexItemTest, ExceptionOfIdIsSetOnce) {
    IDayvexItem* e = New(DAYVEX_ITEM_APPOINTMENT);
    Var v;
    // Before it is set, the property is an error to read, not an empty string. Once set, even the
    // same value is refused.
    EXPECT_EQ(Get(e, u"X-CV-EXCEPTIONOFID", &v), E_INVALIDARG);
    EXPECT_EQ(Put(e, u"X-CV-EXCEPTIONOFID", Text(u"")), E_INVALIDARG);
    EXPECT_EQ(Put(e, u"X-CV-EXCEPTIONOFID", Text(u"weekly")), S_OK);
    EXPECT_EQ(Put(e, u"X-CV-EXCEPTIONOFID", Text(u"weekly")), E_INVALIDARG);
    EXPECT_EQ(GetText(e, u"X-CV-EXCEPTIONOFID"), u"weekly");
    e->Release();
}

TEST_F(DayvexItemTest, PatternsAttendeesAndExceptions) {
    IDayvexItem* master = Open(u"weekly");
    ASSERT_NE(master, nullptr);
    IDayvexItem* rule = GetObject<IDayvexItem>(master, u"RRULE", IID_IDayvexItem);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(GetLong(rule, u"FREQ"), 1);
    // Tuesday is the third bit, as counting from Sunday at 0x01 gives.
    EXPECT_EQ(GetLong(rule, u"BYDAY"), 0x04);
    EXPECT_EQ(GetText(rule, u"UID"), u"weekly");
    ASSERT_EQ(Put(rule, u"COUNT", Long(10)), S_OK);
    ASSERT_EQ(Put(rule, u"UNTIL", Date(MakeDate(2009, 6, 30))), S_OK);
    // COUNT and UNTIL exclude each other: setting the end date resets the count to 0.
    EXPECT_EQ(GetLong(rule, u"COUNT"), 0);
    ASSERT_EQ(Put(rule, u"BYDAY", Long(0x1FF)), S_OK);
    // Bits beyond the seven weekdays are dropped without an error: 0x1FF & 0x7F is 0x7F.
    EXPECT_EQ(GetLong(rule, u"BYDAY"), 0x7F);
    EXPECT_EQ(Put(rule, u"INTERVAL", Long(0)), E_INVALIDARG);
    EXPECT_EQ(Put(rule, u"FREQ", Long(6)), E_INVALIDARG);
    EXPECT_EQ(Put(rule, u"FREQ", Long(2)), S_OK);
    // Out-of-range instances are replaced, not refused: 7 reads back as -1 and -9 as 1. Setting an
    // instance also moves FREQ from 2 to 3, so a client that sets both has to expect the change.
    ASSERT_EQ(Put(rule, u"X-CV-INSTANCE", Long(7)), S_OK);
    EXPECT_EQ(GetLong(rule, u"X-CV-INSTANCE"), -1);
    EXPECT_EQ(GetLong(rule, u"FREQ"), 3);
    ASSERT_EQ(Put(rule, u"X-CV-INSTANCE", Long(-9)), S_OK);
    EXPECT_EQ(GetLong(rule, u"X-CV-INSTANCE"), 1);
    EXPECT_EQ(Put(rule, u"UID", Text(u"task")), E_INVALIDARG);  // already set
    EXPECT_EQ(Put(rule, u"NO-SUCH", Long(1)), S_OK);           // patterns ignore unknown names

    // The exception collection holds the deleted and the changed occurrence.
    IDayvexCollection* exceptions = GetObject<IDayvexCollection>(rule, u"EXDATE", IID_IDayvexCollection);
    ASSERT_NE(exceptions, nullptr);
    LONG n = 0;
    exceptions->GetCount(&n);
    // One from the EXDATE of 12 May and one from the override of 19 May, in that order.
    EXPECT_EQ(n, 2);
    IDayvexItem* deleted = nullptr;
    ASSERT_EQ(exceptions->GetCurrent(&deleted), S_OK);
    Var flag;
    ASSERT_EQ(Get(deleted, u"X-CV-EXDELETED", &flag), S_OK);
    EXPECT_EQ(flag.v.boolVal, VARIANT_TRUE);
    Var denied;
    // A deleted occurrence has no item to hand out, so EXDATE is denied; on the changed one below
    // it returns the override.
    EXPECT_EQ(Get(deleted, u"EXDATE", &denied), E_ACCESSDENIED);
    deleted->Release();
    ASSERT_EQ(exceptions->Next(), S_OK);
    IDayvexItem* changed = nullptr;
    ASSERT_EQ(exceptions->GetCurrent(&changed), S_OK);
    IDayvexItem* moved = GetObject<IDayvexItem>(changed, u"EXDATE", IID_IDayvexItem);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(GetText(moved, u"SUMMARY"), u"Standup moved");
    moved->Release();
    changed->Release();
    exceptions->Release();
    rule->Release();

    // A new exception: its occurrence must be one of the rule's.
    IDayvexItem* ex = New(DAYVEX_ITEM_EXCEPTION);
    EXPECT_EQ(Put(ex, u"RECURRENCE-ID", Date(MakeDate(2009, 5, 26))), E_INVALIDARG);  // no master yet
    EXPECT_EQ(Put(ex, u"X-CV-EXCEPTIONOFID", Text(u"task2")), E_INVALIDARG);
    // The edits to the rule above were never saved, and the dates below are judged by the file's
    // weekly Tuesday rule.
    ASSERT_EQ(Put(ex, u"X-CV-EXCEPTIONOFID", Text(u"weekly")), S_OK);
    EXPECT_EQ(Put(ex, u"RECURRENCE-ID", Date(MakeDate(2009, 5, 27))), E_INVALIDARG);  // a Wednesday
    ASSERT_EQ(Put(ex, u"RECURRENCE-ID", Date(MakeDate(2009, 5, 26))), S_OK);
    // The date was given as midnight. The day picks the occurrence, and the stored value takes the
    // master's start time, 09:30.
    EXPECT_DOUBLE_EQ(GetDate(ex, u"RECURRENCE-ID"), MakeDate(2009, 5, 26, 9, 30));
    IDayvexItem* fresh = GetObject<IDayvexItem>(ex, u"EXDATE", IID_IDayvexItem);
    ASSERT_NE(fresh, nullptr);  // the master at that occurrence
    EXPECT_DOUBLE_EQ(GetDate(fresh, u"DTSTART"), MakeDate(2009, 5, 26, 9, 30));
    // The master's length of 30 minutes is carried over to the new day.
    EXPECT_DOUBLE_EQ(GetDate(fresh, u"DTEND"), MakeDate(2009, 5, 26, 10, 0));
    EXPECT_EQ(GetText(fresh, u"X-CV-EXCEPTIONOFID"), u"weekly");
    fresh->Release();
    ex->Release();

    // Attendees.
    IDayvexCollection* attendees = GetObject<IDayvexCollection>(master, u"ATTENDEE", IID_IDayvexCollection);
    ASSERT_NE(attendees, nullptr);
    IDayvexItem* ann = nullptr;
    ASSERT_EQ(attendees->GetCurrent(&ann), S_OK);
    EXPECT_EQ(GetText(ann, u"CN="), u"Ann");
    EXPECT_EQ(GetText(ann, u"MAILTO:"), u"ann@example.org");
    EXPECT_EQ(GetText(ann, u"UID"), u"weekly");
    EXPECT_EQ(Put(ann, u"ROLE", Text(u"CHAIR")), S_OK);  // ignored
    ann->Release();
    attendees->Release();
    IDayvexItem* bob = New(DAYVEX_ITEM_ATTENDEE);
    // On an attendee, UID names the owning event, which must exist. Save needs both that owner and
    // an address.
    EXPECT_EQ(Put(bob, u"UID", Text(u"nobody")), E_INVALIDARG);
    EXPECT_EQ(bob->Save(), E_FAIL);  // no owner, no address
    ASSERT_EQ(Put(bob, u"UID", Text(u"weekly")), S_OK);
    ASSERT_EQ(Put(bob, u"MAILTO:", Text(u"bob@example.org")), S_OK);
    ASSERT_EQ(bob->Save(), S_OK);
    bob->Release();
    master->Release();
    // The attendee was saved to the stored event, not to the copy held here, so the event is
    // opened again to see both Ann and Bob.
    master = Open(u"weekly");
    attendees = GetObject<IDayvexCollection>(master, u"ATTENDEE", IID_IDayvexCollection);
    attendees->GetCount(&n);
    EXPECT_EQ(n, 2);
    attendees->Release();
    master->Release();
}

TEST_F(DayvexItemTest, ChecksumFollowsTheFieldsItCovers) {
    IDayvexItem* a = Open(u"task");
    Var c1, c2, c3;
    ASSERT_EQ(Get(a, u"X-CV-CRC", &c1), S_OK);
    EXPECT_EQ(c1.v.vt, VT_UI2);
    ASSERT_EQ(Put(a, u"UID", Text(u"renamed")), S_OK);
    // Neither change is saved, so the checksum is worked out from the item's present fields and
    // not from the stored ones.
    ASSERT_EQ(Get(a, u"X-CV-CRC", &c2), S_OK);
    EXPECT_EQ(c1.v.uiVal, c2.v.uiVal);  // the UID is not covered
    ASSERT_EQ(Put(a, u"SUMMARY", Text(u"Taxes!")), S_OK);
    ASSERT_EQ(Get(a, u"X-CV-CRC", &c3), S_OK);
    EXPECT_NE(c1.v.uiVal, c3.v.uiVal);
    a->Release();
}

}  // namespace
}  // namespace dayvextest
