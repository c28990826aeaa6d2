// The shell's lightweight utility library as a builtin module: the two
// functions the system imports by ordinal, and SHLoadIndirectString.
#include <win/windows.h>

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/text.h>

#include <string>

extern "C" QB_API HRESULT SHLoadIndirectString(LPCWSTR source, LPWSTR out, UINT cch, void** reserved) {
    if (reserved) *reserved = nullptr;
    // cch must be at least 1, since even an empty result needs its terminator.
    if (!source || !out || cch == 0) return E_INVALIDARG;
    HRESULT fault;
    if (qb::ShouldFailHr("SHLoadIndirectString", &fault)) return fault;
    std::u16string_view s = qb::WView(source);
    std::u16string text;
    // Text without a leading @ is the answer itself and is copied out unchanged.
    if (s.empty() || s[0] != u'@') {
        text = s;
    } else {
        // "@module,-id" with an optional ";v..." version suffix.
        std::u16string_view body = s.substr(1);
        size_t semi = body.find(u';');
        if (semi != std::u16string_view::npos) body = body.substr(0, semi);
        // The last comma separates the id, so the module path may contain commas. In
        // "@a.dll,-12;v2" the body becomes "a.dll,-12", the comma is at 5, the digits start at 7
        // and the id is 12.
        size_t comma = body.rfind(u',');
        if (comma == std::u16string_view::npos || comma + 2 > body.size() || body[comma + 1] != u'-')
            return E_INVALIDARG;
        UINT id = 0;
        for (size_t i = comma + 2; i < body.size(); ++i) {
            // Testing id before it is multiplied keeps it below 655360, so a long run of digits
            // cannot overflow.
            if (body[i] < u'0' || body[i] > u'9' || id > 0xFFFF) return E_INVALIDARG;
            id = id * 10 + (body[i] - u'0');
        }
        if (comma + 2 == body.size() || id > 0xFFFF) return E_INVALIDARG;
        std::u16string module(body.substr(0, comma));
        HMODULE h = LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!h) return HRESULT_FROM_WIN32(GetLastError());
        const WCHAR* res = nullptr;
        // With a length of 0, LoadStringW stores a pointer to the resource itself and returns its
        // length. That text need not be terminated and belongs to the module, so it is copied
        // before FreeLibrary.
        int n = LoadStringW(h, id, reinterpret_cast<LPWSTR>(&res), 0);
        if (n > 0 && res) text.assign(res, static_cast<size_t>(n));
        FreeLibrary(h);
        if (n <= 0) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    // Equality fails too, because the terminator needs a place: 5 characters need cch of 6. The
    // buffer is not touched on failure.
    if (text.size() >= cch) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    text.copy(out, text.size());
    out[text.size()] = 0;
    return S_OK;
}

namespace {

// The constructor of the global object registers the module during static initialization. Both
// exports have an empty name and are identified by ordinal.
struct RegisterShlwapi {
    RegisterShlwapi() {
        qb::RegisterBuiltinModule(QB_SHLWAPI_MODULE,
                                  {qb::MakeExport("", QB_ORDINAL_SHCreateMemStream, &SHCreateMemStream),
                                   qb::MakeExport("", QB_ORDINAL_SHLoadIndirectString, &SHLoadIndirectString)},
                                  nullptr, qb::BuiltinOn::Desktop);
    }
} g_registerShlwapi;

}  // namespace
