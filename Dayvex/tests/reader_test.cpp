// The iCalendar reader: content lines, value parsers and the block parsers.
#include "TestSupport.h"

#include <vector>

using namespace dvtest;

namespace {

std::vector<std::string> Lines(const std::string& bytes, LONG encoding) {
    CContentReader file(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), encoding);
    std::vector<std::string> out;
    while (!file.AtEnd()) {
        CBstr line;
        HRESULT hr = encoding == ENCODING_UTF8 ? ReadContentLineUtf8(file, line) : ReadContentLineUtf16(file, line);
        out.push_back(SUCCEEDED(hr) ? Utf8(line) : "<none>");
    }
    return out;
}

std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

TEST(ContentLines, Utf8Folding) {
    // A fold inside a two-byte character joins again; CR LF + two blanks
    // keeps one blank; a lone CR ends nothing (it is text, with the byte
    // after it); LF alone ends a line and LF + blank folds; other control
    // characters, and a CR or blank that would begin a line, are dropped.
    EXPECT_EQ(Lines("A:caf\xC3\r\n \xA9!\r\nB:x\r\n  y\r\n", ENCODING_UTF8),
              (std::vector<std::string>{"A:caf\xC3\xA9!", "B:x y"}));
    EXPECT_EQ(Lines("A:1\r2\r\nB:3\nC:4\n 5\n\nD:6\x01\r\n\r\tE:7", ENCODING_UTF8),
              (std::vector<std::string>{"A:1\r2", "B:3", "C:45", "<none>", "D:6", "E:7"}));
    // Long lines are scanned many bytes at a time: a control character deep
    // inside one is found all the same.
    EXPECT_EQ(Lines("X:0123456789abcd\x7F" "efghijklmnopqrstuvwxyz0123\x02" "4567\r\n", ENCODING_UTF8),
              (std::vector<std::string>{"X:0123456789abcdefghijklmnopqrstuvwxyz01234567"}));
}

TEST(ContentLines, Utf16Folding) {
    // Every CR or LF breaks; a run of breaks and blanks ending in a blank is a
    // fold (all of it dropped); blank lines vanish; an odd last byte is
    // ignored.
    EXPECT_EQ(Lines(Utf16Le("A:x\r\n  y\nB:1\n\n\nC:2") + "\x41", ENCODING_UTF16LE),
              (std::vector<std::string>{"A:xy", "B:1", "C:2"}));
}

TEST(ValueParsers, UnescapeText) {
    CBstr out;
    EXPECT_EQ(UnescapeText(u"a\\nb\\,c\\;d\\\\e", out), S_OK);
    EXPECT_EQ(Utf8(out), "a\r\nb,c;d\\e");
    EXPECT_EQ(UnescapeText(u"x\\Ny\\", out), S_OK);
    EXPECT_EQ(Utf8(out), "x\r\ny");
    EXPECT_EQ(UnescapeText(u"", out), S_FALSE);
}

TEST(ValueParsers, Durations) {
    struct { const char16_t* text; LONGLONG ticks; } cases[] = {
        {u"PT1H30M", 54000000000LL}, {u"-P1W", -6048000000000LL}, {u"P1DT", 864000000000LL}, {u"P15", 0},
        {u"+PT15M", 9000000000LL}, {u"P-1D", 864000000000LL},
        // Only the value counts: digits in the parameters are not part of it.
        {u"X-A=12;RELATED=END:-PT5M", -3000000000LL},
    };
    for (auto c : cases) {
        LONGLONG t = 1;
        EXPECT_EQ(ParseDuration(c.text, &t), S_OK);
        EXPECT_EQ(t, c.ticks) << Utf8(std::u16string_view(c.text));
    }
}

TEST(ValueParsers, DateTimeValues) {
    struct {
        const char16_t* value;
        HRESULT hr;
        DATE date;
        const char* tzid;
    } cases[] = {
        {u"20090512T093000Z", S_OK, Date(2009, 5, 12, 9, 30), ""},
        {u"20090512", S_OK, Date(2009, 5, 12), ""},
        {u"VALUE=DATE:20090512", S_OK, Date(2009, 5, 12), ""},
        {u"VALUE=DATE-TIME:20090512T093000", S_OK, Date(2009, 5, 12, 9, 30), ""},
        {u"TZID=\"Zone: A\":20090512T093000", S_OK, Date(2009, 5, 12, 9, 30), "Zone: A"},
        {u"TZID=Eastern Time (US & Canada):20090512T093000", S_OK, Date(2009, 5, 12, 9, 30),
         "Eastern Time (US & Canada)"},
        {u"X-A=1;TZID=B:20090512T080000", S_OK, Date(2009, 5, 12, 8), "B"},
        {u"TZID:20090512T093000", E_FAIL, 0, ""},
        {u"20091332T000000", E_FAIL, 0, ""},
        {u"VALUE=PERIOD:20090512T000000Z/PT1H", S_OK, 0, ""},
        // Read as sscanf reads "%4d%2d%2dT%2d%2d%2d": blanks before a field,
        // short fields, fields left out, a digit too many.
        {u" 2009 5 12T 9 30 0", S_OK, Date(2009, 5, 12, 9, 30), ""},
        {u"2009051", S_OK, Date(2009, 5, 1), ""},
        {u"20090512T1", S_OK, Date(2009, 5, 12, 1), ""},
        {u"20090512T0930001", S_OK, Date(2009, 5, 12, 9, 30), ""},
        {u"VALUE=DATE:20090512T093000", S_OK, Date(2009, 5, 12), ""},
    };
    for (auto c : cases) {
        DATE d = 0;
        CBstr tz;
        EXPECT_EQ(ParseDateTimeValue(c.value, &d, tz), c.hr) << Utf8(std::u16string_view(c.value));
        EXPECT_DOUBLE_EQ(d, c.date) << Utf8(std::u16string_view(c.value));
        EXPECT_EQ(Utf8(tz), c.tzid);
    }
}

TEST(ValueParsers, DateLists) {
    std::vector<DATE> dates;
    CBstr tz;
    ASSERT_EQ(ParseDateList(u"TZID=\"My Zone\":20090512T090000,20090519T090000", dates, tz), S_OK);
    EXPECT_EQ(dates, (std::vector<DATE>{Date(2009, 5, 12, 9), Date(2009, 5, 19, 9)}));
    EXPECT_EQ(Utf8(tz), "My Zone");
    ASSERT_EQ(ParseDateList(u"VALUE=DATE:20090512,20090513", dates, tz), S_OK);
    EXPECT_EQ(dates, (std::vector<DATE>{Date(2009, 5, 12), Date(2009, 5, 13)}));
    EXPECT_EQ(ParseDateList(u"", dates, tz), E_FAIL);
}

TEST(ValueParsers, Attendees) {
    CAttendee a;
    ASSERT_EQ(ParseAttendee(u"ROLE=REQ-PARTICIPANT;CN=\"Doe, Jane: PhD\":MAILTO:jdoe@example.com", a), S_OK);
    EXPECT_EQ(Utf8(a.cn), "Doe, Jane: PhD");
    EXPECT_EQ(Utf8(a.mailto), "jdoe@example.com");
    EXPECT_EQ(Utf8(a.params), "ROLE=REQ-PARTICIPANT");
    ASSERT_EQ(ParseAttendee(u"mailto:x@example.com", a), S_OK);
    EXPECT_EQ(Utf8(a.mailto), "x@example.com");
    EXPECT_TRUE(a.cn.IsEmpty());
    ASSERT_EQ(ParseAttendee(u"CN=Only Name:", a), S_OK);
    EXPECT_TRUE(a.mailto.IsEmpty());
    EXPECT_EQ(ParseAttendee(u"ROLE=CHAIR:", a), E_FAIL);
}

TEST(ValueParsers, RecurrenceRules) {
    struct {
        const char16_t* rule;
        LONG freq, interval, byDay, byMonthDay, instance, count;
        const char* kept;
    } cases[] = {
        {u"FREQ=MONTHLY;BYDAY=2TU", FREQ_MONTHLY_NTH, 1, DAY_TU, 0, 2, 0, ""},
        {u"FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10", FREQ_YEARLY, 1, DAY_SU, 0, -1, 0, "BYMONTH=10"},
        {u"FREQ=MONTHLY;BYMONTHDAY=1,15", FREQ_MONTHLY, 1, 0, 1, 0, 0, ""},
        {u"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,we;WKST=SU", FREQ_WEEKLY, 2, DAY_MO | DAY_WE, 0, 0, 0, "WKST=SU"},
        {u"FREQ=DAILY;UNTIL=20090601T000000Z;COUNT=5", FREQ_DAILY, 1, 0, 0, 0, 5, ""},
        {u"FREQ=HOURLY;INTERVAL=3", FREQ_NONE, 3, 0, 0, 0, 0, ""},
    };
    for (auto c : cases) {
        CRecurrencePattern p;
        EXPECT_EQ(ParseRRule(c.rule, p), S_OK);
        std::string name = Utf8(std::u16string_view(c.rule));
        EXPECT_EQ(p.freq, c.freq) << name;
        EXPECT_EQ(p.interval, c.interval) << name;
        EXPECT_EQ(p.byDay, c.byDay) << name;
        EXPECT_EQ(p.byMonthDay, c.byMonthDay) << name;
        EXPECT_EQ(p.instance, c.instance) << name;
        EXPECT_EQ(p.count, c.count) << name;
        std::string kept;
        for (auto& k : p.keptParts) kept += Utf8(k.Name()) + "=" + Utf8(k.Value());
        EXPECT_EQ(kept, c.kept) << name;
    }
    CRecurrencePattern p;
    ParseRRule(u"FREQ=DAILY;COUNT=5;UNTIL=20090601T000000z", p);
    EXPECT_EQ(p.count, 0);
    EXPECT_DOUBLE_EQ(p.until, Date(2009, 6, 1));
}

TEST(Blocks, EventFields) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT",
        "UID:u1",
        "SUMMARY;LANGUAGE=en-us:Review\\, annual",
        "LOCATION:Room 1",
        "DESCRIPTION:line1\\nline2",
        "URL:\"http://example.com/x\"",
        "DTSTAMP:20090501T120000Z",
        "DTSTART;TZID=\"Zone:1\":20090512T093000",
        "DURATION:PT1H30M",
        "ATTENDEE;CN=Jane;ROLE=CHAIR:MAILTO:jane@example.com",
        "ATTENDEE;CN=Jane Again:MAILTO:jane@example.com",
        "ATTENDEE;CN=Web:http://example.com/jane",
        "CLASS:PUBLIC",
        "SUMMARYX:taken as the summary",
        "END:VEVENT",
        "END:VCALENDAR",
    }));
    const CAppointment& a = Only(data);
    EXPECT_EQ(Utf8(a.uid), "u1");
    EXPECT_EQ(Utf8(a.summary), "taken as the summary");
    EXPECT_EQ(Utf8(a.location), "Room 1");
    EXPECT_EQ(Utf8(a.description), "line1\r\nline2");
    EXPECT_EQ(Utf8(a.url), "http://example.com/x");
    EXPECT_DOUBLE_EQ(a.dtStamp, Date(2009, 5, 1, 12));
    EXPECT_DOUBLE_EQ(a.dtStart, Date(2009, 5, 12, 9, 30));
    EXPECT_EQ(Utf8(a.tzStart), "Zone:1");
    EXPECT_DOUBLE_EQ(a.dtEnd, Date(2009, 5, 12, 11));  // from DURATION
    EXPECT_FALSE(a.allDay);
    // An address other than MAILTO: is no address: the attendee with a name
    // is stored under the empty one.
    ASSERT_EQ(a.attendees.size(), 2u);
    auto web = a.attendees.begin(), jane = std::next(web);
    EXPECT_EQ(Utf8(web->first), "");
    EXPECT_EQ(Utf8(web->second.cn), "Web");
    EXPECT_EQ(Utf8(jane->second.cn), "Jane Again");
    EXPECT_EQ(Utf8(jane->second.ownerUid), "u1");
    // What the model cannot hold is kept as read.
    ASSERT_EQ(a.keptLines.size(), 1u);
    EXPECT_EQ(Utf8(a.keptLines[0].Name()), "CLASS");
}

TEST(Blocks, DatesAllDayAndExplicitEnd) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "DTSTART;VALUE=DATE:20090512", "DTEND;VALUE=DATE:20090513",
        "DURATION:PT1H", "END:VEVENT", "BEGIN:VEVENT", "UID:b", "DTSTART;VALUE=DATE-TIME:20090512T093000",
        "END:VEVENT", "END:VCALENDAR",
    }));
    const CAppointment& a = data.masters.find(CBstr(u"a"))->second;
    EXPECT_TRUE(a.allDay);
    EXPECT_DOUBLE_EQ(a.dtStart, Date(2009, 5, 12));
    EXPECT_DOUBLE_EQ(a.dtEnd, Date(2009, 5, 13));  // DTEND wins over DURATION
    const CAppointment& b = data.masters.find(CBstr(u"b"))->second;
    EXPECT_FALSE(b.allDay);
    EXPECT_DOUBLE_EQ(b.dtStart, Date(2009, 5, 12, 9, 30));
}

TEST(Blocks, RulesExDatesAndExceptions) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT", "UID:m", "SEQUENCE:2", "DTSTART:20090505T093000Z", "RRULE:FREQ=WEEKLY;BYDAY=TU",
        "EXDATE:20090512T093000Z,20090526T093000Z", "EXDATE:20090602T093000Z", "END:VEVENT",
        "BEGIN:VEVENT", "UID:m", "RECURRENCE-ID:20090519T093000Z", "SEQUENCE:5", "SUMMARY:moved", "END:VEVENT",
        "BEGIN:VEVENT", "UID:m", "RECURRENCE-ID:20090609T093000Z", "SEQUENCE:1", "END:VEVENT",
        "BEGIN:VEVENT", "UID:plain", "EXDATE:20090512T093000Z", "END:VEVENT",
        "END:VCALENDAR",
    }));
    ASSERT_EQ(data.masters.size(), 2u);
    ASSERT_EQ(data.exceptions.size(), 2u);
    ASSERT_EQ(data.patterns.size(), 1u);
    const CAppointment& m = data.masters.find(CBstr(u"m"))->second;
    EXPECT_EQ(m.sequence, 5);  // raised by the newer exception
    const CRecurrencePattern& p = data.patterns.begin()->second;
    EXPECT_EQ(p.key, m.patternKey);
    EXPECT_EQ(Utf8(p.uid), "m");
    ASSERT_EQ(p.exceptions.size(), 5u);
    std::vector<std::string> keys;
    for (auto& e : p.exceptions) {
        keys.push_back(Utf8(e.first));
        EXPECT_EQ(Utf8(e.second.masterUid), "m");
        EXPECT_FALSE(e.second.uid.IsEmpty());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"20090512", "20090519", "20090526", "20090602", "20090609"}));
    const CAppException& changed = p.exceptions.find(CBstr(u"20090519"))->second;
    EXPECT_FALSE(changed.deleted);
    const CAppointment* ex = data.FindException(changed.uid);
    ASSERT_NE(ex, nullptr);
    EXPECT_TRUE(ex->isException);
    EXPECT_EQ(Utf8(ex->masterUid), "m");
    EXPECT_EQ(Utf8(ex->summary), "moved");
    EXPECT_NE(ex->uid, m.uid);
    // Without RRULE the EXDATE is dropped with the pattern.
    EXPECT_TRUE(data.masters.find(CBstr(u"plain"))->second.patternKey.IsEmpty());
}

TEST(Blocks, Tasks) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VTODO", "UID:t1", "PRIORITY:3", "DUE;VALUE=DATE:20090520", "COMPLETED:20090519T100000Z",
        "LOCATION:kept", "END:VTODO",
        "BEGIN:VTODO", "UID:t2", "PRIORITY:0", "DTSTART:20090501T080000Z", "DURATION:P1D", "END:VTODO",
        "BEGIN:VTODO", "UID:t3", "PRIORITY:5", "END:VTODO",
        "BEGIN:VTODO", "UID:t4", "PRIORITY:9", "END:VTODO",
        "END:VCALENDAR",
    }));
    const CAppointment& t1 = data.masters.find(CBstr(u"t1"))->second;
    EXPECT_TRUE(t1.isTask);
    EXPECT_EQ(t1.priority, PRIORITY_HIGH);
    EXPECT_DOUBLE_EQ(t1.dtEnd, Date(2009, 5, 20));
    EXPECT_DOUBLE_EQ(t1.recurrenceId, Date(2009, 5, 19, 10));
    ASSERT_EQ(t1.keptLines.size(), 1u);
    const CAppointment& t2 = data.masters.find(CBstr(u"t2"))->second;
    EXPECT_EQ(t2.priority, PRIORITY_NONE);
    EXPECT_DOUBLE_EQ(t2.dtEnd, Date(2009, 5, 2, 8));
    EXPECT_EQ(data.masters.find(CBstr(u"t3"))->second.priority, PRIORITY_NORMAL);
    EXPECT_EQ(data.masters.find(CBstr(u"t4"))->second.priority, PRIORITY_LOW);
}

TEST(Blocks, Alarms) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT", "UID:a",
        "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER;RELATED=END:PT15M", "X-WR-ALARMUID:al1", "END:VALARM",
        "BEGIN:VALARM", "ACTION:AUDIO", "TRIGGER:-PT5M", "X-WR-ALARMUID:al2", "END:VALARM",
        "END:VEVENT",
        "BEGIN:VEVENT", "UID:b",
        "BEGIN:VALARM", "TRIGGER;VALUE=DATE-TIME:20090512T083000Z", "X-WR-ALARMUID:al3", "END:VALARM",
        "END:VEVENT",
        "END:VCALENDAR",
    }));
    // A second alarm adds to the first: its trigger and UID replace the
    // first's, the other lines gather.
    const CAppointment& a = data.masters.find(CBstr(u"a"))->second;
    EXPECT_EQ(Utf8(a.alarm.alarmUid), "al2");
    EXPECT_EQ(a.alarm.triggerOffset, -5 * TICKS_PER_MINUTE);
    EXPECT_EQ(Utf8(a.alarm.triggerParams), "");
    ASSERT_EQ(a.alarm.keptLines.size(), 2u);
    EXPECT_EQ(Utf8(a.alarm.keptLines[1].Value()), "AUDIO");
    // Both blocks are there as read, for the writer.
    ASSERT_EQ(a.alarm.blocksAsRead.size(), 10u);
    EXPECT_EQ(Utf8(a.alarm.blocksAsRead[2]), "TRIGGER;RELATED=END:PT15M");
    EXPECT_TRUE(a.keptBlocks.empty());
    // One alarm with its UID: the fields say it all.
    const CAppointment& b = data.masters.find(CBstr(u"b"))->second;
    EXPECT_DOUBLE_EQ(b.alarm.triggerTime, Date(2009, 5, 12, 8, 30));
    EXPECT_TRUE(b.alarm.blocksAsRead.empty());
}

// Faults a broken or foreign file must not turn into lost items.
TEST(Blocks, UnterminatedSubComponentsKeepTheirEventsEnd) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT", "UID:a", "BEGIN:VALARM", "X-WR-ALARMUID:al", "TRIGGER:-PT5M", "END:VEVENT",
        "BEGIN:VEVENT", "UID:b", "BEGIN:X-THING", "DTSTART:20200101T000000Z", "END:VEVENT",
        "BEGIN:VEVENT", "UID:c", "SUMMARY:no end",
        "BEGIN:VTODO", "UID:d", "END:VTODO",
        "END:VCALENDAR",
    }));
    ASSERT_EQ(data.masters.size(), 4u);
    const CAppointment& a = data.masters.find(CBstr(u"a"))->second;
    EXPECT_EQ(Utf8(a.alarm.alarmUid), "al");
    const CAppointment& b = data.masters.find(CBstr(u"b"))->second;
    EXPECT_EQ(b.dtStart, NO_DATE);  // the sub-component's DTSTART is not the event's
    std::vector<std::string> block;
    for (auto& l : b.keptBlocks) block.push_back(Utf8(l));
    EXPECT_EQ(block, (std::vector<std::string>{"BEGIN:X-THING", "DTSTART:20200101T000000Z", "END:X-THING"}));
    EXPECT_EQ(Utf8(data.masters.find(CBstr(u"c"))->second.summary), "no end");
    EXPECT_TRUE(data.masters.find(CBstr(u"d"))->second.isTask);
}

// "BEGIN" without ':' names no component: it opens nothing (an alarm that
// held one got an "END:" of its own on the way out, which the next load
// dropped, and the second commit differed from the first).
TEST(Blocks, ABeginWithoutAColonOpensNothing) {
    const std::string text = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:u\nBEGIN:VALARM\nX-WR-ALARMUID:a\nBEGIN\n"
                             "END:VALARM\nBEGIN:X-KEPT\nBEGIN\nEND:X-KEPT\nEND:VEVENT\nEND:VCALENDAR\n";
    CCalendarData data = Load(text);
    const CAppointment& a = Only(data);
    EXPECT_TRUE(a.alarm.keptLines.empty());
    std::vector<std::string> block;
    for (auto& l : a.keptBlocks) block.push_back(Utf8(l));
    EXPECT_EQ(block, (std::vector<std::string>{"BEGIN:X-KEPT", "BEGIN", "END:X-KEPT"}));
    std::string once = Write(data);
    EXPECT_EQ(Write(Load(once)), once);
}

// A later VCALENDAR block's calendar properties that the first block has
// already are not kept twice; its components are kept whole, even when the
// first block has the same one.
TEST(Blocks, ALaterBlocksComponentsAreKeptWhole) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "X-WR-CALNAME:Home", "BEGIN:X-A", "X-V:1", "END:X-A", "END:VCALENDAR",
        "BEGIN:VCALENDAR", "X-WR-CALNAME:Home", "BEGIN:X-A", "X-V:1", "END:X-A", "BEGIN:X-B", "END:VCALENDAR",
    }));
    std::vector<std::string> kept;
    for (auto& l : data.keptLines) kept.push_back(Utf8(l));
    EXPECT_EQ(kept, (std::vector<std::string>{"X-WR-CALNAME:Home", "BEGIN:X-A", "X-V:1", "END:X-A", "BEGIN:X-A", "X-V:1",
                                              "END:X-A", "BEGIN:X-B", "END:X-B"}));
    std::string once = Write(data);
    EXPECT_EQ(Write(Load(once)), once);
}

TEST(Blocks, UnreadableDatesAreKeptAsRead) {
    CCalendarData data = Load(Ics({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "DTSTAMP:39941802T000000Z",
                                   "DTSTART;VALUE=PERIOD:19970101T180000Z/PT5H30M", "DT\x01" "END:20090101",
                                   "END:VEVENT", "END:VCALENDAR"}));
    const CAppointment& a = Only(data);
    EXPECT_EQ(a.dtStamp, NO_DATE);
    EXPECT_EQ(a.dtStart, NO_DATE);
    EXPECT_DOUBLE_EQ(a.dtEnd, Date(2009, 1, 1));  // the control character is not part of the name
    ASSERT_EQ(a.keptLines.size(), 2u);
    EXPECT_EQ(Utf8(a.keptLines[0].Name()), "DTSTAMP");
    EXPECT_EQ(Utf8(a.keptLines[1].Value()), "VALUE=PERIOD:19970101T180000Z/PT5H30M");
    std::string once = Write(data);
    EXPECT_EQ(Write(Load(once)), once);
}

// A lone CR is text in a text value (which the writer writes without it);
// anywhere else it would change what the line says once written without it,
// so it is dropped there.
TEST(Blocks, ALoneCrIsTextInTextValuesOnly) {
    std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\rb\r\nDESCRIPTION:one\rtwo\r\n"
                       "SUMMA\rRY;LANGUAGE=e\rn:x\ry\r\nDTST\rART:20090101T100000Z\r\nX-A:c\rd\r\n"
                       "EN\rD:VEVENT\r\nEND:VCALENDAR\r\n";
    CCalendarData data = Load(text);
    const CAppointment& a = Only(data);
    EXPECT_EQ(Utf8(a.uid), "ab");
    EXPECT_EQ(Utf8(a.description), "one\rtwo");
    EXPECT_EQ(Utf8(a.summary), "x\ry");
    EXPECT_EQ(Utf8(a.summaryParams), "LANGUAGE=en");
    EXPECT_DOUBLE_EQ(a.dtStart, Date(2009, 1, 1, 10));
    ASSERT_EQ(a.keptLines.size(), 1u);
    EXPECT_EQ(Utf8(a.keptLines[0].Value()), "cd");
    std::string once = Write(data);
    EXPECT_NE(once.find("DESCRIPTION:onetwo\r\n"), std::string::npos) << once;
    EXPECT_EQ(Write(Load(once)), once);
}

TEST(Blocks, RulesOfMastersReadTwiceAndOfChangedOccurrences) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        // A changed occurrence with a rule of its own gets a pattern of its
        // own, with its deleted occurrence.
        "BEGIN:VEVENT", "UID:m", "RECURRENCE-ID:20060104T120000Z", "RRULE:FREQ=DAILY;COUNT=5",
        "EXDATE:20060105T120000Z", "END:VEVENT",
        // A master read twice: the later one, and only its rule, stays.
        "BEGIN:VEVENT", "UID:x", "RRULE:FREQ=DAILY", "END:VEVENT",
        "BEGIN:VEVENT", "UID:x", "SUMMARY:again", "END:VEVENT",
        // Two rules make one: the second's parts are added to the first's.
        "BEGIN:VEVENT", "UID:y", "RRULE:FREQ=WEEKLY;BYDAY=MO", "RRULE:FREQ=WEEKLY;BYDAY=FR;COUNT=4", "END:VEVENT",
        "END:VCALENDAR",
    }));
    ASSERT_EQ(data.patterns.size(), 2u);
    ASSERT_EQ(data.exceptions.size(), 1u);
    const CAppointment& ex = data.exceptions.begin()->second;
    EXPECT_TRUE(ex.keptLines.empty());
    const CRecurrencePattern* own = data.FindPattern(ex.patternKey);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->uid, ex.uid);
    EXPECT_EQ(own->count, 5);
    EXPECT_EQ(own->exceptions.size(), 1u);
    EXPECT_EQ(Utf8(data.masters.find(CBstr(u"x"))->second.summary), "again");
    const CRecurrencePattern* both = data.PatternOf(data.masters.find(CBstr(u"y"))->second);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->byDay, DAY_MO | DAY_FR);
    EXPECT_EQ(both->count, 4);
    EXPECT_TRUE(both->originalRule.IsEmpty());
}

TEST(Blocks, ComponentsWithoutUidGetStableOnes) {
    std::string text = Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT", "SUMMARY:one", "END:VEVENT",
        "BEGIN:VEVENT", "SUMMARY:two", "END:VEVENT",
        "BEGIN:VEVENT", "SUMMARY:two", "END:VEVENT",
        "BEGIN:VTODO", "SUMMARY:task", "END:VTODO",
        "END:VCALENDAR",
    });
    CCalendarData first = Load(text), second = Load(text);
    ASSERT_EQ(first.masters.size(), 4u);
    auto a = first.masters.begin();
    auto b = second.masters.begin();
    for (; a != first.masters.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->first.Length(), 36u);
    }
}

TEST(Calendar, EncodingsAndHeader) {
    std::string body = Ics({"BEGIN:VCALENDAR", "VERSION;X=1:2.0", "PRODID:-//Test//EN", "X-WR-CALNAME:Home",
                            "BEGIN:VEVENT", "UID:x", "END:VEVENT", "END:VCALENDAR"});
    CCalendarData data;
    data.SetDefaultHeader();
    std::string bom8 = "\xEF\xBB\xBF" + body;
    ASSERT_EQ(ReadCalendar(reinterpret_cast<const BYTE*>(bom8.data()), bom8.size(), data), S_OK);
    EXPECT_EQ(data.encoding, ENCODING_UTF8);
    EXPECT_EQ(Utf8(data.version), "2.0");
    EXPECT_EQ(Utf8(data.prodId), "-//Test//EN");
    EXPECT_EQ(Utf8(data.calScale), "GREGORIAN");  // kept from before
    ASSERT_EQ(data.keptLines.size(), 1u);
    EXPECT_EQ(Utf8(data.keptLines[0]), "X-WR-CALNAME:Home");
    EXPECT_EQ(data.masters.size(), 1u);

    std::string bom16 = "\xFF\xFE" + Utf16Le(body);
    CCalendarData wide;
    ASSERT_EQ(ReadCalendar(reinterpret_cast<const BYTE*>(bom16.data()), bom16.size(), wide), S_OK);
    EXPECT_EQ(wide.encoding, ENCODING_UTF16LE);
    EXPECT_EQ(wide.masters.size(), 1u);

    // Big-endian UTF-16 and other text are no calendars.
    std::string be = "\xFE\xFF" + body;
    CCalendarData none;
    EXPECT_EQ(ReadCalendar(reinterpret_cast<const BYTE*>(be.data()), be.size(), none), S_FALSE);
    EXPECT_TRUE(none.masters.empty());
    std::string lf = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nSUMMARY:a\n b\nEND:VEVENT\nEND:VCALENDAR\n";
    CCalendarData lfData = Load(lf);
    EXPECT_EQ(Utf8(Only(lfData).summary), "ab");
}
