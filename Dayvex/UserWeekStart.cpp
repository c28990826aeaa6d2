#include "Recurrence.h"

int GetUserWeekStart() noexcept {
    // LOCALE_IFIRSTDAYOFWEEK: "0" = Monday ... "6" = Sunday; in SYSTEMTIME
    // numbering the week then starts on (value + 1) mod 7.
    WCHAR text[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IFIRSTDAYOFWEEK, text, 8) <= 0) return 0;
    if (text[0] < u'0' || text[0] > u'6') return 0;
    return (text[0] - u'0' + 1) % 7;
}
