// Record access conventions of the change databases that the service and the
// device provider share.
#pragma once

#include "ChangeDb.h"

// Finds the record of a Pocket Outlook item (exact match on CHGPROP_ITEM_OID
// in a database opened with that sort property). Answers the record's id, or
// 0; *lookupFailed tells a failed seek apart from "no record".
CEOID FindPimRecord(CChangeDb& db, CEOID itemOid, bool* lookupFailed);

// Walking a database: the first record, then one forward from the current.
inline CEOID SeekFirstRecord(CChangeDb& db) { return CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_BEGINNING, 0, 0, nullptr); }
inline CEOID SeekNextRecord(CChangeDb& db) { return CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_CURRENT, 1, 0, nullptr); }
