/*
 * Holds one buffer that successive reads reuse and may move, together with the count of values in
 * it. Pointers from FindPropVal point into that buffer, so they last only until the next Read or
 * Release.
 */
#include "RecordBuffer.h"

#include "ChangeDb.h"

#include <win/memory.h>

CRecordBuffer::CRecordBuffer() : m_oid(0), m_cProps(0), m_cbBuffer(0), m_pBuffer(nullptr) {}

CRecordBuffer::~CRecordBuffer() { Release(); }

void CRecordBuffer::Release() {
    if (m_pBuffer) LocalFree(m_pBuffer);
    m_pBuffer = nullptr;
    m_cbBuffer = 0;
    m_cProps = 0;
}

HRESULT CRecordBuffer::Read(CChangeDb& db, const CEPROPID* ids, WORD count) {
    WORD n = ids ? count : 0;
    HRESULT hr = db.ReadRecord(&m_oid, &n, const_cast<CEPROPID*>(ids), &m_pBuffer, &m_cbBuffer);
    // A failed read keeps the buffer for reuse but sets the count to 0, so a search cannot return
    // values of the record read before.
    m_cProps = SUCCEEDED(hr) ? n : 0;
    return hr;
}

const CEPROPVAL* CRecordBuffer::FindPropVal(CEPROPID id) const {
    return m_pBuffer ? ::FindPropVal(Values(), m_cProps, id) : nullptr;
}

const CEPROPVAL* FindPropVal(const CEPROPVAL* values, WORD count, CEPROPID id) {
    if (!values) return nullptr;
    for (WORD i = 0; i < count; ++i) {
        if (values[i].propid != id) continue;
        if (values[i].wFlags & CEDB_PROPNOTFOUND) return nullptr;
        return &values[i];
    }
    return nullptr;
}
