#include "MailOptions.h"

#include <AutoHandle.h>

namespace {

using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;

constexpr ULONGLONG kFileTimeDay = 864000000000ULL;  // 100-ns units per day

// A value read into four bytes; false when the read fails (missing, or
// larger than four bytes). The type is not looked at.
bool ReadDword(HKEY hKey, LPCSTR lpszName, DWORD* pValue) {
    DWORD value = 0;
    DWORD cb = sizeof value;
    if (RegQueryValueExA(hKey, lpszName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &cb) != ERROR_SUCCESS)
        return false;
    *pValue = value;
    return true;
}

void WriteDword(HKEY hKey, LPCSTR lpszName, DWORD value) {
    RegSetValueExA(hKey, lpszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

void InitMailOptions(MAILOPTIONS* pOptions) {
    pOptions->Options = MAILOPT_HTML_BODY;
    pOptions->BodyLimit = 1024;
    pOptions->Days = 3;
    pOptions->SizeLimit = 20;
}

HRESULT LoadMailOptions(MAILOPTIONS* pOptions, HKEY hPartnership) {
    if (!hPartnership) return E_FAIL;
    HKEY hOpened = nullptr;
    if (RegOpenKeyExA(hPartnership, MAIL_OPTIONS_SUBKEY, 0, KEY_READ, &hOpened) != ERROR_SUCCESS) return S_OK;
    CAutoRegKey key(hOpened);
    DWORD value = 0;
    if (ReadDword(key, "Options", &value)) pOptions->Options = value;
    // Lines of 256 characters from earlier versions; "BodyLimit" wins.
    if (ReadDword(key, "MaxLines", &value)) pOptions->BodyLimit = value * 256u;
    if (ReadDword(key, "BodyLimit", &value)) pOptions->BodyLimit = value;
    if (ReadDword(key, "Days", &value)) pOptions->Days = value;
    if (ReadDword(key, "SizeLimit", &value)) pOptions->SizeLimit = value;
    return S_OK;
}

HRESULT SaveMailOptions(const MAILOPTIONS* pOptions, HKEY hPartnership) {
    if (!hPartnership) return E_FAIL;
    HKEY hCreated = nullptr;
    if (RegCreateKeyExA(hPartnership, MAIL_OPTIONS_SUBKEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hCreated,
                        nullptr) != ERROR_SUCCESS)
        return S_OK;
    CAutoRegKey key(hCreated);
    WriteDword(key, "Options", pOptions->Options);
    WriteDword(key, "BodyLimit", pOptions->BodyLimit);
    WriteDword(key, "Days", pOptions->Days);
    WriteDword(key, "SizeLimit", pOptions->SizeLimit);
    return S_OK;
}

bool MailOptionsDiffer(const MAILOPTIONS* pA, const MAILOPTIONS* pB) {
    return pA->Options != pB->Options || pA->BodyLimit != pB->BodyLimit || pA->Days != pB->Days ||
           pA->SizeLimit != pB->SizeLimit;
}

ULONGLONG MailSizeLimitBytes(const MAILOPTIONS* pOptions) { return static_cast<ULONGLONG>(pOptions->SizeLimit) * 1024u; }

ULONGLONG MailAgeCutoff(const MAILOPTIONS* pOptions, ULONGLONG now) {
    const ULONGLONG days = pOptions->Days;
    // Days x one day can pass even 64 bits for a stored value; a span that
    // reaches back past the epoch keeps everything.
    if (days == 0 || days > now / kFileTimeDay) return 0;
    const ULONGLONG cutoff = now - days * kFileTimeDay;
    // Midnight UTC: the FILETIME epoch is a midnight and every day has the
    // same length, so truncation to whole days is midnight.
    return cutoff - cutoff % kFileTimeDay;
}
