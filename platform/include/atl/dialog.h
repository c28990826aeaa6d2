// The class library's dialogs: CDialogImpl<T> runs dialog template T::IDD
// with T's message map as its dialog procedure.
//
// The template comes from the module's resource instance
// (ATL::_AtlBaseModule), unless T declares its own
//     HINSTANCE GetResourceInstance();
// which hides the default below (a dialog object that holds its resource
// module does this).
//
// Slots of a dialog object, in order: ProcessWindowMessage (its message
// map), the destructor, GetDialogProc (the procedure the dialog is given;
// a derived base may answer its own), OnFinalMessage (after the dialog's
// last message).
#pragma once

#include <atl/window.h>
#include <qb/window.h>

namespace ATL {

template <class TBase = CWindow>
class CDialogImplBaseT : public CWindowImplRoot<TBase> {
public:
    virtual DLGPROC GetDialogProc() { return DialogProc; }
    virtual void OnFinalMessage(HWND) {}

    BOOL MapDialogRect(LPRECT rect) { return ::MapDialogRect(this->m_hWnd, rect); }

    // The first message of a new dialog ties it to the object being run.
    static INT_PTR CALLBACK StartDialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<CDialogImplBaseT*>(detail::TakeCreating());
        if (!self) return FALSE;
        self->m_hWnd = hwnd;
        ::SetPropW(hwnd, detail::kThunkProp, &self->m_thunk);
        DLGPROC proc = self->GetDialogProc();
        ::SetWindowLongPtrW(hwnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
        return proc(hwnd, msg, wParam, lParam);
    }

    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        CWndProcThunk* thunk = detail::ThunkOf(hwnd);
        auto* self = thunk ? static_cast<CDialogImplBaseT*>(thunk->pThis) : nullptr;
        if (!self) return FALSE;
        _ATL_MSG current(hwnd, msg, wParam, lParam);
        const _ATL_MSG* outer = self->m_pCurrentMsg;
        self->m_pCurrentMsg = &current;
        LRESULT result = 0;
        BOOL handled = self->ProcessWindowMessage(self->m_hWnd, msg, wParam, lParam, result, 0);
        self->m_pCurrentMsg = outer;
        if (handled) {
            if (qb::DialogAnswersDirectly(msg)) return static_cast<INT_PTR>(result);
            if (::IsWindow(hwnd)) ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
            return TRUE;
        }
        if (msg == WM_NCDESTROY) self->m_dwState |= WINSTATE_DESTROYED;
        CWindowImplRoot<TBase>::FinishIfDestroyed(self, outer);
        return FALSE;
    }
};

template <class T, class TBase = CWindow>
class CDialogImpl : public CDialogImplBaseT<TBase> {
public:
    HINSTANCE GetResourceInstance() { return _AtlBaseModule.GetResourceInstance(); }

    // Runs the dialog modally; -1 with the last error when it cannot be
    // shown (ERROR_OUTOFMEMORY when the thunk cannot be prepared).
    INT_PTR DoModal(HWND parent = ::GetActiveWindow(), LPARAM initParam = 0) {
        if (!this->m_thunk.Init(this)) {
            ::SetLastError(ERROR_OUTOFMEMORY);
            return -1;
        }
        detail::SetCreating(static_cast<CDialogImplBaseT<TBase>*>(this));
        T* self = static_cast<T*>(this);
        INT_PTR result = ::DialogBoxParamW(self->GetResourceInstance(), MAKEINTRESOURCEW(T::IDD), parent,
                                           CDialogImplBaseT<TBase>::StartDialogProc, initParam);
        detail::TakeCreating();
        return result;
    }

    BOOL EndDialog(int result) { return ::EndDialog(this->m_hWnd, result); }

    // A modeless dialog.
    HWND Create(HWND parent, LPARAM initParam = 0) {
        if (!this->m_thunk.Init(this)) {
            ::SetLastError(ERROR_OUTOFMEMORY);
            return nullptr;
        }
        detail::SetCreating(static_cast<CDialogImplBaseT<TBase>*>(this));
        T* self = static_cast<T*>(this);
        HWND hwnd = ::CreateDialogParamW(self->GetResourceInstance(), MAKEINTRESOURCEW(T::IDD), parent,
                                         CDialogImplBaseT<TBase>::StartDialogProc, initParam);
        detail::TakeCreating();
        return hwnd;
    }

    BOOL DestroyWindow() { return ::DestroyWindow(this->m_hWnd); }
};

}  // namespace ATL
