// The about box exports: from the caller's resource module, or from the
// desktop resource module beside this library.
#include "CVWMutils.h"
#include "DlgAbout.h"
#include "Module.h"

#include <win/module.h>

#include <string>

QB_EXPORT int ShowAboutDialog(HWND owner, HINSTANCE resources) {
    CDlgAbout dialog(resources);
    dialog.DoModal(owner);
    return 0;
}

QB_EXPORT int qbAbout(HWND owner) {
    WCHAR self[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(ThisModule(), self, MAX_PATH);
    std::u16string path(self, length);
    size_t slash = path.find_last_of(u'\\');
    path = (slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1)) + u"oequib_res.dll";
    HMODULE resources = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!resources) return 0;
    ShowAboutDialog(owner, resources);
    return FreeLibrary(resources);
}
