// The device product key "Software\Corvanta\Tessaril" (current user), which
// the notification service and the device provider both read.
#pragma once

#include "EntryIdBlob.h"

#include <win/types.h>

#define TRN_PRODUCT_KEY u"Software\\Corvanta\\Tessaril"
// REG_BINARY: the entry identifier of the synchronized message store.
#define TRN_STORE_VALUE u"TREntryID"

// Reads "TREntryID" into the blob; false when the key cannot be opened or
// the value is missing or not REG_BINARY.
bool ReadSyncStoreEntryId(CEntryIdBlob& blob);
