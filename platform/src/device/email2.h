// The configuration manager's e-mail accounts: the characteristics under
// "EMAIL2" are accounts named by their identifier, and each account has a
// message store of its own in device MAPI.
#pragma once

#include <string>

namespace qb::email2 {

// An account was written: it gets a store named after its "SERVICENAME",
// with its "SERVICETYPE" as the store's transport name, unless it has one.
void AccountWritten(const std::u16string& id);
// An account was removed: its store goes with it.
void AccountRemoved(const std::u16string& id);
// The whole tree was cleared: every account's store goes.
void AllAccountsRemoved();

}  // namespace qb::email2
