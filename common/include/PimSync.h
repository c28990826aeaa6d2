// What the two ends of the contact, appointment and task packets agree on
// beyond Pocket Outlook's property identifiers (device/pimprops.h, which are
// the tags of the table properties): the packet's own tags. The desktop
// contacts provider and the device provider both include this header.
#pragma once

#include <win/types.h>

#include <string>

// The first property of every contact, appointment and task packet: the
// item's kind (0 contact, 1 appointment, 2 task).
constexpr DWORD PKT_ITEM_KIND = 0x60020003;
// BOOL, desktop packets only: non-zero leaves the device contact's picture
// alone.
constexpr DWORD PKT_KEEP_PICTURE = 0x6005000B;
// BLOB of u32 tags, either way, only when there are any: the properties the
// writer holds but had to leave out because the packet would have passed
// its size limit. The reader keeps its own value of each (an absence the
// writer was forced into is no deletion). A reader that does not know the
// tag skips it by its type like any other, so the packet stays readable.
// Desktop packets carry it just before PKT_KEEP_PICTURE, device packets as
// their last property.
constexpr DWORD PKT_OMITTED_PROPS = 0x60070041;

// Appointments and tasks.
// String, desktop packets only: the comma-separated categories that the
// packet's categories replace.
constexpr DWORD PKT_REPLACED_CATEGORIES = 0x6202001F;

// The names of a comma-separated list of categories (PIMPR_CATEGORIES,
// PKT_REPLACED_CATEGORIES), in order: consecutive commas give no name, and
// white space before a name is not part of it ("Work, Home" names "Work"
// and "Home").
template <class Fn>
void ForEachCategory(const std::u16string& list, Fn fn) {
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(u',', at);
        if (comma == std::u16string::npos) comma = list.size();
        while (at < comma && (list[at] == u' ' || list[at] == u'\t')) ++at;
        if (comma > at) fn(list.substr(at, comma - at));
        at = comma + 1;
    }
}
// The device's time zone: the result of GetTimeZoneInformation (u32) and the
// 172-byte zone record, sent only when that result is not 0.
constexpr DWORD PKT_TIMEZONE_ID = 0x62010003;
constexpr DWORD PKT_TIMEZONE = 0x62000041;

// Attendees: the count, then one nested packet per attendee (its name, then
// its address under PIMPR_EMAIL1_ADDRESS). At most PKT_MAX_ATTENDEES are
// carried, so an attendee's tag never reaches the exception tags.
constexpr DWORD PKT_ATTENDEE_COUNT = 0x60060003;
constexpr DWORD PKT_ATTENDEE_NAME = 0x10A4001F;
constexpr DWORD PKT_MAX_ATTENDEES = 1024;
constexpr DWORD PktAttendeeTag(DWORD index) { return 0x61000041u + (index << 16); }

// The recurrence of a recurring appointment.
constexpr DWORD PKT_RECURRENCE_TYPE = 0x10300013;
constexpr DWORD PKT_INTERVAL = 0x10370013;
constexpr DWORD PKT_NO_END_DATE = 0x1035000B;
constexpr DWORD PKT_OCCURRENCES = 0x10360013;
constexpr DWORD PKT_PATTERN_END_DATE = 0x10320040;  // FILETIME, local time
constexpr DWORD PKT_DAY_OF_WEEK_MASK = 0x10380013;
constexpr DWORD PKT_DAY_OF_MONTH = 0x10390013;
constexpr DWORD PKT_INSTANCE = 0x103A0013;
constexpr DWORD PKT_MONTH_OF_YEAR = 0x103C0013;

// Exceptions: the count, then one nested packet per exception: the date of
// the occurrence it changes or deletes (a local automation DATE), whether it
// is deleted and, from the desktop, the changed occurrence as an appointment
// packet of its own (the device writes the occurrence's properties inline
// instead). An exception's tag has the index in its high word from 0x6500 up:
// the index stops below PKT_MAX_EXCEPTIONS, so that the tag never wraps into
// other tags.
constexpr DWORD PKT_EXCEPTION_COUNT = 0x60010003;
constexpr DWORD PKT_EXCEPTION_DATE = 0x60030005;
constexpr DWORD PKT_EXCEPTION_DELETED = 0x6004000B;
constexpr DWORD PKT_EXCEPTION_ITEM = 0x64FF0041;
constexpr DWORD PKT_MAX_EXCEPTIONS = 0x10000 - 0x6500;
constexpr DWORD PktExceptionTag(DWORD index) { return 0x65000041u + (index << 16); }
// The index of an exception tag, or PKT_MAX_EXCEPTIONS for any other tag.
constexpr DWORD PktExceptionIndex(DWORD tag) {
    return (tag & 0xFFFF) == 0x0041 && (tag >> 16) >= 0x6500 ? (tag >> 16) - 0x6500 : PKT_MAX_EXCEPTIONS;
}
