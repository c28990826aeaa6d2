/*
 * Presents the registry memos as a folder that a sync manager can enumerate, compare and keep
 * level. FindFirstItem reads the whole list into m_pending and FindNextItem hands the entries out
 * one at a time, so ownership passes from the deque to the caller with each handle. The change
 * tests set the stamp held in an item against another item's stamp or the one in the registry, and
 * UpdateItem brings the held stamp level again. Open comes before these, since it reads the option
 * that IsItemReplicated consults and installs the handler that moves memo data.
 */
#include "TestFolder.h"

#include "TestHandler.h"
#include "TestMemos.h"
#include "TestProviderIds.h"
#include "TestStore.h"

#include <ObjectBytes.h>
#include <ResourceStrings.h>

#include <cstring>
#include <new>

namespace {

// Terminates the field and cuts text that does not fit: with cch 4, "Memo" has size 4, which is
// not below 4, so n is 3 and the field holds "Mem". cch must be at least 1, because cch - 1 would
// wrap at zero.
void CopyText(char* field, size_t cch, const std::string& text) {
    const size_t n = text.size() < cch ? text.size() : cch - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The cast is unchecked, so it holds only for items that really are CTestItem objects. A null
// pointer stays null.
CTestItem* AsMemo(CItem* pItem) { return static_cast<CTestItem*>(pItem); }

}  // namespace

CTestFolder::~CTestFolder() {
    // Only items not yet handed out are still here; those already returned belong to whoever took
    // the handle.
    for (CTestItem* pItem : m_pending) delete pItem;
}

HRESULT CTestFolder::Open() {
    // The partnership's option, read as the mail folder reads its options:
    // through the key the manager hands out.
    if (HKEY hKey = m_pOwner->OpenPartnershipKey()) {
        DWORD value = 0;
        DWORD cb = sizeof value;
        DWORD type = 0;
        // A missing value, or one that is not a DWORD, leaves the member at 0, which keeps hidden
        // memos out of replication.
        if (RegQueryValueExA(hKey, "MemoIncludeHidden", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb) ==
                ERROR_SUCCESS &&
            type == REG_DWORD)
            m_dwIncludeHidden = value;
        RegCloseKey(hKey);
    }
    CTestHandler* pHandler = new (std::nothrow) CTestHandler();
    SetObjHandler(pHandler);
    return pHandler ? S_OK : E_OUTOFMEMORY;
}

UINT CTestFolder::GetObjKind() { return TEST_KIND_FOLDER; }

UINT CTestFolder::ObjectToBytes(LPBYTE lpb) {
    // A null buffer asks for the size only.
    if (lpb) WriteObjectHeader(lpb, TEST_KIND_FOLDER);
    return OBJECT_BYTES_HEADER;
}

HRESULT CTestFolder::BytesToObject(const BYTE*, UINT) { return S_OK; }  // nothing but the header

// The folder must have been created with new, and nothing may touch it after this call.
void CTestFolder::FreeObject() { delete this; }

BOOL CTestFolder::CopyObject(CReplObject*) { return FALSE; }

LPCSTR CTestFolder::GetObjType() { return TEST_OBJTYPE; }

HRESULT CTestFolder::FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) {
    if (pfExist) *pfExist = FALSE;
    for (DWORD id : ListMemoIds()) {
        MemoRecord memo;
        // A memo deleted between the listing and this read is left out instead of failing the
        // enumeration.
        if (!ReadMemo(id, &memo)) continue;
        CTestItem* pItem = new (std::nothrow) CTestItem(m_pOwner, id, memo.dwStamp);
        if (!pItem) return E_OUTOFMEMORY;
        m_pending.push_back(pItem);
    }
    return FindNextItem(phItem, pfExist);
}

// The end of the list is reported as S_OK with a null handle and *pfExist FALSE, not as an error
// code. FindFirstItem gives the same answer for an empty folder, because it ends in this call.
HRESULT CTestFolder::FindNextItem(HREPLITEM* phItem, BOOL* pfExist) {
    CTestItem* pItem = nullptr;
    if (!m_pending.empty()) {
        pItem = m_pending.front();
        m_pending.pop_front();
    }
    if (phItem) *phItem = pItem ? pItem->Handle() : nullptr;
    if (pfExist) *pfExist = pItem ? TRUE : FALSE;
    if (pItem && !phItem) delete pItem;  // nobody takes it
    return S_OK;
}

HRESULT CTestFolder::FindItemClose() { return S_OK; }

HRESULT CTestFolder::IsValidObject(CItem* pItem) {
    // A null item counts as valid; otherwise the test is whether the memo's key can still be
    // opened.
    if (!pItem) return S_OK;
    MemoRecord memo;
    return ReadMemo(AsMemo(pItem)->m_dwId, &memo) ? S_OK : SYNC_E_OBJECT_GONE;
}

BOOL CTestFolder::IsFolderChanged() {
    // A memo named by "NotifyMemo" changed behind the enumeration's back: the
    // folder hands the manager an item for it, as a provider's change
    // notification does; the manager owns that item from then on.
    if (const DWORD id = ReadTestSetting("NotifyMemo")) {
        MemoRecord memo;
        IReplNotify* pNotify = m_pOwner->GetNotify();
        if (pNotify && ReadMemo(id, &memo)) {
            if (CTestItem* pItem = new (std::nothrow) CTestItem(m_pOwner, id, memo.dwStamp)) {
                char szProgId[] = TEST_PROGID;
                char szType[] = TEST_OBJTYPE;
                // Ownership moves only when the notification succeeds. On a failure code the item
                // is still ours and is freed here.
                if (FAILED(pNotify->OnItemNotify(RNC_MODIFIED, szProgId, szType, pItem->Handle(), 0))) delete pItem;
            }
        }
    }
    // The notification has no direct say in the result, which comes from TakeChanged alone.
    return TakeChanged() ? TRUE : FALSE;
}

// With two items, their stamps are compared without reading the registry. With one, its stamp is
// set against the stored one: an item holding 3 for a memo now stamped 4 is changed.
BOOL CTestFolder::IsItemChanged(CItem* pItem, CItem* pItemComp) {
    if (!pItem) return FALSE;
    if (pItemComp) return AsMemo(pItem)->m_dwStamp != AsMemo(pItemComp)->m_dwStamp;
    MemoRecord memo;
    if (!ReadMemo(AsMemo(pItem)->m_dwId, &memo)) return TRUE;  // gone
    return AsMemo(pItem)->m_dwStamp != memo.dwStamp;
}

BOOL CTestFolder::IsItemReplicated(CItem* pItem) {
    MemoRecord memo;
    // A memo is held back only when the option is off, the memo can be read and its Hidden value
    // is non-zero. A null item or a vanished memo therefore counts as replicated.
    return m_dwIncludeHidden || !(pItem && ReadMemo(AsMemo(pItem)->m_dwId, &memo) && memo.dwHidden);
}

void CTestFolder::UpdateItem(CItem* pItemDst, CItem* pItemSrc) {
    if (!pItemDst) return;
    if (pItemSrc) {
        AsMemo(pItemDst)->m_dwStamp = AsMemo(pItemSrc)->m_dwStamp;
        return;
    }
    // With no source item the registry supplies the stamp; if the memo is gone, the old stamp
    // stays.
    MemoRecord memo;
    if (ReadMemo(AsMemo(pItemDst)->m_dwId, &memo)) AsMemo(pItemDst)->m_dwStamp = memo.dwStamp;
}

HRESULT CTestFolder::GetConflictInfo(PCONFINFO pConfInfo) {
    CopyText(pConfInfo->szLocalName, sizeof pConfInfo->szLocalName, TEST_OBJTYPE);
    CopyText(pConfInfo->szRemoteName, sizeof pConfInfo->szRemoteName, TEST_OBJTYPE);
    MemoRecord memo;
    if (CTestItem* pLocal = AsMemo(CItem::FromHandle(pConfInfo->hLocalItem)))
        if (ReadMemo(pLocal->m_dwId, &memo)) CopyText(pConfInfo->szLocalDesc, sizeof pConfInfo->szLocalDesc, memo.strText);
    return S_OK;
}

HRESULT CTestFolder::GetObjTypeUIData(POBJUIDATA pData) {
    // The sync text comes from the resource library: it shows that the
    // store found "oequib_res.dll" beside the provider.
    CopyText(pData->szSyncText, sizeof pData->szSyncText, LoadResourceString(IDS_TEST_DISPLAY_NAME));
    CopyText(pData->szTypeText, sizeof pData->szTypeText, "Memo");
    CopyText(pData->szPlTypeText, sizeof pData->szPlTypeText, "Memos");
    pData->hIconLarge = m_pOwner->GetLargeIcon();
    pData->hIconSmall = m_pOwner->GetSmallIcon();
    return S_OK;
}

HRESULT CTestFolder::ActivateDialog(UINT, HWND, IEnumReplItem*) {
    // No dialog: the "options" are one value in the partnership key, which
    // shows that the notify in place answered.
    HKEY hKey = m_pOwner->OpenPartnershipKey();
    if (!hKey) return E_FAIL;
    const DWORD shown = 1;
    RegSetValueExA(hKey, "MemoOptionsShown", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&shown), sizeof shown);
    RegCloseKey(hKey);
    SetChanged();
    return S_OK;
}

// Searches for nothing: the test setting alone picks the answer.
HRESULT CTestFolder::RemoveDuplicates(UINT) { return ReadTestSetting("Duplicates") ? SYNC_E_DUPLICATES : E_NOTIMPL; }
