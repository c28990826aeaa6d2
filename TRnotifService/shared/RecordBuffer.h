// Owner of one property-value buffer that the platform allocates on the local
// heap when a change record is read with reallocation.
#pragma once

#include <device/cedb.h>

class CChangeDb;

class CRecordBuffer {
public:
    CRecordBuffer();
    virtual ~CRecordBuffer();
    CRecordBuffer(const CRecordBuffer&) = delete;
    CRecordBuffer& operator=(const CRecordBuffer&) = delete;

    // Reads the current record of `db`: every property (ids null) or the
    // `count` listed ones. The buffer is kept and grown across reads.
    HRESULT Read(CChangeDb& db, const CEPROPID* ids, WORD count);
    // Frees the buffer (LocalFree) and zeroes pointer, size and count; safe
    // to call twice.
    void Release();

    // The first value with that property id, or null when the record lacks it
    // (absent, or flagged CEDB_PROPNOTFOUND).
    const CEPROPVAL* FindPropVal(CEPROPID id) const;

    CEOID Oid() const { return m_oid; }
    WORD Count() const { return m_cProps; }
    const CEPROPVAL* Values() const { return reinterpret_cast<const CEPROPVAL*>(m_pBuffer); }

private:
    CEOID m_oid;
    WORD m_cProps;
    DWORD m_cbBuffer;
    LPBYTE m_pBuffer;
};

// The same search over any property-value array.
const CEPROPVAL* FindPropVal(const CEPROPVAL* values, WORD count, CEPROPID id);
