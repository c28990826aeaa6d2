#include "OlsonMap.h"

// The generated text: the byte-order mark, then one "Area/Location" TAB key
// CR LF line per tz database name (tools/tzgen writes the file).
const char16_t g_szOlsonMap[] =
#include "timezones_olson.inc"
    ;

const DWORD g_cbOlsonMap = static_cast<DWORD>((sizeof(g_szOlsonMap) / sizeof(g_szOlsonMap[0]) - 1) * 2);
