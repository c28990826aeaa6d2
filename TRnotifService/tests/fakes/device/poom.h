// Tests only: the Pocket Outlook declarations the service uses, for builds
// where the platform's Pocket Outlook is not there yet. Its class is
// registered nowhere, so the service built against this runs without Pocket
// Outlook (its message side alone).
#pragma once

#include <device/cedb.h>
#include <win/com.h>

#if __has_include(<win/automation.h>)
#include <win/automation.h>
#else
struct IDispatch : IUnknown {};
#endif
struct IPOutlookItemCollection : IDispatch {
    STDMETHOD(Item)(int index, IDispatch** item) PURE;
};
struct IFolder : IDispatch {
    STDMETHOD(get_Items)(IPOutlookItemCollection** items) PURE;
};
struct IItem : IDispatch {
    STDMETHOD(get_Oid)(CEOID* oid) PURE;
    STDMETHOD(SetProps)(ULONG flags, WORD count, CEPROPVAL* values) PURE;
};
struct IPOutlookApp2 : IDispatch {
    STDMETHOD(Logon)(long hwnd) PURE;
    STDMETHOD(Logoff)() PURE;
    STDMETHOD(GetDefaultFolder)(int folder, IFolder** out) PURE;
    STDMETHOD(GetItemFromOid)(long oid, IDispatch** out) PURE;
};
inline const CLSID CLSID_Application = {0x05058F23, 0x20BE, 0x11D2, {0x8F, 0x18, 0x00, 0x00, 0xF8, 0x7A, 0x43, 0x35}};
inline const IID IID_IPOutlookApp2 = {0xAF7D0DC7, 0x3D35, 0x424B, {0xAA, 0x60, 0x27, 0xA3, 0x8B, 0x8B, 0x62, 0x9E}};
inline const IID IID_IItem = {0xFB8998D0, 0x38F0, 0x4D12, {0xAC, 0x56, 0x4E, 0xC8, 0xFC, 0xE9, 0xF3, 0xD5}};
#define PIMPR_FOLDERNOTIFICATIONS 0x10010013u
#define PIMFOLDERNOTIFICATION_REMOTE 1
#define POOM_E_ITEM_NOT_FOUND HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
