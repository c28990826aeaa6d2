// Records, the small date functions and the change checksum.
#include "Checksum.h"
#include "TestSupport.h"

#include <cstring>

using namespace dvtest;

TEST(DateFunctions, MonthLengthsAndLeapYears) {
    // 1900 is divisible by 100 but not by 400 and so has no leap day, while 2000 has one. Months
    // outside 1 to 12 give 31 instead of failing, so a caller cannot detect a bad month by the
    // result.
    struct { LONG month, year, days; } cases[] = {
        {2, 1900, 28}, {2, 2000, 29}, {2, 2008, 29}, {2, 2009, 28}, {4, 2009, 30},
        {11, 2009, 30}, {12, 2009, 31}, {13, 2009, 31}, {0, 2009, 31},
    };
    for (auto c : cases) EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
    EXPECT_FALSE(IsLeapYear(2100));
    EXPECT_TRUE(IsLeapYear(2400));
}

TEST(DateFunctions, OleDatesConvertBothWays) {
    SYSTEMTIME st;
    ASSERT_TRUE(DateToSystemTime(NO_DATE, &st));
    EXPECT_EQ(st.wYear, 4501);
    EXPECT_EQ(st.wMonth, 1);
    EXPECT_EQ(st.wDay, 1);
    // Negative dates: the fraction still counts forward from midnight.
    ASSERT_TRUE(DateToSystemTime(-1.25, &st));
    // Day -1 is 29 December 1899, and the fraction .25 adds six hours to it. Read as a plain
    // number, -1.25 would land on 28 December at 18:00.
    EXPECT_EQ(st.wYear, 1899);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wHour, 6);
    DATE d;
    ASSERT_TRUE(SystemTimeToDate(st, &d));
    EXPECT_DOUBLE_EQ(d, -1.25);
    // Day 0 is 30 December 1899, which makes 12 May 2009 day 39945; 9:30 is 9.5 of 24 hours.
    EXPECT_DOUBLE_EQ(Date(2009, 5, 12, 9, 30), 39945.0 + 9.5 / 24);
    // Out of range and invalid fields fail rather than giving a date.
    EXPECT_FALSE(DateToSystemTime(2958466.0, &st));
    // OLE dates run from -657434 (1 January 100) to 2958465 (31 December 9999), so both values
    // tried here lie one day outside.
    EXPECT_FALSE(DateToSystemTime(-657435.0, &st));
    // The third field is the day of the week, so this is 30 February.
    SYSTEMTIME bad{2009, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToDate(bad, &d));
}

TEST(DateFunctions, DateKeyAddTicksAndUids) {
    // One second before midnight still belongs to the 12th: the key must not round up to the next
    // day.
    EXPECT_EQ(Utf8(DateKey(Date(2009, 5, 12, 23, 59, 59))), "20090512");
    DATE out = 0;
    ASSERT_EQ(AddTicks(Date(2009, 5, 12, 10), TICKS_PER_DAY, &out), S_OK);
    EXPECT_DOUBLE_EQ(out, Date(2009, 5, 13, 10));
    // Negative ticks go back in time: 90 minutes before 10:00 is 8:30.
    ASSERT_EQ(AddTicks(Date(2009, 5, 12, 10), -90 * TICKS_PER_MINUTE, &out), S_OK);
    EXPECT_DOUBLE_EQ(out, Date(2009, 5, 12, 8, 30));
    // Parts of a second are lost; a result out of range is refused.
    ASSERT_EQ(AddTicks(Date(2009, 5, 12), 4 * TICKS_PER_SECOND / 10, &out), S_OK);
    EXPECT_DOUBLE_EQ(out, Date(2009, 5, 12));
    // The 7 is a marker that shows the output is left alone when the sum is refused.
    out = 7;
    EXPECT_EQ(AddTicks(Date(9999, 12, 31), TICKS_PER_DAY, &out), E_INVALIDARG);
    EXPECT_EQ(out, 7);

    CBstr a, b;
    ASSERT_EQ(NewUid(a), S_OK);
    ASSERT_EQ(NewUid(b), S_OK);
    std::string s = Utf8(a);
    // A UID is a GUID in text form without braces: 32 hexadecimal digits and hyphens at positions
    // 8, 13, 18 and 23.
    ASSERT_EQ(s.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[i], '-');
    EXPECT_EQ(s.find_first_of("{}"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(Records, CopiesAreDeepAndIndependent) {
    CAppointment a;
    a.uid = u"A";
    CAttendee at;
    at.mailto = u"x@example.com";
    a.attendees.emplace(at.mailto, at);
    a.keptLines.emplace_back(u"X-A", u"1");
    CAppointment copy = a;
    // Each change is made to the copy, in an attendee, in the map and in the kept lines, and the
    // original is then checked for all three.
    copy.attendees.begin()->second.cn = u"Changed";
    copy.attendees.emplace(CBstr(u"y@example.com"), CAttendee());
    copy.keptLines[0] = CPropertyLine(u"X-A", u"2");
    EXPECT_EQ(a.attendees.size(), 1u);
    EXPECT_TRUE(a.attendees.begin()->second.cn.IsEmpty());
    EXPECT_EQ(Utf8(a.keptLines[0].Value()), "1");
    EXPECT_NE(a.uid.Get(), copy.uid.Get());  // its own string, not a shared one
    CAppointment& self = a;
    // Assigning a record to itself must keep its strings; an assignment that released the old text
    // before copying would lose it.
    a = self;
    EXPECT_EQ(Utf8(a.uid), "A");
}

// NO_DATE stands for a date that is not set, and -1 for a priority or frequency that is not set.
// Code that tests for these values, and the checksum of a fresh record below, depend on them.
TEST(Records, Defaults) {
    CAppointment a;
    EXPECT_EQ(a.dtStart, NO_DATE);
    EXPECT_EQ(a.dtEnd, NO_DATE);
    EXPECT_EQ(a.dtStamp, NO_DATE);
    EXPECT_EQ(a.recurrenceId, NO_DATE);
    EXPECT_EQ(a.priority, -1);
    EXPECT_TRUE(a.uid.IsEmpty());
    CRecurrencePattern p;
    EXPECT_EQ(p.freq, -1);
    EXPECT_EQ(p.interval, 1);
    EXPECT_EQ(p.until, NO_DATE);
    CVTimeZone z;
    // The time zone structure is checked byte by byte, so padding or a field left uninitialised
    // would show.
    const BYTE* raw = reinterpret_cast<const BYTE*>(&z.tzi);
    for (size_t i = 0; i < sizeof z.tzi; ++i) ASSERT_EQ(raw[i], 0);
}

TEST(Checksum, Crc16IsXmodem) {
    const char* check = "123456789";
    // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits, with a start
    // value of 0.
    EXPECT_EQ(Crc16(0, reinterpret_cast<const BYTE*>(check), 9), 0x31C3);
    // One step with the byte 0x41, the letter A, must equal a run over that single byte, so both
    // ways can be mixed on one running value.
    EXPECT_EQ(Crc16Step(0x41, 0), Crc16(0, reinterpret_cast<const BYTE*>("A"), 1));
}

namespace {

// The checksum of a record computed by hand from the folding order.
class CManualCrc {
public:
    // Every helper ends here and continues from the running value, so the order of the calls is
    // part of the result. Numbers go in as they lie in memory, with their exact size: a flag as 2
    // bytes, a LONG as 4.
    void Bytes(const void* p, size_t n) { crc = Crc16(crc, static_cast<const BYTE*>(p), n); }
    void Date(DATE d) { Bytes(&d, 8); }
    void Flag(VARIANT_BOOL f) { Bytes(&f, 2); }
    void Int(LONG v) { Bytes(&v, 4); }
    void Int64(LONGLONG v) { Bytes(&v, 8); }
    // Text goes in as its UTF-16 code units, without length or terminator, so an empty string
    // leaves the checksum as it was.
    void Text(std::u16string_view s) { Bytes(s.data(), s.size() * 2); }
    WORD crc = 0;
};

}  // namespace

TEST(Checksum, FreshAppointmentFoldsDatesFlagsPriorityAndTrigger) {
    CCalendarData data;
    CAppointment a;
    CManualCrc m;
    // The empty texts of a fresh record add no bytes, which is why no Text call appears in this
    // sequence.
    m.Date(NO_DATE);
    m.Date(NO_DATE);
    m.Date(NO_DATE);
    m.Flag(VARIANT_FALSE);
    m.Flag(VARIANT_FALSE);
    m.Int(-1);
    // The last two values are the alarm's: its trigger time, not set, and its offset of 0 ticks.
    m.Date(NO_DATE);
    m.Int64(0);
    EXPECT_EQ(ComputeItemCrc(a, 0, data), m.crc);
}

TEST(Checksum, FieldsOutsideTheChecksumAndTheTaskFlag) {
    CCalendarData data;
    CAppointment a;
    a.summary = u"Review";
    a.dtStart = Date(2009, 5, 12, 10);
    WORD base = ComputeItemCrc(a, 0, data);
    // All changes go into b at once, since together they must leave the checksum equal. The task
    // flag and the kept block each get a copy of their own, so that one difference cannot hide
    // behind the other.
    CAppointment b = a;
    b.uid = u"other";
    b.sequence = 7;
    b.tzRecurrenceId = u"Somewhere";
    b.summaryParams = u"LANGUAGE=en";
    b.recurrenceId = Date(2009, 5, 1);  // an event's RECURRENCE-ID does not count
    EXPECT_EQ(ComputeItemCrc(b, 0, data), base);
    CAppointment task = a;
    task.isTask = VARIANT_TRUE;
    EXPECT_NE(ComputeItemCrc(task, 0, data), base);
    CAppointment kept = a;
    kept.keptBlocks.emplace_back(u"BEGIN:VALARM");
    EXPECT_NE(ComputeItemCrc(kept, 0, data), base);
}

TEST(Checksum, PatternAndExceptionsEnterTheMaster) {
    CCalendarData data;
    CAppointment master;
    master.uid = u"M";
    master.patternKey = u"K";
    master.dtStart = Date(2009, 5, 5, 9, 30);
    CRecurrencePattern p;
    p.key = u"K";
    p.uid = u"M";
    p.freq = FREQ_WEEKLY;
    p.byDay = DAY_TU;
    CAppException deleted;
    deleted.masterUid = u"M";
    deleted.recurrenceId = Date(2009, 5, 12, 9, 30);
    deleted.uid = u"D";
    // The map is keyed by day, so the entries are walked by date: the deleted 12 May comes before
    // the changed 19 May. The folding by hand below relies on the same order.
    p.exceptions.emplace(DateKey(deleted.recurrenceId), deleted);
    CAppointment ex = master;
    ex.uid = u"E";
    ex.masterUid = u"M";
    ex.isException = VARIANT_TRUE;
    // The exception starts as a copy of its master and has to give up the pattern key, or it would
    // name the master's pattern as its own.
    ex.patternKey.Empty();
    ex.recurrenceId = Date(2009, 5, 19, 9, 30);
    ex.summary = u"Moved";
    CAppException changed;
    changed.masterUid = u"M";
    changed.deleted = VARIANT_FALSE;
    changed.recurrenceId = ex.recurrenceId;
    changed.uid = u"E";
    p.exceptions.emplace(DateKey(changed.recurrenceId), changed);
    data.masters.emplace(master.uid, master);
    data.exceptions.emplace(ex.uid, ex);
    data.patterns.emplace(p.key, p);

    // By hand: the master's own fields, its pattern (with the deleted entry's
    // flag, date and zone, and the changed one's appointment), then the
    // changed appointment again.
    WORD expected = ComputeItemCrc(master, 0, CCalendarData());
    {
        CManualCrc m;
        // The starting value was computed against an empty calendar, where the key K finds no
        // pattern, so it covers the master's own fields alone.
        m.crc = expected;
        for (LONG v : {p.freq, p.count, p.interval, p.byDay, p.byMonthDay, p.instance}) m.Int(v);
        m.Date(p.until);
        for (const auto& e : p.exceptions) {
            m.Flag(e.second.deleted);
            m.Date(e.second.recurrenceId);
            // The changed occurrence is folded inside the pattern, right after its flag and date,
            // starting from the running value. The deleted one has no appointment to fold.
            if (!e.second.deleted) m.crc = ComputeItemCrc(ex, m.crc, data);
        }
        // The second folding comes from the calendar's exceptions that belong to this master, so
        // the same appointment counts twice.
        expected = ComputeItemCrc(ex, m.crc, data);
    }
    EXPECT_EQ(ComputeItemCrc(data.masters.begin()->second, 0, data), expected);

    // A change in the exception appointment changes the master's checksum.
    WORD before = ComputeItemCrc(data.masters.begin()->second, 0, data);
    // The master's record and its pattern stay as they were; the difference can come only from the
    // exception appointment.
    data.exceptions.begin()->second.location = u"Room 2";
    EXPECT_NE(ComputeItemCrc(data.masters.begin()->second, 0, data), before);
}

TEST(Checksum, AMasterNamedByItsOwnOccurrenceDoesNotFoldForever) {
    CCalendarData data;
    CAppointment master;
    master.uid = u"M";
    master.patternKey = u"K";
    CRecurrencePattern p;
    p.key = u"K";
    p.uid = u"M";
    p.freq = FREQ_DAILY;
    CAppException e;
    e.deleted = VARIANT_FALSE;
    e.uid = u"M";  // names the master itself
    // This closes a circle: master M leads to pattern K, whose entry leads back to M. Following it
    // without a stop would recurse until the stack runs out.
    p.exceptions.emplace(CBstr(u"20090101"), e);
    data.masters.emplace(master.uid, master);
    data.patterns.emplace(p.key, p);
    // The value is not compared; coming back from the call is what the test asks for.
    ComputeItemCrc(data.masters.begin()->second, 0, data);  // returns
    SUCCEED();
}

// Alarms another program wrote (one without X-WR-ALARMUID, then a second)
// fold into the item's one alarm: the later trigger and UID, the other lines
// of both. The checksum is that of the merged fields; the blocks kept for
// writing them back as read do not enter it.
TEST(Checksum, AlarmsOfAnotherProgramFoldAsTheMergedAlarm) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a",
        "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT15M", "END:VALARM",
        "BEGIN:VALARM", "ACTION:AUDIO", "TRIGGER:-PT5M", "X-WR-ALARMUID:x", "END:VALARM",
        "END:VEVENT", "END:VCALENDAR",
    }));
    const CAppointment& a = Only(data);
    // This makes sure that the blocks as read are really present. Without it, the equal checksums
    // at the end would not show that they are left out.
    EXPECT_FALSE(a.alarm.blocksAsRead.empty());
    CManualCrc m;
    for (int i = 0; i < 3; ++i) m.Date(NO_DATE);
    m.Flag(VARIANT_FALSE);
    m.Flag(VARIANT_FALSE);
    m.Int(-1);
    // The alarm's UID comes before its trigger. The event's UID, a, is not folded.
    m.Text(u"x");
    m.Date(NO_DATE);
    // The later trigger, -PT5M, is -3000000000 ticks of 100 nanoseconds, which needs 64 bits; the
    // first alarm's -PT15M has been replaced.
    m.Int64(-5 * 60 * 10000000LL);
    // The kept lines follow as name and value with nothing between them, in the order read.
    // TRIGGER and X-WR-ALARMUID are absent because they went into fields of their own.
    for (const char16_t* piece : {u"ACTION", u"DISPLAY", u"ACTION", u"AUDIO"}) m.Text(piece);
    EXPECT_EQ(ComputeItemCrc(a, 0, data), m.crc);
}
