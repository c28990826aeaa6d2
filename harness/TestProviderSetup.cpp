/*
 * Puts a test module and its resource library onto the desktop machine and keeps memos as registry
 * values under the current user's key, one subkey per id. Installation stops at the first failing
 * step, so the partnership is told of the object type after both modules are in place and
 * registration has succeeded. The registry helpers return Win32 codes, which are turned into
 * HRESULTs on the way out.
 */
#include "TestProviderSetup.h"

#include "ModuleSetup.h"
#include "TestProviderIds.h"

#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

namespace qb::harness {

const char* const kTestObjectType = TEST_OBJTYPE;

namespace {
std::u16string MemoKey(DWORD id) { return ToUtf16(TEST_ITEMS_KEY "\\" + std::to_string(id)); }
HRESULT FromWin32(LONG err) { return HRESULT_FROM_WIN32(static_cast<DWORD>(err)); }
}  // namespace

HRESULT InstallTestProvider(const Partnership& partnership) {
    MachineScope onDesktop(Desktop());
    HRESULT hr = InstallModule(Desktop(), ToUtf16(TEST_PROVIDER_PATH), BuiltModulePath("QbTestProvider"));
    if (SUCCEEDED(hr)) hr = InstallModule(Desktop(), ToUtf16(TEST_RESOURCES_PATH), BuiltModulePath("QbTestRes"));
    if (FAILED(hr)) return hr;

    hr = RegisterServer(ToUtf16(TEST_PROVIDER_PATH));
    if (FAILED(hr)) return hr;
    return partnership.RegisterObjectType(TEST_OBJTYPE, TEST_PROGID);
}

HRESULT SetTestMemo(DWORD id, const std::string& text) {
    Machine& desktop = Desktop();
    DWORD stamp = 0;
    RegGetDword(desktop, HKEY_CURRENT_USER, MemoKey(id), u"Stamp", &stamp);
    // The text goes in before the stamp, and a failed text write leaves the stamp alone. A stamp
    // read as 4 is written back as 5.
    LONG err = RegSetString(desktop, HKEY_CURRENT_USER, MemoKey(id), u"Text", ToUtf16(text));
    if (err == ERROR_SUCCESS) err = RegSetDword(desktop, HKEY_CURRENT_USER, MemoKey(id), u"Stamp", stamp + 1);
    return FromWin32(err);
}

HRESULT DeleteTestMemo(DWORD id) { return FromWin32(RegDeleteTreeOf(Desktop(), HKEY_CURRENT_USER, MemoKey(id))); }

HRESULT SetTestStoreId(const std::string& id) {
    return FromWin32(RegSetString(Desktop(), HKEY_CURRENT_USER, ToUtf16(TEST_DATA_KEY), u"StoreId", ToUtf16(id)));
}

}  // namespace qb::harness
