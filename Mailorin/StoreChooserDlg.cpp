#include "StoreChooserDlg.h"

#include "Mailorin.h"

#include <EntryIdBlob.h>
#include "MapiSessionHolder.h"
#include "StoreTable.h"
#include "SyncStoreId.h"
#include "TRsetup.h"

#include <RegistryText.h>

#include <atl/cursor.h>
#include <device/services.h>
#include <win/base.h>
#include <win/strings.h>

#include <string>

namespace {

constexpr const char16_t* kInboxServices = u"Software\\Microsoft\\Inbox\\Svc\\";
constexpr const char16_t* kAccountKey = u"Software\\Microsoft\\Inbox\\Svc\\Tessaril";
constexpr const char16_t* kActiveSync = u"ActiveSync";
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// Stores of these transports are never offered: text messages, and the
// account's own store.
const char16_t* const kHiddenPrefixes[] = {u"SMS", u"MMS", u"Tessaril"};

bool IsHidden(LPCWSTR transport) {
    for (const char16_t* prefix : kHiddenPrefixes)
        if (_wcsnicmp(transport, prefix, static_cast<size_t>(lstrlenW(prefix))) == 0) return true;
    return false;
}

// The name the user knows an account by: "FriendlyName" of its transport's
// key. A transport name comes from another account; one that is empty or
// holds a backslash would name another key, so it names none.
void AccountName(LPCWSTR transport, std::u16string* text) {
    std::u16string name(transport);
    if (name.empty() || name.find(u'\\') != std::u16string::npos) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kInboxServices + name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    ReadRegString(key, u"FriendlyName", text);
    RegCloseKey(key);
}

bool SetAccountName(LPCWSTR name) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAccountKey, 0, nullptr, 0, kReadWrite, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LONG err = RegSetValueExW(key, u"FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                              static_cast<DWORD>((lstrlenW(name) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return err == ERROR_SUCCESS;
}

}  // namespace

LRESULT CStoreChooserDlg::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
    CreateMenuBar(m_hWnd, m_hResources, IDR_MENU_CHOOSER);
    m_list.Attach(GetDlgItem(IDC_STORE_LIST));
    SetWindowText(LoadText(m_hResources, IDS_CHOOSER_TITLE).c_str());
    NotifyTray();
    FillStoreList();
    return TRUE;
}

LRESULT CStoreChooserDlg::OnCancel(WORD, WORD, HWND, BOOL&) {
    EndDialog(2);
    return 0;
}

LRESULT CStoreChooserDlg::OnDestroy(UINT, WPARAM, LPARAM, BOOL& handled) {
    for (int i = 0, n = m_list.GetItemCount(); i < n; ++i) delete reinterpret_cast<CEntryIdBlob*>(m_list.GetItemData(i));
    handled = FALSE;  // the base still sees the dialog go
    return 0;
}

void CStoreChooserDlg::FillStoreList() {
    WTL::CWaitCursor wait;
    CEntryIdBlob current;
    bool haveCurrent = ReadSyncStoreId(current);
    CMapiSessionHolder session;
    if (FAILED(session.Open()) || !session.Session()) return;
    int activeSyncSyncsMail = -1;  // asked once, when an ActiveSync store is met
    SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_CE_TRANSPORT_NAME}};
    WalkStoreTable(session.Session(), reinterpret_cast<const SPropTagArray*>(&columns), [&](const SRow& row) {
        LPCWSTR transport = RowText(row, 2, PR_CE_TRANSPORT_NAME);
        if (!transport || IsHidden(transport)) return true;
        LPCWSTR display = RowText(row, 0, PR_DISPLAY_NAME_W);
        std::u16string text = display ? display : u"";
        AccountName(transport, &text);
        if (_wcsicmp(transport, kActiveSync) == 0) {
            if (activeSyncSyncsMail < 0) activeSyncSyncsMail = isMailActiveSyncConfiguredForSync() ? 1 : 0;
            if (activeSyncSyncsMail) return true;
        }
        int index = m_list.AddItem(text.c_str(), -1);
        if (index < 0) return true;
        SBinary id = RowBinary(row, 1, PR_ENTRYID);
        ULONG same = 0;
        if (haveCurrent && id.lpb &&
            SUCCEEDED(session.Session()->CompareEntryIDs(current.Count(), reinterpret_cast<LPENTRYID>(current.Bytes()),
                                                         id.cb, reinterpret_cast<LPENTRYID>(id.lpb), 0, &same)) &&
            same)
            m_list.SelectItem(index);
        auto* cell = new CEntryIdBlob();
        cell->Assign(id.cb, id.lpb);
        m_list.SetItemData(index, reinterpret_cast<LPARAM>(cell));
        return true;
    });
}

// The chosen store becomes the account's: its name and entry identifier are
// written (the product key made when it is missing) and the service starts
// again with it. When they cannot be written the user is told and the
// chooser stays open.
LRESULT CStoreChooserDlg::ApplyStoreChoice() {
    int selected = m_list.GetSelectedIndex();
    if (selected >= 0) {
        WCHAR folder[MAX_PATH] = {};
        ProgramDirectory(folder, MAX_PATH);
        Install_Init(m_hWnd, FALSE, FALSE, folder);
        WCHAR name[MAX_PATH + 1] = {};
        m_list.GetItemText(selected, name, MAX_PATH + 1);
        auto* storeId = reinterpret_cast<CEntryIdBlob*>(m_list.GetItemData(selected));
        bool written = SetAccountName(name) &&
                       (!storeId || storeId->IsEmpty() || WriteSyncStoreId(*storeId) == ERROR_SUCCESS);
        if (written) mail_ActiveSyncRegister();
        ActivateService(u"TRNotif", 0);
        if (!written) {
            ShowText(m_hWnd, m_hResources, IDS_SETUP_IMPOSSIBLE, MB_OK | MB_ICONEXCLAMATION);
            return 0;
        }
        ShowText(m_hWnd, m_hResources, IDS_ACCOUNT_READY, MB_ICONINFORMATION);
    }
    EndDialog(1);
    return 0;
}
