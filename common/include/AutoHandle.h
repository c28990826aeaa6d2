// CAutoHandleT: the owning holder of one system handle, shared by every
// desktop library of the system (the utility library, both providers and
// the calendar object model). The handle is closed with Close when the
// holder is destroyed, unless it equals the invalid value.
//
//     using CAutoFileHandle = CAutoHandleT<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE
//     using CAutoSvcHandle = CAutoHandleT<HCESVC, CeSvcClose>;        // 0 is empty
//
// The invalid value is given as an integer because a pointer such as
// INVALID_HANDLE_VALUE cannot be a template argument.
#pragma once

#include <win/types.h>

#include <type_traits>

template <class THandle, auto Close, INT_PTR Invalid = 0>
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
    // For calls that hand out a handle through a pointer; the holder must be
    // empty (a handle held is not closed).
    THandle* Receive() { return &m_h; }
    // Closes the handle held and takes h.
    void Reset(THandle h = InvalidValue()) {
        if (m_h != InvalidValue()) Close(m_h);
        m_h = h;
    }
    // Closes the handle now and reports whether that succeeded, for close
    // functions that answer a BOOL (a file's last buffered write can fail
    // here); the holder is empty afterwards.
    BOOL CloseNow() {
        BOOL ok = TRUE;
        if (m_h != InvalidValue()) ok = Close(m_h) ? TRUE : FALSE;
        m_h = InvalidValue();
        return ok;
    }

    static THandle InvalidValue() {
        if constexpr (std::is_pointer_v<THandle>)
            return reinterpret_cast<THandle>(Invalid);
        else
            return static_cast<THandle>(Invalid);
    }

private:
    THandle m_h;
};
