// The Olson-name map that the library carries as resource IDR_OLSON_MAP
// (RT_RCDATA 202): UTF-16LE text with a byte-order mark, one line per tz
// database name: "Area/Location" TAB registry key name CR LF. Generated
// (tools/tzgen) into platform/data/timezones_olson.inc.
#pragma once

#include <win/windows.h>

extern const char16_t g_szOlsonMap[];
// Size in bytes, byte-order mark included, terminator excluded.
extern const DWORD g_cbOlsonMap;
