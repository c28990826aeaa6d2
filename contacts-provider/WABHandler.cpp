#include "WABHandler.h"

#include "ContactMap.h"
#include "ContactPacketWriter.h"
#include "ContactPicture.h"
#include "PictureConverter.h"
#include "WABFolder.h"
#include "WABItem.h"

#include <AnsiString.h>
#include <ProviderHolders.h>
#include <Store.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace {

// The first block of a packet written only to learn what it leaves out; it
// grows as the contact needs, up to the packet's limit.
constexpr UINT kScratchPacketSize = 4096;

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
    const SPropValue* Data() const { return m_pValues; }

private:
    CWabSession& m_session;
    LPSPropValue m_pValues = nullptr;
    ULONG m_cValues = 0;
};

// How this folder's contacts are written as packets.
CONTACTWRITE WriteSettings(CWABFolder* pFolder) {
    CONTACTWRITE how;
    how.separator = pFolder->GetSession().GetListSeparator();
    how.fNoChangeDisplayName = pFolder->GetNoChangeDisplayName() != 0;
    how.fPictures = pFolder->GetOwner()->GetWindowsMajor() >= 6;
    return how;
}

// Values of one type compare equal.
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

// An address without the white space around it, its domain (after the last
// "@") in lower case. The local part keeps its case: the mail standard lets
// a server tell "Lou" from "lou", and taking two contacts for one deletes
// the device's, where taking one for two only shows it twice.
std::string AddressKey(const std::string& address) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t from = 0, to = address.size();
    while (from < to && space(address[from])) ++from;
    while (to > from && space(address[to - 1])) --to;
    std::string key = address.substr(from, to - from);
    const size_t at = key.rfind('@');
    if (at != std::string::npos)
        for (size_t i = at + 1; i < key.size(); ++i)
            if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
    return key;
}

bool SameAddresses(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return AddressKey(x) == AddressKey(y); });
}

// The duplicate test: two contacts are the same when a packet carries the
// same for both: every mapped value, the e-mail addresses by value and in
// their order (a list or one address alike; white space around them and the
// domain's case aside), and the picture's bytes (from Windows 6 on). A value
// either packet had no room for cannot be compared: the contacts are not
// taken for the same.
bool SameAsCarried(const CONTACTPACKET& a, const CONTACTPACKET& b, bool fPictures) {
    if (!a.omitted.Empty() || !b.omitted.Empty()) return false;
    for (const CONTACTMAPROW& row : g_ContactMap) {
        if (!row.dwDeviceTag || row.rule == ContactRule::Email) continue;
        const SPropValue* x = a.props.Find(row.ulWabTag);
        const SPropValue* y = b.props.Find(row.ulWabTag);
        if (!x && !y) continue;
        if (!x || !y || !SameValue(*x, *y)) return false;
    }
    if (!SameAddresses(a.Emails(), b.Emails())) return false;
    if (!fPictures) return true;
    const bool pa = a.fPicture && a.cbPicture > 0, pb = b.fPicture && b.cbPicture > 0;
    if (pa != pb) return false;
    return !pa || (a.cbPicture == b.cbPicture && std::memcmp(a.pPicture, b.pPicture, a.cbPicture) == 0);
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
    if (FAILED(session.OpenEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes(), 0, entry.Receive())))
        return E_UNEXPECTED;
    CValuesHolder values(session);
    if (FAILED(entry->GetProps(nullptr, 0, values.Count(), values.Receive()))) return SYNC_E_PACKET_FAILED;
    if (!ResetPacket(&m_Packet, cbRecommend)) return SYNC_E_PACKET_FAILED;
    const CONTACTWRITTEN written = WriteContactPacket(values.Data(), values.Size(), WriteSettings(pFolder), &m_Packet);
    if (written.fOwnPictureSent) {
        CONTACTPICTURE picture;
        picture.pNote = values.Find(PR_QB_DEVICE_PICTURE);
        if (picture.DeviceHoldsUnstoredPicture()) ForgetUnstoredPicture(pFolder, pItem);
    }
    *pcbData = PacketSize(&m_Packet);
    *lppbData = m_Packet.m_pStart;
    return RWRN_LAST_PACKET;
}

void CWABHandler::ForgetUnstoredPicture(CWABFolder* pFolder, CWABItem* pItem) {
    CWabSession& session = pFolder->GetSession();
    CComHolder<IMAPIProp> entry;
    if (FAILED(session.OpenEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes(), MAPI_MODIFY,
                                 entry.Receive())))
        return;
    SPropTagArray tag = {1, {PR_QB_DEVICE_PICTURE}};
    FILETIME ft;
    if (SUCCEEDED(entry->DeleteProps(&tag, nullptr)) && SUCCEEDED(entry->SaveChanges(KEEP_OPEN_READWRITE)) &&
        pFolder->ReadModified(pItem, &ft))
        pItem->SetModified(ft);
}

HRESULT CWABHandler::CompareContacts(const ADRENTRY& resolved, CWABFolder* pFolder, const CONTACTPACKET& incoming) {
    const SPropValue* pId = nullptr;
    for (ULONG i = 0; resolved.rgPropVals && i < resolved.cValues; ++i)
        if (resolved.rgPropVals[i].ulPropTag == PR_ENTRYID) pId = &resolved.rgPropVals[i];
    if (!pId) return E_INVALIDARG;
    CWabSession& session = pFolder->GetSession();
    CComHolder<IMAPIProp> entry;
    if (FAILED(session.OpenEntry(pId->Value.bin.cb, pId->Value.bin.lpb, 0, entry.Receive()))) return -1;
    CValuesHolder values(session);
    if (HRESULT hr = entry->GetProps(nullptr, 0, values.Count(), values.Receive()); FAILED(hr)) return hr;
    // The existing contact as a packet would carry it, its picture from the
    // device included as it is.
    CONTACTWRITE how = WriteSettings(pFolder);
    how.fDevicePictureAsIs = true;
    CPacketBuffer packet;
    if (!ResetPacket(&packet, 4096)) return E_OUTOFMEMORY;
    WriteContactPacket(values.Data(), values.Size(), how, &packet);
    CONTACTPACKET existing;
    ReadContactPacket(packet.m_pStart, PacketSize(&packet), how.separator.c_str(), true, &existing);
    return SameAsCarried(incoming, existing, how.fPictures) ? 0 : E_INVALIDARG;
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
    const std::string separator = session.GetListSeparator();

    // The packet's values; a changed contact keeps its display name when
    // the setting says so.
    CONTACTPACKET packet;
    ReadContactPacket(lpbData, cbData, separator.c_str(), fNew || !fNoChange, &packet);
    CContactProps& props = packet.props;

    // The existing contact's values: what it keeps is decided on them, so a
    // contact that cannot be read is not written.
    CComHolder<IMAPIProp> entry;
    CValuesHolder current(session);
    CWABItem* pItem = CWABItem::FromHandle(m_pWriteSetup->hItem);
    if (!fNew) {
        if (!pItem || FAILED(session.OpenEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes(),
                                               MAPI_MODIFY, entry.Receive())) ||
            FAILED(entry->GetProps(nullptr, 0, current.Count(), current.Receive())))
            return E_UNEXPECTED;
    }

    // What the packet could not carry stays as it is: a value the device
    // names as left out, and a value the desktop's own packet leaves out of
    // the contact as stored (the device never received it: no room for it
    // beside the others, or it could not be read). The desktop's writer
    // tells which; the picture comes last and decides nothing of the rest.
    COmittedProps leftOut;
    if (!fNew) {
        CONTACTWRITE how = WriteSettings(pFolder);
        how.fPictures = false;
        CPacketBuffer scratch;
        if (!ResetPacket(&scratch, kScratchPacketSize)) return E_OUTOFMEMORY;
        leftOut = WriteContactPacket(current.Data(), current.Size(), how, &scratch).omitted;
        // A packet that could not grow is lost, and so is what it would tell.
        if (!scratch.m_pStart) return E_OUTOFMEMORY;
    }
    auto isKept = [&](DWORD dwDeviceTag) { return packet.omitted.Has(dwDeviceTag) || leftOut.Has(dwDeviceTag); };
    std::vector<ULONG> kept;
    for (const CONTACTMAPROW& row : g_ContactMap)
        if (row.dwDeviceTag && row.rule != ContactRule::Email && isKept(row.dwDeviceTag)) kept.push_back(row.ulWabTag);

    // E-mail: the device's addresses, without gaps, take the places of
    // those it was sent; the contact's addresses it was never sent (past
    // the list's third, or a lone address outside the list) stay after
    // them, and the default follows its address. When the device's
    // addresses are not all in the packet, or the desktop's packet leaves
    // one of the contact's out, the contact's e-mail stays as it is.
    const SPropValue* pList = current.Find(PR_CONTACT_EMAIL_ADDRESSES_A);
    const SPropValue* pSingle = current.Find(PR_EMAIL_ADDRESS_A);
    const SPropValue* pIndex = current.Find(PR_CONTACT_DEFAULT_ADDRESS_INDEX);
    const std::vector<std::string> sent = AddressesSent(pList, pSingle);
    bool fKeepEmails = false;
    for (DWORD tag : {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS})
        fKeepEmails = fKeepEmails || isKept(tag);
    std::vector<std::string> emails = packet.Emails();
    size_t highest = 0;
    for (size_t i = 0; i < 3; ++i)
        if (!packet.emails[i].empty()) highest = i + 1;
    const size_t cDevice = emails.size();
    LONG lDefault = 0;
    bool fChanged = false;
    if (fKeepEmails) {
        for (ULONG tag : {PR_EMAIL_ADDRESS_A, PR_CONTACT_DEFAULT_ADDRESS_INDEX, PR_CONTACT_EMAIL_ADDRESSES_A})
            kept.push_back(tag);
    } else {
        if (pList) {
            if (pIndex)
                lDefault = pIndex->Value.l < 0 ? 0 : pIndex->Value.l;
            for (ULONG j = 3; j < pList->Value.MVszA.cValues; ++j) {
                const size_t at = FindOrAddString(emails, pList->Value.MVszA.lppszA[j]);
                if (lDefault == static_cast<LONG>(j)) lDefault = static_cast<LONG>(at);
            }
        }
        if (pSingle && pSingle->Value.lpszA && *pSingle->Value.lpszA) {
            // Without a default index the contact's one address is its
            // default; one the device was never sent stays.
            const std::string single = pSingle->Value.lpszA;
            const bool wasSent = std::find(sent.begin(), sent.end(), single) != sent.end();
            const auto at = std::find(emails.begin(), emails.end(), single);
            if (!wasSent || at != emails.end()) {
                const size_t position = wasSent ? static_cast<size_t>(at - emails.begin()) : FindOrAddString(emails, single);
                if (!pIndex) lDefault = static_cast<LONG>(position);
            }
        }
        fChanged = !fNew && (highest > cDevice || emails.size() > cDevice);
        if (!emails.empty()) {
            if (lDefault < 0 || static_cast<size_t>(lDefault) >= emails.size()) lDefault = 0;
            props.SetText(PR_EMAIL_ADDRESS_A, emails[static_cast<size_t>(lDefault)]);
            props.SetLong(PR_CONTACT_DEFAULT_ADDRESS_INDEX, lDefault);
            props.SetTexts(PR_CONTACT_EMAIL_ADDRESSES_A, emails);
        }
    }

    // The picture, from Windows 6 on. One set on the desktop keeps
    // precedence; otherwise the device's replaces the one the desktop got
    // from it, and its deletion deletes it. A device picture the imaging
    // component cannot read is not stored (the rest of the update goes on),
    // and like one the packet had no room for, it is noted, so that the
    // desktop's packets leave it on the device.
    std::vector<ULONG> pictureDeletes;
    std::optional<std::vector<BYTE>> note;
    bool fDeleteNote = false;
    if (fWin6) {
        CONTACTPICTURE have;
        have.pPath = current.Find(PR_WAB_PICTURE_PATH_A);
        have.pMime = current.Find(PR_WAB_PICTURE_MIME_A);
        have.pIcon = current.Find(PR_ICON);
        have.pNote = current.Find(PR_QB_DEVICE_PICTURE);
        for (const SPropValue* pValue : {have.pPath, have.pMime})
            if (pValue) OutputDebugStringA(pValue->Value.lpszA);
        const PictureOrigin origin = have.Origin();
        if (origin == PictureOrigin::Desktop) {
            // The desktop's own picture stays, and goes back: a device that
            // changed or deleted its copy would otherwise keep another
            // picture until the next desktop edit.
            if (!fNew && !packet.omitted.Has(PIMPR_PICTURE)) fChanged = true;
        } else if (packet.omitted.Has(PIMPR_PICTURE)) {
            if (origin == PictureOrigin::None && !have.DeviceHoldsUnstoredPicture()) note = UnstoredPictureNote();
        } else if (packet.fPicture && packet.cbPicture > 0) {
            std::string mime;
            if (SUCCEEDED(PictureMimeType(packet.pPicture, packet.cbPicture, &mime))) {
                props.SetText(PR_WAB_PICTURE_MIME_A, mime);
                props.SetBinary(PR_ICON, packet.pPicture, packet.cbPicture);
                note = StoredPictureNote(packet.pPicture, packet.cbPicture);
            } else {
                if (origin == PictureOrigin::Device) pictureDeletes = {PR_WAB_PICTURE_MIME_A, PR_ICON};
                note = UnstoredPictureNote();
            }
        } else if (origin == PictureOrigin::Device) {
            pictureDeletes = {PR_WAB_PICTURE_MIME_A, PR_ICON};
            fDeleteNote = true;
        } else {
            fDeleteNote = have.DeviceHoldsUnstoredPicture();
        }
    }

    // A new contact equal to the one its display name resolves to is not
    // created again.
    if (fNew && (m_pWriteSetup->dwFlags & RSF_CHECK_DUPLICATES) && props.Has(PR_DISPLAY_NAME_A)) {
        IReplNotify* pNotify = m_pWriteSetup->pNotify ? m_pWriteSetup->pNotify : pStore->GetNotify();
        LPADRLIST pResolved = nullptr;
        if (SUCCEEDED(session.ResolveWabName(*props.Find(PR_DISPLAY_NAME_A), pNotify ? pNotify->GetWindow(0) : nullptr,
                                             &pResolved))) {
            const HRESULT hrSame = CompareContacts(pResolved->aEntries[0], pFolder, packet);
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
    // A packet deletes no picture but the device's own; with
    // "NoChangeDisplayName" a changed contact keeps its display name, which
    // the packet did not set; what the packet could not carry stays. A value
    // the address book refuses is left out and the others go on.
    auto remove = [&](ULONG ulTag) {
        SPropTagArray tag = {1, {ulTag}};
        entry->DeleteProps(&tag, nullptr);
    };
    for (UINT r = 0; r < CONTACT_MAP_ROWS; ++r) {
        const CONTACTMAPROW& row = g_ContactMap[r];
        if (std::find(kept.begin(), kept.end(), row.ulWabTag) != kept.end()) continue;
        const bool fKeepDisplayName = !fNew && fNoChange && row.ulWabTag == PR_DISPLAY_NAME_A;
        if (r < CONTACT_MAP_DELETED_ROWS ? !fKeepDisplayName
                                         : std::find(pictureDeletes.begin(), pictureDeletes.end(), row.ulWabTag) !=
                                               pictureDeletes.end())
            remove(row.ulWabTag);
        if (const SPropValue* pValue = props.Find(row.ulWabTag))
            entry->SetProps(1, const_cast<SPropValue*>(pValue), nullptr);
    }
    if (note) {
        SPropValue v{};
        v.ulPropTag = PR_QB_DEVICE_PICTURE;
        v.Value.bin = SBinary{static_cast<ULONG>(note->size()), note->data()};
        entry->SetProps(1, &v, nullptr);
    } else if (fDeleteNote) {
        remove(PR_QB_DEVICE_PICTURE);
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
        pFolder->GetSession().DeleteWabEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes());
    return SUCCEEDED(hr) ? S_OK : E_UNEXPECTED;
}
