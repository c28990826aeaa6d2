/*
 * Runs the mail options dialog: initialisation fills the controls from m_options, clicks on the
 * check boxes enable or disable what depends on them, and OK gathers the controls back into
 * m_options. The description also shows a name read from the connected device's registry, and the
 * device's OS version decides whether the body format can be chosen. m_options changes only once
 * OK has accepted the input, so a refused size limit or Cancel leaves it as it was.
 */
#include "MailOptDlg.h"

#include "MailIds.h"

#include <ProviderModule.h>
#include <ResourceStrings.h>
#include <desktop/rapi.h>

#include <cstring>

namespace {

// The device account whose friendly name the description shows.
constexpr const WCHAR* kAccountKey = u"Software\\Microsoft\\Inbox\\Svc\\Tessaril";
constexpr const WCHAR* kFriendlyNameValue = u"FriendlyName";
// A byte count, as the registry call expects: 64 bytes are 32 UTF-16 units, and the buffer adds
// one more for the terminator.
constexpr DWORD kFriendlyNameBytes = 64;

struct ComboItem {
    UINT uString;
    DWORD dwValue;
};

// Age filter: Days values.
const ComboItem kAgeItems[] = {{IDS_MAIL_AGE_FIRST, 0},     {IDS_MAIL_AGE_FIRST + 1, 1},  {IDS_MAIL_AGE_FIRST + 2, 3},
                               {IDS_MAIL_AGE_FIRST + 3, 7}, {IDS_MAIL_AGE_FIRST + 4, 14}, {IDS_MAIL_AGE_FIRST + 5, 30}};
// Body size: BodyLimit values.
const ComboItem kBodySizeItems[] = {{IDS_MAIL_BODYSIZE_FIRST, MAIL_BODY_ALL},
                                    {IDS_MAIL_BODYSIZE_FIRST + 1, 1024},
                                    {IDS_MAIL_BODYSIZE_FIRST + 2, 512},
                                    {IDS_MAIL_BODYSIZE_FIRST + 3, 5120},
                                    {IDS_MAIL_BODYSIZE_FIRST + 4, MAIL_BODY_NONE}};

// These are combo positions, not stored values: OnInitDialog must add the plain text first and the
// HTML text second for them to hold.
constexpr int kFormatPlain = 0;
constexpr int kFormatHtml = 1;
// The largest number that fits the four characters the edit field lets the user type.
constexpr UINT kMaxSizeLimit = 9999;

// Fills a combo box and selects the item carrying `value` (item 1 when
// none does).
void FillCombo(HWND hCombo, const ComboItem* items, size_t count, DWORD value) {
    // A stored value missing from the table shows as the second entry: Days = 5 matches no age
    // item, so the entry for 1 day is selected, and OK would then store 1.
    int selected = 1;
    for (size_t i = 0; i < count; ++i) {
        const std::string text = LoadResourceString(items[i].uString);
        const LRESULT index = SendMessageA(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // A negative index means that the string was not added, so there is no row to attach a
        // value to.
        if (index < 0) continue;
        SendMessageA(hCombo, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(items[i].dwValue));
        // Uses the index the combo box returned, not i: the two differ once an earlier entry was
        // skipped or if the box sorts its strings.
        if (items[i].dwValue == value) selected = static_cast<int>(index);
    }
    SendMessageA(hCombo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
}

// The value of the selected item; false without a selection.
bool SelectedValue(HWND hCombo, DWORD* pValue) {
    const LRESULT index = SendMessageA(hCombo, CB_GETCURSEL, 0, 0);
    // *pValue stays untouched here, and OnOK then keeps the option's previous value.
    if (index < 0) return false;
    *pValue = static_cast<DWORD>(SendMessageA(hCombo, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    return true;
}

std::string ControlText(HWND hDlg, int id) {
    // Zeroed, so a control without text yields an empty string; text beyond MAX_PATH - 1
    // characters is cut.
    char szText[MAX_PATH] = {};
    GetDlgItemTextA(hDlg, id, szText, MAX_PATH);
    return szText;
}

}  // namespace

CMailOptDlg::~CMailOptDlg() {
    // WM_SETFONT does not hand the font over to the control, so it is still ours to delete, and it
    // must last as long as the heading uses it.
    if (m_hBoldFont) DeleteObject(m_hBoldFont);
}

HINSTANCE CMailOptDlg::GetResourceInstance() { return g_Module.GetResourceInstance(); }

// The device account's name, narrowed to the ANSI code page; the product
// name when the device has none (or cannot be reached).
std::string CMailOptDlg::ReadFriendlyName() {
    std::string name;
    HKEY hKey = nullptr;
    if (CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, kAccountKey, 0, 0, &hKey) == ERROR_SUCCESS) {
        WCHAR szName[kFriendlyNameBytes / sizeof(WCHAR) + 1] = {};
        DWORD cb = kFriendlyNameBytes;
        DWORD type = 0;
        if (CeRegQueryValueEx(hKey, kFriendlyNameValue, nullptr, &type, reinterpret_cast<LPBYTE>(szName), &cb) ==
            ERROR_SUCCESS) {
            // The last unit stays NUL even for a value that fills the buffer.
            const int cbAnsi = WideCharToMultiByte(CP_ACP, 0, szName, -1, nullptr, 0, nullptr, nullptr);
            // The count includes the terminator, so 1 means an empty name, which falls through to
            // the caption.
            if (cbAnsi > 1) {
                name.resize(static_cast<size_t>(cbAnsi));
                WideCharToMultiByte(CP_ACP, 0, szName, -1, name.data(), cbAnsi, nullptr, nullptr);
                // Drops the terminator that the conversion wrote into the string: "Abc" converts
                // to 4 bytes and ends up with length 3.
                name.resize(std::strlen(name.c_str()));
            }
        }
        CeRegCloseKey(hKey);
    }
    return name.empty() ? std::string(POSTREL_CAPTION) : name;
}

LRESULT CMailOptDlg::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
    const std::string friendly = ReadFriendlyName();
    const std::string type = LoadResourceString(m_uWinMajor < 6 ? IDS_MAIL_TYPE_OLD : IDS_MAIL_TYPE_NEW);

    // The template texts are the patterns: the heading a printf pattern
    // with the type name, the description a message with the account and
    // the type name.
    std::string heading = ControlText(m_hWnd, IDC_MAILOPT_HEADING);
    std::string text;
    FormatString(text, heading.c_str(), type.c_str());
    ::SetDlgItemTextA(m_hWnd, IDC_MAILOPT_HEADING, text.c_str());
    const std::string description = ControlText(m_hWnd, IDC_MAILOPT_DESCRIPTION);
    text.clear();
    FormatMessageToString(text, description.c_str(), friendly.c_str(), type.c_str());
    ::SetDlgItemTextA(m_hWnd, IDC_MAILOPT_DESCRIPTION, text.c_str());

    // The heading in bold.
    HWND hHeading = GetDlgItem(IDC_MAILOPT_HEADING);
    auto hFont = reinterpret_cast<HFONT>(SendMessageW(hHeading, WM_GETFONT, 0, 0));
    // WM_GETFONT answers null for a control that draws in the system font, so that font becomes
    // the base of the bold one.
    if (!hFont) hFont = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    LOGFONTA lf = {};
    if (hFont && GetObjectA(hFont, sizeof lf, &lf)) {
        // Only the weight changes; face and height stay those of the heading's current font.
        lf.lfWeight = FW_BOLD;
        m_hBoldFont = CreateFontIndirectA(&lf);
        if (m_hBoldFont) SendMessageW(hHeading, WM_SETFONT, reinterpret_cast<WPARAM>(m_hBoldFont), FALSE);
    }

    ::SendDlgItemMessageW(m_hWnd, IDC_MAILOPT_ICON, STM_SETICON, reinterpret_cast<WPARAM>(m_hIcon), 0);

    m_hAgeCombo = GetDlgItem(IDC_MAILOPT_AGE);
    FillCombo(m_hAgeCombo, kAgeItems, sizeof kAgeItems / sizeof kAgeItems[0], m_options.Days);

    // The HTML body only goes to devices of OS 5.2 and later; a device that
    // cannot be asked reads as version 0.
    m_hFormatCombo = GetDlgItem(IDC_MAILOPT_FORMAT);
    const std::string plain = LoadResourceString(IDS_MAIL_FORMAT_PLAIN);
    const std::string html = LoadResourceString(IDS_MAIL_FORMAT_HTML);
    SendMessageA(m_hFormatCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(plain.c_str()));
    SendMessageA(m_hFormatCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(html.c_str()));
    CEOSVERSIONINFO version = {};
    version.dwOSVersionInfoSize = sizeof version;  // 276 on the platform
    CeGetVersionEx(&version);
    // Version 5.1 is held to plain text, while 5.2 and 6.0 may choose. With the box disabled on
    // plain, OK clears MAILOPT_HTML_BODY even if it was set before.
    if (version.dwMajorVersion < 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion < 2)) {
        SendMessageA(m_hFormatCombo, CB_SETCURSEL, kFormatPlain, 0);
        ::EnableWindow(m_hFormatCombo, FALSE);
    } else {
        SendMessageA(m_hFormatCombo, CB_SETCURSEL, (m_options.Options & MAILOPT_HTML_BODY) ? kFormatHtml : kFormatPlain,
                     0);
    }

    m_hSizeCombo = GetDlgItem(IDC_MAILOPT_BODYSIZE);
    FillCombo(m_hSizeCombo, kBodySizeItems, sizeof kBodySizeItems / sizeof kBodySizeItems[0], m_options.BodyLimit);

    ::SetDlgItemInt(m_hWnd, IDC_MAILOPT_SIZELIMIT, m_options.SizeLimit, FALSE);
    ::SendDlgItemMessageW(m_hWnd, IDC_MAILOPT_SIZELIMIT, EM_LIMITTEXT, 4, 0);

    ::CheckDlgButton(m_hWnd, IDC_MAILOPT_ATTACH, (m_options.Options & MAILOPT_ATTACHMENTS) ? BST_CHECKED : BST_UNCHECKED);
    ::CheckDlgButton(m_hWnd, IDC_MAILOPT_LIMIT, (m_options.Options & MAILOPT_SIZE_LIMIT) ? BST_CHECKED : BST_UNCHECKED);
    // Must follow both CheckDlgButton calls, since the enabling is worked out from the check
    // marks. This one call also settles the limit box and its edit field.
    UpdateDependent(IDC_MAILOPT_ATTACH);
    return TRUE;
}

// 1031 governs 170, 170 governs 172: a dependent control is enabled exactly
// when its box is checked and itself enabled.
void CMailOptDlg::UpdateDependent(int idCheck) {
    const int idDependent = idCheck == IDC_MAILOPT_ATTACH ? IDC_MAILOPT_LIMIT : IDC_MAILOPT_SIZELIMIT;
    HWND hCheck = GetDlgItem(idCheck);
    // The box's own enabled state counts too: a ticked limit box that is disabled because
    // attachments are off must not leave the size field open for input.
    const BOOL fEnable = ::IsDlgButtonChecked(m_hWnd, idCheck) == BST_CHECKED && ::IsWindowEnabled(hCheck);
    ::EnableWindow(GetDlgItem(idDependent), fEnable);
    // Runs after the limit box was enabled or disabled, because the nested call reads that state.
    // It goes one level deep, and the limit box keeps its tick, so ticking attachments again
    // restores the size field.
    if (idCheck == IDC_MAILOPT_ATTACH) UpdateDependent(IDC_MAILOPT_LIMIT);
}

LRESULT CMailOptDlg::OnCheckClicked(WORD, WORD wID, HWND, BOOL&) {
    UpdateDependent(wID);
    return 0;
}

LRESULT CMailOptDlg::OnOK(WORD, WORD, HWND, BOOL&) {
    // Works on a copy, so the early return for a bad size limit leaves no half-applied options
    // behind.
    MAILOPTIONS options = m_options;
    options.Options = 0;  // only the bits this dialog shows survive
    DWORD value = 0;
    if (SelectedValue(m_hAgeCombo, &value)) options.Days = value;
    if (SendMessageA(m_hFormatCombo, CB_GETCURSEL, 0, 0) == kFormatHtml) options.Options |= MAILOPT_HTML_BODY;
    if (SelectedValue(m_hSizeCombo, &value)) options.BodyLimit = value;

    if (::IsDlgButtonChecked(m_hWnd, IDC_MAILOPT_ATTACH) == BST_CHECKED) {
        options.Options |= MAILOPT_ATTACHMENTS;
        // Looked at only when attachments are ticked. Otherwise the limit bit stays cleared,
        // SizeLimit keeps its previous number for the next time, and whatever is in the field is
        // not checked.
        if (::IsDlgButtonChecked(m_hWnd, IDC_MAILOPT_LIMIT) == BST_CHECKED) {
            BOOL fNumber = FALSE;
            const UINT uLimit = ::GetDlgItemInt(m_hWnd, IDC_MAILOPT_SIZELIMIT, &fNumber, FALSE);
            // An empty field gives fNumber FALSE, and 0 is refused as well; 1 to 9999 pass. The
            // upper bound still matters because the field's text limit restricts typing, not a
            // larger stored value that OnInitDialog put there.
            if (!fNumber || uLimit == 0 || uLimit > kMaxSizeLimit) {
                MessageBoxA(m_hWnd, LoadResourceString(IDS_MAIL_BAD_SIZE_LIMIT).c_str(), POSTREL_CAPTION,
                            MB_OK | MB_ICONERROR);
                return 0;  // the dialog stays open
            }
            options.Options |= MAILOPT_SIZE_LIMIT;
            options.SizeLimit = uLimit;
        }
    }
    // Set before the dialog ends, so the new options are in place when the caller sees IDOK.
    m_options = options;
    EndDialog(IDOK);
    return 0;
}

LRESULT CMailOptDlg::OnCancel(WORD, WORD, HWND, BOOL&) {
    EndDialog(IDCANCEL);
    return 0;
}
