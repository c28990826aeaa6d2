// CAutoHandleT: the owning holder of one system handle, closed with its close
// function unless it holds the invalid value.
#pragma once

#include <win/windows.h>

template <class THandle, BOOL (*Close)(THandle), THandle (*Invalid)()>
class CAutoHandleT {
public:
    CAutoHandleT() noexcept : m_h(Invalid()) {}
    explicit CAutoHandleT(THandle h) noexcept : m_h(h) {}
    CAutoHandleT(const CAutoHandleT&) = delete;
    CAutoHandleT& operator=(const CAutoHandleT&) = delete;
    virtual ~CAutoHandleT() { Reset(); }

    bool IsValid() const noexcept { return m_h != Invalid(); }
    THandle Get() const noexcept { return m_h; }
    // Closes the handle it holds and takes h.
    void Reset(THandle h = Invalid()) noexcept {
        if (m_h != Invalid()) Close(m_h);
        m_h = h;
    }
    // Closes the handle now and reports whether closing succeeded (a file's
    // last buffered write can fail here).
    BOOL CloseNow() noexcept {
        BOOL ok = TRUE;
        if (m_h != Invalid()) ok = Close(m_h);
        m_h = Invalid();
        return ok;
    }

private:
    THandle m_h;
};

inline HANDLE InvalidFileHandle() noexcept { return INVALID_HANDLE_VALUE; }
using CAutoFileHandle = CAutoHandleT<HANDLE, CloseHandle, InvalidFileHandle>;
