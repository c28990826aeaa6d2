// What SetPacket takes from one device packet before it touches the address
// book: the values the contact property map pairs with the device's
// properties, the device's three e-mail addresses and its picture.
#pragma once

#include "ContactProps.h"

#include <PacketOmissions.h>

#include <string>

struct CONTACTPACKET {
    CContactProps props;          // mapped values by address-book tag
    std::string emails[3];        // device e-mails 1 to 3 (8-bit); empty: absent
    const BYTE* pPicture = nullptr;  // the picture's bytes inside the packet
    DWORD cbPicture = 0;
    bool fPicture = false;        // the packet carried PIMPR_PICTURE
    COmittedProps omitted;        // what the writer had no room for (device tags)
    bool fKeepPicture = false;    // PKT_KEEP_PICTURE non-zero (the desktop's packets)

    // The e-mails present, in their order, without gaps.
    std::vector<std::string> Emails() const;
};

// Reads the packet's properties in order (never more than it holds, and
// never past its end). Tags outside the map are ignored, but for the list
// of what the writer left out and the keep-picture flag. Texts become 8-bit
// (CP_ACP); an empty text adds nothing; the children's names are cut at
// every occurrence of the list separator, each piece without its leading
// spaces. PIMPR_FILEAS is taken only when fTakeFileAs is set.
void ReadContactPacket(const BYTE* pbData, DWORD cbData, LPCSTR lpszSeparator, bool fTakeFileAs, CONTACTPACKET* pOut);

// The UTF-16 text of a packet value (type 31) up to its NUL, copied out of
// the packet (its values need not be aligned).
std::u16string PacketText(const void* value);
