/*
 * Decides whose picture a contact carries and whether a device packet changed it, by checking byte
 * counts and hashes against a small binary note kept on the contact. Three functions at the end
 * build the notes, ReadNote takes them apart, and the CONTACTPICTURE methods weigh them against
 * the contact's values or the packet's bytes. A missing or malformed note reads as state 0, which
 * claims nothing about the device.
 */
#include "ContactPicture.h"

#include <cstring>

namespace {

// The note: u32 state, u32 byte count, u64 hash of the bytes, and for a
// picture sent u64 hash of its source (little-endian).
constexpr DWORD kStored = 1;
constexpr DWORD kUnstored = 2;
constexpr DWORD kSent = 3;
constexpr size_t kNoteSize = 16;
constexpr size_t kSentNoteSize = 24;

// FNV-1a, 64 bits: enough to tell the desktop user's change of a picture
// from the bytes the device sent.
ULONGLONG Hash(const BYTE* pb, size_t cb) {
    ULONGLONG h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < cb; ++i) h = (h ^ pb[i]) * 0x100000001B3ull;
    return h;
}

// Writes the low byte first whatever the machine: 0x0102 in 2 bytes becomes 02 01. It does not
// grow the vector, so the room must be there already.
void Put(std::vector<BYTE>& note, size_t at, ULONGLONG v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) note[at + i] = static_cast<BYTE>(v >> (8 * i));
}

ULONGLONG Get(const BYTE* p, size_t bytes) {
    ULONGLONG v = 0;
    // The cast comes before the shift because a BYTE would be promoted only to int, too narrow for
    // the shifts of 32 and more that an 8-byte value needs.
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<ULONGLONG>(p[i]) << (8 * i);
    return v;
}

std::vector<BYTE> Note(DWORD state, DWORD cb, ULONGLONG hash) {
    std::vector<BYTE> note(kNoteSize);
    Put(note, 0, state, 4);
    Put(note, 4, cb, 4);
    Put(note, 8, hash, 8);
    return note;
}

struct NOTE {
    DWORD state = 0;  // 0: no note, or a malformed one
    DWORD cb = 0;
    ULONGLONG hash = 0;
    ULONGLONG source = 0;
};

NOTE ReadNote(const SPropValue* pNote) {
    NOTE n;
    if (!pNote || !pNote->Value.bin.lpb) return n;
    const BYTE* p = pNote->Value.bin.lpb;
    const ULONG size = pNote->Value.bin.cb;
    if (size != kNoteSize && size != kSentNoteSize) return n;
    const DWORD state = static_cast<DWORD>(Get(p, 4));
    // State and size must agree: 24 bytes only for kSent, 16 for the others. This also guarantees
    // that the source hash read below is there.
    if ((state == kSent) != (size == kSentNoteSize)) return n;
    n.state = state;
    n.cb = static_cast<DWORD>(Get(p + 4, 4));
    n.hash = Get(p + 8, 8);
    if (state == kSent) n.source = Get(p + 16, 8);
    return n;
}

bool HasText(const SPropValue* v) { return v && v->Value.lpszA && *v->Value.lpszA; }

}  // namespace

bool CONTACTPICTURE::HasPath() const { return HasText(pPath); }

bool CONTACTPICTURE::HasBytes() const { return pIcon && pIcon->Value.bin.cb > 0 && pIcon->Value.bin.lpb; }

PictureOrigin CONTACTPICTURE::Origin() const {
    if (HasPath()) return PictureOrigin::Desktop;
    if (HasBytes()) {
        const NOTE note = ReadNote(pNote);
        const SBinary& icon = pIcon->Value.bin;
        // Only a kStored note can make the bytes the device's. After kSent the note describes the
        // converted picture, not PR_ICON, so the contact's bytes count as the desktop's.
        return note.state == kStored && note.cb == icon.cb && note.hash == Hash(icon.lpb, icon.cb)
                   ? PictureOrigin::Device
                   : PictureOrigin::Desktop;
    }
    // A MIME type alone still says the contact has a picture of its own.
    return HasText(pMime) ? PictureOrigin::Desktop : PictureOrigin::None;
}

bool CONTACTPICTURE::DeviceHoldsUnstoredPicture() const { return ReadNote(pNote).state == kUnstored; }

DevicePicture CONTACTPICTURE::Compare(bool fPicture, const BYTE* pb, DWORD cb) const {
    const NOTE note = ReadNote(pNote);
    const bool present = fPicture && cb > 0 && pb;
    switch (note.state) {
    case kStored:
    case kSent:
        // A packet without a picture is Changed too: the noted picture was deleted on the device.
        // The byte count is compared first, which spares hashing when it differs.
        return present && note.cb == cb && note.hash == Hash(pb, cb) ? DevicePicture::Same : DevicePicture::Changed;
    case kUnstored:
        // Its bytes were never known: only its deletion tells.
        return present ? DevicePicture::Unknown : DevicePicture::Changed;
    default:
        return DevicePicture::Unknown;
    }
}

ULONGLONG CONTACTPICTURE::SourceHash() const {
    // The path's characters are hashed, not the file's contents. The path comes before the bytes,
    // in the same order as in Origin and in the writer's choice of what to convert.
    if (HasPath()) return Hash(reinterpret_cast<const BYTE*>(pPath->Value.lpszA), std::strlen(pPath->Value.lpszA));
    if (HasBytes()) return Hash(pIcon->Value.bin.lpb, pIcon->Value.bin.cb);
    return 0;
}

bool CONTACTPICTURE::SentFromThisPicture() const {
    const NOTE note = ReadNote(pNote);
    return note.state == kSent && Origin() == PictureOrigin::Desktop && note.source == SourceHash();
}

std::vector<BYTE> StoredPictureNote(const BYTE* pb, DWORD cb) { return Note(kStored, cb, Hash(pb, cb)); }

std::vector<BYTE> UnstoredPictureNote() { return Note(kUnstored, 0, 0); }

std::vector<BYTE> SentPictureNote(const BYTE* pb, DWORD cb, ULONGLONG source) {
    std::vector<BYTE> note = Note(kSent, cb, Hash(pb, cb));
    // Note makes 16 bytes; the source hash needs 8 more, and ReadNote accepts kSent only at the
    // full 24.
    note.resize(kSentNoteSize);
    Put(note, 16, source, 8);
    return note;
}
