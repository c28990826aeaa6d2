// Where a contact's picture came from, and what the device holds. A picture
// the desktop got from the device is not the desktop's own: the device's
// later picture, or its deletion, replaces it, and the desktop does not send
// it back (the device keeps its original rather than a re-encoded copy). A
// picture set on the desktop (a file, or bytes the desktop user put or
// changed) goes to the device converted; the device's later picture, or its
// deletion, replaces it too, unless the desktop's changed as well and won
// the conflict.
//
// The handler notes on the contact, in a property of the provider's own
// (PR_QB_DEVICE_PICTURE, outside the property map, so it never travels and
// the duplicate test never sees it), what the device holds as far as the
// desktop knows: the size and a hash of the device's bytes it stored as
// PR_ICON; that the device holds a picture the desktop does not (one it
// could not decode, or one no packet could carry), so that the desktop's
// packets leave that picture on the device; or the size and a hash of the
// converted picture it sent last, with a hash of what it was converted from
// (the file's path, or the bytes). A device packet whose picture is the one
// noted did not change it.
#pragma once

#include <desktop/wab.h>

#include <vector>

#define PR_QB_DEVICE_PICTURE PROP_TAG(PT_BINARY, 0x6620)

enum class PictureOrigin {
    None,     // the contact has no picture
    Desktop,  // a file, or bytes set or changed on the desktop
    Device,   // the bytes the desktop stored from the device, unchanged
};

// A device packet's picture against what the desktop knows the device holds.
enum class DevicePicture {
    Unknown,  // nothing noted to tell by
    Same,     // the picture the desktop stored from it or sent it last
    Changed,  // another picture, or none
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
    // What a device packet's picture (fPicture: the packet carries one) is
    // against the note.
    DevicePicture Compare(bool fPicture, const BYTE* pb, DWORD cb) const;
    // The picture of the desktop's own is the one the noted picture was sent
    // from (same path, or same bytes).
    bool SentFromThisPicture() const;
    // A hash of what the desktop's own picture is made from: its path, or
    // its bytes.
    ULONGLONG SourceHash() const;
    bool HasPath() const;
    bool HasBytes() const;
};

// The note for device bytes stored as PR_ICON, for a device picture the
// desktop does not hold, and for a converted picture of the desktop's own
// that went to the device.
std::vector<BYTE> StoredPictureNote(const BYTE* pb, DWORD cb);
std::vector<BYTE> UnstoredPictureNote();
std::vector<BYTE> SentPictureNote(const BYTE* pb, DWORD cb, ULONGLONG source);
