#include "ChangeDbRecords.h"

#include "ChangeDbDefs.h"

#include <win/base.h>

CEOID FindPimRecord(CChangeDb& db, CEOID itemOid, bool* lookupFailed) {
    CEPROPVAL key{};
    key.propid = CHGPROP_ITEM_OID;
    key.val.ulVal = itemOid;
    CEOID rec = CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_VALUEFIRSTEQUAL, reinterpret_cast<DWORD_PTR>(&key), 1, nullptr);
    // A seek that finds nothing says ERROR_NO_MORE_ITEMS; anything else is a
    // failure that must not be taken for "no record".
    if (lookupFailed) *lookupFailed = !rec && GetLastError() != ERROR_NO_MORE_ITEMS;
    return rec;
}
