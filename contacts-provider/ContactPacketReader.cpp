/*
 * Sorts a device packet's properties into a CONTACTPACKET in a single pass. The e-mails, the
 * picture, the list of omissions and the keep flag go to fields of their own; the rest go through
 * their map row into props, under the address-book tag. Texts are copied and narrowed, but the
 * picture is only pointed at, so the packet must outlive the result. Nothing in the result is
 * cleared first, so the caller starts with a fresh one.
 */
#include "ContactPacketReader.h"

#include "ContactMap.h"

#include <AnsiString.h>
#include <PacketCodec.h>

#include <cstring>
#include <memory>

namespace {

// The array from ToAnsiString is owned here and released with delete[]; a null result becomes an
// empty text, which the callers treat as absent.
std::string Narrow(const std::u16string& text) {
    std::unique_ptr<char[]> narrow(ToAnsiString(text.c_str(), nullptr, -1));
    return narrow ? std::string(narrow.get()) : std::string();
}

// The pieces of a text cut at every occurrence of the separator, each
// without its leading spaces (empty pieces stay).
std::vector<std::string> SplitAtSeparator(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        // An empty separator must not reach find: it would match at start every time and the loop
        // would never advance. With ";" the text "Ann; Ben;;Cy" gives "Ann", "Ben", "" and "Cy".
        const size_t at = separator.empty() ? std::string::npos : text.find(separator, start);
        std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        piece.erase(0, piece.find_first_not_of(' ') == std::string::npos ? piece.size() : piece.find_first_not_of(' '));
        pieces.push_back(std::move(piece));
        if (at == std::string::npos) return pieces;
        start = at + separator.size();
    }
}

}  // namespace

std::u16string PacketText(const void* value) {
    const BYTE* p = static_cast<const BYTE*>(value);
    std::u16string text;
    for (;; p += 2) {
        char16_t c;
        std::memcpy(&c, p, sizeof c);
        if (c == 0) return text;
        text.push_back(c);
    }
}

// With only e-mails 1 and 3 present the result has two entries, so a position in it no longer
// tells the device slot.
std::vector<std::string> CONTACTPACKET::Emails() const {
    std::vector<std::string> present;
    for (const std::string& e : emails)
        if (!e.empty()) present.push_back(e);
    return present;
}

void ReadContactPacket(const BYTE* pbData, DWORD cbData, LPCSTR lpszSeparator, bool fTakeFileAs, CONTACTPACKET* pOut) {
    const std::string separator = lpszSeparator ? lpszSeparator : "";
    // The count is only an upper bound: reading stops where the packet ends.
    for (const auto& [tag, value] : CPacketWalk(pbData, cbData)) {
        // Taken before the map lookup: e-mail 1 has a row and would land in props, while 2 and 3
        // have none and would be dropped.
        if (tag == PIMPR_EMAIL1_ADDRESS || tag == PIMPR_EMAIL2_ADDRESS || tag == PIMPR_EMAIL3_ADDRESS) {
            pOut->emails[(tag >> 16) - (PIMPR_EMAIL1_ADDRESS >> 16)] = Narrow(PacketText(value));
            continue;
        }
        if (tag == PIMPR_PICTURE) {
            pOut->cbPicture = PacketBlobSize(value);
            pOut->pPicture = PacketBlobBytes(value);
            // Set even for a blob of no bytes; CONTACTPICTURE::Compare counts that as no picture.
            pOut->fPicture = true;
            continue;
        }
        if (tag == PKT_OMITTED_PROPS) {
            pOut->omitted.Read(value);
            continue;
        }
        if (tag == PKT_KEEP_PICTURE) {
            pOut->fKeepPicture = PacketReadU32(value) != 0;
            continue;
        }
        if (tag == PIMPR_FILEAS && !fTakeFileAs) continue;
        const CONTACTMAPROW* row = FindContactRowByDeviceTag(tag);
        if (!row) continue;
        if (row->rule == ContactRule::FileTime) {
            pOut->props.SetFileTime(row->ulWabTag, PacketReadFileTime(value));
            continue;
        }
        std::string text = Narrow(PacketText(value));
        // Skipping leaves the property out of props altogether, rather than present with an empty
        // value.
        if (text.empty()) continue;
        if (row->rule == ContactRule::Texts)
            pOut->props.SetTexts(row->ulWabTag, SplitAtSeparator(text, separator));
        else
            pOut->props.SetText(row->ulWabTag, std::move(text));
    }
}
