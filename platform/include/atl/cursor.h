// The class library's wait cursor: shows the busy cursor for the lifetime
// of the object and puts the earlier cursor back.
#pragma once

#include <win/window.h>

namespace WTL {

class CWaitCursor {
public:
    HCURSOR m_hWaitCursor = nullptr;
    HCURSOR m_hOldCursor = nullptr;
    bool m_bInUse = false;

    explicit CWaitCursor(bool set = true, LPCWSTR cursor = IDC_WAIT, HINSTANCE instance = nullptr)
        : m_hWaitCursor(::LoadCursorW(instance, cursor)) {
        if (set) Set();
    }
    ~CWaitCursor() { Restore(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

    bool Set() {
        if (m_bInUse) return false;
        m_hOldCursor = ::SetCursor(m_hWaitCursor);
        m_bInUse = true;
        return true;
    }
    bool Restore() {
        if (!m_bInUse) return false;
        ::SetCursor(m_hOldCursor);
        m_bInUse = false;
        return true;
    }
};

}  // namespace WTL
