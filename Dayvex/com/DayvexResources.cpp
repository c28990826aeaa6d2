// The library's resources: the project name, the two registry scripts, the
// type library and the Olson-name map of the time zones.
#include "DayvexModule.h"
#include "OlsonMap.h"
#include "TimeZones.h"

#include <qb/resources.h>

// Embedded from DayvexAppId.rgs, DayvexManager.rgs and DayvexLib.tld at build
// time (com.cmake).
extern const unsigned char g_DayvexAppId_rgs[];
extern const unsigned long g_DayvexAppId_rgs_size;
extern const unsigned char g_DayvexManager_rgs[];
extern const unsigned long g_DayvexManager_rgs_size;
extern const unsigned char g_DayvexLib_tld[];
extern const unsigned long g_DayvexLib_tld_size;

namespace {

const qb::StringResource kStrings[] = {{IDS_PROJNAME, u"Dayvex"}};

const qb::Resource* Resources() {
    static const qb::Resource table[] = {
        {u"REGISTRY", MAKEINTRESOURCEW(IDR_DAYVEX_APPID), g_DayvexAppId_rgs, static_cast<DWORD>(g_DayvexAppId_rgs_size)},
        {u"REGISTRY", MAKEINTRESOURCEW(IDR_DAYVEXMANAGER), g_DayvexManager_rgs,
         static_cast<DWORD>(g_DayvexManager_rgs_size)},
        {u"TYPELIB", MAKEINTRESOURCEW(IDR_TYPELIB), g_DayvexLib_tld, static_cast<DWORD>(g_DayvexLib_tld_size)},
        {RT_RCDATA, MAKEINTRESOURCEW(IDR_OLSON_MAP), g_szOlsonMap, g_cbOlsonMap},
    };
    return table;
}

}  // namespace

QB_EXPORT const qb::ResourceTable* QbModuleResources() {
    static const qb::ResourceTable table = {kStrings, 1, Resources(), 4};
    return &table;
}
