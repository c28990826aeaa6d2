// Icons extracted from a file: a module's group-icon resources, as handles
// of the base platform that DestroyIcon frees (desktop/mailstore.h).
#include "desktop/icons.h"

#include <desktop/mailstore.h>
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/icons.h>
#include <qb/resources.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/module.h>
#include <win/strings.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Group icons are found by id (the first `wanted` of them); named ones are
// not looked for.
std::vector<WORD> GroupIconIds(HMODULE module, size_t wanted) {
    std::vector<WORD> ids;
    // The counter is wider than a WORD, so the loop can pass 0xFFFF and end instead of wrapping to
    // 0. Ids come out ascending.
    for (UINT id = 1; id <= 0xFFFF && ids.size() < wanted; ++id)
        if (FindResourceW(module, MAKEINTRESOURCEW(id), RT_GROUP_ICON)) ids.push_back(static_cast<WORD>(id));
    return ids;
}

// The one icon of a program module.
const BYTE kIconData[] = {0, 0, 1, 0, 1, 0};
// An array cannot be empty, so one placeholder stands here and the table below gives the string
// count as 0.
const qb::StringResource kNoStrings[] = {{0, u""}};
const qb::Resource kProgramResources[] = {
    {RT_GROUP_ICON, MAKEINTRESOURCEW(1), kIconData, sizeof kIconData},
    {RT_ICON, MAKEINTRESOURCEW(1), kIconData, sizeof kIconData},
};
const qb::ResourceTable kProgramTable = {kNoStrings, 0, kProgramResources, 2};

}  // namespace

void qb::RegisterIconProgram(std::u16string baseName) {
    // The table is registered by address, which works because it has static storage.
    RegisterBuiltinModule(std::move(baseName), {}, &kProgramTable, BuiltinOn::Desktop);
}

extern "C" QB_API UINT ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT icons) {
    if (qb::Injected("ExtractIconEx")) return 0;
    if (!file) return 0;
    HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return 0;
    // Only -1 with both arrays null asks for the count; with an array given, -1 means the icon
    // whose id is 1.
    bool counting = index == -1 && !large && !small;
    std::vector<WORD> chosen;
    if (counting) {
        chosen = GroupIconIds(module, SIZE_MAX);
    } else if (index < 0) {
        // A negative index names a resource id: -5 looks for group icon 5 and yields one icon or
        // none.
        long id = -static_cast<long>(index);
        if (icons > 0 && id <= 0xFFFF && FindResourceW(module, MAKEINTRESOURCEW(id), RT_GROUP_ICON))
            chosen.push_back(static_cast<WORD>(id));
    } else {
        // Index 2 with 3 icons collects the first five ids and drops two, leaving at most three.
        // An index at or past the number found yields none.
        std::vector<WORD> ids = GroupIconIds(module, static_cast<size_t>(index) + icons);
        if (ids.size() > static_cast<size_t>(index)) chosen.assign(ids.begin() + index, ids.end());
    }
    WCHAR path[MAX_PATH];
    // Read while the module is still loaded; the handle is of no use after FreeLibrary.
    std::u16string source = GetModuleFileNameW(module, path, MAX_PATH) ? path : file;
    FreeLibrary(module);
    if (counting) return static_cast<UINT>(chosen.size());
    // Each array passed must hold `icons` entries; chosen is never longer than that here, as
    // counting has already returned.
    for (size_t i = 0; i < chosen.size(); ++i) {
        std::u16string name = source + u"#" + qb::ToUtf16(std::to_string(chosen[i]));
        if (large) large[i] = qb::CreateIconHandle(name);
        if (small) small[i] = qb::CreateIconHandle(name + u" small");
    }
    // Counts icons, not handles: one icon extracted in both sizes returns 1.
    return static_cast<UINT>(chosen.size());
}

extern "C" QB_API UINT ExtractIconExA(LPCSTR file, int index, HICON* large, HICON* small, UINT icons) {
    if (!file) return 0;
    // The null test comes before the conversion; everything else, the injected failure included,
    // is left to the wide version.
    std::u16string wide = qb::AnsiToWide(file);
    return ExtractIconExW(wide.c_str(), index, large, small, icons);
}
