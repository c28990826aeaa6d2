// How the desktop writes one contact as a device packet: PKT_ITEM_KIND 0,
// the mapped values in the order the address book gives them, the file-as
// name, the e-mail addresses, the picture, what the packet had no room for
// (PKT_OMITTED_PROPS) and PKT_KEEP_PICTURE last. GetPacket sends it; the
// duplicate test compares it with a device packet, so that both sides are
// seen in the form a packet carries.
#pragma once

#include <PacketCodec.h>
#include <PacketOmissions.h>

#include <desktop/wab.h>

#include <string>
#include <vector>

struct CONTACTWRITE {
    std::string separator;            // the device's list separator
    bool fNoChangeDisplayName = false;  // the file-as name is built from the name parts
    bool fPictures = false;           // Windows 6 on: pictures travel
    // A picture the desktop got from the device goes as its bytes (and the
    // device is told to take it): the duplicate test's view, and what a
    // device needs that makes the contact anew or whose change lost a
    // conflict. Otherwise the packet tells the device to keep its own and
    // carries no bytes.
    bool fDevicePictureAsIs = false;
};

// What writing a contact's packet came to.
struct CONTACTWRITTEN {
    // The device tags the packet leaves out (as its PKT_OMITTED_PROPS names
    // them): no room for them, or a value the address book could not read.
    COmittedProps omitted;
    // A picture of the desktop's own went (it replaces whatever the device
    // held): the contact's note of it (ContactPicture.h). Empty otherwise.
    std::vector<BYTE> sentPictureNote;
};

// The device's e-mail slots (bit k for e-mail k + 1) that hold an address
// the desktop does not have: one the device's packet had no room for. The
// contact notes them in a property of the provider's own (outside the map:
// it never travels and the duplicate test never sees it), so that its own
// addresses go to the other slots, and its packets name these as left out
// (the device keeps what it holds there).
#define PR_QB_DEVICE_EMAILS PROP_TAG(PT_LONG, 0x6621)
extern const DWORD g_EmailTags[3];  // PIMPR_EMAIL1_ADDRESS .. PIMPR_EMAIL3_ADDRESS
// The note's slots (0 when absent or malformed).
DWORD DeviceOnlyEmails(const SPropValue* pNote);
// The slots the contact's addresses go to, in order: those the note leaves.
std::vector<size_t> FreeEmailSlots(DWORD dwDeviceOnly);

// Writes the packet of a contact with these values into a packet that
// ResetPacket has prepared. A value the address book handed out as an
// error (PT_ERROR other than MAPI_E_NOT_FOUND: it has one but could not
// read it) is named as left out, so that the device keeps its own.
CONTACTWRITTEN WriteContactPacket(const SPropValue* pValues, ULONG cValues, const CONTACTWRITE& how,
                                  CPacketBuffer* pPacket);

// The addresses the device gets, one per free slot: the first of the
// e-mail list, whether or not the contact has a default index; without a
// list its one address (when not empty). pList and pSingle may be NULL.
std::vector<std::string> AddressesSent(const SPropValue* pList, const SPropValue* pSingle, DWORD dwDeviceOnly);

// The value of a tag (exact tag) among values, NULL when absent.
const SPropValue* FindValue(const SPropValue* pValues, ULONG cValues, ULONG ulTag);
