// The class library's window layer, our own small form of what the system's
// windows derive from: CWindow (a handle wrapper), message maps, and
// CWindowImpl (a window class whose messages go to a C++ object).
//
// How a window finds its object: the library keeps a small "thunk" record
// per object (CWndProcThunk) and hangs it on the window as the property
// "QbAtlThunk". Creation hands the object to the first message through a
// per-thread slot, as the platform's class library does. Preparing the
// thunk can fail (failure injection "AtlThunkInit"); Create, SubclassWindow
// and DoModal then fail with ERROR_OUTOFMEMORY.
//
// Everything here is inline: each module gets its own copy, so a module's
// resource instance and its window classes are its own.
#pragma once

#include <qb/faults.h>
#include <qb/modules.h>
#include <win/base.h>
#include <win/module.h>
#include <win/window.h>

// Message maps (BEGIN_MSG_MAP) declare ProcessWindowMessage without
// `override`; a class may still mark its other overrides.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif

namespace ATL {

// The module's instance and resource instance (the class library's base
// module). The instance is found from the module's own address.
class CAtlBaseModule {
public:
    // The lookup uses this object's own address, so it yields whichever module holds this copy of
    // _AtlBaseModule. The answer is kept after the first successful lookup.
    HINSTANCE GetModuleInstance() {
        if (!m_hInst) m_hInst = qb::ModuleFromAddress(this);
        return m_hInst;
    }
    // Falls back to the module itself while no resource instance is set. The choice is made at
    // each call, so a later SetResourceInstance affects the dialogs started after it.
    HINSTANCE GetResourceInstance() { return m_hInstResource ? m_hInstResource : GetModuleInstance(); }
    // Returns the previous setting so that a caller can put it back. That may be null, which means
    // the default was in force, and passing null back restores the default.
    HINSTANCE SetResourceInstance(HINSTANCE instance) {
        HINSTANCE old = m_hInstResource;
        m_hInstResource = instance;
        return old;
    }

private:
    HINSTANCE m_hInst = nullptr;
    HINSTANCE m_hInstResource = nullptr;
};
inline CAtlBaseModule _AtlBaseModule;

// The record that ties a window to its object.
class CWndProcThunk {
public:
    // Stores the pointer untyped. The window procedures cast it back with static_cast, so the
    // pointer passed in has to suit that cast. On failure pThis keeps its former value.
    BOOL Init(void* object) {
        DWORD err = 0;
        if (qb::ShouldFail("AtlThunkInit", &err)) return FALSE;
        pThis = object;
        return TRUE;
    }
    void* pThis = nullptr;
};

namespace detail {
inline constexpr const WCHAR* kThunkProp = u"QbAtlThunk";
// The object whose window the calling thread is creating. The slot lives in
// the platform library: a module that owns thread-local storage cannot be
// unloaded safely while other threads run.
QB_API void*& AtlCreatingObjectSlot();
inline void SetCreating(void* object) { AtlCreatingObjectSlot() = object; }
// Reading empties the slot, so one creation is matched with one window. A further window created
// on the same thread while the first is still handling its messages finds the slot empty unless
// its own creation filled it.
inline void* TakeCreating() {
    void* p = AtlCreatingObjectSlot();
    AtlCreatingObjectSlot() = nullptr;
    return p;
}
// Null for a window that does not carry the property. The window procedures test for that before
// they use the record.
inline CWndProcThunk* ThunkOf(HWND hwnd) { return static_cast<CWndProcThunk*>(::GetPropW(hwnd, kThunkProp)); }
}  // namespace detail

// Accepts a RECT* or a RECT& where the class library does.
class _U_RECT {
public:
    // Keeps the pointer and not a copy, so the rectangle must outlive the call it is passed to. A
    // null pointer is accepted: CWindowImplBaseT::Create then uses CWindow::rcDefault.
    _U_RECT(LPRECT rect) : m_lpRect(rect) {}
    _U_RECT(RECT& rect) : m_lpRect(&rect) {}
    LPRECT m_lpRect;
};

// Accepts a menu handle or a child id.
class _U_MENUorID {
public:
    _U_MENUorID(HMENU menu) : m_hMenu(menu) {}
    // CreateWindowExW takes a child window's id in its menu parameter, so the id is widened to
    // pointer size and passed as a handle.
    _U_MENUorID(UINT id) : m_hMenu(reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id))) {}
    HMENU m_hMenu;
};

// The message being handled, as the class library keeps it.
struct _ATL_MSG : MSG {
    BOOL bHandled = TRUE;
    // A window procedure is not given the time or the cursor position of a message, so those two
    // MSG fields are filled with zeros.
    _ATL_MSG(HWND h, UINT m, WPARAM w, LPARAM l) : MSG{h, m, w, l, 0, POINT{0, 0}} {}
};

// Holds a handle without owning it: there is no destructor that destroys the window, and copies
// refer to the same window. The implicit conversions both ways let it stand in for an HWND in
// system calls.
class CWindow {
public:
    // CW_USEDEFAULT in left is the mark that CWindowImplBaseT::Create looks for. It then passes
    // CW_USEDEFAULT for the width and height too, instead of subtracting the edges.
    static inline RECT rcDefault = {CW_USEDEFAULT, CW_USEDEFAULT, 0, 0};
    HWND m_hWnd = nullptr;

    CWindow(HWND hwnd = nullptr) : m_hWnd(hwnd) {}
    CWindow& operator=(HWND hwnd) {
        m_hWnd = hwnd;
        return *this;
    }
    operator HWND() const { return m_hWnd; }
    void Attach(HWND hwnd) { m_hWnd = hwnd; }
    // Gives up the handle and leaves the window alive. The caller now has the handle and this
    // object is empty.
    HWND Detach() {
        HWND h = m_hWnd;
        m_hWnd = nullptr;
        return h;
    }

    BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
    // The handle is cleared only when the system call succeeds, so after a failure the object
    // still refers to the window. The system lets a window be destroyed only by the thread that
    // created it.
    BOOL DestroyWindow() {
        if (!::DestroyWindow(m_hWnd)) return FALSE;
        m_hWnd = nullptr;
        return TRUE;
    }
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, msg, wParam, lParam);
    }
    BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, msg, wParam, lParam);
    }

    BOOL SetWindowText(LPCWSTR text) { return ::SetWindowTextW(m_hWnd, text); }
    int GetWindowText(LPWSTR buffer, int size) const { return ::GetWindowTextW(m_hWnd, buffer, size); }
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }

    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    LRESULT SendDlgItemMessage(int id, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
        return ::SendDlgItemMessageW(m_hWnd, id, msg, wParam, lParam);
    }
    BOOL SetDlgItemText(int id, LPCWSTR text) { return ::SetDlgItemTextW(m_hWnd, id, text); }
    UINT GetDlgItemText(int id, LPWSTR buffer, int size) const { return ::GetDlgItemTextW(m_hWnd, id, buffer, size); }
    // A result of 0 can mean the number zero or text that is not a number; pass translated to tell
    // the two apart.
    UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const {
        return ::GetDlgItemInt(m_hWnd, id, translated, isSigned);
    }
    BOOL SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE) { return ::SetDlgItemInt(m_hWnd, id, value, isSigned); }
    BOOL CheckDlgButton(int id, UINT check) { return ::CheckDlgButton(m_hWnd, id, check); }
    UINT IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
    BOOL EndDialog(int result) { return ::EndDialog(m_hWnd, result); }
    // Asking the dialog to move the focus, rather than calling SetFocus, also keeps its default
    // button and the selection in edit controls right. The last argument, 1, says that wParam is a
    // control's handle and not a direction.
    HWND GotoDlgCtrl(HWND control) const {
        ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), 1);
        return control;
    }

    // The result tells the earlier state and not success: nonzero means the window was disabled
    // before the call.
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    // The result is nonzero when the window was visible before the call; it does not report
    // success.
    BOOL ShowWindow(int cmdShow) { return ::ShowWindow(m_hWnd, cmdShow); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL UpdateWindow() { return ::UpdateWindow(m_hWnd); }
    BOOL Invalidate(BOOL erase = TRUE) { return ::InvalidateRect(m_hWnd, nullptr, erase); }
    HWND SetFocus() { return ::SetFocus(m_hWnd); }
    HWND SetCapture() { return ::SetCapture(m_hWnd); }

    HWND GetParent() const { return ::GetParent(m_hWnd); }
    HWND GetWindow(UINT cmd) const { return ::GetWindow(m_hWnd, cmd); }
    LONG_PTR GetWindowLongPtr(int index) const { return ::GetWindowLongPtrW(m_hWnd, index); }
    // Returns the previous value. As that can rightly be 0, a zero result alone does not prove
    // failure.
    LONG_PTR SetWindowLongPtr(int index, LONG_PTR value) { return ::SetWindowLongPtrW(m_hWnd, index, value); }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
    // Bits are removed first and added second, so a bit named in both ends up set. Style 0x5 with
    // remove 0x4 and add 0x2 becomes 0x3. FALSE means the style was already as asked, and then
    // flags are not acted on either.
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0) {
        DWORD style = GetStyle();
        DWORD changed = (style & ~remove) | add;
        if (style == changed) return FALSE;
        ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
        // The system caches frame data, so a change to border or caption styles shows only after a
        // SetWindowPos with SWP_FRAMECHANGED, which the caller passes in flags. Size, position and
        // z-order stay as they are.
        if (flags) ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | flags);
        return TRUE;
    }

    void SetFont(HFONT font, BOOL redraw = TRUE) {
        ::SendMessageW(m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw);
    }
    // Null means that the control uses the system font, not that the call failed.
    HFONT GetFont() const { return reinterpret_cast<HFONT>(::SendMessageW(m_hWnd, WM_GETFONT, 0, 0)); }
    HICON SetIcon(HICON icon, BOOL big = TRUE) {
        return reinterpret_cast<HICON>(
            ::SendMessageW(m_hWnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }

    BOOL GetClientRect(LPRECT rect) const { return ::GetClientRect(m_hWnd, rect); }
    BOOL GetWindowRect(LPRECT rect) const { return ::GetWindowRect(m_hWnd, rect); }
    BOOL MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
        return ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    // Turns edges into a size: a rectangle of left 10, top 20, right 110, bottom 70 gives a window
    // of 100 by 50 at (10, 20).
    BOOL MoveWindow(LPCRECT rect, BOOL repaint = TRUE) {
        return ::MoveWindow(m_hWnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
    }
    BOOL SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT flags) {
        return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
    }
    BOOL ScreenToClient(POINT* pt) const { return ::ScreenToClient(m_hWnd, pt); }
    BOOL ClientToScreen(POINT* pt) const { return ::ClientToScreen(m_hWnd, pt); }
    // Centres the window on its owner (or the work area).
    BOOL CenterWindow(HWND center = nullptr) {
        RECT r{}, area{};
        ::GetWindowRect(m_hWnd, &r);
        // For a top-level window GetParent answers its owner. If there is none, the work area of
        // the primary monitor is used instead.
        if (!center) center = ::GetParent(m_hWnd);
        if (center)
            ::GetWindowRect(center, &area);
        else
            ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        int w = r.right - r.left, h = r.bottom - r.top;
        // Half of the space left over goes on each side: an area from 0 to 1000 and a width of 300
        // put the left edge at 350. A window larger than the area gets a negative offset and
        // sticks out equally on both sides. The zero size is ignored because of SWP_NOSIZE.
        return ::SetWindowPos(m_hWnd, nullptr, area.left + (area.right - area.left - w) / 2,
                              area.top + (area.bottom - area.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }

    // Without fn the ticks reach the window as WM_TIMER with id in wParam, so a message map can
    // handle them. Using an id that is already running on this window replaces that timer.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC fn = nullptr) { return ::SetTimer(m_hWnd, id, elapse, fn); }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

    // CWindowImpl::Create asks T for this name when the class information gives no original class.
    // Null means a plain class; a derived class that hides this with a name gets a superclass of
    // that window class.
    static LPCWSTR GetWndClassName() { return nullptr; }
};

// Styles a window class asks for when its creator gives none.
template <DWORD t_dwStyle = 0, DWORD t_dwExStyle = 0>
class CWinTraits {
public:
    // Zero stands for "not given", so a style of exactly 0 cannot be asked for unless the traits
    // themselves say 0.
    static DWORD GetWndStyle(DWORD style) { return style == 0 ? t_dwStyle : style; }
    static DWORD GetWndExStyle(DWORD exStyle) { return exStyle == 0 ? t_dwExStyle : exStyle; }
};
using CControlWinTraits = CWinTraits<WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0>;
using CFrameWinTraits = CWinTraits<WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, WS_EX_APPWINDOW | WS_EX_WINDOWEDGE>;
using CNullTraits = CWinTraits<0, 0>;

// The window class a CWindowImpl registers: its own (named, or named
// after the class information's address) or a superclass of an existing one.
struct CWndClassInfo {
    WNDCLASSEXW m_wc;
    // Null for a class of its own, whose unhandled messages go to DefWindowProcW. Otherwise the
    // existing class whose procedure takes them.
    LPCWSTR m_lpszOrigName;
    WNDPROC pWndProc;
    LPCWSTR m_lpszCursorID;
    BOOL m_bSystemCursor;
    ATOM m_atom;
    // Room for the generated name: 4 characters of prefix, 16 digits and the terminator make 21.
    // m_wc.lpszClassName points into this array, so the structure must stay where it is once
    // registered; the functions that hand it out keep it in static storage.
    WCHAR m_szAutoName[40];

    // Registers the class on the current machine when it is not there yet;
    // *proc receives the procedure the window's unhandled messages go to.
    ATOM Register(WNDPROC* proc) {
        // The address differs for each class information, which keeps the generated names apart
        // within the process.
        if (!m_wc.lpszClassName) {
            static const char16_t hex[] = u"0123456789abcdef";
            const char16_t prefix[] = u"ATL:";
            size_t n = 0;
            for (; prefix[n]; ++n) m_szAutoName[n] = prefix[n];
            auto v = reinterpret_cast<uintptr_t>(this);
            // Takes four bits at a time from the top, with leading zeros kept: address
            // 0x7ff612345678 gives "ATL:00007ff612345678".
            for (int shift = 60; shift >= 0; shift -= 4) m_szAutoName[n++] = hex[(v >> shift) & 0xF];
            m_szAutoName[n] = 0;
            m_wc.lpszClassName = m_szAutoName;
        }
        // Filled in here because the static initialisers leave it null.
        if (!m_wc.hInstance) m_wc.hInstance = _AtlBaseModule.GetModuleInstance();
        WNDCLASSEXW existing{};
        // System classes are looked up first, through the null instance, and then classes of this
        // module. If neither has the name, registration fails with 0 and no window is created.
        if (m_lpszOrigName) {
            WNDCLASSEXW orig{};
            orig.cbSize = sizeof(orig);
            if (!::GetClassInfoExW(nullptr, m_lpszOrigName, &orig) &&
                !::GetClassInfoExW(_AtlBaseModule.GetModuleInstance(), m_lpszOrigName, &orig))
                return 0;
            pWndProc = orig.lpfnWndProc;
            // The original procedure may keep its data in the window's extra bytes, so a
            // superclass must reserve at least as many. A count already set is left alone and has
            // to allow for that.
            if (!m_wc.cbWndExtra) m_wc.cbWndExtra = orig.cbWndExtra;
        } else {
            pWndProc = ::DefWindowProcW;
        }
        // A second window of the class comes this way. The 1 only marks success and is not a real
        // atom, so windows must be created by class name, as CWindowImpl::Create does.
        if (::GetClassInfoExW(m_wc.hInstance, m_wc.lpszClassName, &existing)) {
            m_atom = 1;
        } else {
            // The cursor is loaded only when the class is really registered. A system cursor comes
            // from the null instance, any other from the module's resources.
            if (!m_wc.hCursor && m_lpszCursorID)
                m_wc.hCursor = ::LoadCursorW(m_bSystemCursor ? nullptr : m_wc.hInstance, m_lpszCursorID);
            m_atom = ::RegisterClassExW(&m_wc);
        }
        // Done for a class found already registered too, because each new object needs the
        // procedure in its own m_pfnSuperWindowProc.
        if (m_atom && proc) *proc = pWndProc;
        return m_atom;
    }
};

// The base of every class with a message map.
class CMessageMap {
public:
    // TRUE means the message is dealt with and lResult is the answer; FALSE sends it on to the
    // default handling. dwMsgMapID picks the map, and the window procedures ask for map 0.
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwMsgMapID) = 0;
};

// Set once WM_NCDESTROY has been through the default handling and cleared by FinishIfDestroyed. It
// carries the fact that the window is gone from a nested message out to the outermost one.
#define WINSTATE_DESTROYED 0x00000001

// State shared by windows and dialogs: the handle from TBase, the message being handled and the
// thunk. The thunk's address is hung on the window, so the object must neither move nor be freed
// while a window is tied to it.
template <class TBase = CWindow>
class CWindowImplRoot : public TBase, public CMessageMap {
public:
    // Points to a record on the stack of the running window procedure and is null between
    // messages. Do not keep it beyond the handler. A nested message replaces it and puts the outer
    // one back when it is done.
    const _ATL_MSG* m_pCurrentMsg = nullptr;
    DWORD m_dwState = 0;
    CWndProcThunk m_thunk;

    virtual ~CWindowImplRoot() {}

    const _ATL_MSG* GetCurrentMessage() const { return m_pCurrentMsg; }
    BOOL IsMsgHandled() const { return m_pCurrentMsg ? m_pCurrentMsg->bHandled : FALSE; }
    // Does nothing outside a message. The const_cast is allowed because the record is a non-const
    // local of the window procedure.
    void SetMsgHandled(BOOL handled) {
        if (m_pCurrentMsg) const_cast<_ATL_MSG*>(m_pCurrentMsg)->bHandled = handled;
    }

protected:
    // Ends the object's tie to a window that is gone: after the outermost
    // message, the handle is cleared and OnFinalMessage runs.
    template <class Self>
    static void FinishIfDestroyed(Self* self, const _ATL_MSG* outer) {
        // If a handler for WM_CLOSE destroys the window, WM_NCDESTROY arrives nested and outer is
        // not null, so only the flag is left behind. The tie ends when WM_CLOSE itself returns,
        // and until then the handler can still use its object.
        if ((self->m_dwState & WINSTATE_DESTROYED) && outer == nullptr) {
            HWND gone = self->m_hWnd;
            self->m_hWnd = nullptr;
            self->m_dwState &= ~static_cast<DWORD>(WINSTATE_DESTROYED);
            ::RemovePropW(gone, detail::kThunkProp);
            // Must stay the last use of self: an override may delete the object here. It is given
            // the old handle because m_hWnd is already null.
            self->OnFinalMessage(gone);
        }
    }
};

// Joins a window to its object in two ways: Create, where StartWindowProc makes the tie at the
// first message, and SubclassWindow, which makes it on a window that exists. From then on
// WindowProc finds the object through the thunk, tries the message map and passes the rest to
// m_pfnSuperWindowProc.
template <class TBase = CWindow, class TWinTraits = CControlWinTraits>
class CWindowImplBaseT : public CWindowImplRoot<TBase> {
public:
    // Where unhandled messages go. Registering the class sets it for a created window,
    // SubclassWindow sets it to the procedure that was replaced, and UnsubclassWindow resets it.
    WNDPROC m_pfnSuperWindowProc = ::DefWindowProcW;

    static DWORD GetWndStyle(DWORD style) { return TWinTraits::GetWndStyle(style); }
    static DWORD GetWndExStyle(DWORD exStyle) { return TWinTraits::GetWndExStyle(exStyle); }

    // Called again when unsubclassing and at WM_NCDESTROY to see whether the window still has this
    // procedure, so an override must give the same answer each time.
    virtual WNDPROC GetWindowProc() { return WindowProc; }
    virtual void OnFinalMessage(HWND) {}

    // CallWindowProcW is needed because the value obtained when subclassing may be a special
    // handle and not an address that can be called directly.
    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
        return ::CallWindowProcW(m_pfnSuperWindowProc, this->m_hWnd, msg, wParam, lParam);
    }
    LRESULT DefWindowProc() {
        // Repeats the current message with its original parameters, for use inside a handler;
        // outside a message the answer is 0.
        const _ATL_MSG* m = this->m_pCurrentMsg;
        return m ? DefWindowProc(m->message, m->wParam, m->lParam) : 0;
    }

    // Has an existing window send its messages to this object.
    BOOL SubclassWindow(HWND hwnd) {
        // An object serves one window at a time, so one that already holds a handle is refused, as
        // is a handle that is not a window.
        if (this->m_hWnd || !::IsWindow(hwnd)) return FALSE;
        if (!this->m_thunk.Init(this)) {
            ::SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        ::SetPropW(hwnd, detail::kThunkProp, &this->m_thunk);
        // The property is set before the procedure is swapped, since WindowProc needs it to find
        // the object from its first message on.
        WNDPROC proc = GetWindowProc();
        auto old = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
        // Zero means that the swap failed. The property is taken off again, and as m_hWnd has not
        // been set the object can be used for another try.
        if (!old) {
            ::RemovePropW(hwnd, detail::kThunkProp);
            return FALSE;
        }
        m_pfnSuperWindowProc = old;
        this->m_hWnd = hwnd;
        return TRUE;
    }

    // Gives the window its own procedure back; NULL when another procedure
    // subclassed it since (unless forced).
    HWND UnsubclassWindow(BOOL force = FALSE) {
        WNDPROC ours = GetWindowProc();
        auto current = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(this->m_hWnd, GWLP_WNDPROC));
        // Putting the old procedure back while a later subclass is on top would cut that one out
        // of the chain, so this needs force.
        if (current != ours && !force) return nullptr;
        ::SetWindowLongPtrW(this->m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuperWindowProc));
        ::RemovePropW(this->m_hWnd, detail::kThunkProp);
        m_pfnSuperWindowProc = ::DefWindowProcW;
        // The window lives on with its former procedure while the object is empty and may subclass
        // another. OnFinalMessage is not called on this path.
        return this->Detach();
    }

    // The procedure a class is registered with. It takes the object from the thread's slot, ties
    // it to the window and replaces itself with the object's own procedure. With an empty slot the
    // message just gets the default handling.
    static LRESULT CALLBACK StartWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<CWindowImplBaseT*>(detail::TakeCreating());
        if (!self) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        self->m_hWnd = hwnd;
        ::SetPropW(hwnd, detail::kThunkProp, &self->m_thunk);
        WNDPROC proc = self->GetWindowProc();
        ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
        // The first message is passed on by hand, since the new procedure takes effect only from
        // the next one. Otherwise the message map would miss it.
        return proc(hwnd, msg, wParam, lParam);
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        CWndProcThunk* thunk = detail::ThunkOf(hwnd);
        auto* self = thunk ? static_cast<CWindowImplBaseT*>(thunk->pThis) : nullptr;
        if (!self) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        // Each call has its own record, and the previous pointer is kept in outer. That lets
        // messages nest, and a null outer marks the outermost one.
        _ATL_MSG current(hwnd, msg, wParam, lParam);
        const _ATL_MSG* outer = self->m_pCurrentMsg;
        self->m_pCurrentMsg = &current;
        LRESULT result = 0;
        BOOL handled = self->ProcessWindowMessage(hwnd, msg, wParam, lParam, result, 0);
        self->m_pCurrentMsg = outer;
        if (!handled) {
            // WM_NCDESTROY is the last message a window gets, so the tie is ended from here. A map
            // that handles it must clear bHandled, or this branch is skipped and OnFinalMessage
            // does not follow.
            if (msg != WM_NCDESTROY) {
                result = self->DefWindowProc(msg, wParam, lParam);
            } else {
                auto ours = reinterpret_cast<LONG_PTR>(self->GetWindowProc());
                result = self->DefWindowProc(msg, wParam, lParam);
                // The former procedure goes back only if ours is still in place after the default
                // handling; if something else has changed it, that is left alone. With
                // DefWindowProcW as the fallback there is nothing to restore.
                if (self->m_pfnSuperWindowProc != ::DefWindowProcW && ::GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == ours)
                    ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(self->m_pfnSuperWindowProc));
                self->m_dwState |= WINSTATE_DESTROYED;
            }
        }
        // From here on only the local result may be used, because OnFinalMessage may have deleted
        // the object.
        CWindowImplRoot<TBase>::FinishIfDestroyed(self, outer);
        return result;
    }

protected:
    HWND Create(HWND parent, _U_RECT rect, LPCWSTR windowName, DWORD style, DWORD exStyle, _U_MENUorID menuOrId,
                LPCWSTR className, LPVOID createParam) {
        if (!className) return nullptr;
        if (!this->m_thunk.Init(this)) {
            ::SetLastError(ERROR_OUTOFMEMORY);
            return nullptr;
        }
        // Has to come right before CreateWindowExW, which sends the first messages before it
        // returns; StartWindowProc picks the object up from the slot.
        detail::SetCreating(this);
        RECT r = rect.m_lpRect ? *rect.m_lpRect : CWindow::rcDefault;
        // Edges 10 and 110 give a width of 100. With the default position a subtraction would make
        // no sense, so CW_USEDEFAULT is passed on for the size as well.
        int width = r.left == CW_USEDEFAULT ? CW_USEDEFAULT : r.right - r.left;
        int height = r.left == CW_USEDEFAULT ? CW_USEDEFAULT : r.bottom - r.top;
        HWND hwnd = ::CreateWindowExW(exStyle, className, windowName, style, r.left, r.top, width, height, parent,
                                      menuOrId.m_hMenu, _AtlBaseModule.GetModuleInstance(), createParam);
        // Empties the slot if creation failed before any message came. Otherwise the next window
        // created on this thread could be tied to the wrong object.
        detail::TakeCreating();
        return hwnd;
    }
};

// T is the derived class itself. Class information, class name and styles are looked up through T,
// so a static member of T hides the one here without being virtual.
template <class T, class TBase = CWindow, class TWinTraits = CControlWinTraits>
class CWindowImpl : public CWindowImplBaseT<TBase, TWinTraits> {
public:
    // One static record for each set of template arguments, used when T declares no class of its
    // own. It holds no class name, so Register makes one up.
    static CWndClassInfo& GetWndClassInfo() {
        static CWndClassInfo wc = {
            {sizeof(WNDCLASSEXW), CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, CWindowImplBaseT<TBase, TWinTraits>::StartWindowProc,
             0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
            nullptr, nullptr, IDC_ARROW, TRUE, 0, u""};
        return wc;
    }

    HWND Create(HWND parent, _U_RECT rect = nullptr, LPCWSTR windowName = nullptr, DWORD style = 0, DWORD exStyle = 0,
                _U_MENUorID menuOrId = 0U, LPVOID createParam = nullptr) {
        CWndClassInfo& info = T::GetWndClassInfo();
        if (!info.m_lpszOrigName) info.m_lpszOrigName = T::GetWndClassName();
        // Registering comes before creation because it provides both the class name and this
        // object's fallback procedure, which the very first message may need.
        if (!info.Register(&this->m_pfnSuperWindowProc)) return nullptr;
        style = T::GetWndStyle(style);
        exStyle = T::GetWndExStyle(exStyle);
        return CWindowImplBaseT<TBase, TWinTraits>::Create(parent, rect, windowName, style, exStyle, menuOrId,
                                                           info.m_wc.lpszClassName, createParam);
    }
};

}  // namespace ATL

// A named window class of its own (NULL: named after its address).
#define DECLARE_WND_CLASS(WndClassName)                                                                           \
    static ATL::CWndClassInfo& GetWndClassInfo() {                                                               \
        static ATL::CWndClassInfo wc = {{sizeof(WNDCLASSEXW), CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, StartWindowProc, \
                                         0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, WndClassName, nullptr},  \
                                        nullptr, nullptr, IDC_ARROW, TRUE, 0, u""};                               \
        return wc;                                                                                                \
    }

// A class built on an existing one (its procedure takes the unhandled messages).
#define DECLARE_WND_SUPERCLASS(WndClassName, OrigWndClassName)                                                    \
    static ATL::CWndClassInfo& GetWndClassInfo() {                                                               \
        static ATL::CWndClassInfo wc = {{sizeof(WNDCLASSEXW), 0, StartWindowProc, 0, 0, nullptr, nullptr, nullptr,   \
                                         nullptr, nullptr, WndClassName, nullptr},                                 \
                                        OrigWndClassName, nullptr, nullptr, TRUE, 0, u""};                        \
        return wc;                                                                                                \
    }

// ---- Message maps -----------------------------------------------------------------------
// Map 0 is the window's own; ALT_MSG_MAP(n) starts further maps. A handler
// may clear bHandled to let the message go on to the next entry (and, past
// the map, to the default procedure).
#define BEGIN_MSG_MAP(theClass)                                                                                 \
public:                                                                                                          \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,             \
                              DWORD dwMsgMapID = 0) {                                                            \
        BOOL bHandled = TRUE;                                                                                    \
        (void)hWnd;                                                                                              \
        (void)uMsg;                                                                                              \
        (void)wParam;                                                                                            \
        (void)lParam;                                                                                            \
        (void)lResult;                                                                                           \
        (void)bHandled;                                                                                          \
        switch (dwMsgMapID) {                                                                                    \
        case 0:

// The break closes the map before it, so entries do not run on into this one. The id becomes a
// case label: it must be a constant, differ from the other maps and not be 0, which BEGIN_MSG_MAP
// uses.
#define ALT_MSG_MAP(msgMapID) \
    break;                    \
    case msgMapID:

// Entries are tried in the order written. bHandled is set to TRUE again before each call, so a
// handler has to decline explicitly and one that declined earlier does not affect the next.
#define MESSAGE_HANDLER(msg, func)                           \
    if (uMsg == (msg)) {                                     \
        bHandled = TRUE;                                     \
        lResult = func(uMsg, wParam, lParam, bHandled);      \
        if (bHandled) return TRUE;                           \
    }

// Both ends belong to the range, and one handler serves it all, telling the messages apart by its
// first argument.
#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)       \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {           \
        bHandled = TRUE;                                     \
        lResult = func(uMsg, wParam, lParam, bHandled);      \
        if (bHandled) return TRUE;                           \
    }

// WM_COMMAND packs the id in the low word of wParam and the notification code in the high word:
// 0x00030064 is id 100 with code 3. The handler receives the code first, then the id, then the
// control's window, which is null for menus and accelerators.
#define COMMAND_HANDLER(id, code, func)                                                                      \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam) && (code) == HIWORD(wParam)) {                          \
        bHandled = TRUE;                                                                                     \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled);            \
        if (bHandled) return TRUE;                                                                           \
    }

// Matches whatever the code, so a button, a menu item and an accelerator that share an id reach
// the same handler. An entry for one code of that id must stand before this one.
#define COMMAND_ID_HANDLER(id, func)                                                              \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                           \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                                \
    }

#define COMMAND_CODE_HANDLER(code, func)                                                          \
    if (uMsg == WM_COMMAND && (code) == HIWORD(wParam)) {                                         \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                                \
    }

#define COMMAND_RANGE_HANDLER(idFirst, idLast, func)                                              \
    if (uMsg == WM_COMMAND && LOWORD(wParam) >= (idFirst) && LOWORD(wParam) <= (idLast)) {        \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                                \
    }

// The sender is matched by the id in the notification's header, while the handler's first argument
// comes from wParam. lParam is read as a header only after uMsg has been found to be WM_NOTIFY.
#define NOTIFY_HANDLER(id, cd, func)                                                                       \
    if (uMsg == WM_NOTIFY && (id) == reinterpret_cast<LPNMHDR>(lParam)->idFrom &&                           \
        (cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {                                                  \
        bHandled = TRUE;                                                                                    \
        lResult = func(static_cast<int>(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled);              \
        if (bHandled) return TRUE;                                                                          \
    }

#define NOTIFY_CODE_HANDLER(cd, func)                                                         \
    if (uMsg == WM_NOTIFY && (cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {               \
        bHandled = TRUE;                                                                       \
        lResult = func(static_cast<int>(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                             \
    }

// Offers the message to map 0 of a base class. The qualified name makes this a direct call; a
// virtual one would come back to this same map and never end. Entries written after it see only
// what the base declined.
#define CHAIN_MSG_MAP(theChainClass)                                                             \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) return TRUE;

// The member's handlers run for this window's messages, but its own m_hWnd is not set by this
// call.
#define CHAIN_MSG_MAP_MEMBER(theChainMember)                                                       \
    if ((theChainMember).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) return TRUE;

// Closes the switch and the function opened by BEGIN_MSG_MAP, so the two must be used as a pair. A
// message that no entry took, or a map id that does not exist, ends in FALSE and so in the default
// handling.
#define END_MSG_MAP() \
    break;            \
    default:          \
        break;        \
        }             \
        return FALSE; \
        }
