#include "WABItem.h"

#include <ObjectBytes.h>
#include <Store.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UINT kFixedBytes = 18;  // header, count and time: 18 + n bytes in all

// The identifier read as UTF-16 text: its characters up to the first NUL or
// its last whole character.
std::u16string IdText(const BYTE* pb, ULONG cb) {
    std::u16string text;
    for (ULONG i = 0; pb && i + 1 < cb; i += 2) {
        const char16_t c = static_cast<char16_t>(pb[i] | (pb[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

int FindPathMarker(const BYTE* pb, ULONG cb) {
    const size_t at = IdText(pb, cb).find(u"/PATH");
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

UINT CWABItem::GetObjKind() { return WAB_KIND_ITEM; }

UINT CWABItem::ObjectToBytes(LPBYTE lpb) {
    const DWORD n = m_entryId.Count();
    if (lpb) {
        LPBYTE p = lpb + WriteObjectHeader(lpb, WAB_KIND_ITEM);
        PutObjectU32(p, n);
        if (n) std::memcpy(p + 4, m_entryId.Bytes(), n);
        PutObjectU32(p + 4 + n, m_ftModified.dwLowDateTime);
        PutObjectU32(p + 8 + n, m_ftModified.dwHighDateTime);
    }
    return kFixedBytes + n;
}

HRESULT CWABItem::BytesToObject(const BYTE* lpb, UINT cb) {
    // The record comes back from the manager's files: an identifier length
    // that the record cannot hold is refused rather than read past its end.
    const UINT kKindFixed = kFixedBytes - OBJECT_BYTES_HEADER;
    if (!lpb || cb < kKindFixed) return E_INVALIDARG;
    const DWORD n = GetObjectU32(lpb);
    if (n > cb - kKindFixed) return E_INVALIDARG;
    SetEntryId(lpb + 4, n);
    if (n && m_entryId.IsEmpty()) return E_OUTOFMEMORY;
    m_ftModified.dwLowDateTime = GetObjectU32(lpb + 4 + n);
    m_ftModified.dwHighDateTime = GetObjectU32(lpb + 8 + n);
    return S_OK;
}

void CWABItem::FreeObject() { delete this; }

BOOL CWABItem::CopyObject(CReplObject* pSource) {
    auto* pItem = static_cast<CWABItem*>(pSource);
    m_entryId = pItem->m_entryId;
    m_ftModified = pItem->m_ftModified;
    return TRUE;
}

void CWABItem::SetEntryId(const BYTE* pb, ULONG cb) {
    if (!pb || cb == 0) {
        m_entryId.Release();
        return;
    }
    std::vector<BYTE> block(4 + cb);
    PutObjectU32(block.data(), cb);
    std::memcpy(block.data() + 4, pb, cb);
    m_entryId = block.data();
}

int CWABItem::CompareItem(CItem* pOther) {
    auto* pItem = static_cast<CWABItem*>(pOther);
    const BYTE* a = m_entryId.Bytes();
    const BYTE* b = pItem->m_entryId.Bytes();
    const ULONG cbA = m_entryId.Count(), cbB = pItem->m_entryId.Count();
    if (m_pOwner && m_pOwner->GetWindowsMajor() >= 6) {
        const int markA = FindPathMarker(a, cbA);
        if (markA >= 0 && FindPathMarker(b, cbB) >= 0) {
            // The same contact keeps its GUID while its path follows its name.
            const std::u16string textA = IdText(a, cbA), textB = IdText(b, cbB);
            return Sign(_wcsnicmp(textA.c_str(), textB.c_str(), static_cast<size_t>(markA)));
        }
    }
    if (cbA != cbB) return cbA < cbB ? -1 : 1;
    if (cbA == 0) return 0;
    return Sign(std::memcmp(a, b, cbA));
}
