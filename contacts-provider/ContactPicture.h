// Where a contact's picture came from. A picture the desktop got from the
// device is not the desktop's own: the device's later picture, or its
// deletion, replaces it, and the desktop does not send it back (the device
// keeps its original rather than a re-encoded copy). A picture set on the
// desktop (a file, or bytes the desktop user put or changed) keeps
// precedence over the device's.
//
// The handler notes the device's picture on the contact, in a property of
// the provider's own (PR_QB_DEVICE_PICTURE, outside the property map, so it
// never travels and the duplicate test never sees it): the size and a hash
// of the bytes it stored as PR_ICON, or that the device holds a picture the
// desktop does not (one it could not decode, or one no packet could carry),
// so that the desktop's packets leave that picture on the device.
#pragma once

#include <desktop/wab.h>

#include <vector>

#define PR_QB_DEVICE_PICTURE PROP_TAG(PT_BINARY, 0x6620)

enum class PictureOrigin {
    None,     // the contact has no picture
    Desktop,  // a file, or bytes set or changed on the desktop
    Device,   // the bytes the desktop stored from the device, unchanged
};

// The contact's picture values (any of them NULL when absent).
struct CONTACTPICTURE {
    const SPropValue* pPath = nullptr;  // 0x660E001E
    const SPropValue* pMime = nullptr;  // 0x660D001E
    const SPropValue* pIcon = nullptr;  // PR_ICON
    const SPropValue* pNote = nullptr;  // PR_QB_DEVICE_PICTURE

    PictureOrigin Origin() const;
    // The device holds a picture that the desktop does not.
    bool DeviceHoldsUnstoredPicture() const;
    bool HasPath() const;
    bool HasBytes() const;
};

// The note for device bytes stored as PR_ICON, and for a device picture the
// desktop does not hold.
std::vector<BYTE> StoredPictureNote(const BYTE* pb, DWORD cb);
std::vector<BYTE> UnstoredPictureNote();
