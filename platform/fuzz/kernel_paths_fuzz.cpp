// Path helpers and time-zone conversions on arbitrary input: names and
// time-zone records arrive from the other end of a synchronization.
#include <qb/world.h>
#include <win/files.h>
#include <win/shell.h>
#include <win/strings.h>
#include <win/time.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A 172-byte zone record and a 16-byte SYSTEMTIME, then UTF-16 text.
    TIME_ZONE_INFORMATION zone{};
    SYSTEMTIME st{};
    if (size < sizeof zone + sizeof st) return 0;
    std::memcpy(&zone, data, sizeof zone);
    std::memcpy(&st, data + sizeof zone, sizeof st);
    SYSTEMTIME out;
    FILETIME ft;
    SystemTimeToTzSpecificLocalTime(&zone, &st, &out);
    TzSpecificLocalTimeToSystemTime(&zone, &st, &out);
    if (SystemTimeToFileTime(&st, &ft)) FileTimeToSystemTime(&ft, &out);
    std::memcpy(&ft, data + sizeof zone, sizeof ft);
    FileTimeToSystemTime(&ft, &out);

    std::u16string text((size - sizeof zone - sizeof st) / 2, u'\0');
    std::memcpy(text.data(), data + sizeof zone + sizeof st, text.size() * 2);
    size_t cut = text.find(u'\0');
    std::u16string first = text.substr(0, cut);
    std::u16string second = cut == std::u16string::npos ? std::u16string() : text.substr(cut + 1);
    second = second.substr(0, second.find(u'\0'));

    WCHAR buf[MAX_PATH] = {};
    std::memcpy(buf, first.c_str(), std::min<size_t>(first.size(), MAX_PATH - 1) * sizeof(WCHAR));
    PathAppendW(buf, second.c_str());
    PathFindFileNameW(buf);
    PathFindExtensionW(buf);
    PathAddExtensionW(buf, second.c_str());
    PathRemoveFileSpecW(buf);
    WCHAR combined[MAX_PATH];
    PathCombineW(combined, first.c_str(), second.c_str());
    if (first.size() < MAX_PATH) PathCanonicalizeW(combined, first.c_str());
    PathIsRelativeW(first.c_str());
    std::u16string full(4 * MAX_PATH, u'\0');
    LPWSTR part = nullptr;
    GetFullPathNameW(first.c_str(), static_cast<DWORD>(full.size()), full.data(), &part);

    // The 8-bit form in a double-byte code page, where a trail byte may equal
    // the separator: the file part must start after a real separator, on a
    // character boundary.
    static const bool dbcs = [] {
        qb::Desktop().SetAnsiCodePage(932);
        return true;
    }();
    (void)dbcs;
    std::string narrow(reinterpret_cast<const char*>(data + sizeof zone + sizeof st), size - sizeof zone - sizeof st);
    narrow = narrow.substr(0, narrow.find('\0'));
    char fullA[4 * MAX_PATH];
    LPSTR partA = nullptr;
    if (GetFullPathNameA(narrow.c_str(), sizeof fullA, fullA, &partA) && partA) {
        const char* p = fullA;
        while (p < partA && *p) p = CharNextA(p);
        if (p != partA || partA == fullA || partA[-1] != '\\') std::abort();
    }
    return 0;
}
