#include "ContactPicture.h"

namespace {

// The note: u32 state, u32 byte count, u64 hash of the bytes (little-endian).
constexpr DWORD kStored = 1;
constexpr DWORD kUnstored = 2;
constexpr size_t kNoteSize = 16;

// FNV-1a, 64 bits: enough to tell the desktop user's change of a picture
// from the bytes the device sent.
ULONGLONG Hash(const BYTE* pb, DWORD cb) {
    ULONGLONG h = 0xCBF29CE484222325ull;
    for (DWORD i = 0; i < cb; ++i) h = (h ^ pb[i]) * 0x100000001B3ull;
    return h;
}

std::vector<BYTE> Note(DWORD state, DWORD cb, ULONGLONG hash) {
    std::vector<BYTE> note(kNoteSize);
    for (size_t i = 0; i < 4; ++i) {
        note[i] = static_cast<BYTE>(state >> (8 * i));
        note[4 + i] = static_cast<BYTE>(cb >> (8 * i));
    }
    for (size_t i = 0; i < 8; ++i) note[8 + i] = static_cast<BYTE>(hash >> (8 * i));
    return note;
}

// The note's state; 0 for a missing or malformed note.
DWORD NoteState(const SPropValue* pNote) {
    if (!pNote || pNote->Value.bin.cb != kNoteSize || !pNote->Value.bin.lpb) return 0;
    const BYTE* p = pNote->Value.bin.lpb;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24;
}

bool HasText(const SPropValue* v) { return v && v->Value.lpszA && *v->Value.lpszA; }

}  // namespace

bool CONTACTPICTURE::HasPath() const { return HasText(pPath); }

bool CONTACTPICTURE::HasBytes() const { return pIcon && pIcon->Value.bin.cb > 0 && pIcon->Value.bin.lpb; }

PictureOrigin CONTACTPICTURE::Origin() const {
    if (HasPath()) return PictureOrigin::Desktop;
    if (HasBytes()) {
        const SBinary& icon = pIcon->Value.bin;
        return NoteState(pNote) == kStored && Note(kStored, icon.cb, Hash(icon.lpb, icon.cb)) ==
                                                  std::vector<BYTE>(pNote->Value.bin.lpb, pNote->Value.bin.lpb + kNoteSize)
                   ? PictureOrigin::Device
                   : PictureOrigin::Desktop;
    }
    // A MIME type alone still says the contact has a picture of its own.
    return HasText(pMime) ? PictureOrigin::Desktop : PictureOrigin::None;
}

bool CONTACTPICTURE::DeviceHoldsUnstoredPicture() const { return NoteState(pNote) == kUnstored; }

std::vector<BYTE> StoredPictureNote(const BYTE* pb, DWORD cb) { return Note(kStored, cb, Hash(pb, cb)); }

std::vector<BYTE> UnstoredPictureNote() { return Note(kUnstored, 0, 0); }
