// The setup library's string table (distinct from TRres's texts).
#include "TRsetupRes.h"

#include <qb/resources.h>

namespace {

// The inserts are filled by position: ProvisionAccount passes the account id, name and transport
// in that order, Uninstall_Init the id alone. Each lands inside a quoted attribute, so callers
// escape it first.
const qb::StringResource kStrings[] = {
    {IDS_ACCOUNT_DOCUMENT,
     u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><characteristic type=\"%s\">"
     u"<parm name=\"SERVICENAME\" value=\"%s\"/><parm name=\"SERVICETYPE\" value=\"%s\"/>"
     u"<parm name=\"INSERVER\" value=\"localhost\"/><parm name=\"OUTSERVER\" value=\"localhost\"/>"
     u"<parm name=\"AUTHNAME\" value=\"\"/><parm name=\"REPLYADDR\" value=\"\"/>"
     u"</characteristic></characteristic></wap-provisioningdoc>"},
    {IDS_REMOVAL_DOCUMENT,
     u"<wap-provisioningdoc><characteristic type=\"EMAIL2\"><nocharacteristic type=\"%s\"/></characteristic>"
     u"</wap-provisioningdoc>"},
};
// C++ allows no empty array, so one null entry stands here while the table gives the count as 0.
const qb::Resource kResources[] = {{nullptr, nullptr, nullptr, 0}};

}  // namespace

QB_EXPORT const qb::ResourceTable* QbModuleResources() {
    // Static, so the returned pointer outlives the call; the string count follows from the array's
    // size.
    static const qb::ResourceTable table = {kStrings, static_cast<UINT>(sizeof(kStrings) / sizeof(kStrings[0])),
                                            kResources, 0};
    return &table;
}
