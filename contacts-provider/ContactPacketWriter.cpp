#include "ContactPacketWriter.h"

#include "ContactMap.h"
#include "ContactPicture.h"
#include "PictureConverter.h"

#include <AnsiString.h>
#include <PacketOmissions.h>

namespace {

bool HasText(const SPropValue* v) { return v && v->Value.lpszA && *v->Value.lpszA; }

// The address book's 8-bit texts reach the device as UTF-16.
void AppendText(COmittedProps& omitted, CPacketBuffer* pPacket, DWORD dwTag, LPCSTR lpszText) {
    omitted.Append(pPacket, dwTag, ToWideString(lpszText, CP_THREAD_ACP).c_str());
}

// A mapped value the address book has but could not hand out: the packet
// names it as left out (a picture that cannot be read makes the device keep
// its own).
void NoteUnreadable(const SPropValue& v, const CONTACTWRITE& how, COmittedProps& omitted, bool* pfPictureUnread) {
    if (v.Value.err == MAPI_E_NOT_FOUND) return;
    for (const CONTACTMAPROW& row : g_ContactMap) {
        if (PROP_ID(row.ulWabTag) != PROP_ID(v.ulPropTag)) continue;
        switch (row.rule) {
        case ContactRule::Email:
        case ContactRule::EmailList:
            for (DWORD tag : {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS}) omitted.Note(tag);
            break;
        case ContactRule::EmailIndex:
            break;  // it does not travel
        case ContactRule::Picture:
            *pfPictureUnread = true;
            break;
        case ContactRule::NamePart:
        case ContactRule::FileAs:
            // A file-as name built without it would not be the contact's.
            if (how.fNoChangeDisplayName) omitted.Note(PIMPR_FILEAS);
            omitted.Note(row.dwDeviceTag);
            break;
        default:
            omitted.Note(row.dwDeviceTag);
            break;
        }
        return;
    }
}

// The picture: PIMPR_PICTURE when one goes; the keep flag it leaves.
BOOL AppendPicture(const CONTACTPICTURE& picture, const CONTACTWRITE& how, COmittedProps& omitted,
                   CPacketBuffer* pPacket, std::vector<BYTE>* pSentNote) {
    HRESULT hr = S_OK;
    const UINT before = PacketSize(pPacket);
    const bool own = picture.Origin() == PictureOrigin::Desktop;
    if (picture.HasPath()) {
        hr = EncodePictureFromFile(ToWideString(picture.pPath->Value.lpszA, CP_ACP).c_str(), pPacket);
    } else if (picture.HasBytes()) {
        if (!own) {
            // The device holds these very bytes: it keeps them rather than
            // getting a re-encoded copy, and they need not travel. Only a
            // device that has no contact to keep them in (it makes it anew)
            // or whose own change lost to the desktop's gets them, as they
            // are.
            if (!how.fDevicePictureAsIs) return TRUE;
            const PACKETBLOB blob{picture.pIcon->Value.bin.cb, picture.pIcon->Value.bin.lpb};
            hr = AppendProperty(pPacket, PIMPR_PICTURE, &blob);
        } else {
            hr = HasText(picture.pMime)
                     ? EncodePictureFromMemory(picture.pIcon->Value.bin.lpb, picture.pIcon->Value.bin.cb, pPacket)
                     : E_FAIL;
        }
    } else {
        // No picture here: the device's goes, unless it holds one the
        // desktop never could.
        return picture.DeviceHoldsUnstoredPicture() ? TRUE : FALSE;
    }
    // A desktop picture that could not be sent leaves the device's own.
    if (hr == E_POINTER) omitted.Note(PIMPR_PICTURE);
    if (SUCCEEDED(hr) && own && PacketSize(pPacket) > before) {
        // The converted picture is the packet's last property: its tag, its
        // byte count, its bytes.
        const BYTE* value = pPacket->m_pStart + before + 4;
        *pSentNote = SentPictureNote(PacketBlobBytes(value), PacketBlobSize(value), picture.SourceHash());
    }
    return FAILED(hr) ? TRUE : FALSE;
}

}  // namespace

const SPropValue* FindValue(const SPropValue* pValues, ULONG cValues, ULONG ulTag) {
    for (ULONG i = 0; pValues && i < cValues; ++i)
        if (pValues[i].ulPropTag == ulTag) return &pValues[i];
    return nullptr;
}

const DWORD g_EmailTags[3] = {PIMPR_EMAIL1_ADDRESS, PIMPR_EMAIL2_ADDRESS, PIMPR_EMAIL3_ADDRESS};

DWORD DeviceOnlyEmails(const SPropValue* pNote) {
    return pNote && pNote->ulPropTag == PR_QB_DEVICE_EMAILS ? static_cast<DWORD>(pNote->Value.l) & 7 : 0;
}

std::vector<size_t> FreeEmailSlots(DWORD dwDeviceOnly) {
    std::vector<size_t> slots;
    for (size_t k = 0; k < 3; ++k)
        if (!(dwDeviceOnly & (1u << k))) slots.push_back(k);
    return slots;
}

std::vector<std::string> AddressesSent(const SPropValue* pList, const SPropValue* pSingle, DWORD dwDeviceOnly) {
    const size_t room = FreeEmailSlots(dwDeviceOnly).size();
    std::vector<std::string> sent;
    if (room == 0) return sent;
    if (pList && pList->Value.MVszA.cValues > 0) {
        for (ULONG k = 0; k < pList->Value.MVszA.cValues && k < room; ++k) {
            LPCSTR address = pList->Value.MVszA.lppszA[k];
            sent.push_back(address ? address : "");
        }
    } else if (HasText(pSingle)) {
        sent.push_back(pSingle->Value.lpszA);
    }
    return sent;
}

CONTACTWRITTEN WriteContactPacket(const SPropValue* pValues, ULONG cValues, const CONTACTWRITE& how,
                                  CPacketBuffer* pPacket) {
    CONTACTWRITTEN written;
    COmittedProps& omitted = written.omitted;
    bool fPictureUnread = false;
    omitted.Begin(pPacket);
    const DWORD dwKind = ITEM_KIND_CONTACT;
    AppendProperty(pPacket, PKT_ITEM_KIND, &dwKind);

    const SPropValue *pGiven = nullptr, *pSurname = nullptr, *pMiddle = nullptr, *pDisplay = nullptr;
    const SPropValue *pEmail = nullptr, *pEmails = nullptr;
    CONTACTPICTURE picture;
    picture.pNote = FindValue(pValues, cValues, PR_QB_DEVICE_PICTURE);
    for (ULONG i = 0; i < cValues; ++i) {
        const SPropValue& v = pValues[i];
        if (PROP_TYPE(v.ulPropTag) == PT_ERROR) {
            NoteUnreadable(v, how, omitted, &fPictureUnread);
            continue;
        }
        const CONTACTMAPROW* row = FindContactRowByWabTag(v.ulPropTag);
        if (!row) continue;
        switch (row->rule) {
        case ContactRule::NamePart:
            if (how.fNoChangeDisplayName)
                (v.ulPropTag == PR_GIVEN_NAME_A ? pGiven : v.ulPropTag == PR_SURNAME_A ? pSurname : pMiddle) = &v;
            break;
        case ContactRule::Email: pEmail = &v; continue;
        case ContactRule::EmailList: pEmails = &v; continue;
        case ContactRule::EmailIndex: continue;  // the list's order says it all
        case ContactRule::Picture:
            (v.ulPropTag == PR_WAB_PICTURE_PATH_A   ? picture.pPath
             : v.ulPropTag == PR_WAB_PICTURE_MIME_A ? picture.pMime
                                                    : picture.pIcon) = &v;
            continue;
        case ContactRule::FileAs:
            if (how.fNoChangeDisplayName) {
                pDisplay = &v;
                continue;
            }
            break;
        default:
            break;
        }
        switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8:
            AppendText(omitted, pPacket, row->dwDeviceTag, v.Value.lpszA);
            break;
        case PT_SYSTIME:
            omitted.Append(pPacket, row->dwDeviceTag, &v.Value.ft);
            break;
        case PT_MV_STRING8: {
            std::string joined;
            for (ULONG k = 0; k < v.Value.MVszA.cValues; ++k) {
                if (k) joined += how.separator;
                joined += v.Value.MVszA.lppszA[k];
            }
            AppendText(omitted, pPacket, row->dwDeviceTag, joined.c_str());
            break;
        }
        default:
            break;
        }
    }

    // File-as from the name parts: "Surname, Given Middle".
    if (how.fNoChangeDisplayName) {
        if (pSurname) {
            std::string fileAs = pSurname->Value.lpszA;
            if (pGiven || pMiddle) fileAs += ",";
            if (pGiven) fileAs += std::string(" ") + pGiven->Value.lpszA;
            if (pMiddle) fileAs += std::string(" ") + pMiddle->Value.lpszA;
            AppendText(omitted, pPacket, PIMPR_FILEAS, fileAs.c_str());
        } else if (pDisplay) {
            AppendText(omitted, pPacket, PIMPR_FILEAS, pDisplay->Value.lpszA);
        }
    }

    // E-mail: the list's first entries, else the one address, each to the
    // next slot that holds no address of the device's alone; those slots are
    // named as left out, so that the device keeps them.
    const DWORD deviceOnly = DeviceOnlyEmails(FindValue(pValues, cValues, PR_QB_DEVICE_EMAILS));
    const std::vector<size_t> slots = FreeEmailSlots(deviceOnly);
    const std::vector<std::string> sent = AddressesSent(pEmails, pEmail, deviceOnly);
    for (size_t i = 0; i < sent.size(); ++i) AppendText(omitted, pPacket, g_EmailTags[slots[i]], sent[i].c_str());
    for (size_t k = 0; k < 3; ++k)
        if (deviceOnly & (1u << k)) omitted.Note(g_EmailTags[k]);

    // The picture, from Windows 6 on; before, and when the contact's picture
    // could not be read, the device keeps its own.
    BOOL fKeepPicture = how.fPictures && !fPictureUnread
                            ? AppendPicture(picture, how, omitted, pPacket, &written.sentPictureNote)
                            : TRUE;
    omitted.Close(pPacket);
    AppendProperty(pPacket, PKT_KEEP_PICTURE, &fKeepPicture);
    return written;
}
