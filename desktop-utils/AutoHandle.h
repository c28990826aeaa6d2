// CAutoHandleT: the owning holder of one system handle, closed with its
// close function unless it holds the invalid value (given as a number:
// 0 for NULL, -1 for INVALID_HANDLE_VALUE).
#pragma once

#include <cstdint>
#include <type_traits>

template <class H, auto Close, std::intptr_t InvalidValue = 0>
class CAutoHandleT {
public:
    CAutoHandleT() = default;
    explicit CAutoHandleT(H handle) : m_h(handle) {}
    CAutoHandleT(const CAutoHandleT&) = delete;
    CAutoHandleT& operator=(const CAutoHandleT&) = delete;
    virtual ~CAutoHandleT() {
        if (m_h != Invalid()) Close(m_h);
    }

    static H Invalid() {
        if constexpr (std::is_pointer_v<H>)
            return reinterpret_cast<H>(InvalidValue);
        else
            return static_cast<H>(InvalidValue);
    }

    // Stores a new handle without closing the one held.
    void Attach(H handle) { m_h = handle; }
    H Get() const { return m_h; }
    operator H() const { return m_h; }
    // For functions that hand out a handle through a pointer.
    H* Receive() { return &m_h; }

private:
    H m_h = Invalid();
};
