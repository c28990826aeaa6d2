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

// An address as the duplicate test compares it: without the white space
// around it, and without letter case (ASCII) in any of its parts. The mail
// standard discourages mailboxes whose local part depends on case, and
// practically every server ignores it ("Lou@Example.COM" and
// "lou@example.com" reach the same person). The test already asks every
// other value of the two contacts to agree, so taking them for one loses
// at most the letter case of an address, where a missed merge shows the
// same person twice on both sides.
std::string AddressKey(const std::string& address) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t from = 0, to = address.size();
    while (from < to && space(address[from])) ++from;
    while (to > from && space(address[to - 1])) --to;
    std::string key = address.substr(from, to - from);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool SameAddresses(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return AddressKey(x) == AddressKey(y); });
}

// The duplicate test: two contacts are the same when a packet carries the
// same for both: every mapped value, the e-mail addresses by value and in
// their order (a list or one address alike; white space around them and
// letter case aside, AddressKey), and the picture's bytes (from Windows 6
// on). A value either packet had no room for cannot be compared: the
// contacts are not taken for the same.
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

// The contact's e-mail after a device packet.
struct EMAILMERGE {
    bool fKeep = false;               // the contact's e-mail stays as it is
    std::vector<std::string> emails;  // otherwise the new list (empty: none)
    LONG lDefault = 0;                // and its default
    DWORD dwDeviceOnly = 0;           // the slots the device alone holds afterwards
    bool fChanged = false;            // what the desktop now sends differs from the device's
};

// A mapped e-mail value the address book has but could not hand out.
bool EmailUnreadable(const CValuesHolder& values) {
    for (ULONG i = 0; i < values.Size(); ++i) {
        const SPropValue& v = values.Data()[i];
        if (PROP_TYPE(v.ulPropTag) != PT_ERROR || v.Value.err == MAPI_E_NOT_FOUND) continue;
        for (ULONG tag : {PR_EMAIL_ADDRESS_A, PR_CONTACT_DEFAULT_ADDRESS_INDEX, PR_CONTACT_EMAIL_ADDRESSES_A})
            if (PROP_ID(v.ulPropTag) == PROP_ID(tag)) return true;
    }
    return false;
}

// The device's three slots against the contact's addresses, each slot the
// place of the address the desktop sends there (FreeEmailSlots). A slot
// whose address could not travel keeps the desktop's: the device names it
// as left out (the desktop has no room for it), or the desktop's own
// address there is one its packet leaves out. When the desktop has none
// there, the slot is the device's alone and is noted, so that the desktop
// keeps sending its addresses to the other slots and the device keeps its
// own. Every other slot takes the device's address or its absence. The
// addresses then close up; the contact's addresses the device was never
// sent (past the first, or a lone address outside the list) stay after
// them, and the default follows its address. An e-mail the address book
// could not read stays as it is.
EMAILMERGE MergeEmails(const CValuesHolder& current, const CONTACTPACKET& packet, const COmittedProps& leftOut,
                       bool fNew) {
    EMAILMERGE m;
    if (EmailUnreadable(current)) {
        m.fKeep = true;
        m.dwDeviceOnly = DeviceOnlyEmails(current.Find(PR_QB_DEVICE_EMAILS));
        return m;
    }
    const SPropValue* pList = current.Find(PR_CONTACT_EMAIL_ADDRESSES_A);
    const SPropValue* pSingle = current.Find(PR_EMAIL_ADDRESS_A);
    const SPropValue* pIndex = current.Find(PR_CONTACT_DEFAULT_ADDRESS_INDEX);
    const DWORD deviceOnly = DeviceOnlyEmails(current.Find(PR_QB_DEVICE_EMAILS));
    const std::vector<std::string> sent = AddressesSent(pList, pSingle, deviceOnly);
    const std::vector<size_t> slots = FreeEmailSlots(deviceOnly);
    const std::string* desktopAt[3] = {};
    for (size_t i = 0; i < sent.size(); ++i) desktopAt[slots[i]] = &sent[i];

    std::vector<std::string>& emails = m.emails;
    bool keptHere[3] = {}, keptThere[3] = {};
    bool anyKept = false;
    for (size_t k = 0; k < 3; ++k) {
        keptThere[k] = packet.omitted.Has(g_EmailTags[k]);
        keptHere[k] = desktopAt[k] && leftOut.Has(g_EmailTags[k]);
        if (keptThere[k] || keptHere[k]) {
            anyKept = true;
            if (desktopAt[k])
                emails.push_back(*desktopAt[k]);
            else
                m.dwDeviceOnly |= 1u << k;
        } else if (!packet.emails[k].empty()) {
            emails.push_back(packet.emails[k]);
        }
    }
    const size_t first = emails.size();
    if (pList) {
        if (pIndex) m.lDefault = pIndex->Value.l < 0 ? 0 : pIndex->Value.l;
        for (ULONG j = static_cast<ULONG>(sent.size()); j < pList->Value.MVszA.cValues; ++j) {
            const size_t at = FindOrAddString(emails, pList->Value.MVszA.lppszA[j]);
            if (m.lDefault == static_cast<LONG>(j)) m.lDefault = static_cast<LONG>(at);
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
            if (!pIndex) m.lDefault = static_cast<LONG>(position);
        }
    }
    if (m.lDefault < 0 || static_cast<size_t>(m.lDefault) >= emails.size()) m.lDefault = 0;

    // What could not travel changed nothing: the contact stays as it is
    // (not rewritten into a list of the one address it holds).
    std::vector<std::string> before;
    if (pList)
        for (ULONG j = 0; j < pList->Value.MVszA.cValues; ++j)
            before.push_back(pList->Value.MVszA.lppszA[j] ? pList->Value.MVszA.lppszA[j] : "");
    if (pSingle && pSingle->Value.lpszA && *pSingle->Value.lpszA &&
        std::find(before.begin(), before.end(), pSingle->Value.lpszA) == before.end())
        before.push_back(pSingle->Value.lpszA);
    if (anyKept && emails == before && m.dwDeviceOnly == deviceOnly) m.fKeep = true;

    // The merged contact goes back when the device's addresses had a gap
    // (among the slots that took the device's) or the contact holds more
    // than the slots did.
    bool empty = false;
    for (size_t k = 0; k < 3; ++k) {
        if (keptThere[k] || keptHere[k]) continue;
        if (packet.emails[k].empty())
            empty = true;
        else if (empty)
            m.fChanged = true;
    }
    m.fChanged = !fNew && (m.fChanged || emails.size() > first);
    return m;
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
    // A picture the desktop got from the device goes back as it is only to a
    // device that makes the contact anew, or whose change of the contact
    // lost a conflict to this version; any other keeps its own.
    CONTACTWRITE how = WriteSettings(pFolder);
    const bool fWinner = pFolder->TakeConflict(pItem);
    how.fDevicePictureAsIs = fWinner || (m_pReadSetup->dwFlags & RSF_NEW_OBJECT) != 0;
    const CONTACTWRITTEN written = WriteContactPacket(values.Data(), values.Size(), how, &m_Packet);
    if (!written.sentPictureNote.empty())
        NotePictureSent(pFolder, pItem, values.Find(PR_QB_DEVICE_PICTURE), written.sentPictureNote);
    *pcbData = PacketSize(&m_Packet);
    *lppbData = m_Packet.m_pStart;
    return RWRN_LAST_PACKET;
}

void CWABHandler::NotePictureSent(CWABFolder* pFolder, CWABItem* pItem, const SPropValue* pNote,
                                  const std::vector<BYTE>& sent) {
    if (pNote && pNote->Value.bin.cb == sent.size() && pNote->Value.bin.lpb &&
        std::memcmp(pNote->Value.bin.lpb, sent.data(), sent.size()) == 0)
        return;
    CWabSession& session = pFolder->GetSession();
    CComHolder<IMAPIProp> entry;
    if (FAILED(session.OpenEntry(pItem->GetEntryId().Count(), pItem->GetEntryId().Bytes(), MAPI_MODIFY,
                                 entry.Receive())))
        return;
    SPropValue v{};
    v.ulPropTag = PR_QB_DEVICE_PICTURE;
    v.Value.bin = SBinary{static_cast<ULONG>(sent.size()), const_cast<BYTE*>(sent.data())};
    FILETIME ft;
    if (SUCCEEDED(entry->SetProps(1, &v, nullptr)) && SUCCEEDED(entry->SaveChanges(KEEP_OPEN_READWRITE)) &&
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

    // E-mail, slot by slot (MergeEmails); what the device alone holds is
    // noted on the contact.
    const EMAILMERGE mail = MergeEmails(current, packet, leftOut, fNew);
    const DWORD emailNoteBefore = DeviceOnlyEmails(current.Find(PR_QB_DEVICE_EMAILS));
    bool fChanged = mail.fChanged;
    if (mail.fKeep) {
        for (ULONG tag : {PR_EMAIL_ADDRESS_A, PR_CONTACT_DEFAULT_ADDRESS_INDEX, PR_CONTACT_EMAIL_ADDRESSES_A})
            kept.push_back(tag);
    } else if (!mail.emails.empty()) {
        props.SetText(PR_EMAIL_ADDRESS_A, mail.emails[static_cast<size_t>(mail.lDefault)]);
        props.SetLong(PR_CONTACT_DEFAULT_ADDRESS_INDEX, mail.lDefault);
        props.SetTexts(PR_CONTACT_EMAIL_ADDRESSES_A, mail.emails);
    }

    // The picture, from Windows 6 on. The device's change of it travels: its
    // new picture replaces the contact's, its deletion deletes it, whether
    // the desktop got the picture from the device or has its own. The
    // desktop's own stays while the device's is the one the desktop sent
    // (the note tells), and where the packet had no room for the device's;
    // when the device won a conflict over the contact, it stays only if
    // neither side changed it. A contact whose note cannot tell (none yet)
    // keeps its own and sends it again. A device picture the imaging
    // component cannot read is not stored (the rest of the update goes on),
    // and like one the packet had no room for, it is noted, so that the
    // desktop's packets leave it on the device.
    const bool fConflict = !fNew && pFolder->TakeConflict(pItem);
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
        const bool fLeftOut = packet.omitted.Has(PIMPR_PICTURE);
        bool fOwnStays = false;
        if (origin == PictureOrigin::Desktop && !fLeftOut) {
            const DevicePicture seen = have.Compare(packet.fPicture, packet.pPicture, packet.cbPicture);
            if (fConflict) {
                fOwnStays = seen == DevicePicture::Same && have.SentFromThisPicture();
            } else if (seen == DevicePicture::Unknown) {
                fOwnStays = true;
                fChanged = true;
            } else {
                fOwnStays = seen == DevicePicture::Same;
            }
        }
        // What the contact's picture is made of, all of it going when the
        // device's takes its place.
        const std::vector<ULONG> all = {PR_WAB_PICTURE_PATH_A, PR_WAB_PICTURE_MIME_A, PR_ICON};
        if (origin == PictureOrigin::Desktop && (fLeftOut || fOwnStays)) {
            // The desktop's own stays.
        } else if (fLeftOut) {
            if (origin == PictureOrigin::None && !have.DeviceHoldsUnstoredPicture()) note = UnstoredPictureNote();
        } else if (packet.fPicture && packet.cbPicture > 0) {
            std::string mime;
            if (origin != PictureOrigin::None) pictureDeletes = all;
            if (SUCCEEDED(PictureMimeType(packet.pPicture, packet.cbPicture, &mime))) {
                props.SetText(PR_WAB_PICTURE_MIME_A, mime);
                props.SetBinary(PR_ICON, packet.pPicture, packet.cbPicture);
                note = StoredPictureNote(packet.pPicture, packet.cbPicture);
            } else {
                note = UnstoredPictureNote();
            }
        } else if (origin != PictureOrigin::None) {
            pictureDeletes = all;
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
    if (!mail.fKeep && mail.dwDeviceOnly != emailNoteBefore) {
        SPropValue v{};
        v.ulPropTag = PR_QB_DEVICE_EMAILS;
        v.Value.l = static_cast<LONG>(mail.dwDeviceOnly);
        if (mail.dwDeviceOnly)
            entry->SetProps(1, &v, nullptr);
        else
            remove(PR_QB_DEVICE_EMAILS);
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
