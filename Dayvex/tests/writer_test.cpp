// The iCalendar writer.
#include "TestSupport.h"

using namespace dvtest;

namespace {

// Puts one content line through a fresh writer, so the result includes the folds and the closing
// CRLF that WriteContentLine adds.
std::string Line(std::u16string_view text) {
    CContentWriter w;
    WriteContentLine(w, text);
    return w.Bytes();
}

// A failed write is reported here through EXPECT_EQ, but the bytes are still returned, so the
// caller's comparison also shows how far the writer got. One call can give several blocks: a
// recurring master brings its changed occurrences with it from `data`.
std::string EventText(const CAppointment& a, const CCalendarData& data) {
    CContentWriter w;
    EXPECT_EQ(WriteVEvent(w, a, data), S_OK);
    return w.Bytes();
}

// Cuts the TRIGGER line out of a whole alarm block, without its CRLF, so the cases can compare
// durations alone. Were there no TRIGGER, `at` would be npos and substr would throw
// std::out_of_range, not return an empty text.
std::string AlarmText(LONGLONG offset) {
    CAlarm alarm;
    alarm.alarmUid = u"al";
    alarm.triggerOffset = offset;
    CContentWriter w;
    WriteVAlarm(w, alarm);
    std::string s = w.Bytes();
    size_t at = s.find("TRIGGER");
    return s.substr(at, s.find("\r\n", at) - at);
}

// The result code is not looked at: a rule that is not written shows as an empty string, which the
// tests compare with "".
std::string RuleText(const CRecurrencePattern& p) {
    CContentWriter w;
    WriteRRule(w, p);
    return w.Bytes();
}

}  // namespace

TEST(ContentLine, FoldsAt75OctetsWithoutSplittingCharacters) {
    // The space that opens a continuation line counts towards its 75 octets, so the first line
    // takes 75 characters and the next ones 74: 75 + 74 + 51 = 200.
    std::u16string ascii(200, u'x');
    EXPECT_EQ(Line(ascii), std::string(75, 'x') + "\r\n " + std::string(74, 'x') + "\r\n " + std::string(51, 'x') + "\r\n");
    EXPECT_EQ(Line(u""), "\r\n");
    // 74 ASCII octets then a two-octet character: the character moves whole.
    std::u16string mixed = std::u16string(74, u'a') + u"\u00E9b";
    EXPECT_EQ(Line(mixed), std::string(74, 'a') + "\r\n \xC3\xA9" "b\r\n");
    // Control characters never reach the file; a lone surrogate becomes U+FFFD.
    EXPECT_EQ(Line(u"UID:a\r\nBEGIN:VEVENT\x01"), "UID:aBEGIN:VEVENT\r\n");
    EXPECT_EQ(Line(std::u16string(u"X:") + char16_t(0xD800)), "X:\xEF\xBF\xBD\r\n");
    // What is left once they are dropped is converted as a whole: the two
    // halves of a pair they stood between make one character again.
    EXPECT_EQ(Line(u"X:\xD83D\x01\xDE00"), "X:\xF0\x9F\x98\x80\r\n");
}

// A line that is left out (its date cannot be written, its text escapes to
// nothing) leaves nothing behind, however far it had got.
TEST(ContentLine, ALineLeftOutLeavesNothing) {
    CContentWriter w;
    WriteContentLine(w, u"BEGIN:VEVENT");
    const std::string before = w.Bytes();
    // The zone name of 3000 characters would fill many folded lines before the date 1e12, which is
    // far past the year 9999, turns out unwritable. The bytes must still equal those taken before
    // the call.
    EXPECT_EQ(WriteDateTimeTz(w, u"DTSTART", std::u16string(3000, u'z'), 1e12), E_INVALIDARG);
    EXPECT_EQ(w.Bytes(), before);
    CCalendarData data;
    CAppointment a;
    a.uid = u"u";
    // The lone CR escapes to nothing, so the property has no value to write. The 3000 characters
    // of parameters stand before the value in the line and have to go with it.
    a.summaryParams = std::u16string(3000, u'p');
    a.summary = u"\r";
    std::string event = EventText(a, data);
    EXPECT_EQ(event.find("SUMMARY"), std::string::npos) << event.substr(0, 200);
}

TEST(ContentLine, EscapedText) {
    CBstr out;
    // Comma, semicolon and backslash gain a backslash, and CR LF becomes the two characters \n.
    // Colon, quote and tab stay as they are, and the control character 0x02 is dropped.
    EXPECT_EQ(EscapeText(u"a,b;c\\d\r\ne:f\"g\th\x02", out), S_OK);
    EXPECT_EQ(Utf8(out), "a\\,b\\;c\\\\d\\ne:f\"g\th");
    // Empty text gives S_FALSE, which still passes SUCCEEDED; a caller has to compare with S_OK to
    // know that there is something to write.
    EXPECT_EQ(EscapeText(u"", out), S_FALSE);
    EXPECT_EQ(FormatEscapedProperty(u"TZNAME", u"A,B", out), S_OK);
    EXPECT_EQ(Utf8(out), "TZNAME:A\\,B");
}

TEST(DateForms, UtcDateAndZone) {
    CContentWriter w;
    // Without a zone the time is written as UTC with a closing Z. With one, the Z goes and TZID
    // names the zone, in quotes when the name holds a colon, since a bare colon would end the
    // parameters. WriteDate drops the hour.
    WriteDateTimeTz(w, u"DTSTART", u"", Date(2009, 5, 12, 10));
    WriteDateTimeTz(w, u"DTSTART", u"Zone:1", Date(2009, 5, 12, 10));
    WriteDateTimeTz(w, u"DTSTART", u"Eastern Time (US & Canada)", Date(2009, 5, 12, 10));
    WriteDate(w, u"DTSTART", Date(2009, 5, 12, 10));
    WriteIntProperty(w, u"SEQUENCE", -3);
    // A zone name of any length is written whole.
    WriteDateTimeTz(w, u"DTEND", std::u16string(300, u'z'), Date(2009, 5, 12, 11));
    std::string s = w.Bytes();
    EXPECT_EQ(s.substr(0, s.find("DTEND")),
              "DTSTART:20090512T100000Z\r\n"
              "DTSTART;TZID=\"Zone:1\":20090512T100000\r\n"
              "DTSTART;TZID=Eastern Time (US & Canada):20090512T100000\r\n"
              "DTSTART;VALUE=DATE:20090512\r\n"
              "SEQUENCE:-3\r\n");
    // The DTEND line is longer than 75 octets and so is folded. Reading it back undoes the folds,
    // which lets the test check the length of the name without fixing where the folds fall.
    CCalendarData reread = Load("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n" + s.substr(s.find("DTEND")) +
                                "END:VEVENT\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(Only(reread).tzEnd.Length(), 300u);
}

// Offsets are in ticks, negative before the start, and the minus sign goes in front of the P.
// Units that come to zero are left out: 2 hours and 5 seconds give PT2H5S, without 0M. Zero counts
// as a whole number of weeks, hence P0W.
TEST(Alarms, TriggerKeepsItsSign) {
    struct { LONGLONG offset; const char* text; } cases[] = {
        {-15 * TICKS_PER_MINUTE, "TRIGGER:-PT15M"},
        {-TICKS_PER_DAY, "TRIGGER:-P1D"},
        {-(TICKS_PER_DAY + 30 * TICKS_PER_SECOND), "TRIGGER:-P1DT30S"},
        {15 * TICKS_PER_MINUTE, "TRIGGER:PT15M"},
        {0, "TRIGGER:P0W"},
        {-2 * TICKS_PER_WEEK, "TRIGGER:-P2W"},
        {-(TICKS_PER_WEEK + TICKS_PER_DAY), "TRIGGER:-P8D"},
        {-(2 * TICKS_PER_HOUR + 5 * TICKS_PER_SECOND), "TRIGGER:-PT2H5S"},
    };
    for (auto c : cases) EXPECT_EQ(AlarmText(c.offset), c.text) << c.offset;
}

TEST(Alarms, BlockForms) {
    CAlarm none;
    CContentWriter w;
    // An alarm with its default fields is refused, and the writer must stay empty: a BEGIN:VALARM
    // without its end would spoil the calendar around it.
    EXPECT_EQ(WriteVAlarm(w, none), E_FAIL);
    EXPECT_TRUE(w.Bytes().empty());
    // With no kept lines the writer supplies ACTION:DISPLAY and a DESCRIPTION itself. A trigger at
    // a fixed time needs VALUE=DATE-TIME, because a TRIGGER without it is read as a duration.
    CAlarm plain;
    plain.alarmUid = u"al";
    plain.triggerTime = Date(2009, 5, 12, 8, 30);
    WriteVAlarm(w, plain);
    EXPECT_EQ(w.Bytes(),
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\n"
              "TRIGGER;VALUE=DATE-TIME:20090512T083000Z\r\nX-WR-ALARMUID:al\r\nEND:VALARM\r\n");
    // Kept lines take the place of the supplied ACTION and DESCRIPTION. The `true` on ATTACH marks
    // a value that begins with parameters, so it is joined to the name with a semicolon and not a
    // colon.
    CAlarm kept;
    kept.alarmUid = u"al";
    kept.triggerOffset = -5 * TICKS_PER_MINUTE;
    kept.triggerParams = u"RELATED=END";
    kept.keptLines.emplace_back(u"ACTION", u"AUDIO");
    kept.keptLines.emplace_back(u"ATTACH", u"FMTTYPE=audio/basic:ftp://x/y", true);
    // The writer adds to what it holds, so without this the plain alarm's block would stand in
    // front of the one compared below.
    w.Clear();
    WriteVAlarm(w, kept);
    EXPECT_EQ(w.Bytes(),
              "BEGIN:VALARM\r\nACTION:AUDIO\r\nATTACH;FMTTYPE=audio/basic:ftp://x/y\r\n"
              "TRIGGER;RELATED=END:-PT5M\r\nX-WR-ALARMUID:al\r\nEND:VALARM\r\n");
}

TEST(Rules, Forms) {
    CRecurrencePattern p;
    EXPECT_EQ(RuleText(p), "");  // freq -1: no rule
    p.freq = FREQ_MONTHLY_NTH;
    p.instance = 2;
    p.byDay = DAY_MO;
    EXPECT_EQ(RuleText(p), "RRULE:FREQ=MONTHLY;BYDAY=2MO\r\n");
    p.byDay = DAY_MO | DAY_WE;
    p.byMonthDay = -1;
    EXPECT_EQ(RuleText(p), "RRULE:FREQ=MONTHLY;BYDAY=2MO,WE;BYMONTHDAY=-1\r\n");
    // `instance` is set here too, yet BYDAY comes out as SU,SA without a number: the number
    // belongs to FREQ_MONTHLY_NTH. The kept WKST part follows the parts made from fields.
    CRecurrencePattern w;
    w.freq = FREQ_WEEKLY;
    w.instance = 2;
    w.byDay = DAY_SU | DAY_SA;
    w.interval = 2;
    w.until = Date(2009, 6, 1);
    w.keptParts.emplace_back(u"WKST", u"SU");
    EXPECT_EQ(RuleText(w), "RRULE:FREQ=WEEKLY;UNTIL=20090601T000000Z;INTERVAL=2;BYDAY=SU,SA;WKST=SU\r\n");
    CRecurrencePattern m;
    m.freq = FREQ_MONTHLY;
    m.byMonthDay = 15;
    m.count = 10;
    EXPECT_EQ(RuleText(m), "RRULE:FREQ=MONTHLY;COUNT=10\r\n");
    m.freq = 4;  // names no frequency
    EXPECT_EQ(RuleText(m), "");
}

TEST(Rules, UnrepresentableRuleIsWrittenAsReadUntilChanged) {
    // Event a has a day with a number in a yearly rule and b a frequency of minutes, which the
    // pattern's fields do not express, so their text must survive. Event c can be expressed: its
    // days are put in week order and INTERVAL=1, the default, is dropped.
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "DTSTART:19970902T090000Z",
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10", "END:VEVENT",
        "BEGIN:VEVENT", "UID:b", "DTSTART:19970902T090000Z", "RRULE:FREQ=MINUTELY;INTERVAL=15;COUNT=6", "END:VEVENT",
        "BEGIN:VEVENT", "UID:c", "DTSTART:19970902T090000Z", "RRULE:FREQ=WEEKLY;BYDAY=WE,MO;INTERVAL=1",
        "END:VEVENT", "END:VCALENDAR",
    }));
    std::string out = Write(data);
    EXPECT_NE(out.find("RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"), std::string::npos);
    EXPECT_NE(out.find("RRULE:FREQ=MINUTELY;INTERVAL=15;COUNT=6\r\n"), std::string::npos);
    // A rule the fields express is written in the writer's own form.
    EXPECT_NE(out.find("RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n"), std::string::npos);
    // Once a client changes the rule, the fields are written.
    CRecurrencePattern& yearly = data.patterns.find(data.masters.find(CBstr(u"a"))->second.patternKey)->second;
    // `yearly` refers to the pattern inside `data`, so the next Write sees the change. From then
    // on the text that was read no longer counts: BYDAY=-1SU is gone, while BYMONTH=10, which a
    // field holds, stays.
    yearly.count = 3;
    EXPECT_NE(Write(data).find("RRULE:FREQ=YEARLY;COUNT=3;BYMONTH=10\r\n"), std::string::npos);
}

// Both blocks carry UID m, and the second one's RECURRENCE-ID makes it an exception of the first.
// One WriteVEvent call on the master therefore writes both, the exception first.
TEST(Events, PropertyOrderExceptionsAndExDates) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT", "UID:m", "DTSTAMP:20090501T000000Z", "DTSTART;TZID=Zone A:20090505T093000",
        "DTEND;TZID=Zone A:20090505T103000", "RRULE:FREQ=WEEKLY;BYDAY=TU",
        "EXDATE:20090512T133000Z", "EXDATE;TZID=Zone B:20090526T153000", "SUMMARY:Weekly", "LOCATION:Room",
        "DESCRIPTION:Notes", "URL:http://x", "ATTENDEE;CN=\"Doe, J\":MAILTO:j@x", "X-A:1", "END:VEVENT",
        "BEGIN:VEVENT", "UID:m", "RECURRENCE-ID;TZID=Zone A:20090519T093000", "DTSTAMP:20090501T000000Z",
        "DTSTART;TZID=Zone A:20090519T113000", "SEQUENCE:3", "SUMMARY:Moved", "END:VEVENT",
        "END:VCALENDAR",
    }));
    const CAppointment& m = data.masters.begin()->second;
    // The whole text is compared, so a change to the order of properties fails here even where
    // readers would not mind. The order is the writer's own: RRULE stands before LOCATION and UID
    // comes last. The master was read without a SEQUENCE and gets 0, while the exception keeps its
    // 3.
    EXPECT_EQ(EventText(m, data),
              "BEGIN:VEVENT\r\n"
              "DTSTAMP:20090501T000000Z\r\n"
              "DTSTART;TZID=Zone A:20090519T113000\r\n"
              "RECURRENCE-ID;TZID=Zone A:20090519T093000\r\n"
              "SEQUENCE:3\r\n"
              "SUMMARY:Moved\r\n"
              "UID:m\r\n"
              "END:VEVENT\r\n"
              "BEGIN:VEVENT\r\n"
              "ATTENDEE;CN=\"Doe, J\":MAILTO:j@x\r\n"
              "DESCRIPTION:Notes\r\n"
              "DTSTAMP:20090501T000000Z\r\n"
              "DTSTART;TZID=Zone A:20090505T093000\r\n"
              "DTEND;TZID=Zone A:20090505T103000\r\n"
              "EXDATE:20090512T133000Z\r\n"
              "EXDATE;TZID=\"Zone B\":20090526T153000\r\n"
              "RRULE:FREQ=WEEKLY;BYDAY=TU\r\n"
              "LOCATION:Room\r\n"
              "SEQUENCE:0\r\n"
              "SUMMARY:Weekly\r\n"
              "URL:\"http://x\"\r\n"
              "X-A:1\r\n"
              "UID:m\r\n"
              "END:VEVENT\r\n");
}

TEST(Events, AllDayMastersWriteDates) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:m", "DTSTAMP:20090501T000000Z", "DTSTART;VALUE=DATE:20090505",
        "DTEND;VALUE=DATE:20090506", "RRULE:FREQ=DAILY;COUNT=5", "EXDATE;VALUE=DATE:20090507", "END:VEVENT",
        "END:VCALENDAR",
    }));
    std::string s = EventText(data.masters.begin()->second, data);
    // Searching for the three lines as one string also checks that they stand next to each other.
    // EXDATE has to be a date as well, since the occurrences of a master that starts on a date are
    // dates.
    EXPECT_NE(s.find("DTSTART;VALUE=DATE:20090505\r\nDTEND;VALUE=DATE:20090506\r\nEXDATE;VALUE=DATE:20090507\r\n"),
              std::string::npos)
        << s;
}

// Each value holds a line break that would start a new line if written as stored. SUMMARY is
// escaped text and turns it into \n; UID, URL and the attendee's address drop it, so what follows
// stays inside the same line.
TEST(Events, ValuesAsStoredCannotForgeLines) {
    CCalendarData data;
    CAppointment a;
    a.uid = u"x\r\nEND:VEVENT\r\nBEGIN:VEVENT";
    a.url = u"http://a\nb";
    a.summary = u"one\r\ntwo";
    CAttendee at;
    at.mailto = u"m@x\r\nX-EVIL:1";
    at.cn = u"N\"a\\me";
    a.attendees.emplace(at.mailto, at);
    data.masters.emplace(a.uid, a);
    std::string s = EventText(data.masters.begin()->second, data);
    // In CN the quote is dropped and the backslash doubled. The unset DTSTAMP is still written, as
    // the year 4501, while the unset DTSTART is left out.
    EXPECT_EQ(s,
              "BEGIN:VEVENT\r\n"
              "ATTENDEE;CN=Na\\\\me:MAILTO:m@xX-EVIL:1\r\n"
              "DTSTAMP:45010101T000000Z\r\n"
              "SUMMARY:one\\ntwo\r\n"
              "URL:\"http://ab\"\r\n"
              "UID:xEND:VEVENTBEGIN:VEVENT\r\n"
              "END:VEVENT\r\n");
    // Reading the block back turns the doubled backslash of CN into one again. The dropped quote
    // does not come back.
    CCalendarData reread = Load("BEGIN:VCALENDAR\r\n" + s + "END:VCALENDAR\r\n");
    EXPECT_EQ(Utf8(Only(reread).attendees.begin()->second.cn), "Na\\me");
}

// Values are written many characters at a time where they are plain: what
// each form changes is found wherever in a long value it stands.
TEST(Events, LongValuesKeepTheirForms) {
    // Moving the special characters from position 0 to 19 puts them at the start, inside and at
    // the end of a run of plain ones. The longest line searched for, ATTENDEE at n = 19, has 57
    // octets, so no fold can break up the text looked for.
    for (size_t n = 0; n < 20; ++n) {
        const std::u16string lead(n, u'a'), tail(9, u'b');
        const std::string lead8(n, 'a'), tail8(9, 'b');
        CCalendarData data;
        CAppointment a;
        a.uid = lead + u"\x01" + tail;
        a.summary = lead + u",;\\\t\"z" + tail;
        CAttendee at;
        at.mailto = u"m@x";
        // The comma makes CN need quotes around it, unlike the name in the test above. The quote
        // within the name is dropped all the same.
        at.cn = lead + u"\"\\,z" + tail;
        a.attendees.emplace(at.mailto, at);
        std::string s = EventText(a, data);
        EXPECT_NE(s.find("\r\nSUMMARY:" + lead8 + "\\,\\;\\\\\t\"z" + tail8 + "\r\n"), std::string::npos) << s;
        EXPECT_NE(s.find("\r\nATTENDEE;CN=\"" + lead8 + "\\\\,z" + tail8 + "\":MAILTO:m@x\r\n"), std::string::npos) << s;
        EXPECT_NE(s.find("\r\nUID:" + lead8 + tail8 + "\r\n"), std::string::npos) << s;
    }
}

// A task uses the appointment's fields in its own way: dtEnd becomes DUE, and both it and dtStart
// lose their time of day, so 17:30 on the 20th is written as 20090520.
TEST(Tasks, DatesOnlyAndPriorities) {
    CAppointment t;
    t.isTask = VARIANT_TRUE;
    t.uid = u"t";
    t.dtStamp = Date(2009, 5, 1);
    t.dtStart = Date(2009, 5, 12, 8);
    t.dtEnd = Date(2009, 5, 20, 17, 30);
    // For a task this field holds the time of completion and is written as COMPLETED, not as
    // RECURRENCE-ID.
    t.recurrenceId = Date(2009, 5, 19, 10);
    t.priority = PRIORITY_NORMAL;
    t.summary = u"Do it";
    CCalendarData data;
    EXPECT_EQ(EventText(t, data),
              "BEGIN:VTODO\r\n"
              "COMPLETED:20090519T100000Z\r\n"
              "DTSTAMP:20090501T000000Z\r\n"
              "DTSTART;VALUE=DATE:20090512\r\n"
              "DUE;VALUE=DATE:20090520\r\n"
              "PRIORITY:5\r\n"
              "SUMMARY:Do it\r\n"
              "UID:t\r\n"
              "END:VTODO\r\n");
    // Together with the 5 above, this fixes the number written for each of the three priorities;
    // in iCalendar 1 is the highest and 9 the lowest.
    for (auto c : {std::pair<LONG, const char*>{PRIORITY_LOW, "PRIORITY:6"}, {PRIORITY_HIGH, "PRIORITY:1"}}) {
        t.priority = c.first;
        EXPECT_NE(EventText(t, data).find(c.second), std::string::npos);
    }
}

TEST(Calendar, HeaderKeptLinesAndNoZoneWithoutRules) {
    CCalendarData data;
    data.SetDefaultHeader();
    EXPECT_EQ(Write(data),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Microsoft Corporation//Windows Calendar 1.0//EN\r\n"
              "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\nEND:VCALENDAR\r\n");
    // The zone is well formed, but no event has a rule or names Z, so the output has no VTIMEZONE.
    // The header lines come back as read, without the CALSCALE and METHOD of the default header.
    CCalendarData withZone = Load(Ics({
        "BEGIN:VCALENDAR", "VERSION:2.0", "X-WR-CALNAME:Home", "BEGIN:VTIMEZONE", "TZID:Z", "BEGIN:STANDARD",
        "DTSTART:20000101T000000", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0100", "END:STANDARD", "END:VTIMEZONE",
        "BEGIN:VEVENT", "UID:a", "DTSTAMP:20090101T000000Z", "END:VEVENT", "END:VCALENDAR",
    }));
    std::string plain = Write(withZone);
    EXPECT_EQ(plain, Ics({"BEGIN:VCALENDAR", "VERSION:2.0", "X-WR-CALNAME:Home", "BEGIN:VEVENT",
                          "DTSTAMP:20090101T000000Z", "UID:a", "END:VEVENT", "END:VCALENDAR"}));
}

// Where an item holds what one iCalendar line cannot carry as it is, the
// writer picks the valid form; each name says which form and why.
TEST(ValidForms, OneExDateLinePerZoneBecauseALineCarriesOneTzid) {
    // The two exceptions in zone A share a line although others stand between them in the input.
    // The lines follow the order in which each zone first appears: A, then UTC, then B.
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:m", "DTSTART;TZID=A:20090505T090000", "RRULE:FREQ=DAILY;COUNT=9",
        "EXDATE;TZID=A:20090506T090000", "EXDATE:20090507T070000Z", "EXDATE;TZID=B:20090508T100000",
        "EXDATE;TZID=A:20090509T090000", "END:VEVENT", "END:VCALENDAR",
    }));
    std::string s = EventText(data.masters.begin()->second, data);
    EXPECT_NE(s.find("EXDATE;TZID=\"A\":20090506T090000,20090509T090000\r\n"
                     "EXDATE:20090507T070000Z\r\n"
                     "EXDATE;TZID=\"B\":20090508T100000\r\n"),
              std::string::npos)
        << s;
}

TEST(ValidForms, AllDayExceptionsNameTheirOccurrenceByDateBecauseTheirMasterStartsOnADate) {
    // The occurrence of 7 May is moved to the 8th. RECURRENCE-ID keeps the original day, by which
    // a reader finds the occurrence to replace, and DTSTART gives the new one.
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:m", "DTSTART;VALUE=DATE:20090505", "RRULE:FREQ=DAILY;COUNT=5",
        "END:VEVENT", "BEGIN:VEVENT", "UID:m", "RECURRENCE-ID;VALUE=DATE:20090507", "DTSTART;VALUE=DATE:20090508",
        "END:VEVENT", "END:VCALENDAR",
    }));
    std::string s = EventText(data.masters.begin()->second, data);
    EXPECT_NE(s.find("DTSTART;VALUE=DATE:20090508\r\nRECURRENCE-ID;VALUE=DATE:20090507\r\n"), std::string::npos) << s;
}

TEST(ValidForms, WeeksOnlyForWholeWeeksBecauseADurationInWeeksTakesNoOtherUnit) {
    EXPECT_EQ(AlarmText(-2 * TICKS_PER_WEEK), "TRIGGER:-P2W");
    EXPECT_EQ(AlarmText(-(TICKS_PER_WEEK + TICKS_PER_DAY)), "TRIGGER:-P8D");  // not -P1W1D
    // One hour over a week rules out the W form, so the week is counted as 7 days and the hour
    // follows the T.
    EXPECT_EQ(AlarmText(-(TICKS_PER_WEEK + TICKS_PER_HOUR)), "TRIGGER:-P7DT1H");
}

TEST(ValidForms, NegativeCountIsLeftOutBecauseACountIsPositive) {
    CRecurrencePattern p;
    p.freq = FREQ_DAILY;
    // The rule itself is still written, and without COUNT or UNTIL it repeats without end.
    p.count = -3;
    EXPECT_EQ(RuleText(p), "RRULE:FREQ=DAILY\r\n");
}
