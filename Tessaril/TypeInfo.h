// Operations the three object types share for their object-type information
// and notifications.
#pragma once

#include "ObjTypeHandler.h"

#include <device/cedb.h>

// The body of every type's GetObjTypeInfo: szName is the volume's path, and
// the record count, byte size and last-modification time are those of the
// type's change database in the volume. FALSE for a null record or a
// database that cannot be opened.
BOOL FillObjTypeInfo(CEGUID* volumeId, LPCWSTR dbName, OBJTYPEINFO* pInfo);

// Whether two volume identifiers are the same bytes (same count too).
BOOL SameVolumeId(const BYTE* a, UINT cbA, const BYTE* b, UINT cbB);

// An automation DATE of a FILETIME (through its SYSTEMTIME); FALSE when it
// has none.
BOOL FileTimeToDate(DATE* date, FILETIME ft);
