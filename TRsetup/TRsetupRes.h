// The setup library's own string table: the provisioning documents of the
// account (printf formats; every insert is escaped for XML first).
#pragma once

// Account creation: account identifier, account name, transport name.
#define IDS_ACCOUNT_DOCUMENT 101
// Account removal: account identifier.
#define IDS_REMOVAL_DOCUMENT 102
