#include "TextCodec.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Eight ASCII bytes as eight UTF-16 units (the compiler makes one vector
// operation of it).
inline void Widen8(char16_t* __restrict out, const unsigned char* __restrict in) {
    for (int k = 0; k < 8; ++k) out[k] = in[k];
}

}  // namespace

bool AppendUtf8AsUtf16(const char* data, size_t size, std::u16string& out) {
    bool controls = false;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    // One UTF-16 unit per byte at most: write in place, trim at the end.
    const size_t base = out.size();
    out.resize(base + size);
    char16_t* o = out.data() + base;
    while (i < size) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time where the processor has the vectors.
        while (i + 16 <= size) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(x)) break;  // a byte of 0x80 or more
            const __m128i control = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)),
                                                 _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
            if (_mm_movemask_epi8(control)) controls = true;
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(x, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(x, zero));
            o += 16;
            i += 16;
        }
#endif
        // Eight ASCII bytes at a time (one test for all of them).
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            // A byte below 0x20, or one equal to 0x7F (all are ASCII here).
            const std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
            const std::uint64_t del = word ^ (ones * 0x7F);
            if (((word - ones * 0x20) & ~word & highs) || ((del - ones) & ~del & highs)) controls = true;
            Widen8(o, p + i);
            o += 8;
            i += 8;
        }
        if (i >= size) break;
        unsigned char b = p[i];
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) controls = true;
            *o++ = b;
            ++i;
            continue;
        }
        // Lengths and the allowed range of the second byte (RFC 3629), so
        // that overlong forms, surrogates and values above U+10FFFF fail.
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            *o++ = 0xFFFD;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len && i + k < size; ++k) {
            unsigned char c = p[i + k];
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (k < len) {
            // The maximal valid prefix becomes one replacement character.
            *o++ = 0xFFFD;
            i += k;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = static_cast<char16_t>(cp);
        }
        i += len;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return controls;
}

