// CTestItem: one memo, identified by its id; its stamp tells changes.
#pragma once

#include <Item.h>

class CTestItem : public CItem {
public:
    explicit CTestItem(CStore* pOwner, DWORD dwId = 0, DWORD dwStamp = 0)
        : CItem(pOwner), m_dwId(dwId), m_dwStamp(dwStamp) {}

    UINT GetObjKind() override;
    UINT ObjectToBytes(LPBYTE lpb) override;
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override;
    void FreeObject() override;
    BOOL CopyObject(CReplObject* pSource) override;
    int CompareItem(CItem* pOther) override;

    DWORD m_dwId;
    DWORD m_dwStamp;
};
