/*
 * Carries a memo's id and stamp, and turns the pair into bytes and back. ObjectToBytes puts a
 * header before the two values, while BytesToObject expects the values alone.
 */
#include "TestItem.h"

#include "TestProviderIds.h"

#include <ObjectBytes.h>

namespace {
constexpr UINT kItemData = 8;  // id, stamp
}

UINT CTestItem::GetObjKind() { return TEST_KIND_ITEM; }

UINT CTestItem::ObjectToBytes(LPBYTE lpb) {
    if (lpb) {
        WriteObjectHeader(lpb, TEST_KIND_ITEM);
        PutObjectU32(lpb + OBJECT_BYTES_HEADER, m_dwId);
        PutObjectU32(lpb + OBJECT_BYTES_HEADER + 4, m_dwStamp);
    }
    return OBJECT_BYTES_HEADER + kItemData;
}

HRESULT CTestItem::BytesToObject(const BYTE* lpb, UINT cb) {
    // cb counts only the id and stamp, so it must be exactly 8.
    if (cb != kItemData) return E_INVALIDARG;
    m_dwId = GetObjectU32(lpb);
    m_dwStamp = GetObjectU32(lpb + 4);
    return S_OK;
}

void CTestItem::FreeObject() { delete this; }

BOOL CTestItem::CopyObject(CReplObject* pSource) {
    // Unchecked cast: the source must be a non-null CTestItem.
    CTestItem* pItem = static_cast<CTestItem*>(pSource);
    m_pOwner = pItem->m_pOwner;
    m_dwId = pItem->m_dwId;
    m_dwStamp = pItem->m_dwStamp;
    return TRUE;
}

// Orders by id alone, so two items for one memo compare equal even when their stamps differ.
int CTestItem::CompareItem(CItem* pOther) {
    const DWORD other = static_cast<CTestItem*>(pOther)->m_dwId;
    return m_dwId < other ? -1 : (m_dwId > other ? 1 : 0);
}
