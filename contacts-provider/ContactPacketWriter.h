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
    // The duplicate test's view: a picture the desktop got from the device
    // goes as its bytes, where GetPacket leaves the device's own in place.
    bool fDevicePictureAsIs = false;
};

// What writing a contact's packet came to.
struct CONTACTWRITTEN {
    // The device tags the packet leaves out (as its PKT_OMITTED_PROPS names
    // them): no room for them, or a value the address book could not read.
    COmittedProps omitted;
    // A picture of the desktop's own went: it replaces whatever the device
    // held.
    bool fOwnPictureSent = false;
};

// Writes the packet of a contact with these values into a packet that
// ResetPacket has prepared. A value the address book handed out as an
// error (PT_ERROR other than MAPI_E_NOT_FOUND: it has one but could not
// read it) is named as left out, so that the device keeps its own.
CONTACTWRITTEN WriteContactPacket(const SPropValue* pValues, ULONG cValues, const CONTACTWRITE& how,
                                  CPacketBuffer* pPacket);

// The addresses the device gets: the first three of the e-mail list,
// whether or not the contact has a default index; without a list its one
// address (when not empty). pList and pSingle may be NULL.
std::vector<std::string> AddressesSent(const SPropValue* pList, const SPropValue* pSingle);

// The value of a tag (exact tag) among values, NULL when absent.
const SPropValue* FindValue(const SPropValue* pValues, ULONG cValues, ULONG ulTag);
