// How the provider uses the change databases that the notification service
// keeps: one database per type, opened anew by every operation and closed
// before it returns; the enumeration of changed objects and the answers to
// object notifications, which the contact and message types share.
//
// The provider writes state words back while it enumerates and clears
// changes; the service updates the same records under the database's named
// mutex. So that no write-back overwrites a newer update of the service, the
// enumeration and each notification read and write their records while
// holding the type's mutex.
#pragma once

#include "ObjTypeHandler.h"
#include "shared/ChangeDb.h"
#include "shared/ChangeDbDefs.h"
#include "shared/RecordBuffer.h"

// One type's change database and which of its records belong to the type.
struct CHANGEDBDESC {
    LPCWSTR name;       // "_notif_TR", "_notif_TRMSG", ...
    CEPROPID sortProp;  // opened with this sort property (0: none)
    // The kinds of the type's records, a bit (1 << ItemKind) each; 0: every
    // record counts (message records have no kind).
    DWORD kinds;

    bool HasKinds() const { return kinds != 0; }
    // A missing kind reads as 0, which only the contacts type takes.
    bool IsOwnKind(DWORD kind) const { return kind < 32 && (kinds & (1u << kind)) != 0; }
};
constexpr DWORD KindBit(ItemKind kind) { return 1u << kind; }

// Opens the database in the provider's volume. S_OK or a failure.
HRESULT OpenChangeDb(CProvider& provider, const CHANGEDBDESC& desc, CChangeDb& db);
// Seeks to a record by its identifier; true when the seek landed on it.
bool SeekRecord(CChangeDb& db, CEOID oid);
// A record's state word and kind (0 when missing).
WORD RecordState(const CRecordBuffer& record);
DWORD RecordKind(const CRecordBuffer& record);
// Writes the state word of an existing record. False when the write failed.
// What an operation writes is committed when it closes its database, so it
// survives a killed process; the synchronization's end makes it durable.
bool WriteRecordState(CProvider& provider, CChangeDb& db, CEOID oid, WORD state);
// Writes a new record; its identifier, or 0.
CEOID WriteNewRecord(CProvider& provider, CChangeDb& db, CEPROPVAL* values, WORD count);

// Lists the type's records for FindObjects: the unchanged ones first, then
// the changed ones for the type's partner, clearing every bit above the
// partner bits of a changed record. E_UNEXPECTED without a volume or
// database, E_FAIL when the list cannot be allocated (nothing is handed out
// or written then), else S_OK. poid is NULL when nothing is listed.
HRESULT FindChangedObjects(CObjTypeHandler& type, const CHANGEDBDESC& desc, FINDOBJINFO* pInfo);

// Answers ObjectNotify for the type: whether a record changed for the
// type's partner, was deleted, or (ONF_CLEAR_CHANGE) whether it must stay
// changed because it changed again meanwhile.
BOOL NotifyChangedObject(CObjTypeHandler& type, const CHANGEDBDESC& desc, OBJNOTIFY* pNotify);
