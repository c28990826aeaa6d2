// Packets written byte by byte, as the packet layout prescribes (count, then
// tag and value per property, each value padded with zeros to four bytes),
// so that tests compare the provider's packets with bytes made without the
// codec.
#pragma once

#include <win/types.h>

#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tstest {

class PacketBytes {
public:
    PacketBytes& U32(DWORD tag, DWORD value) {
        Tag(tag);
        Le32(value);
        return *this;
    }
    PacketBytes& Text(DWORD tag, std::u16string_view text) {
        Tag(tag);
        for (char16_t c : text) Le16(c);
        Le16(0);
        Pad();
        return *this;
    }
    PacketBytes& Blob(DWORD tag, const std::vector<BYTE>& bytes) {
        Tag(tag);
        Le32(static_cast<DWORD>(bytes.size()));
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        Pad();
        return *this;
    }
    PacketBytes& FileTime(DWORD tag, FILETIME ft) {
        Tag(tag);
        Le32(ft.dwLowDateTime);
        Le32(ft.dwHighDateTime);
        return *this;
    }
    PacketBytes& Double(DWORD tag, double value) {
        Tag(tag);
        BYTE b[8];
        std::memcpy(b, &value, 8);  // the host is little-endian, as the packet is
        body_.insert(body_.end(), b, b + 8);
        return *this;
    }
    // The list of what the writer had no room for (PKT_OMITTED_PROPS).
    PacketBytes& Omitted(std::initializer_list<DWORD> tags) {
        std::vector<BYTE> bytes;
        for (DWORD t : tags)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(t >> (8 * i)));
        return Blob(0x60070041, bytes);
    }
    // A nested packet as the bytes of a BLOB value.
    PacketBytes& Nested(DWORD tag, const PacketBytes& nested) { return Blob(tag, nested.Bytes()); }
    // The whole packet: the count of the properties added, then them.
    std::vector<BYTE> Bytes() const {
        std::vector<BYTE> out;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(count_ >> (8 * i)));
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    void Tag(DWORD tag) {
        ++count_;
        Le32(tag);
    }
    void Le32(DWORD v) {
        for (int i = 0; i < 4; ++i) body_.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    void Le16(WORD v) {
        body_.push_back(static_cast<BYTE>(v));
        body_.push_back(static_cast<BYTE>(v >> 8));
    }
    void Pad() {
        while (body_.size() % 4) body_.push_back(0);
    }

    DWORD count_ = 0;
    std::vector<BYTE> body_;
};

}  // namespace tstest
