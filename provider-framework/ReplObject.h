// CReplObject: the root of every object a store hands to the manager. The
// manager's HREPLOBJ/HREPLITEM/HREPLFLD handles are plain pointers to these
// objects.
#pragma once

#include <desktop/replstore.h>
#include <win/windows.h>

class CStore;

class CReplObject {
public:
    explicit CReplObject(CStore* pOwner) : m_pOwner(pOwner) {}
    virtual ~CReplObject() = default;
    CReplObject(const CReplObject&) = delete;
    CReplObject& operator=(const CReplObject&) = delete;

    // Prepares a new object for use (a folder opens its data source); callers
    // do not look at the result.
    virtual HRESULT Open() = 0;
    virtual UINT GetObjKind() = 0;
    // Writes the whole object bytes (header included) when lpb is given;
    // returns their size either way.
    virtual UINT ObjectToBytes(LPBYTE lpb) = 0;
    // Reads the kind's data: the bytes after the 6-byte header and their
    // count. A failure refuses the bytes (too short, inconsistent), and the
    // store then hands out no object.
    virtual HRESULT BytesToObject(const BYTE* lpb, UINT cb) = 0;
    // Destroys the object.
    virtual void FreeObject() = 0;
    virtual BOOL CopyObject(CReplObject* pSource) = 0;

    CStore* GetOwner() const { return m_pOwner; }
    HREPLOBJ Handle() { return reinterpret_cast<HREPLOBJ>(this); }
    static CReplObject* FromHandle(HREPLOBJ h) { return reinterpret_cast<CReplObject*>(h); }

protected:
    CStore* m_pOwner;  // no reference held: the store outlives its objects
};
