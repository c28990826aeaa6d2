// Text that arrives from outside (packets, device answers, registry values)
// through the core's parsers: code-page conversion, VARIANT text
// conversion, GUID text and FormatMessage templates.
#include <win/windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Drives the text parsers with one input used in two ways. First, the leading byte picks a code
// page and the remaining bytes go to UTF-16 and back. Then the whole input, that leading byte
// included, is read as UTF-16 for the VARIANT, GUID, message template and environment string
// calls. Results are mostly ignored, since only a crash or a sanitizer report counts as failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const UINT pages[] = {CP_UTF8, 1252, 932, 936, 437, 65000};
    // A first byte of 8 gives index 2, code page 932.
    UINT cp = pages[data[0] % 6];
    const char* text = reinterpret_cast<const char*>(data + 1);
    int len = static_cast<int>(size - 1);
    if (len > 0) {
        for (DWORD flags : {0u, static_cast<DWORD>(MB_ERR_INVALID_CHARS)}) {
            // A call without an output buffer returns the length needed; zero means failure, for
            // instance when the strict flag meets invalid bytes, and skips the round trip.
            int n = MultiByteToWideChar(cp, flags, text, len, nullptr, 0);
            if (n > 0) {
                std::u16string w(static_cast<size_t>(n), u'\0');
                MultiByteToWideChar(cp, flags, text, len, w.data(), n);
                int m = WideCharToMultiByte(cp, 0, w.data(), n, nullptr, 0, nullptr, nullptr);
                if (m > 0) {
                    std::string back(static_cast<size_t>(m), '\0');
                    WideCharToMultiByte(cp, 0, w.data(), n, back.data(), m, nullptr, nullptr);
                }
            }
        }
    }
    // The bytes as UTF-16 text.
    std::u16string w(size / 2, u'\0');
    // Low byte first: 0x41 0x00 becomes "A". An odd last byte is dropped, so 5 bytes give 2 units.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    BSTR b = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = VT_BSTR;
    src.bstrVal = b;
    for (VARTYPE vt : {VT_I4, VT_BOOL, VT_R8, VT_UI2, VT_I8, VT_R4}) {
        VariantChangeType(&dst, &src, 0, vt);
        // Clearing after each conversion frees what it produced before dst is used again.
        VariantClear(&dst);
    }
    VarBstrCmp(b, b, LOCALE_USER_DEFAULT, NORM_IGNORECASE);
    // src owns b, so this frees the string, and b must not be used afterwards.
    VariantClear(&src);

    // Copying from c_str() cuts the text at its first null.
    std::u16string z(w.c_str());
    CLSID clsid;
    CLSIDFromString(z.c_str(), &clsid);
    IIDFromString(z.c_str(), &clsid);
    // Every insert points at valid text, whatever the template asks of it.
    static const char16_t insert[] = u"insert";
    // Inserts are numbered %1 to %99, so 100 entries cover the highest.
    std::vector<DWORD_PTR> args(100, reinterpret_cast<DWORD_PTR>(insert));
    WCHAR* out = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a buffer pointer in out, hence the cast
    // of its address.
    FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, z.c_str(),
                   0, 0, reinterpret_cast<LPWSTR>(&out), 0, reinterpret_cast<va_list*>(args.data()));
    // If formatting failed, out is still null, which LocalFree accepts.
    LocalFree(out);
    WCHAR expanded[64];
    ExpandEnvironmentStringsW(z.c_str(), expanded, 64);
    return 0;
}
