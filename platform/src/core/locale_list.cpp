// The list separator (LOCALE_SLIST) and the 8-bit GetLocaleInfoA.
//
// The separator is the machine's setting when one is made
// (qb::SetListSeparator) and the machine's own locale is asked for, else the
// locale's own: a semicolon where the locale writes decimal numbers with a
// comma, a comma elsewhere.
#include "core/locale_list.h"

#include <qb/world.h>
#include <win/base.h>
#include <qb/locale.h>
#include <qb/strings.h>
#include <win/strings.h>

#include <unicode/uloc.h>
#include <unicode/unum.h>

#include <string>

namespace {

const char kListSetting[] = "locale.SLIST";

// Copies a text with its NUL into the caller's buffer of cch characters, as
// GetLocaleInfo answers: cch 0 asks for the size; a buffer too small fails.
template <class Char>
int CopyOut(const std::basic_string<Char>& text, Char* data, int cch) {
    const int need = static_cast<int>(text.size() + 1);
    if (cch == 0) return need;
    if (cch < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::char_traits<Char>::copy(data, text.c_str(), text.size() + 1);
    return need;
}

std::u16string LocaleSeparator(LCID lcid) {
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLocaleForLCID(lcid, name, sizeof name, &status);
    if (U_FAILURE(status) || !name[0]) return u",";
    status = U_ZERO_ERROR;
    UNumberFormat* format = unum_open(UNUM_DECIMAL, nullptr, 0, name, nullptr, &status);
    if (U_FAILURE(status)) return u",";
    UChar decimal[8] = {};
    status = U_ZERO_ERROR;
    const int32_t n = unum_getSymbol(format, UNUM_DECIMAL_SEPARATOR_SYMBOL, decimal, 8, &status);
    unum_close(format);
    return U_SUCCESS(status) && n == 1 && decimal[0] == u',' ? u";" : u",";
}

}  // namespace

namespace qb::locale {

int ListSeparatorInfo(LCID lcid, LCTYPE type, LPWSTR data, int cch) {
    if (type & LOCALE_RETURN_NUMBER) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // The user's setting overrides the user's own locale only.
    const std::string setting = Current().Setting(kListSetting);
    const bool user = !(type & LOCALE_NOUSEROVERRIDE) && !setting.empty() && lcid == Current().Locale();
    const std::u16string text = user ? AnsiToWide(setting, CP_UTF8) : LocaleSeparator(lcid);
    return CopyOut(text, data, cch);
}

}  // namespace qb::locale

extern "C" QB_API int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int cch) {
    if (cch < 0 || (cch > 0 && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int wide = GetLocaleInfoW(locale, type, nullptr, 0);
    if (wide <= 0) return 0;
    std::u16string text(static_cast<size_t>(wide), u'\0');
    if (GetLocaleInfoW(locale, type, text.data(), wide) != wide) return 0;
    if (type & LOCALE_RETURN_NUMBER) {
        // The number is a DWORD, the same bytes in both forms.
        if (cch == 0) return static_cast<int>(sizeof(DWORD));
        if (cch < static_cast<int>(sizeof(DWORD))) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::char_traits<char>::copy(data, reinterpret_cast<const char*>(text.data()), sizeof(DWORD));
        return static_cast<int>(sizeof(DWORD));
    }
    text.pop_back();  // the NUL
    return CopyOut(qb::WideToAnsi(text), data, cch);
}

namespace qb {
QB_API void SetListSeparator(Machine& machine, std::u16string_view separator) {
    machine.SetSetting(kListSetting, WideToAnsi(separator, CP_UTF8));
}
}  // namespace qb
