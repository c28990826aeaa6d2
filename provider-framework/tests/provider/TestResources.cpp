// The test provider's resource library (it is installed as "oequib_res.dll"
// beside the test provider).
#include "TestProviderIds.h"

#include <qb/resources.h>

namespace {

#define QB_TEN u"0123456789"
#define QB_HUNDRED QB_TEN QB_TEN QB_TEN QB_TEN QB_TEN QB_TEN QB_TEN QB_TEN QB_TEN QB_TEN

const qb::StringResource kStrings[] = {
    {IDS_TEST_DISPLAY_NAME, u"Test Memos"},
    {IDS_TEST_TEMPLATE, u"%1 memos in %2"},
    {IDS_TEST_LONG, QB_HUNDRED QB_HUNDRED QB_HUNDRED QB_HUNDRED QB_HUNDRED QB_HUNDRED},
};
const qb::Resource kResources[] = {{RT_RCDATA, MAKEINTRESOURCEW(1), "", 0}};

}  // namespace

QB_DEFINE_RESOURCES(kStrings, kResources)
