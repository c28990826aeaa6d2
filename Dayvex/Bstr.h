// CBstr: the owning holder of one BSTR. Every string of the calendar records
// is one of these. A null BSTR and an empty one are the same value: every
// test is on the length. Copies are deep; a failed allocation throws
// std::bad_alloc, which the interface methods turn into E_OUTOFMEMORY.
#pragma once

#include <win/windows.h>

#include <string>
#include <string_view>

class CBstr {
public:
    CBstr() noexcept = default;
    explicit CBstr(const WCHAR* text);                // NUL-terminated, may be null
    CBstr(const WCHAR* text, size_t length);          // may hold NULs
    explicit CBstr(std::u16string_view text);
    CBstr(const CBstr& other);
    CBstr(CBstr&& other) noexcept : m_str(other.m_str), m_len(other.m_len) {
        other.m_str = nullptr;
        other.m_len = 0;
    }
    CBstr& operator=(const CBstr& other);
    CBstr& operator=(CBstr&& other) noexcept;
    CBstr& operator=(std::u16string_view text);
    virtual ~CBstr();

    UINT Length() const noexcept { return m_len; }
    bool IsEmpty() const noexcept { return Length() == 0; }
    // The text; never null (an empty holder gives u"").
    const WCHAR* Data() const noexcept { return m_str ? m_str : u""; }
    std::u16string_view View() const noexcept { return {Data(), Length()}; }
    // The BSTR itself (null when empty and never set).
    BSTR Get() const noexcept { return m_str; }

    // A new BSTR with the same text, for an [out] parameter (the caller frees
    // it). E_OUTOFMEMORY when it cannot be allocated; *out is then null.
    HRESULT CopyTo(BSTR* out) const noexcept;
    void Assign(const WCHAR* text, size_t length);
    // Replaces the text with length units (zeros) for the caller to write,
    // and answers where they begin (null for length 0): a text whose length
    // is known before it is made needs no copy of its own first.
    WCHAR* Allocate(size_t length);
    void Empty() noexcept;
    // Takes ownership of a BSTR / gives it up.
    void Attach(BSTR text) noexcept;
    BSTR Detach() noexcept;

    // Binary comparison of the texts (null equals empty).
    bool operator==(const CBstr& other) const noexcept { return View() == other.View(); }
    bool operator!=(const CBstr& other) const noexcept { return !(*this == other); }

private:
    BSTR m_str = nullptr;
    UINT m_len = 0;  // SysStringLen(m_str), kept: the maps ask for it often
};
