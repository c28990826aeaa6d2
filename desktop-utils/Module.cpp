// The library's entry point and its own string table (the two provisioning
// query documents).
#include "Module.h"

#include <qb/resources.h>
#include <win/module.h>

namespace {

// Set when the process attaches; string lookups and the search for the resource module's folder
// depend on it.
HINSTANCE gSelf = nullptr;
HMODULE gRapi = nullptr;

// The inserts are %1 the data source, %2 the sync engine and %3 the provider (8) or the setting
// (9). They land inside quoted attributes, so callers must escape them for XML before formatting.
const qb::StringResource kStrings[] = {
    {8,
     u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\"><characteristic "
     u"type=\"%1\"><characteristic type=\"Engines\"><characteristic type=\"%2\"><characteristic "
     u"type=\"Providers\"><characteristic type=\"%3\"><parm-query name=\"Enabled\" "
     u"/></characteristic></characteristic></characteristic></characteristic></characteristic></characteristic></"
     u"characteristic></wap-provisioningdoc>"},
    {9,
     u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic type=\"Sources\"><characteristic "
     u"type=\"%1\"><characteristic type=\"Engines\"><characteristic type=\"%2\"><characteristic "
     u"type=\"Settings\"><parm-query name=\"%3\" "
     u"/></characteristic></characteristic></characteristic></characteristic></characteristic></characteristic></"
     u"wap-provisioningdoc>"},
};
}  // namespace

QB_EXPORT const qb::ResourceTable* QbModuleResources() {
    // Static, so the returned pointer stays valid after the call.
    static const qb::ResourceTable table = {kStrings, static_cast<UINT>(sizeof(kStrings) / sizeof(kStrings[0])),
                                            nullptr, 0};
    return &table;
}

HINSTANCE ThisModule() { return gSelf; }

// The library imports the remote API, so loading it loads "rapi.dll" too.
QB_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        gSelf = instance;
        // The held reference keeps the module findable for the device queries, which look it up by
        // name. A failed load does not stop this library from loading; those queries then return
        // E_FAIL.
        gRapi = LoadLibraryW(u"rapi.dll");
    } else if (reason == DLL_PROCESS_DETACH) {
        if (gRapi) FreeLibrary(gRapi);
        gRapi = nullptr;
    }
    return TRUE;
}
