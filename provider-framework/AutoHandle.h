// CAutoHandleT: the owning holder of one system handle. The handle is closed
// with Close when the holder is destroyed, unless it equals the invalid value.
//
//     using CAutoFileHandle = CAutoHandleT<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE
//     using CAutoSvcHandle = CAutoHandleT<HCESVC, CeSvcClose, 0>;
//
// Invalid is given as an integer because a pointer such as
// INVALID_HANDLE_VALUE cannot be a template argument.
#pragma once

#include <win/types.h>

#include <type_traits>

template <class THandle, auto Close, INT_PTR Invalid>
class CAutoHandleT {
public:
    CAutoHandleT() : m_h(InvalidValue()) {}
    explicit CAutoHandleT(THandle h) : m_h(h) {}
    virtual ~CAutoHandleT() {
        if (m_h != InvalidValue()) Close(m_h);
    }
    CAutoHandleT(const CAutoHandleT&) = delete;
    CAutoHandleT& operator=(const CAutoHandleT&) = delete;

    // Stores a new handle without closing the one held.
    void Attach(THandle h) { m_h = h; }
    THandle Get() const { return m_h; }
    operator THandle() const { return m_h; }
    bool IsValid() const { return m_h != InvalidValue(); }

    static THandle InvalidValue() {
        if constexpr (std::is_pointer_v<THandle>)
            return reinterpret_cast<THandle>(Invalid);
        else
            return static_cast<THandle>(Invalid);
    }

private:
    THandle m_h;
};
