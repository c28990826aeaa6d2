// Device record databases: database volumes mounted from device paths,
// databases with up to four sort orders, records of typed properties.
//
// Each volume is one SQLite file at the host path of its device path (so
// "\tessaril.vol" is <device>/fs/tessaril.vol); the object store itself
// (the all-zero volume identifier) lives in the machine folder. Records stay
// in the file and are read when asked for; each sort order is an index of
// the file, so mounting costs the same for an empty volume as for a full
// one, and seeks by value, by object id, to the beginning or end and one
// record on or back take time logarithmic in the database's size (a seek by
// an offset of n records, and the index a seek reports, also count the n
// records they pass over in the index).
//
// A write is kept in the volume's open transaction and becomes durable at
// CeFlushDBVol or at the last CeUnmountDBVol (or earlier, when a new block
// of object identifiers is reserved). Object identifiers are stable across
// mounts and never reused within a volume, not even after a process was
// killed before it flushed: they are reserved durably in blocks, so a new
// mount may skip some. Every call is atomic with respect to other threads,
// and a call that fails changes nothing. A database handle is a kernel
// handle: CloseHandle closes it.
//
// A volume file is meant for one process at a time. Another process may
// mount it as well and sees what this one committed; but reads here keep
// one snapshot of the file from a write, flush or unmount to the next, and
// a flush in the other process waits for that snapshot to end (failing
// after the busy time-out of qb/sqlite.h).
#pragma once

#include <win/files.h>
#include <win/types.h>

// ---- Identifiers ---------------------------------------------------------------
// Volume identifier returned by a mount. All zero bits name the object store,
// all one bits are the invalid identifier.
struct CEGUID {
    DWORD Data1;
    DWORD Data2;
    DWORD Data3;
    DWORD Data4;
};
using PCEGUID = CEGUID*;

#define CREATE_SYSTEMGUID(pguid) qb_CeFillGuid((pguid), 0x00)
#define CREATE_INVALIDGUID(pguid) qb_CeFillGuid((pguid), 0xFF)
#define CHECK_SYSTEMGUID(pguid) qb_CeGuidIs((pguid), 0x00)
#define CHECK_INVALIDGUID(pguid) qb_CeGuidIs((pguid), 0xFF)

using PCEOID = CEOID*;
using PCEPROPID = CEPROPID*;

// ---- Property values -------------------------------------------------------------
// A property identifier is (id << 16) | value type.
#define CEVT_I2 2
#define CEVT_UI2 18
#define CEVT_I4 3
#define CEVT_UI4 19
#define CEVT_FILETIME 64
#define CEVT_LPWSTR 31
#define CEVT_BLOB 65
#define CEVT_BOOL 11
#define CEVT_R8 5
#define TypeFromPropID(propid) static_cast<WORD>((propid) & 0xFFFF)
#define PropIdFromPropID(propid) static_cast<WORD>(((propid) >> 16) & 0xFFFF)

struct CEBLOB {
    DWORD dwCount;
    LPBYTE lpb;
};

union CEVALUNION {
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    FILETIME filetime;
    LPWSTR lpwstr;
    CEBLOB blob;
    BOOL boolVal;
    double dblVal;
};

// wFlags of a property value.
#define CEDB_PROPNOTFOUND 0x0100  // read: the record has no such property
#define CEDB_PROPDELETE 0x0200    // write: remove the property from the record

// On the original 32-bit platform a CEPROPVAL takes 16 bytes; here pointers
// in the value make it 24.
struct CEPROPVAL {
    CEPROPID propid;
    WORD wLenData;
    WORD wFlags;
    CEVALUNION val;
};
using PCEPROPVAL = CEPROPVAL*;

// ---- Databases -----------------------------------------------------------------
#define CEDB_MAXDBASENAMELEN 32
#define CEDB_MAXSORTORDER 4
#define CEDB_MAXSORTPROP 3

// Sort flags.
#define CEDB_SORT_DESCENDING 0x00000001
#define CEDB_SORT_CASEINSENSITIVE 0x00000002
#define CEDB_SORT_UNKNOWNFIRST 0x00000004
#define CEDB_SORT_GENERICORDER 0x00000008
#define CEDB_SORT_IGNORENONSPACE 0x00000010
#define CEDB_SORT_IGNORESYMBOLS 0x00000020
#define CEDB_SORT_IGNOREKANATYPE 0x00000040
#define CEDB_SORT_IGNOREWIDTH 0x00000080
#define CEDB_SORT_STRINGSORT 0x00000100
#define CEDB_SORT_UNIQUE 0x00000200
#define CEDB_SORT_NONNULL 0x00000400

struct SORTORDERSPEC {
    CEPROPID propid;
    DWORD dwFlags;
};

// A sort order on up to three properties (the first decides, the others
// break ties).
#define SORTORDERSPECEX_VERSION 1
struct SORTORDERSPECEX {
    WORD wVersion;
    WORD wNumProps;
    WORD wKeyFlags;
    WORD wReserved;
    CEPROPID rgPropID[CEDB_MAXSORTPROP];
    DWORD rgdwFlags[CEDB_MAXSORTPROP];
};

// dwFlags of a database description.
#define CEDB_VALIDNAME 0x0001
#define CEDB_VALIDTYPE 0x0002
#define CEDB_VALIDSORTSPEC 0x0004
#define CEDB_VALIDMODTIME 0x0008
#define CEDB_VALIDDBFLAGS 0x0010
#define CEDB_VALIDCREATE (CEDB_VALIDNAME | CEDB_VALIDTYPE | CEDB_VALIDSORTSPEC | CEDB_VALIDDBFLAGS)

// 120 bytes, as on the original platform.
struct CEDBASEINFO {
    DWORD dwFlags;
    WCHAR szDbaseName[CEDB_MAXDBASENAMELEN];
    DWORD dwDbaseType;
    WORD wNumRecords;
    WORD wNumSortOrder;
    DWORD dwSize;
    FILETIME ftLastModified;
    SORTORDERSPEC rgSortSpecs[CEDB_MAXSORTORDER];
};

#define CEDBASEINFOEX_VERSION 1
struct CEDBASEINFOEX {
    WORD wVersion;
    WORD wNumSortOrder;
    DWORD dwFlags;
    WCHAR szDbaseName[CEDB_MAXDBASENAMELEN];
    DWORD dwDbaseType;
    DWORD dwNumRecords;
    DWORD dwSize;
    FILETIME ftLastModified;
    SORTORDERSPECEX rgSortSpecs[CEDB_MAXSORTORDER];
};

// Open flags.
#define CEDB_AUTOINCREMENT 0x00000001

// Seek types. For the value seeks dwValue is the address of the value(s) to
// look for (CEPROPVAL, wNumVals of them); it is pointer-sized here, where
// the original platform passed the address in a DWORD.
#define CEDB_SEEK_CEOID 0x00000001
#define CEDB_SEEK_BEGINNING 0x00000002
#define CEDB_SEEK_END 0x00000004
#define CEDB_SEEK_CURRENT 0x00000008
#define CEDB_SEEK_VALUESMALLER 0x00000010
#define CEDB_SEEK_VALUEFIRSTEQUAL 0x00000020
#define CEDB_SEEK_VALUEGREATER 0x00000040
#define CEDB_SEEK_VALUENEXTEQUAL 0x00000080
// A seek that finds no record answers 0 with ERROR_NO_MORE_ITEMS; other
// failures (a bad handle, bad values) set other codes.

// Read flags.
#define CEDB_ALLOWREALLOC 0x00000001

// Notification request of an open: accepted and ignored (no notifications;
// tests and the harness follow changes through device/cedbfeed.h).
struct CENOTIFYREQUEST {
    DWORD dwSize;
    HWND hwnd;
    DWORD dwFlags;
    HANDLE hHeap;
    DWORD dwParam;
};

// ---- Object information ---------------------------------------------------------
#define OBJTYPE_INVALID 0
#define OBJTYPE_FILE 1
#define OBJTYPE_DIRECTORY 2
#define OBJTYPE_DATABASE 3
#define OBJTYPE_RECORD 4

struct CERECORDINFO {
    CEOID oidParent;
};

// CeOidGetInfoEx answers a database's record count in 16 bits: a database
// of more than 65,535 records says 65,535 (it saturates rather than wraps,
// so a full database never looks empty). CeOidGetInfoEx2 has the whole
// 32-bit count.
struct CEOIDINFO {
    WORD wObjType;
    WORD wPad;
    union {
        CEDBASEINFO infDatabase;
        CERECORDINFO infRecord;
    };
};

// The file and directory members give the record its size (544 bytes, as
// on the original 32-bit platform: no pointers inside); the stand-in has no
// file or directory objects and answers databases and records only.
struct CEFILEINFO {
    DWORD dwAttributes;
    CEOID oidParent;
    WCHAR szFileName[MAX_PATH];
    FILETIME ftLastChanged;
    DWORD dwLength;
};

struct CEDIRINFO {
    DWORD dwAttributes;
    CEOID oidParent;
    WCHAR szDirName[MAX_PATH];
};

#define CEOIDINFOEX_VERSION 1
struct CEOIDINFOEX {
    WORD wVersion;  // set to CEOIDINFOEX_VERSION by the call
    WORD wObjType;
    union {
        CEFILEINFO infFile;
        CEDIRINFO infDirectory;
        CEDBASEINFOEX infDatabase;  // dwNumRecords is the whole count
        CERECORDINFO infRecord;
    };
};

// Mount dispositions are the file-creation values of <win/files.h>
// (CREATE_NEW ... TRUNCATE_EXISTING).

extern "C" {
QB_API void qb_CeFillGuid(PCEGUID guid, BYTE fill);
QB_API BOOL qb_CeGuidIs(const CEGUID* guid, BYTE fill);

QB_API BOOL CeMountDBVol(PCEGUID pguid, LPWSTR lpszVol, DWORD dwFlags);
QB_API BOOL CeUnmountDBVol(PCEGUID pguid);
QB_API BOOL CeFlushDBVol(PCEGUID pguid);

QB_API CEOID CeCreateDatabaseEx(PCEGUID pguid, CEDBASEINFO* lpCEDBInfo);
QB_API CEOID CeCreateDatabaseEx2(PCEGUID pguid, CEDBASEINFOEX* lpCEDBInfo);
QB_API BOOL CeDeleteDatabaseEx(PCEGUID pguid, CEOID oid);
QB_API HANDLE CeOpenDatabaseEx(PCEGUID pguid, PCEOID poid, LPWSTR lpszName, CEPROPID propid, DWORD dwFlags,
                               CENOTIFYREQUEST* pRequest);
QB_API HANDLE CeOpenDatabaseEx2(PCEGUID pguid, PCEOID poid, LPWSTR lpszName, SORTORDERSPECEX* pSort, DWORD dwFlags,
                                CENOTIFYREQUEST* pRequest);

QB_API CEOID CeSeekDatabaseEx(HANDLE hDatabase, DWORD dwSeekType, DWORD_PTR dwValue, WORD wNumVals,
                              LPDWORD lpdwIndex);
// Reads the current record. With CEDB_ALLOWREALLOC the buffer is allocated or
// grown with LocalAlloc/LocalReAlloc (hHeap must be NULL: the process heap)
// and LocalFree frees it; otherwise a buffer that is too small fails with
// ERROR_INSUFFICIENT_BUFFER and *lpcbBuffer tells the size needed. A null
// rgPropID reads every property and sets *lpcPropID.
QB_API CEOID CeReadRecordPropsEx(HANDLE hDbase, DWORD dwFlags, WORD* lpcPropID, CEPROPID* rgPropID,
                                 LPBYTE* lplpBuffer, LPDWORD lpcbBuffer, HANDLE hHeap);
QB_API CEOID CeWriteRecordProps(HANDLE hDbase, CEOID oidRecord, WORD cPropID, CEPROPVAL* rgPropVal);
QB_API BOOL CeDeleteRecord(HANDLE hDatabase, CEOID oidRecord);
QB_API BOOL CeOidGetInfoEx(PCEGUID pguid, CEOID oid, CEOIDINFO* oidInfo);
// The object information of a database (its description with its sort
// orders, 32-bit record count, size in bytes and last change) or of a record
// (its database). The caller's wVersion is not looked at: callers hand in a
// zeroed record, and this is the only layout there is.
QB_API BOOL CeOidGetInfoEx2(PCEGUID pguid, CEOID oid, CEOIDINFOEX* oidInfo);
}
