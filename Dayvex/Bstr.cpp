/*
 * Owns one BSTR together with its length and changes the two as a pair. Copies and assignments
 * allocate through one helper that throws, and the new string is made before the old one is freed,
 * so a failure leaves the holder as it was. A text of length zero may be stored as a null pointer
 * or as a zero-length BSTR, which is why emptiness is read from the length.
 */
#include "Bstr.h"

#include <new>

namespace {

BSTR AllocOrThrow(const WCHAR* text, size_t length) {
    // Keeps the cast to UINT from cutting the length; the byte count at the limit, 2 * 0x7FFFFFF0
    // = 0xFFFFFFE0, still fits the 32-bit prefix of a BSTR.
    if (length > 0x7FFFFFF0u) throw std::bad_alloc();
    BSTR s = SysAllocStringLen(text, static_cast<UINT>(length));
    if (!s) throw std::bad_alloc();
    return s;
}

size_t TextLength(const WCHAR* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

}  // namespace

CBstr::CBstr(const WCHAR* text) {
    if (text) {
        size_t n = TextLength(text);
        m_str = AllocOrThrow(text, n);
        m_len = static_cast<UINT>(n);
    }
}

CBstr::CBstr(const WCHAR* text, size_t length) {
    if (length) {
        m_str = AllocOrThrow(text, length);
        m_len = static_cast<UINT>(length);
    }
}

CBstr::CBstr(std::u16string_view text) : CBstr(text.data(), text.size()) {}

CBstr::CBstr(const CBstr& other) {
    if (other.m_str) {
        m_str = AllocOrThrow(other.m_str, other.m_len);
        m_len = other.m_len;
    }
}

CBstr& CBstr::operator=(const CBstr& other) {
    if (this != &other) Assign(other.Data(), other.Length());
    return *this;
}

CBstr& CBstr::operator=(CBstr&& other) noexcept {
    if (this != &other) {
        SysFreeString(m_str);
        m_str = other.m_str;
        m_len = other.m_len;
        other.m_str = nullptr;
        other.m_len = 0;
    }
    return *this;
}

CBstr& CBstr::operator=(std::u16string_view text) {
    Assign(text.data(), text.size());
    return *this;
}

CBstr::~CBstr() { SysFreeString(m_str); }

// An empty holder still gives a real zero-length BSTR, because Data() is never null; a null result
// means that the allocation failed.
HRESULT CBstr::CopyTo(BSTR* out) const noexcept {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(Data(), Length());
    return *out ? S_OK : E_OUTOFMEMORY;
}

void CBstr::Assign(const WCHAR* text, size_t length) {
    // Built first, so that a failure leaves the old value in place.
    BSTR fresh = length ? AllocOrThrow(text, length) : nullptr;
    // Freed only after the copy, so text may point into this holder's own string.
    SysFreeString(m_str);
    m_str = fresh;
    m_len = static_cast<UINT>(length);
}

WCHAR* CBstr::Allocate(size_t length) {
    BSTR fresh = length ? AllocOrThrow(nullptr, length) : nullptr;
    SysFreeString(m_str);
    m_str = fresh;
    m_len = static_cast<UINT>(length);
    return m_str;
}

void CBstr::Empty() noexcept {
    SysFreeString(m_str);
    m_str = nullptr;
    m_len = 0;
}

void CBstr::Attach(BSTR text) noexcept {
    // Attaching the string already held must not free it.
    if (text == m_str) return;
    SysFreeString(m_str);
    m_str = text;
    m_len = text ? SysStringLen(text) : 0;
}

BSTR CBstr::Detach() noexcept {
    BSTR s = m_str;
    m_str = nullptr;
    m_len = 0;
    return s;
}
