#include "WABHandler.h"

#include "ContactMap.h"
#include "ContactPacketReader.h"
#include "PictureConverter.h"
#include "WABFolder.h"
#include "WABItem.h"

#include <AnsiString.h>
#include <ProviderHolders.h>
#include <Store.h>

#include <cstring>
#include <new>

namespace {

// The values an address-book call handed out, freed with the session.
class CValuesHolder {
public:
    explicit CValuesHolder(CWabSession& session) : m_session(session) {}
    virtual ~CValuesHolder() { m_session.FreeBuffer(m_pValues); }
    CValuesHolder(const CValuesHolder&) = delete;
    CValuesHolder& operator=(const CValuesHolder&) = delete;
    LPSPropValue* Receive() { return &m_pValues; }
    ULONG* Count() { return &m_cValues; }
    // The value of a tag (exact tag), NULL when absent.
    const SPropValue* Find(ULONG ulTag) const {
        for (ULONG i = 0; m_pValues && i < m_cValues; ++i)
            if (m_pValues[i].ulPropTag == ulTag) return &m_pValues[i];
        return nullptr;
    }
    ULONG Size() const { return m_pValues ? m_cValues : 0; }
    const SPropValue& At(ULONG i) const { return m_pValues[i]; }

private:
    CWabSession& m_session;
    LPSPropValue m_pValues = nullptr;
    ULONG m_cValues = 0;
};

// The address book's 8-bit texts reach the device as UTF-16.
std::u16string Widen(LPCSTR lpszText) { return ToWideString(lpszText, CP_THREAD_ACP); }

void AppendText(CPacketBuffer* pPacket, DWORD dwTag, LPCSTR lpszText) {
    AppendProperty(pPacket, dwTag, Widen(lpszText).c_str());
}

bool HasText(const SPropValue* v) { return v && v->Value.lpszA && *v->Value.lpszA; }

// Values of one type compare equal (the duplicate test's comparison).
bool SameValue(const SPropValue& a, const SPropValue& b) {
    switch (PROP_TYPE(a.ulPropTag)) {
    case PT_I2: return a.Value.i == b.Value.i;
    case PT_LONG: return a.Value.l == b.Value.l;
    case PT_R4: return a.Value.flt == b.Value.flt;
    case PT_DOUBLE: return a.Value.dbl == b.Value.dbl;
    case PT_SYSTIME: return CompareFileTime(&a.Value.ft, &b.Value.ft) == 0;
    case PT_STRING8: return lstrcmpA(a.Value.lpszA, b.Value.lpszA) == 0;
    case PT_BINARY:
        return a.Value.bin.cb == b.Value.bin.cb &&
               (a.Value.bin.cb == 0 || std::memcmp(a.Value.bin.lpb, b.Value.bin.lpb, a.Value.bin.cb) == 0);
    case PT_MV_STRING8:
        if (a.Value.MVszA.cValues != b.Value.MVszA.cValues) return false;
        for (ULONG i = 0; i < a.Value.MVszA.cValues; ++i)
            if (lstrcmpA(a.Value.MVszA.lppszA[i], b.Value.MVszA.lppszA[i]) != 0) return false;
        return true;
    case PT_MV_BINARY:
        if (a.Value.MVbin.cValues != b.Value.MVbin.cValues) return false;
        for (ULONG i = 0; i < a.Value.MVbin.cValues; ++i) {
            const SBinary &x = a.Value.MVbin.lpbin[i], &y = b.Value.MVbin.lpbin[i];
            if (x.cb != y.cb || (x.cb && std::memcmp(x.lpb, y.lpb, x.cb) != 0)) return false;
        }
        return true;
    default:
        return true;
    }
}

}  // namespace

size_t FindOrAddString(std::vector<std::string>& list, const std::string& text) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == text) return i;
    list.push_back(text);
    return list.size() - 1;
}

STDMETHODIMP CWABHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    if (!lppbData || !pcbData) return E_POINTER;
    // Whatever fails below hands out no packet, never the one before.
    *lppbData = nullptr;
    *pcbData = 0;
    if (!m_pReadSetup || !m_pReadSetup->hItem || !m_pReadSetup->hFolder) return E_UNEXPECTED;
    CWABFolder* pFolder = CWABFolder::FromHandle(m_pReadSetup->hFolder);
    CWABItem* pItem = CWABItem::FromHandle(m_pReadSetup->hItem);
    CWabSession& session = pFolder->GetSession();
    CComHolder<IMAPIProp> entry;
    if (FAILED(session.OpenEntry(pItem->GetEntryId().GetSize(), pItem->GetEntryId().GetBytes(), 0, entry.Receive())))
        return E_UNEXPECTED;
    CValuesHolder values(session);
    if (FAILED(entry->GetProps(nullptr, 0, values.Count(), values.Receive()))) return SYNC_E_PACKET_FAILED;
    if (!ResetPacket(&m_Packet, cbRecommend)) return SYNC_E_PACKET_FAILED;
    const DWORD dwKind = ITEM_KIND_CONTACT;
    AppendProperty(&m_Packet, PKT_ITEM_KIND, &dwKind);

    const bool fNoChange = pFolder->GetNoChangeDisplayName() != 0;
    const SPropValue *pGiven = nullptr, *pSurname = nullptr, *pMiddle = nullptr, *pDisplay = nullptr;
    const SPropValue *pEmail = nullptr, *pEmails = nullptr, *pDefault = nullptr;
    const SPropValue *pPicturePath = nullptr, *pPictureMime = nullptr, *pIcon = nullptr;
    for (ULONG i = 0; i < values.Size(); ++i) {
        const SPropValue& v = values.At(i);
        const CONTACTMAPROW* row = FindContactRowByWabTag(v.ulPropTag);
        if (!row) continue;
        switch (row->rule) {
        case ContactRule::NamePart:
            if (fNoChange) (v.ulPropTag == PR_GIVEN_NAME_A ? pGiven : v.ulPropTag == PR_SURNAME_A ? pSurname : pMiddle) = &v;
            break;
        case ContactRule::Email: pEmail = &v; continue;
        case ContactRule::EmailList: pEmails = &v; continue;
        case ContactRule::EmailIndex: pDefault = &v; continue;
        case ContactRule::Picture:
            (v.ulPropTag == PR_WAB_PICTURE_PATH_A ? pPicturePath : v.ulPropTag == PR_WAB_PICTURE_MIME_A ? pPictureMime : pIcon) = &v;
            continue;
        case ContactRule::FileAs:
            if (fNoChange) {
                pDisplay = &v;
                continue;
            }
            break;
        default:
            break;
        }
        switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8:
            AppendText(&m_Packet, row->dwDeviceTag, v.Value.lpszA);
            break;
        case PT_SYSTIME:
            AppendProperty(&m_Packet, row->dwDeviceTag, &v.Value.ft);
            break;
        case PT_MV_STRING8: {
            std::string joined;
            for (ULONG k = 0; k < v.Value.MVszA.cValues; ++k) {
                if (k) joined += session.GetListSeparator();
                joined += v.Value.MVszA.lppszA[k];
            }
            AppendText(&m_Packet, row->dwDeviceTag, joined.c_str());
            break;
        }
        default:
            break;
        }
    }

    // File-as from the name parts: "Surname, Given Middle".
    if (fNoChange) {
        if (pSurname) {
            std::string fileAs = pSurname->Value.lpszA;
            if (pGiven || pMiddle) fileAs += ",";
            if (pGiven) fileAs += std::string(" ") + pGiven->Value.lpszA;
            if (pMiddle) fileAs += std::string(" ") + pMiddle->Value.lpszA;
            AppendText(&m_Packet, PIMPR_FILEAS, fileAs.c_str());
        } else if (pDisplay) {
            AppendText(&m_Packet, PIMPR_FILEAS, pDisplay->Value.lpszA);
        }
    }

    // E-mail: the list's first three entries, else the one address.
    if (pDefault && pEmails) {
        const DWORD kEmailTags[] = {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS};
        for (ULONG k = 0; k < pEmails->Value.MVszA.cValues && k < 3; ++k)
            AppendText(&m_Packet, kEmailTags[k], pEmails->Value.MVszA.lppszA[k]);
    } else if (HasText(pEmail)) {
        AppendText(&m_Packet, PIMPR_EMAIL1_ADDRESS, pEmail->Value.lpszA);
    }

    // The picture, from Windows 6 on. A desktop picture that could not be
    // sent leaves the device's own picture as it is.
    BOOL fKeepPicture = pFolder->GetOwner()->GetWindowsMajor() < 6;
    if (!fKeepPicture) {
        const bool fPath = HasText(pPicturePath);
        const bool fBytes = pIcon && pIcon->Value.bin.cb > 0;
        HRESULT hrPicture = E_FAIL;
        if (fPath)
            hrPicture = EncodePictureFromFile(ToWideString(pPicturePath->Value.lpszA, CP_ACP).c_str(), &m_Packet);
        else if (fBytes && HasText(pPictureMime))
            hrPicture = EncodePictureFromMemory(pIcon->Value.bin.lpb, pIcon->Value.bin.cb, &m_Packet);
        if ((fPath || fBytes) && FAILED(hrPicture)) fKeepPicture = TRUE;
    }
    AppendProperty(&m_Packet, PKT_KEEP_PICTURE, &fKeepPicture);

    *pcbData = PacketSize(&m_Packet);
    *lppbData = m_Packet.m_pStart;
    return RWRN_LAST_PACKET;
}

HRESULT CWABHandler::CompareContacts(const ADRENTRY& resolved, CWABFolder* pFolder, const CContactProps& built) {
    const SPropValue* pId = nullptr;
    for (ULONG i = 0; resolved.rgPropVals && i < resolved.cValues; ++i)
        if (resolved.rgPropVals[i].ulPropTag == PR_ENTRYID) pId = &resolved.rgPropVals[i];
    if (!pId) return E_INVALIDARG;
    CWabSession& session = pFolder->GetSession();
    CComHolder<IMAPIProp> entry;
    if (FAILED(session.OpenEntry(pId->Value.bin.cb, pId->Value.bin.lpb, 0, entry.Receive()))) return -1;
    CValuesHolder values(session);
    if (HRESULT hr = entry->GetProps(nullptr, 0, values.Count(), values.Receive()); FAILED(hr)) return hr;
    for (const CONTACTMAPROW& row : g_ContactMap) {
        const SPropValue* a = values.Find(row.ulWabTag);
        const SPropValue* b = built.Find(row.ulWabTag);
        if (!a && !b) continue;
        if (!a || !b || !SameValue(*a, *b)) return E_INVALIDARG;
    }
    return 0;
}

STDMETHODIMP CWABHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup || !m_pWriteSetup->hFolder) return E_UNEXPECTED;
    CWABFolder* pFolder = CWABFolder::FromHandle(m_pWriteSetup->hFolder);
    CStore* pStore = pFolder->GetOwner();
    CWabSession& session = pFolder->GetSession();
    if (!session.GetAddrBook()) return E_UNEXPECTED;
    const bool fNew = (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) != 0;
    const bool fNoChange = pFolder->GetNoChangeDisplayName() != 0;
    const bool fWin6 = pStore->GetWindowsMajor() >= 6;

    // The packet's values; a changed contact keeps its display name when
    // the setting says so.
    CONTACTPACKET packet;
    ReadContactPacket(lpbData, cbData, session.GetListSeparator(), fNew || !fNoChange, &packet);
    CContactProps& props = packet.props;

    // The device's e-mails, without gaps.
    std::vector<std::string> emails;
    size_t highest = 0;
    for (size_t i = 0; i < 3; ++i)
        if (!packet.emails[i].empty()) {
            emails.push_back(packet.emails[i]);
            highest = i + 1;
        }
    const size_t cDevice = emails.size();
    LONG lDefault = 0;
    bool fChanged = false;
    bool fOwnPicture = false;

    CComHolder<IMAPIProp> entry;
    CWABItem* pItem = CWABItem::FromHandle(m_pWriteSetup->hItem);
    if (!fNew) {
        if (!pItem || FAILED(session.OpenEntry(pItem->GetEntryId().GetSize(), pItem->GetEntryId().GetBytes(),
                                               MAPI_MODIFY, entry.Receive())))
            return E_UNEXPECTED;
        SizedSPropTagArray(4, tags) = {fWin6 ? 4u : 2u,
                                       {PR_CONTACT_EMAIL_ADDRESSES_A, PR_CONTACT_DEFAULT_ADDRESS_INDEX,
                                        PR_WAB_PICTURE_PATH_A, PR_WAB_PICTURE_MIME_A}};
        CValuesHolder current(session);
        entry->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, current.Count(), current.Receive());
        // The contact's addresses past the device's three keep their places
        // after the device's; the default follows its address.
        if (const SPropValue* pList = current.Find(PR_CONTACT_EMAIL_ADDRESSES_A)) {
            if (const SPropValue* pIndex = current.Find(PR_CONTACT_DEFAULT_ADDRESS_INDEX))
                lDefault = pIndex->Value.l < 0 ? 0 : pIndex->Value.l;
            for (ULONG j = 3; j < pList->Value.MVszA.cValues; ++j) {
                const size_t at = FindOrAddString(emails, pList->Value.MVszA.lppszA[j]);
                if (lDefault == static_cast<LONG>(j)) lDefault = static_cast<LONG>(at);
            }
        }
        if (fWin6) {
            for (ULONG tag : {PR_WAB_PICTURE_PATH_A, PR_WAB_PICTURE_MIME_A})
                if (const SPropValue* pValue = current.Find(tag)) {
                    fOwnPicture = true;
                    OutputDebugStringA(pValue->Value.lpszA);
                }
        }
        fChanged = highest > cDevice || emails.size() > cDevice;
    }

    if (!emails.empty()) {
        if (lDefault < 0 || static_cast<size_t>(lDefault) >= emails.size()) lDefault = 0;
        props.SetText(PR_EMAIL_ADDRESS_A, emails[static_cast<size_t>(lDefault)]);
        props.SetLong(PR_CONTACT_DEFAULT_ADDRESS_INDEX, lDefault);
        props.SetTexts(PR_CONTACT_EMAIL_ADDRESSES_A, emails);
    }

    // The device's picture, unless the contact has its own. One the imaging
    // component cannot read is left out; the rest of the update goes on.
    if (fWin6 && packet.fPicture && packet.cbPicture > 0 && (fNew || !fOwnPicture)) {
        std::string mime;
        if (SUCCEEDED(PictureMimeType(packet.pPicture, packet.cbPicture, &mime))) {
            props.SetText(PR_WAB_PICTURE_MIME_A, mime);
            props.SetBinary(PR_ICON, packet.pPicture, packet.cbPicture);
        }
    }

    // A new contact equal to the one its display name resolves to is not
    // created again.
    if (fNew && (m_pWriteSetup->dwFlags & RSF_CHECK_DUPLICATES) && props.Has(PR_DISPLAY_NAME_A)) {
        IReplNotify* pNotify = m_pWriteSetup->pNotify ? m_pWriteSetup->pNotify : pStore->GetNotify();
        LPADRLIST pResolved = nullptr;
        if (SUCCEEDED(session.ResolveWabName(*props.Find(PR_DISPLAY_NAME_A), pNotify ? pNotify->GetWindow(0) : nullptr,
                                             &pResolved))) {
            const HRESULT hrSame = CompareContacts(pResolved->aEntries[0], pFolder, props);
            session.FreeAdrList(pResolved);
            if (hrSame == 0) {
                m_pWriteSetup->dwFlags |= RSF_DUPLICATE_OBJECT;
                return SYNC_E_ITEM_NOT_KEPT;
            }
        }
    }

    CWABItem* pNewItem = nullptr;
    if (fNew) {
        pNewItem = new (std::nothrow) CWABItem(pStore);
        if (!pNewItem) return E_OUTOFMEMORY;
        CComHolder<IABContainer> pab;
        CValuesHolder templ(session);
        SPropTagArray tag = {1, {PR_DEF_CREATE_MAILUSER}};
        const SPropValue* pTemplate = nullptr;
        if (SUCCEEDED(session.OpenPab(MAPI_MODIFY, pab.Receive())) &&
            SUCCEEDED(pab->GetProps(&tag, 0, templ.Count(), templ.Receive())))
            pTemplate = templ.Find(PR_DEF_CREATE_MAILUSER);
        if (!pTemplate || FAILED(pab->CreateEntry(pTemplate->Value.bin.cb,
                                                  reinterpret_cast<LPENTRYID>(pTemplate->Value.bin.lpb), 0,
                                                  entry.Receive()))) {
            pNewItem->FreeObject();
            return E_UNEXPECTED;
        }
        pItem = pNewItem;
    }

    // Row by row in the map's order: the old value goes, the packet's comes.
    // Pictures are never deleted by a packet; with "NoChangeDisplayName" a
    // changed contact keeps its display name, which the packet did not set.
    // A value the address book refuses is left out and the others go on.
    for (UINT r = 0; r < CONTACT_MAP_ROWS; ++r) {
        const CONTACTMAPROW& row = g_ContactMap[r];
        const bool fKeepDisplayName = !fNew && fNoChange && row.ulWabTag == PR_DISPLAY_NAME_A;
        if (r < CONTACT_MAP_DELETED_ROWS && !fKeepDisplayName) {
            SPropTagArray tag = {1, {row.ulWabTag}};
            entry->DeleteProps(&tag, nullptr);
        }
        if (const SPropValue* pValue = props.Find(row.ulWabTag))
            entry->SetProps(1, const_cast<SPropValue*>(pValue), nullptr);
    }
    // One save for the whole contact, new or changed: a save the address book
    // cannot complete (a full disk) leaves it as it was, where a save per row
    // left a contact made or changed in part (a nameless entry with only its
    // e-mail address, which the next synchronization took for a new contact).
    HRESULT hr = entry->SaveChanges(KEEP_OPEN_READWRITE);

    CValuesHolder id(session);
    SPropTagArray idTag = {1, {PR_ENTRYID}};
    const SPropValue* pId = nullptr;
    if (SUCCEEDED(hr) && SUCCEEDED(entry->GetProps(&idTag, 0, id.Count(), id.Receive()))) pId = id.Find(PR_ENTRYID);
    if (!pId) {
        if (pNewItem) pNewItem->FreeObject();
        return E_UNEXPECTED;
    }
    pItem->SetEntryId(pId->Value.bin.lpb, pId->Value.bin.cb);
    if (pNewItem) m_pWriteSetup->hItem = pNewItem->Handle();

    // The merged contact differs from the device's: it goes back. The
    // manager gets an item of its own.
    IReplNotify* pNotify = pStore->GetNotify();
    if (fChanged && pNotify) {
        if (auto* pNotified = new (std::nothrow) CWABItem(pStore)) {
            pNotified->CopyObject(pItem);
            if (FAILED(pNotify->OnItemNotify(RNC_MODIFIED, const_cast<LPSTR>(CONTAVO_PROGID),
                                             const_cast<LPSTR>(CONTAVO_OBJTYPE), pNotified->Handle(), 0)))
                pNotified->FreeObject();
        }
    }
    return S_OK;
}

STDMETHODIMP CWABHandler::DeleteObj(PREPLSETUP pSetup) {
    if (!pSetup || !pSetup->hFolder || !pSetup->hItem) return E_UNEXPECTED;
    CWABFolder* pFolder = CWABFolder::FromHandle(pSetup->hFolder);
    CWABItem* pItem = CWABItem::FromHandle(pSetup->hItem);
    const HRESULT hr =
        pFolder->GetSession().DeleteWabEntry(pItem->GetEntryId().GetSize(), pItem->GetEntryId().GetBytes());
    return SUCCEEDED(hr) ? S_OK : E_UNEXPECTED;
}
