// Time zones: the registry's "Time Zones" database (HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones"), the Olson-name
// map resource, the VTIMEZONE blocks generated from a zone and read from a
// file, and the calendar's map of known blocks.
//
// A TZID is a zone's display name without its leading "(UTC+hh:mm) ":
// "Eastern Time (US & Canada)". TZIDs are compared case-insensitively.
// Functions below throw std::bad_alloc when out of memory.
#pragma once

#include "Bstr.h"
#include "CalendarData.h"
#include "ContentReader.h"
#include "VTimeZone.h"

#include <win/windows.h>

#include <string_view>

// The resource id of the Olson-name map (RT_RCDATA) in the library.
#define IDR_OLSON_MAP 202

// TZID of a registry zone key ("Eastern Standard Time"); E_INVALIDARG when
// the key cannot be opened or has no display name.
HRESULT GetTimeZoneDisplayName(std::u16string_view keyName, CBstr& tzid);
// The key name of the first zone whose TZID equals tzid; else E_INVALIDARG.
HRESULT FindTimeZoneKey(std::u16string_view tzid, CBstr& keyName);
// The key name for an Olson name in the map text (UTF-16LE with BOM, lines of
// name TAB key CR LF). S_OK, or E_INVALIDARG (no line, malformed text).
HRESULT LookupOlsonName(const BYTE* map, DWORD size, std::u16string_view olsonName, CBstr& keyName);
// The zone of a TZID (a registry display name, or an Olson name through the
// map resource IDR_OLSON_MAP of resourceModule). S_OK when a registry zone
// was found. E_INVALIDARG otherwise: with tzi left as given when the map has
// no line for it, or filled with the machine's zone when the map resource is
// missing or the zone's key cannot be opened.
HRESULT GetTimeZoneFromId(HINSTANCE resourceModule, std::u16string_view tzid, TIME_ZONE_INFORMATION* tzi);
// The same with the map's bytes given (null or without the byte-order mark:
// no map).
HRESULT GetTimeZoneFromId(const BYTE* map, DWORD mapSize, std::u16string_view tzid, TIME_ZONE_INFORMATION* tzi);
// The TZID of the machine's current zone (its StandardName is the key
// name), or an empty string.
CBstr GetMachineTimeZoneId();

// "%04d%02d%02dT%02d%02d%02d" of the first transition of a day-in-month
// date in its year (2000 when wYear is 0); E_INVALIDARG when the date is not
// a valid transition (weekday, week, month or time out of range).
HRESULT FormatTransitionStart(const SYSTEMTIME& transition, CBstr& text);
// "+hhmm"/"-hhmm" of minutes east of UTC.
CBstr FormatUtcOffset(LONG minutesEast);
// Whether a TZI's two transition dates describe daylight saving: both months
// set, and every field a valid day-in-month value.
bool HasDaylightSaving(const TIME_ZONE_INFORMATION& tzi) noexcept;
// The inner lines of a VTIMEZONE block for a TZI (what BuildVTimeZone
// appends): one STANDARD sub-block, and a DAYLIGHT one when the zone has
// daylight saving. A zone without it gets no transition at all.
void AppendVTimeZoneLines(const TIME_ZONE_INFORMATION& tzi, std::u16string_view stdName,
                          std::u16string_view dltName, CVTimeZone& zone);
// A block generated from the registry zone whose TZID is tzid; E_INVALIDARG
// (no lines added) when there is none.
HRESULT BuildVTimeZone(std::u16string_view tzid, CVTimeZone& zone);
// The block of the machine's zone (the key its StandardName names, under
// the TZID that GetMachineTimeZoneId gives), without searching the zones
// for its TZID (display names are unique in the database); E_INVALIDARG
// when the machine's zone has no key.
HRESULT BuildMachineVTimeZone(CVTimeZone& zone);
// Reads a VTIMEZONE block (the file positioned after BEGIN:VTIMEZONE) into
// data.timeZones, replacing a block with the same TZID.
HRESULT ParseVTimeZone(CContentReader& file, CCalendarData& data);
// S_OK when data.timeZones holds tzid or a block could be generated for it
// (and is then stored); else E_INVALIDARG.
HRESULT RegisterTimeZone(CCalendarData& data, std::u16string_view tzid);
