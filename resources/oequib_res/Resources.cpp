// The resource table of oequib_res, the desktop resource module (loaded as
// a data file by the desktop libraries).
#include "oequib_contacts.h"
#include "oequib_mail.h"
#include "oequib_res.h"

#include <vector>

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
    // One string table of every provider's texts.
    static const std::vector<qb::StringResource> strings = [] {
        std::vector<qb::StringResource> all(oequib_res::kMailStrings,
                                            oequib_res::kMailStrings + oequib_res::kMailStringCount);
        all.insert(all.end(), oequib_res::kContactStrings,
                   oequib_res::kContactStrings + oequib_res::kContactStringCount);
        return all;
    }();
    static const qb::ResourceTable table = {strings.data(), static_cast<UINT>(strings.size()), kResources,
                                            static_cast<UINT>(sizeof(kResources) / sizeof(kResources[0]))};
    return &table;
}
