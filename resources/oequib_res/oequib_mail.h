// Resource ids of oequib_res that the mail provider uses: its strings and
// the mail options dialog (template 103).
#pragma once

// Dialog template 103: the mail options of a partnership.
#define IDD_MAILOPTIONS 103
#define IDC_MAILOPT_HEADING 1017      // heading: printf pattern, %s = the object type name; bold
#define IDC_MAILOPT_DESCRIPTION 1006  // FormatMessage pattern: %1 account name, %2 object type name
#define IDC_MAILOPT_ICON 7777         // the store's icon
#define IDC_MAILOPT_AGE 5167          // combo: age filter (strings 1263-1268)
#define IDC_MAILOPT_FORMAT 5178       // combo: body format (1276 plain, 1275 HTML)
#define IDC_MAILOPT_BODYSIZE 5168     // combo: body size (strings 1269-1273)
#define IDC_MAILOPT_ATTACH 1031       // check: send attachments
#define IDC_MAILOPT_LIMIT 170         // check: limit attachment size
#define IDC_MAILOPT_SIZELIMIT 172     // edit: size limit in KB (4 characters)

// Strings.
#define IDS_MAIL_CONFLICT 9             // device conflict: %1 type name, %2 client name
#define IDS_MAIL_CLIENT_OLD 12          // %2 of IDS_MAIL_CONFLICT before Windows 6
#define IDS_MAIL_CLIENT_NEW 13          // ... from Windows 6
#define IDS_MAIL_DEVICE_TOO_OLD 14      // the device side is too old
#define IDS_MAIL_PLURAL 1009            // "Plural Name" of the object type
#define IDS_MAIL_TYPE_OLD 1013          // the object type's display name before Windows 6
#define IDS_MAIL_TYPE_NEW 1014          // ... from Windows 6
#define IDS_MAIL_BAD_SIZE_LIMIT 1135    // the size limit is not 1 to 9999
#define IDS_MAIL_AGE_FIRST 1263         // 1263-1268: age items (all, 1, 3, 7, 14, 30 days)
#define IDS_MAIL_BODYSIZE_FIRST 1269    // 1269-1273: body sizes (all, 1 KB, 0.5 KB, 5 KB, headers only)
#define IDS_MAIL_FORMAT_HTML 1275
#define IDS_MAIL_FORMAT_PLAIN 1276

#include <qb/resources.h>

// The tables the resource module lists (oequib_mailopt.cpp).
namespace oequib_res {
extern const qb::DialogTemplate kMailOptions;
extern const qb::StringResource kMailStrings[];
extern const UINT kMailStringCount;
}  // namespace oequib_res
