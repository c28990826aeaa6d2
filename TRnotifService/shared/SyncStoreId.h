// The synchronized store's entry identifier, kept as "TREntryID" (REG_BINARY)
// of the device product key HKEY_CURRENT_USER "Software\Corvanta\Tessaril":
// the notification service, the device provider and the account tool read
// it, the service and the account tool write it.
#pragma once

#include <EntryIdBlob.h>

#include <win/types.h>

// True when the key holds the value as binary; the blob receives it.
bool ReadSyncStoreId(CEntryIdBlob& blob);
// Creates the key when needed and writes the value; the registry's result.
LONG WriteSyncStoreId(const CEntryIdBlob& blob);
