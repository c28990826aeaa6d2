// CWABItem: one contact of the personal address book, as the manager sees it.
//
// An item is identified by the contact's address-book entry identifier and
// carries its last modification time, which is how changes are detected.
// Its object bytes (kind 1, little-endian, packed):
//
//     0  u16  version 3        10  n    the entry identifier
//     2  u32  kind 1           10+n u32 last modification, low
//     6  u32  n                14+n u32 last modification, high
#pragma once

#include "ContactIds.h"

#include <EntryIdBlob.h>
#include <Item.h>

class CWABItem : public CItem {
public:
    explicit CWABItem(CStore* pOwner) : CItem(pOwner) {}

    UINT GetObjKind() override;
    // 18 + n, written when lpb is given.
    UINT ObjectToBytes(LPBYTE lpb) override;
    // Reads n, the identifier and the time; a record whose n does not fit in
    // it is refused.
    HRESULT BytesToObject(const BYTE* lpb, UINT cb) override;
    void FreeObject() override;
    // Takes a copy of the source's identifier (none when it has none) and
    // its time.
    BOOL CopyObject(CReplObject* pSource) override;
    // From Windows 6 on, two identifiers of the newer form ("/GUID:...
    // /PATH:...") compare by their text before "/PATH", without regard to
    // case; otherwise the shorter identifier sorts first and equal lengths
    // compare byte by byte.
    int CompareItem(CItem* pOther) override;

    const CEntryIdBlob& GetEntryId() const { return m_entryId; }
    // Copies an identifier (NULL or 0 bytes empties it).
    void SetEntryId(const BYTE* pb, ULONG cb);
    const FILETIME& GetModified() const { return m_ftModified; }
    void SetModified(const FILETIME& ft) { m_ftModified = ft; }

    static CWABItem* FromHandle(HREPLITEM h) { return static_cast<CWABItem*>(CItem::FromHandle(h)); }

private:
    WORD m_wVersion = 3;
    CEntryIdBlob m_entryId;
    FILETIME m_ftModified = {0, 0};
};

// Where the marker "/PATH" starts in an identifier read as UTF-16 text, in
// characters; -1 when it has none. Reads no further than the identifier's
// bytes or its first NUL.
int FindPathMarker(const BYTE* pb, ULONG cb);
