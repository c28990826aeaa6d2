/*
 * Wraps one record-database handle. Open stores the handle with its object id, ReadRecord and
 * WriteRecord work through that handle, and Close puts both fields back to their closed values.
 * INVALID_HANDLE_VALUE is the mark of "not open" that these calls test before they touch the
 * platform. Create is static and opens nothing, so a new database still needs Open.
 */
#include "ChangeDb.h"

#include <win/base.h>
#include <win/kernel.h>

#include <cstring>

CChangeDb::CChangeDb() : m_hDb(INVALID_HANDLE_VALUE), m_oid(0) {}

CChangeDb::~CChangeDb() { Close(); }

HRESULT CChangeDb::Create(LPCWSTR name, DWORD type, CEOID* poid, WORD cSortOrders, const SORTORDERSPEC* rgSortOrders,
                          CEGUID* volumeId) {
    if (!name || cSortOrders > CEDB_MAXSORTORDER || (cSortOrders && !rgSortOrders)) return E_INVALIDARG;
    CEDBASEINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwFlags = CEDB_VALIDNAME;
    size_t n = 0;
    // Copies at most CEDB_MAXDBASENAMELEN - 1 characters, so the zeroed structure supplies the
    // terminator. A longer name is cut without an error.
    while (n < CEDB_MAXDBASENAMELEN - 1 && name[n]) {
        info.szDbaseName[n] = name[n];
        ++n;
    }
    // The type field itself stays 0: every change database is of type 0.
    if (type) info.dwFlags |= CEDB_VALIDTYPE;
    if (cSortOrders) {
        info.dwFlags |= CEDB_VALIDSORTSPEC;
        info.wNumSortOrder = cSortOrders;
        std::memcpy(info.rgSortSpecs, rgSortOrders, cSortOrders * sizeof(SORTORDERSPEC));
    }
    CEGUID zero;
    std::memset(&zero, 0, sizeof zero);
    CEOID oid = CeCreateDatabaseEx(volumeId ? volumeId : &zero, &info);
    if (!oid) return static_cast<HRESULT>(GetLastError());
    if (poid) *poid = oid;
    return S_OK;
}

HRESULT CChangeDb::Open(LPCWSTR name, CEPROPID sortProp, DWORD flags, CEGUID* volumeId) {
    Close();
    CEOID oid = 0;
    // With an id of 0 the platform finds the database by name and writes its id back into `oid`.
    HANDLE h = CeOpenDatabaseEx(volumeId, &oid, const_cast<LPWSTR>(name), sortProp, flags, nullptr);
    // A null handle counts as a failure too; stored in m_hDb it would make IsOpen answer true.
    if (h == INVALID_HANDLE_VALUE || !h) return static_cast<HRESULT>(GetLastError());
    m_hDb = h;
    m_oid = oid;
    return S_OK;
}

void CChangeDb::Close() {
    if (m_hDb != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hDb);
        m_hDb = INVALID_HANDLE_VALUE;
        m_oid = 0;
    }
}

HRESULT CChangeDb::ReadRecord(CEOID* poid, WORD* pcProps, CEPROPID* propIds, LPBYTE* ppBuffer, DWORD* pcbBuffer) {
    if (poid) *poid = 0;
    if (m_hDb == INVALID_HANDLE_VALUE) return E_FAIL;
    CEOID oid = CeReadRecordPropsEx(m_hDb, CEDB_ALLOWREALLOC, pcProps, propIds, ppBuffer, pcbBuffer, nullptr);
    if (poid) *poid = oid;
    return oid ? S_OK : E_FAIL;
}

HRESULT CChangeDb::WriteRecord(CEOID* poid, WORD cProps, CEPROPVAL* values) {
    if (m_hDb == INVALID_HANDLE_VALUE || !poid) return E_FAIL;
    // The id is overwritten on failure as well: the caller gets 0 back, and passing that 0 in
    // again would ask for a new record.
    CEOID oid = CeWriteRecordProps(m_hDb, *poid, cProps, values);
    *poid = oid;
    if (oid) return S_OK;
    return static_cast<HRESULT>(GetLastError());
}
