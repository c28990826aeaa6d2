// The list separator of a locale (LOCALE_SLIST), for GetLocaleInfoW.
#pragma once

#include <win/locale.h>

namespace qb::locale {

// Answers GetLocaleInfoW(lcid, LOCALE_SLIST, ...) for a resolved locale id.
int ListSeparatorInfo(LCID lcid, LCTYPE type, LPWSTR data, int cch);

}  // namespace qb::locale
