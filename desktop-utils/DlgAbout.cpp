/*
 * Runs the about box as a modal dialog whose link keeps the template's label and target unless
 * registry values replace them while the dialog initialises. The target is looked up only after a
 * label was found, so a target alone changes nothing. OK ends the dialog with its own id and the
 * close box with IDCANCEL.
 */
#include "DlgAbout.h"

#include "AutoHandle.h"

#include <win/registry.h>

namespace {

constexpr int kLinkControl = 1008;
constexpr const char16_t* kProductKey = u"Software\\Corvanta\\Quillbridge";
constexpr DWORD kLinkChars = MAX_PATH;

using RegKey = CAutoHandleT<HKEY, RegCloseKey>;

// A string value of at most 260 characters; false when it is missing, not
// a string or empty.
bool ReadLinkValue(HKEY key, LPCWSTR name, WCHAR (&text)[kLinkChars + 1]) {
    DWORD type = 0, size = kLinkChars * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // Registry strings may come back without a terminator, so one is written behind them. A full
    // read of 520 bytes gives index 260, the last of the 261 elements.
    text[size / sizeof(WCHAR)] = 0;
    return text[0] != 0;
}

}  // namespace

CDlgAbout::CDlgAbout(HINSTANCE resources) : m_hResources(resources) {}

CDlgAbout::~CDlgAbout() = default;

LRESULT CDlgAbout::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
    m_link.SubclassWindow(GetDlgItem(kLinkControl));
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, key.Receive()) == ERROR_SUCCESS) {
        WCHAR label[kLinkChars + 1] = {};
        if (ReadLinkValue(key, u"VisibleLink", label)) {
            m_link.SetLabel(label);
            WCHAR target[kLinkChars + 1] = {};
            if (ReadLinkValue(key, u"OpenLink", target)) m_link.SetHyperLink(target);
        }
    }
    return TRUE;
}

LRESULT CDlgAbout::OnOK(WORD, WORD id, HWND, BOOL&) {
    EndDialog(id);
    return 0;
}

// Every system command is taken here; only the close box does anything.
LRESULT CDlgAbout::OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL&) {
    if (wParam == SC_CLOSE) EndDialog(IDCANCEL);
    return 0;
}
