// A library that another test module links against, so that the loader's
// attachment of link-time dependencies can be seen.
#include <win/windows.h>

QB_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        WCHAR name[MAX_PATH];
        GetModuleFileNameW(instance, name, MAX_PATH);
        OutputDebugStringW(name);
    }
    return TRUE;
}

QB_EXPORT int DepValue() { return 41; }
