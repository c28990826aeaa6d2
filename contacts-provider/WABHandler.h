// CWABHandler: the object handler of the object type "Address". It turns one
// address-book contact into one property packet for the device (GetPacket)
// and one device packet into a new or changed contact (SetPacket), and
// deletes contacts (DeleteObj), by the contact property map (ContactMap.h).
//
// Around the plain mapping: the file-as name built from the name parts when
// the product setting "NoChangeDisplayName" is on; the device's three e-mail
// addresses against the address book's e-mail list, merged, with the manager
// told when the merged contact must go back to the device; the contact's
// picture from Windows 6 on; and the duplicate test for new device contacts.
//
// One handler exists per contacts folder: CWABFolder::Open creates it
// (count 1) and the manager takes that reference over through GetFolderInfo.
#pragma once

#include "ContactPacketReader.h"

#include <ObjHandler.h>

#include <desktop/wab.h>

#include <string>
#include <vector>

class CWABFolder;
class CWABItem;

class CWABHandler : public CObjHandler {
public:
    CWABHandler() = default;
    ~CWABHandler() override = default;

    // IReplObjHandler (Setup, Reset and the IUnknown part are the base's)
    // One contact into one packet: RWRN_LAST_PACKET; E_UNEXPECTED without an
    // item or when the contact cannot be opened; SYNC_E_PACKET_FAILED (and
    // no packet) when its values cannot be read. The packet stays the
    // handler's until the read Reset or its release.
    STDMETHOD(GetPacket)(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    // One device packet into a new or changed contact: S_OK;
    // SYNC_E_ITEM_NOT_KEPT (with RSF_DUPLICATE_OBJECT in the setup's flags)
    // for a new contact that duplicates an existing one; E_UNEXPECTED when the
    // contact cannot be opened, created or saved.
    STDMETHOD(SetPacket)(LPBYTE lpbData, DWORD cbData) override;
    // Deletes the setup item's contact: S_OK, else E_UNEXPECTED.
    STDMETHOD(DeleteObj)(PREPLSETUP pSetup) override;

    // 0 when the contact the address list's entry resolved to is the one
    // the device's packet describes: a packet carries the same for both
    // (every mapped value, the e-mail addresses by value whatever their
    // form on the desktop, the picture's bytes from Windows 6 on, and
    // nothing left out of either); otherwise a failure (E_INVALIDARG: they
    // differ).
    static HRESULT CompareContacts(const ADRENTRY& resolved, CWABFolder* pFolder, const CONTACTPACKET& incoming);

private:
    // A picture of the desktop's own went: the contact's note (pNote, NULL
    // when it has none) becomes what was sent (ContactPicture.h), so that
    // the device's later packets tell whether the device changed it; a note
    // that the device holds a picture the desktop does not is no longer
    // true. The item takes the time of that save, so that the save is no
    // change of the desktop's to carry. A note that cannot be written stays
    // as it was.
    static void NotePictureSent(CWABFolder* pFolder, CWABItem* pItem, const SPropValue* pNote,
                                const std::vector<BYTE>& sent);
};

// The position of the first entry equal to the text (same bytes); the text
// is appended when there is none.
size_t FindOrAddString(std::vector<std::string>& list, const std::string& text);
