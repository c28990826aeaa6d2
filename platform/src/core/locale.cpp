// GetLocaleInfoW for the settings the system reads.
#include "core/locale_list.h"

#include <qb/locale.h>
#include <win/windows.h>

#include <qb/faults.h>
#include <qb/world.h>

#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include <string>

namespace {

// Answers locale queries for the first day of the week and passes list separator queries on to
// qb::locale::ListSeparatorInfo. A query first turns the default locale ids into the current
// machine's locale. The day then comes from the machine's stored setting or, when there is none or
// user overrides are switched off, from ICU. SetFirstDayOfWeek writes the setting that
// FirstDayOfWeek reads, so both must keep to its one-digit form.
const char kFirstDaySetting[] = "locale.IFIRSTDAYOFWEEK";

// The locale's first day of the week in the platform's numbering
// (0 = Monday ... 6 = Sunday); Sunday when ICU does not know the locale.
int LocaleFirstDay(LCID lcid) {
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLocaleForLCID(lcid, name, sizeof name, &status);
    if (U_FAILURE(status) || !name[0]) return 6;
    status = U_ZERO_ERROR;
    UCalendar* cal = ucal_open(nullptr, 0, name, UCAL_GREGORIAN, &status);
    if (U_FAILURE(status)) return 6;
    int icuDay = ucal_getAttribute(cal, UCAL_FIRST_DAY_OF_WEEK);  // 1 = Sunday ... 7 = Saturday
    ucal_close(cal);
    // ICU's Sunday, 1, gives 6 % 7 = 6, and its Monday, 2, gives 7 % 7 = 0.
    return (icuDay + 5) % 7;
}

int FirstDayOfWeek(LCID lcid) {
    std::string fixed = qb::Current().Setting(kFirstDaySetting);
    // Any other text counts as no setting, including the empty one SetFirstDayOfWeek stores for a
    // day out of range.
    if (fixed.size() == 1 && fixed[0] >= '0' && fixed[0] <= '6') return fixed[0] - '0';
    return LocaleFirstDay(lcid);
}

LCID Resolve(LCID lcid) {
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == 0) return qb::Current().Locale();
    return lcid;
}

}  // namespace

extern "C" QB_API int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int cch) {
    if (qb::Injected("GetLocaleInfo")) return 0;
    if (cch < 0 || (cch > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool number = (type & LOCALE_RETURN_NUMBER) != 0;
    LCTYPE what = type & ~(LOCALE_RETURN_NUMBER | LOCALE_NOUSEROVERRIDE);
    if (what == LOCALE_SLIST) return qb::locale::ListSeparatorInfo(Resolve(locale), type, data, cch);
    if (what != LOCALE_IFIRSTDAYOFWEEK) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // Without user overrides only the locale's own value counts.
    int day = (type & LOCALE_NOUSEROVERRIDE) ? LocaleFirstDay(Resolve(locale)) : FirstDayOfWeek(Resolve(locale));
    if (number) {
        // Sizes are counted in WCHARs, so the four bytes of the DWORD need 2.
        const int need = static_cast<int>(sizeof(DWORD) / sizeof(WCHAR));
        if (cch == 0) return need;
        if (cch < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        DWORD v = static_cast<DWORD>(day);
        static_assert(sizeof v == 2 * sizeof(WCHAR));
        // Copied as bytes because the caller's buffer need only be aligned for WCHAR.
        __builtin_memcpy(data, &v, sizeof v);
        return need;
    }
    if (cch == 0) return 2;
    if (cch < 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The day lies in 0 to 6, so one digit and the NUL are enough.
    data[0] = static_cast<WCHAR>(u'0' + day);
    data[1] = 0;
    return 2;
}

namespace qb {
QB_API void SetFirstDayOfWeek(Machine& machine, int day) {
    machine.SetSetting(kFirstDaySetting, day >= 0 && day <= 6 ? std::string(1, static_cast<char>('0' + day)) : "");
}
}  // namespace qb
