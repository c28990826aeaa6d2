// CItem: an object of a folder that the manager synchronizes (a message, a
// contact).
#pragma once

#include "ReplObject.h"

class CItem : public CReplObject {
public:
    using CReplObject::CReplObject;

    HRESULT Open() override { return S_OK; }
    // -1, 0 or 1: a strict order of the items' identities.
    virtual int CompareItem(CItem* pOther) = 0;

    static CItem* FromHandle(HREPLITEM h) { return static_cast<CItem*>(CReplObject::FromHandle(h)); }
};
