// A test module linked against core_test_dep.
#include <win/windows.h>

extern "C" int DepValue();

QB_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) OutputDebugStringA("core test user: attach\n");
    return TRUE;
}

QB_EXPORT int UserValue() { return DepValue() + 1; }
