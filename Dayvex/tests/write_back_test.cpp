// What other programs write comes back out whole: zones, calendar blocks,
// overrides without a master or rule, deleted and moved occurrences in their
// own zones, alarms the one alarm of an item cannot hold. (The COM tests read
// such calendars back with libical.)
#include "TestSupport.h"

using namespace dvtest;

namespace {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

size_t CountOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::string Zone(const char* tzid, const char* offset) {
    return Ics({"BEGIN:VTIMEZONE"}) + "TZID:" + tzid + "\r\n" +
           Ics({"BEGIN:STANDARD", "DTSTART:19700101T000000"}) + "TZOFFSETFROM:" + offset + "\r\nTZOFFSETTO:" + offset +
           "\r\n" + Ics({"END:STANDARD", "END:VTIMEZONE"});
}

}  // namespace

TEST(WriteBack, EveryZoneThatAnItemNamesKeepsItsDefinition) {
    std::string zones = Zone("/example.org/Europe/Berlin", "+0100") + Zone("Pacific (mine)", "-0800") +
                        Zone("Nobody's", "+0300");
    std::string single = Ics({"BEGIN:VEVENT", "UID:a", "DTSTART;TZID=/example.org/Europe/Berlin:20090505T090000",
                              "DTEND;TZID=\"Pacific (mine)\":20090505T010000", "END:VEVENT"});
    // Without a rule anywhere the calendar's own block is not written, but
    // the blocks the items name are, as read.
    std::string out = Write(Load("BEGIN:VCALENDAR\r\n" + zones + single + "END:VCALENDAR\r\n"));
    EXPECT_TRUE(Has(out, Zone("/example.org/Europe/Berlin", "+0100"))) << out;
    EXPECT_TRUE(Has(out, Zone("Pacific (mine)", "-0800"))) << out;
    EXPECT_FALSE(Has(out, "Nobody's")) << out;
    // With a rule, the block written for the calendar (the first known, as the
    // machine's zone is none of them) comes once, then the others named.
    std::string recurring = Ics({"BEGIN:VEVENT", "UID:b", "DTSTART;TZID=Pacific (mine):20090505T090000",
                                 "RRULE:FREQ=DAILY;COUNT=2", "EXDATE;TZID=Nobody's:20090506T090000", "END:VEVENT"});
    out = Write(Load("BEGIN:VCALENDAR\r\n" + zones + single + recurring + "END:VCALENDAR\r\n"));
    EXPECT_EQ(CountOf(out, "BEGIN:VTIMEZONE"), 3u) << out;
    EXPECT_EQ(CountOf(out, "TZID:/example.org/Europe/Berlin\r\n"), 1u) << out;
    EXPECT_LT(out.find("TZID:/example.org/Europe/Berlin\r\n"), out.find("TZID:Nobody"));
    EXPECT_EQ(Write(Load(out)), out);
}

TEST(WriteBack, ItemsOfEveryCalendarBlockAreKept) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//First//EN", "X-WR-CALNAME:Work", "BEGIN:VEVENT", "UID:a",
        "END:VEVENT", "END:VCALENDAR",
        "a line between the calendars belongs to neither",
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Second//EN", "X-WR-CALNAME:Work", "X-WR-CALDESC:more",
        "BEGIN:VEVENT", "UID:b", "END:VEVENT", "BEGIN:VTODO", "UID:c", "END:VTODO", "END:VCALENDAR",
    }));
    EXPECT_EQ(data.masters.size(), 3u);
    EXPECT_EQ(Utf8(data.prodId), "-//First//EN");
    std::vector<std::string> kept;
    for (const CBstr& l : data.keptLines) kept.push_back(Utf8(l));
    EXPECT_EQ(kept, (std::vector<std::string>{"X-WR-CALNAME:Work", "X-WR-CALDESC:more"}));
    std::string out = Write(data);
    EXPECT_EQ(CountOf(out, "BEGIN:VCALENDAR"), 1u);
    EXPECT_EQ(Write(Load(out)), out);
}

TEST(WriteBack, OverridesWithoutAMasterOrItsRuleAreWrittenBack) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        // Whose master is in no file here: written alone.
        "BEGIN:VEVENT", "UID:gone", "RECURRENCE-ID:20090615T140000Z", "SUMMARY:orphan", "END:VEVENT",
        // A master that recurs by RDATE only, its override after it.
        "BEGIN:VEVENT", "UID:r", "DTSTART:20090701T010000Z", "RDATE:20090708T010000Z", "SUMMARY:rdates", "END:VEVENT",
        "BEGIN:VEVENT", "UID:r", "RECURRENCE-ID:20090708T010000Z", "DTSTART:20090708T050000Z",
        "SUMMARY:later", "END:VEVENT",
        // A rule, and two overrides of occurrences on one day: both stay.
        "BEGIN:VEVENT", "UID:h", "DTSTART:20090801T080000Z", "RRULE:FREQ=HOURLY;COUNT=3", "END:VEVENT",
        "BEGIN:VEVENT", "UID:h", "RECURRENCE-ID:20090801T090000Z", "SUMMARY:nine", "END:VEVENT",
        "BEGIN:VEVENT", "UID:h", "RECURRENCE-ID:20090801T100000Z", "SUMMARY:ten", "END:VEVENT",
        "END:VCALENDAR",
    }));
    std::string out = Write(data);
    for (const char* piece : {"SUMMARY:orphan", "SUMMARY:later", "SUMMARY:nine", "SUMMARY:ten"})
        EXPECT_TRUE(Has(out, piece)) << piece << "\n" << out;
    // Each is written before its master, the orphan after every master.
    EXPECT_LT(out.find("SUMMARY:later"), out.find("SUMMARY:rdates"));
    EXPECT_GT(out.find("SUMMARY:orphan"), out.find("SUMMARY:rdates"));
    EXPECT_EQ(Write(Load(out)), out);
    // A master a client deletes takes its overrides out of the file with it,
    // as ever; the orphan stays.
    data.masters.erase(CBstr(u"r"));
    out = Write(data);
    EXPECT_FALSE(Has(out, "SUMMARY:later"));
    EXPECT_TRUE(Has(out, "SUMMARY:orphan"));
}

TEST(WriteBack, DeletedAndMovedOccurrencesKeepTheirOwnInstant) {
    CCalendarData data = Load(Ics({
        "BEGIN:VCALENDAR",
        "BEGIN:VEVENT", "UID:m", "DTSTART;TZID=Berlin:20090505T090000", "RRULE:FREQ=WEEKLY;COUNT=9",
        // The same occurrence's instant in UTC, in the master's zone, as a date.
        "EXDATE:20090512T070000Z", "EXDATE;TZID=Berlin:20090519T090000", "EXDATE;VALUE=DATE:20090526", "END:VEVENT",
        // Moved to another zone: its RECURRENCE-ID still names the Berlin one.
        "BEGIN:VEVENT", "UID:m", "RECURRENCE-ID;TZID=Berlin:20090602T090000", "DTSTART;TZID=Pacific:20090602T080000",
        "END:VEVENT",
        "END:VCALENDAR",
    }));
    std::string out = Write(data);
    EXPECT_TRUE(Has(out, "\r\nEXDATE:20090512T070000Z\r\n")) << out;
    EXPECT_TRUE(Has(out, "\r\nEXDATE;TZID=\"Berlin\":20090519T090000\r\n")) << out;
    EXPECT_TRUE(Has(out, "\r\nEXDATE;VALUE=DATE:20090526\r\n")) << out;
    EXPECT_TRUE(Has(out, "\r\nRECURRENCE-ID;TZID=Berlin:20090602T090000\r\n")) << out;
    EXPECT_EQ(Write(Load(out)), out);
}

TEST(WriteBack, AnEndFromADurationLiesInTheStartsZone) {
    CCalendarData data = Load(Ics({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:a", "DTSTART;TZID=Pacific:20090610T140000",
                                   "DURATION:PT90M", "END:VEVENT", "END:VCALENDAR"}));
    const CAppointment& a = Only(data);
    EXPECT_DOUBLE_EQ(a.dtEnd, Date(2009, 6, 10, 15, 30));
    EXPECT_EQ(Utf8(a.tzEnd), "Pacific");
}

TEST(WriteBack, AlarmsTheOneAlarmCannotHoldAreWrittenAsRead) {
    const char* noUid[] = {"BEGIN:VALARM", "ACTION:AUDIO", "TRIGGER;RELATED=END:PT5M", "END:VALARM"};
    const char* second[] = {"BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:Soon", "TRIGGER:-PT10M",
                            "X-WR-ALARMUID:x1", "END:VALARM"};
    std::string blocks, both;
    for (const char* l : noUid) blocks += std::string(l) + "\r\n";
    both = blocks;
    for (const char* l : second) both += std::string(l) + "\r\n";
    for (const std::string& alarms : {blocks, both}) {
        CCalendarData data = Load("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\n" + alarms + "END:VEVENT\r\nEND:VCALENDAR\r\n");
        std::string out = Write(data);
        EXPECT_TRUE(Has(out, "UID:a\r\n" + alarms + "END:VEVENT")) << out;
        EXPECT_EQ(Write(Load(out)), out);
        // Once the alarm is the client's, its fields are written.
        CAppointment& a = data.masters.begin()->second;
        a.alarm.blocksAsRead.clear();
        a.alarm.alarmUid = u"client";
        out = Write(data);
        EXPECT_EQ(CountOf(out, "BEGIN:VALARM"), 1u) << out;
        EXPECT_TRUE(Has(out, "X-WR-ALARMUID:client")) << out;
    }
}
