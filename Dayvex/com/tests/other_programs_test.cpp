// Calendars in the shapes other programs write, loaded and committed by the
// server, read by libical before and after: the same events (each UID, and
// the occurrence each override changes), the same instants for every start,
// end and deleted occurrence and for the first 200 occurrences, the same
// alarms. The fixtures (tests/fixtures/other_programs):
// - mail_client.ics: zones with TZIDs of their own (one that no item
//   names), deleted occurrences in UTC and in the zone, an occurrence moved
//   to another zone, alarms without X-WR-ALARMUID, an item with two.
// - two_calendars.ics: two VCALENDAR blocks, an override without master, a
//   master that recurs by RDATE only with an override.
// - desktop_calendar.ics: the desktop calendar's shape with an override after
//   its master and an all-day yearly item.
#include "DayvexTestSupport.h"

#include <libical/ical.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace dayvextest;

namespace {

std::string Fixture(const char* name) {
    return ReadHostFile(std::string(DAYVEX_FIXTURES) + "/other_programs/" + name);
}

// An instant in UTC seconds; a date as itself; a time whose zone could not
// be found, or a floating one, marked as such.
std::string Instant(icaltimetype t, bool zoneMissing = false) {
    if (icaltime_is_null_time(t)) return "none";
    if (t.is_date) return std::string("date ") + icaltime_as_ical_string(t);
    if (zoneMissing || (!t.zone && !icaltime_is_utc(t))) return std::string("floating ") + icaltime_as_ical_string(t);
    return std::to_string(static_cast<long long>(icaltime_as_timet_with_zone(t, t.zone)));
}

icalcomponent* CalendarOf(icalcomponent* c) {
    while (c && icalcomponent_isa(c) != ICAL_VCALENDAR_COMPONENT) c = icalcomponent_get_parent(c);
    return c;
}

// A date property with its TZID resolved in the calendar it stands in.
std::string PropertyInstant(icalcomponent* event, icalproperty* p, icaltimetype t) {
    icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    if (!tzid) return Instant(t);
    icaltimezone* zone = icalcomponent_get_timezone(CalendarOf(event), icalparameter_get_tzid(tzid));
    if (!zone) return Instant(t, true);
    return Instant(icaltime_set_timezone(&t, zone));
}

void AddOccurrence(icalcomponent*, icaltime_span* span, void* data) {
    static_cast<std::vector<long long>*>(data)->push_back(static_cast<long long>(span->start));
}

// What a reader of the calendar learns of one event.
std::string FactsOf(icalcomponent* e) {
    std::string f = "summary=";
    f += icalcomponent_get_summary(e) ? icalcomponent_get_summary(e) : "";
    icalproperty* start = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
    f += "\nstart=" + (start ? PropertyInstant(e, start, icalproperty_get_dtstart(start)) : "none");
    icaltimetype end = icalcomponent_get_dtend(e);
    icalproperty* endProperty = icalcomponent_get_first_property(e, ICAL_DTEND_PROPERTY);
    f += "\nend=" + (endProperty ? PropertyInstant(e, endProperty, icalproperty_get_dtend(endProperty))
                                 : Instant(end));  // from DURATION
    std::vector<std::string> exdates;
    for (icalproperty* p = icalcomponent_get_first_property(e, ICAL_EXDATE_PROPERTY); p;
         p = icalcomponent_get_next_property(e, ICAL_EXDATE_PROPERTY))
        exdates.push_back(PropertyInstant(e, p, icalproperty_get_exdate(p)));
    std::sort(exdates.begin(), exdates.end());
    f += "\nexdates=";
    for (const std::string& x : exdates) f += x + " ";
    if (!icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
        std::vector<long long> occurrences;
        icalcomponent_foreach_recurrence(e, icaltime_from_string("19700101T000000Z"),
                                         icaltime_from_string("22000101T000000Z"), AddOccurrence, &occurrences);
        std::sort(occurrences.begin(), occurrences.end());
        if (occurrences.size() > 200) occurrences.resize(200);
        f += "\noccurrences=" + std::to_string(occurrences.size()) + ":";
        for (long long o : occurrences) f += " " + std::to_string(o);
    }
    std::vector<std::string> alarms;
    for (icalcomponent* a = icalcomponent_get_first_component(e, ICAL_VALARM_COMPONENT); a;
         a = icalcomponent_get_next_component(e, ICAL_VALARM_COMPONENT)) {
        icalproperty* trigger = icalcomponent_get_first_property(a, ICAL_TRIGGER_PROPERTY);
        icalproperty* action = icalcomponent_get_first_property(a, ICAL_ACTION_PROPERTY);
        std::string alarm = action ? icalproperty_get_value_as_string(action) : "?";
        if (trigger) {
            icaltriggertype t = icalproperty_get_trigger(trigger);
            alarm += icaltime_is_null_time(t.time) ? " " + std::to_string(icaldurationtype_as_int(t.duration))
                                                   : " at " + Instant(t.time);
        }
        alarms.push_back(alarm);
    }
    std::sort(alarms.begin(), alarms.end());
    f += "\nalarms=";
    for (const std::string& a : alarms) f += a + "; ";
    return f;
}

void CollectEvents(icalcomponent* c, std::map<std::string, std::string>& out) {
    for (icalcomponent* s = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); s;
         s = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT)) {
        if (icalcomponent_isa(s) != ICAL_VEVENT_COMPONENT) {
            CollectEvents(s, out);
            continue;
        }
        std::string key = icalcomponent_get_uid(s) ? icalcomponent_get_uid(s) : "";
        if (icalproperty* r = icalcomponent_get_first_property(s, ICAL_RECURRENCEID_PROPERTY))
            key += " of " + PropertyInstant(s, r, icalproperty_get_recurrenceid(r));
        EXPECT_EQ(out.count(key), 0u) << key;
        out[key] = FactsOf(s);
    }
}

// Every event of a calendar text, by UID and changed occurrence.
std::map<std::string, std::string> Events(const std::string& text) {
    std::map<std::string, std::string> out;
    icalcomponent* c = icalparser_parse_string(text.c_str());
    EXPECT_NE(c, nullptr);
    if (!c) return out;
    if (icalcomponent_isa(c) == ICAL_VEVENT_COMPONENT) {
        ADD_FAILURE() << "no calendar";
    } else {
        CollectEvents(c, out);
    }
    icalcomponent_free(c);
    return out;
}

}  // namespace

using OtherProgramsTest = DayvexTest;

TEST_F(OtherProgramsTest, LoadAndCommitKeepWhatLibicalReads) {
    for (const char* name : {"mail_client.ics", "two_calendars.ics", "desktop_calendar.ics"}) {
        SCOPED_TRACE(name);
        std::string original = Fixture(name);
        WriteCalendar(u"Home", original);
        ASSERT_EQ(Initialize(u"Home"), S_OK);
        ASSERT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK);
        std::string written = ReadCalendar(u"Home");
        ASSERT_NE(written, original);  // the server's own writing, not a copy
        auto before = Events(original);
        EXPECT_GE(before.size(), 3u);
        EXPECT_EQ(Events(written), before) << written;
    }
}
