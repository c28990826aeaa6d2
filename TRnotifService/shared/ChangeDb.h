// One open change database.
//
// Create, Open and WriteRecord return the platform's last-error code
// unchanged (a positive number) when the platform call fails: callers judge
// success by the handle or the record id, never by the sign of the result.
#pragma once

#include <device/cedb.h>

class CChangeDb {
public:
    CChangeDb();
    virtual ~CChangeDb();
    CChangeDb(const CChangeDb&) = delete;
    CChangeDb& operator=(const CChangeDb&) = delete;

    // Creates a database of the given name in the volume (a null volume id
    // means the all-zero one). Up to four sort orders.
    static HRESULT Create(LPCWSTR name, DWORD type, CEOID* poid, WORD cSortOrders, const SORTORDERSPEC* rgSortOrders,
                          CEGUID* volumeId);
    // Opens by name with the sort property (0: none) and open flags.
    HRESULT Open(LPCWSTR name, CEPROPID sortProp, DWORD flags, CEGUID* volumeId);
    void Close();

    // Reads the current record (the one the last seek positioned) into a
    // buffer that the platform (re)allocates on the local heap; a null id
    // list reads every property. S_OK with *poid set, else E_FAIL and 0.
    HRESULT ReadRecord(CEOID* poid, WORD* pcProps, CEPROPID* propIds, LPBYTE* ppBuffer, DWORD* pcbBuffer);
    // Writes the values to record *poid (0 creates one) and stores the
    // resulting id back.
    HRESULT WriteRecord(CEOID* poid, WORD cProps, CEPROPVAL* values);

    HANDLE Handle() const { return m_hDb; }
    CEOID Oid() const { return m_oid; }
    BOOL IsOpen() const { return m_hDb != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_hDb;
    CEOID m_oid;
};
