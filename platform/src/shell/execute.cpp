// ShellExecute: nothing is started; the request is recorded for the
// headless user's records (qb::ui::ShellRequests).
#include "window/engine.h"

#include <qb/faults.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/window.h>

extern "C" {

HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT showCmd) {
    DWORD err = 0;
    // Results up to 32 mean failure to callers, so a larger injected error is replaced by
    // SE_ERR_NOASSOC, or it would read as success.
    if (qb::ShouldFail("ShellExecute", &err))
        return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(err <= 32 ? err : SE_ERR_NOASSOC));
    if (!file || !*file) return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(SE_ERR_FNF));
    // A null verb is recorded as an empty string.
    qb::wnd::RecordShellRequest(owner, verb ? std::u16string(qb::WView(verb)) : std::u16string(),
                                std::u16string(qb::WView(file)), std::u16string(qb::WView(parameters)),
                                std::u16string(qb::WView(directory)), showCmd);
    // Any value above 32 means success; it is not a real instance handle.
    return reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(42));
}

// Widens by the machine's ANSI code page and forwards. Null arguments stay null instead of
// becoming empty strings, so the wide function sees the same call; the local strings keep the
// pointers valid until it returns.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT showCmd) {
    UINT cp = qb::Current().AnsiCodePage();
    auto widen = [cp](LPCSTR s) { return s ? qb::AnsiToWide(s, cp) : std::u16string(); };
    std::u16string v = widen(verb), f = widen(file), p = widen(parameters), d = widen(directory);
    return ShellExecuteW(owner, verb ? v.c_str() : nullptr, file ? f.c_str() : nullptr,
                         parameters ? p.c_str() : nullptr, directory ? d.c_str() : nullptr, showCmd);
}

}  // extern "C"
