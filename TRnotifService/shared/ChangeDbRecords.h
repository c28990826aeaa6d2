// Record access conventions of the change databases that the service and the
// device provider share.
#pragma once

#include "ChangeDb.h"

#include <win/base.h>

// Finds the record of a Pocket Outlook item (exact match on CHGPROP_ITEM_OID
// in a database opened with that sort property). Answers the record's id, or
// 0; *lookupFailed tells a failed seek apart from "no record".
CEOID FindPimRecord(CChangeDb& db, CEOID itemOid, bool* lookupFailed);

// Walking a database: the first record, then one forward from the current.
inline CEOID SeekFirstRecord(CChangeDb& db) { return CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_BEGINNING, 0, 0, nullptr); }
inline CEOID SeekNextRecord(CChangeDb& db) { return CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_CURRENT, 1, 0, nullptr); }
// Right after a walk's seek answered 0: whether the walk ran off the end of
// the database, rather than stopping on a failure.
inline bool WalkReachedEnd() { return GetLastError() == ERROR_NO_MORE_ITEMS; }
