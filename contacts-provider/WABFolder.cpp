/*
 * Presents the personal address book to the synchronization framework through one session, which
 * Open must start before contacts can be listed or read. FindFirstItem opens the contents table,
 * FindNextItem walks it and FindItemClose closes it. Each item carries an entry id and the
 * modification time last seen; change questions compare that time with another item's or with the
 * one ReadModified fetches from the book. GetConflictInfo remembers the contacts in conflict, and
 * TakeConflict hands each one out once.
 */
#include "WABFolder.h"

#include "ContactMap.h"
#include "WABHandler.h"

#include <CVWMutils.h>
#include <ObjectBytes.h>
#include <ProviderHolders.h>
#include <ResourceStrings.h>
#include <Store.h>
#include <oequib_contacts.h>
#include <win/oleauto.h>

#include <cstring>
#include <new>

namespace {

constexpr UINT kFolderBytes = OBJECT_BYTES_HEADER;
// Both limits leave out the NUL; the calls to CopyField add one for it.
constexpr UINT kConflictNameChars = 99;
constexpr UINT kConflictDescChars = 511;

// Copies text into a fixed field of cch characters with its NUL, cut to fit.
void CopyField(char* field, size_t cch, const char* text) {
    // The field must hold at least one character, or cch - 1 would wrap around. With cch 512, a
    // text of 600 characters is cut to 511 and the NUL goes to field[511].
    const size_t n = std::min(std::strlen(text), cch - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// The value of one tag of an opened entry, freed with the session.
class CPropsHolder {
public:
    // Use a holder for one Read only: a second would overwrite the pointer without freeing the
    // first values. The value returned by Read ends with the holder, and the session must outlive
    // both.
    explicit CPropsHolder(CWabSession& session) : m_session(session) {}
    virtual ~CPropsHolder() { m_session.FreeBuffer(m_pValues); }
    CPropsHolder(const CPropsHolder&) = delete;
    CPropsHolder& operator=(const CPropsHolder&) = delete;
    // Reads one tag; the value, or NULL when it is missing or unreadable.
    const SPropValue* Read(IMAPIProp* pEntry, ULONG ulTag) {
        SPropTagArray tags = {1, {ulTag}};
        ULONG cValues = 0;
        // For a property the entry lacks, GetProps can still succeed and return one value, whose
        // tag then has the error type. Comparing the whole tag catches that case.
        if (FAILED(pEntry->GetProps(&tags, 0, &cValues, &m_pValues)) || !m_pValues || cValues != 1 ||
            m_pValues[0].ulPropTag != ulTag)
            return nullptr;
        return &m_pValues[0];
    }

private:
    CWabSession& m_session;
    LPSPropValue m_pValues = nullptr;
};

}  // namespace

CWABFolder::CWABFolder(CStore* pOwner) : CFolder(pOwner) {}

CWABFolder::~CWABFolder() {
    // The sink lives in this folder: once Unadvise returns no call of it runs.
    if (IAddrBook* pBook = m_session.GetAddrBook(); pBook && m_ulConnection) pBook->Unadvise(m_ulConnection);
    // The session is closed last because Unadvise still needs its address book.
    m_session.CloseWabSession();
}

HRESULT CWABFolder::Open() {
    const HRESULT hr = m_session.OpenWabSession();
    if (SUCCEEDED(hr) && m_session.GetAddrBook()) {
        // The owner is set before Advise, since a notification may arrive as soon as the sink is
        // registered, and a sink without an owner drops it.
        m_sink.SetOwner(this);
        m_session.GetAddrBook()->Advise(0, nullptr, fnevObjectModified, &m_sink, &m_ulConnection);
    }
    if (m_pOwner && m_pOwner->GetNotify()) CWabSession::ReadNoChangeDisplayName(&m_dwNoChangeDisplayName);
    // The handler is set even when the session did not open; the caller learns of that only from
    // the result.
    SetObjHandler(new (std::nothrow) CWABHandler());
    return hr;
}

UINT CWABFolder::GetObjKind() { return WAB_KIND_FOLDER; }

UINT CWABFolder::ObjectToBytes(LPBYTE lpb) {
    // A call with NULL only asks for the size. The folder has no data beyond the header, so
    // BytesToObject has nothing to restore.
    if (lpb) WriteObjectHeader(lpb, WAB_KIND_FOLDER);
    return kFolderBytes;
}

HRESULT CWABFolder::BytesToObject(const BYTE*, UINT) { return S_OK; }

// The folder must have been made with new, and nobody may use it after this call.
void CWABFolder::FreeObject() { delete this; }

BOOL CWABFolder::CopyObject(CReplObject*) { return FALSE; }

LPCSTR CWABFolder::GetObjType() { return CONTAVO_OBJTYPE; }

HRESULT CWABFolder::FindFirstItem(HREPLITEM* phItem, BOOL* pfExist) {
    if (pfExist) *pfExist = FALSE;
    // These are the two columns FindNextItem looks for: the entry id to open the contact, and the
    // type to tell contacts from distribution lists.
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_OBJECT_TYPE}};
    const HRESULT hr = m_session.OpenPabContents(reinterpret_cast<LPSPropTagArray>(&columns));
    // The first contact is found like any later one, so lists at the start of the table are
    // skipped too.
    if (SUCCEEDED(hr)) return FindNextItem(phItem, pfExist);
    // An empty book has nothing to enumerate.
    if (HRESULT_CODE(hr) == ERROR_NO_MORE_ITEMS) return S_OK;
    return E_FAIL;
}

// The end of the table is S_OK with *pfExist FALSE, while E_FAIL means the listing broke off. The
// two must stay distinct, or a caller would take a partial listing for a complete one.
HRESULT CWABFolder::FindNextItem(HREPLITEM* phItem, BOOL* pfExist) {
    if (pfExist) *pfExist = FALSE;
    IMAPITable* pTable = m_session.GetContentsTable();
    if (!pTable) return E_FAIL;
    for (;;) {
        LPSRowSet pRows = nullptr;
        // Asks for one row and moves the table's cursor past it, which is what lets the loop and
        // the next call go on from there.
        if (FAILED(pTable->QueryRows(1, 0, &pRows))) return E_FAIL;
        if (!pRows) return S_OK;
        if (pRows->cRows == 0) {
            m_session.FreeBuffer(pRows);
            return S_OK;
        }
        const SRow& row = pRows->aRow[0];
        const SPropValue* pId = nullptr;
        bool mailUser = false;
        for (ULONG i = 0; i < row.cValues; ++i) {
            if (row.lpProps[i].ulPropTag == PR_ENTRYID) pId = &row.lpProps[i];
            if (row.lpProps[i].ulPropTag == PR_OBJECT_TYPE) mailUser = row.lpProps[i].Value.ul == MAPI_MAILUSER;
        }
        CWABItem* pItem = nullptr;
        if (mailUser && pId) {
            pItem = new (std::nothrow) CWABItem(m_pOwner);
            if (pItem) pItem->SetEntryId(pId->Value.bin.lpb, pId->Value.bin.cb);
        }
        // The values are a separate allocation reached through the row, so they are freed before
        // the row set. Neither row nor pId may be used after this; mailUser is a copy and still
        // can be.
        m_session.FreeBuffer(row.lpProps);
        m_session.FreeBuffer(pRows);
        if (!mailUser) continue;  // distribution lists are not synchronized
        FILETIME ft = {0, 0};
        // A contact that cannot be created, identified or dated ends the listing with an error
        // instead of being skipped silently.
        if (!pItem || pItem->GetEntryId().IsEmpty() || !ReadModified(pItem, &ft)) {
            if (pItem) pItem->FreeObject();
            return E_FAIL;
        }
        // This is the time that IsItemChanged later compares, so it must be set before the item is
        // handed out.
        pItem->SetModified(ft);
        *phItem = pItem->Handle();
        if (pfExist) *pfExist = TRUE;
        return S_OK;
    }
}

HRESULT CWABFolder::FindItemClose() {
    m_session.ClosePabContents();
    return S_OK;
}

// Opens the entry anew on each call, so the time is the book's current one. On FALSE *pft is left
// unwritten, and callers must not use it.
BOOL CWABFolder::ReadModified(const CWABItem* pItem, FILETIME* pft) {
    CComHolder<IMAPIProp> entry;
    if (FAILED(m_session.OpenEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes(), 0, entry.Receive())))
        return FALSE;
    CPropsHolder value(m_session);
    const SPropValue* pValue = value.Read(entry.Get(), PR_LAST_MODIFICATION_TIME);
    if (!pValue) return FALSE;
    *pft = pValue->Value.ft;
    return TRUE;
}

HRESULT CWABFolder::IsValidObject(CItem* pItem) {
    // Without an item the question is about the folder itself, which is always valid.
    if (!pItem) return S_OK;
    auto* pContact = static_cast<CWABItem*>(pItem);
    CComHolder<IMAPIProp> entry;
    if (FAILED(m_session.OpenEntry(pContact->GetEntryId().Count(), pContact->GetEntryId().Bytes(), 0,
                                   entry.Receive())))
        return SYNC_E_OBJECT_GONE;
    return S_OK;
}

BOOL CWABFolder::IsFolderChanged() { return TakeChanged() ? TRUE : FALSE; }

BOOL CWABFolder::IsItemChanged(CItem* pItem, CItem* pItemComp) {
    auto* pContact = static_cast<CWABItem*>(pItem);
    // A difference in either direction counts as a change, so an entry that went back to an
    // earlier time is noticed too. An item stamped 10:00 whose entry now says 10:05 is changed
    // until UpdateItem stores 10:05.
    if (pItemComp) return CompareFileTime(&pContact->GetModified(), &static_cast<CWABItem*>(pItemComp)->GetModified()) != 0;
    FILETIME ft;
    // A contact that cannot be read counts as unchanged here; IsValidObject is what reports it
    // gone.
    if (!ReadModified(pContact, &ft)) return FALSE;
    return CompareFileTime(&pContact->GetModified(), &ft) != 0;
}

BOOL CWABFolder::IsItemReplicated(CItem*) { return TRUE; }

void CWABFolder::UpdateItem(CItem* pItemDst, CItem* pItemSrc) {
    auto* pDst = static_cast<CWABItem*>(pItemDst);
    if (pItemSrc) {
        pDst->SetModified(static_cast<CWABItem*>(pItemSrc)->GetModified());
        return;
    }
    FILETIME ft;
    // When the time cannot be read the old one stays, so a later comparison can still find the
    // difference.
    if (ReadModified(pDst, &ft)) pDst->SetModified(ft);
}

bool CWABFolder::TakeConflict(CWABItem* pItem) {
    for (auto it = m_conflicts.begin(); pItem && it != m_conflicts.end(); ++it)
        if (pItem->CompareItem(it->get()) == 0) {
            // Erasing invalidates the iterator, so the search must end here. One erase is enough,
            // as GetConflictInfo keeps at most one copy for each contact.
            m_conflicts.erase(it);
            return true;
        }
    return false;
}

HRESULT CWABFolder::GetConflictInfo(PCONFINFO pConfInfo) {
    // This answer stands unless the device setting read at the end is 1 or 2, and also when no
    // conflict data was passed.
    HRESULT hr = SYNC_E_IGNORE_CONFLICT;
    if (pConfInfo) {
        // The packet that settles it is the winner's (TakeConflict).
        CWABItem* pLocal = CWABItem::FromHandle(pConfInfo->hLocalItem);
        // A copy is kept rather than the handle, so that the record does not depend on how long
        // the manager's item lives. Without memory for it the conflict goes unrecorded, but the
        // texts and the answer are still given.
        if (std::unique_ptr<CWABItem> copy(pLocal ? new (std::nothrow) CWABItem(m_pOwner) : nullptr); copy) {
            copy->CopyObject(pLocal);
            // Drops an earlier record of the same contact first; with two of them TakeConflict
            // would answer true twice for one conflict.
            TakeConflict(pLocal);
            m_conflicts.push_back(std::move(copy));
        }
        const std::string name = LoadResourceString(IDS_CONTACTS_CONFLICT_NAME);
        CopyField(pConfInfo->szLocalName, kConflictNameChars + 1, name.c_str());
        CopyField(pConfInfo->szRemoteName, kConflictNameChars + 1, name.c_str());
        struct Side {
            HREPLITEM hItem;
            char* field;
        };
        // The local side comes first, and a side that cannot be read ends the loop. The
        // descriptions not reached keep what the caller put there.
        for (const Side& side : {Side{pConfInfo->hLocalItem, pConfInfo->szLocalDesc},
                                 Side{pConfInfo->hRemoteItem, pConfInfo->szRemoteDesc}}) {
            CWABItem* pItem = CWABItem::FromHandle(side.hItem);
            if (!pItem) break;
            CComHolder<IMAPIProp> entry;
            if (FAILED(m_session.OpenEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes(), 0,
                                           entry.Receive())))
                break;
            CPropsHolder value(m_session);
            const SPropValue* pName = value.Read(entry.Get(), PR_DISPLAY_NAME_A);
            if (!pName) break;
            CopyField(side.field, kConflictDescChars + 1, pName->Value.lpszA);
        }
    }
    CVariantHolder setting;
    if (SUCCEEDED(CeCheckDeviceSettingsA("ConflictResolution", setting.Get()))) {
        CVariantHolder number;
        // The setting may arrive as another variant type: the text "2" converts to 2 and gives
        // SYNC_E_CONFLICT_SETTING_2. A value that does not convert, or is neither 1 nor 2, leaves
        // the answer as it was.
        if (SUCCEEDED(VariantChangeType(number.Get(), setting.Get(), 0, VT_I4))) {
            if (number.Get()->lVal == 1) hr = SYNC_E_CONFLICT_SETTING_1;
            if (number.Get()->lVal == 2) hr = SYNC_E_CONFLICT_SETTING_2;
        }
    }
    return hr;
}

HRESULT CWABFolder::GetObjTypeUIData(POBJUIDATA pData) {
    // Here sizeof serves as the character count, which holds only while these fields are char
    // arrays and not pointers.
    CopyField(pData->szTypeText, sizeof pData->szTypeText, "Database");
    CopyField(pData->szPlTypeText, sizeof pData->szPlTypeText, "Databases");
    pData->hIconLarge = m_pOwner->GetLargeIcon();
    pData->hIconSmall = m_pOwner->GetSmallIcon();
    CopyField(pData->szSyncText, sizeof pData->szSyncText, CONTAVO_STORE_DESC);
    return S_OK;
}

HRESULT CWABFolder::ActivateDialog(UINT, HWND hwndParent, IEnumReplItem*) {
    if (m_pOwner->GetWindowsMajor() >= 6) return E_NOTIMPL;
    // The older address book has no options: the user is told so.
    std::string text;
    FormatResourceString(text, IDS_CONTACTS_NO_OPTIONS, LoadResourceString(IDS_CONTACTS_TYPE_OLD).c_str());
    MessageBoxA(hwndParent, text.c_str(), CONTAVO_CAPTION, MB_OK | MB_ICONINFORMATION);
    // Once the message is closed the caller gets a cancelled dialog, since no option was changed.
    return SYNC_E_CANCELLED;
}

HRESULT CWABFolder::RemoveDuplicates(UINT) { return S_OK; }
