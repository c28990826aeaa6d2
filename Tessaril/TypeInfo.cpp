#include "TypeInfo.h"

#include "shared/ChangeDbDefs.h"

#include <win/automation.h>
#include <win/kernel.h>
#include <win/time.h>
#include <win/strings.h>

#include <cstring>

BOOL SameVolumeId(const BYTE* a, UINT cbA, const BYTE* b, UINT cbB) {
    if (cbA != cbB) return FALSE;
    if (cbA == 0) return TRUE;
    return a && b && std::memcmp(a, b, cbA) == 0 ? TRUE : FALSE;
}

BOOL FillObjTypeInfo(CEGUID* volumeId, LPCWSTR dbName, OBJTYPEINFO* pInfo) {
    if (!pInfo) return FALSE;
    CEOID oid = 0;
    HANDLE db = CeOpenDatabaseEx(volumeId, &oid, const_cast<LPWSTR>(dbName), 0, 0, nullptr);
    if (db == INVALID_HANDLE_VALUE || !db) return FALSE;
    // A failed read leaves the figures at zero. The extended object
    // information has the whole record count: the 16-bit count of the older
    // call stops at 65,535 and would hide objects from the manager.
    CEOIDINFOEX info;
    std::memset(&info, 0, sizeof info);
    CeOidGetInfoEx2(volumeId, oid, &info);
    lstrcpynW(pInfo->szName, CHGDB_VOLUME_PATH, static_cast<int>(sizeof pInfo->szName / sizeof pInfo->szName[0]));
    pInfo->cObjects = info.infDatabase.dwNumRecords;
    pInfo->cbAllObj = info.infDatabase.dwSize;
    pInfo->ftLastModified = info.infDatabase.ftLastModified;
    CloseHandle(db);
    return TRUE;
}

BOOL FileTimeToDate(DATE* date, FILETIME ft) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return FALSE;
    return SystemTimeToVariantTime(&st, date) ? TRUE : FALSE;
}
