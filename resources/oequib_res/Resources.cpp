// The resource table of oequib_res, the desktop resource module (loaded as
// a data file by the desktop libraries).
#include "oequib_mail.h"
#include "oequib_res.h"

namespace {

// The product icon: a headless icon is a name, so the data only marks it.
const char kIconData[] = "Quillbridge product icon";

const qb::Resource kResources[] = {
    {RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_QUILLBRIDGE), kIconData, sizeof(kIconData)},
    {RT_DIALOG, MAKEINTRESOURCEW(IDD_ABOUTBOX), &oequib_res::kAboutBox, sizeof(qb::DialogTemplate)},
    {RT_DIALOG, MAKEINTRESOURCEW(IDD_MAILOPTIONS), &oequib_res::kMailOptions, sizeof(qb::DialogTemplate)},
};

}  // namespace

QB_EXPORT const qb::ResourceTable* QbModuleResources() {
    static const qb::ResourceTable table = {oequib_res::kMailStrings, oequib_res::kMailStringCount, kResources,
                                            static_cast<UINT>(sizeof(kResources) / sizeof(kResources[0]))};
    return &table;
}
