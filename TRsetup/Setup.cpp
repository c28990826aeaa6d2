// The CAB installer's entry points: the notification service stopped
// around an installation or removal, the mail account created (or the
// ActiveSync account taken over) once the files are in place, and at
// removal the account deleted, the ActiveSync account's name given back and
// the change databases deleted.
#include "SetupHelpers.h"
#include "StoreTable.h"
#include "SyncSourceQuery.h"
#include "TRsetup.h"
#include "TRsetupRes.h"
#include "TRres.h"

#include "ChangeDbDefs.h"
#include "ChangeDbVolume.h"
#include <EntryIdBlob.h>
#include "MapiSessionHolder.h"
#include "SyncStoreId.h"

#include <RegistryText.h>
#include <TextHelpers.h>

#include <atl/cursor.h>
#include <qb/ordinals.h>
#include <device/cfgmgr.h>
#include <device/services.h>
#include <win/base.h>
#include <win/files.h>
#include <win/module.h>
#include <win/strings.h>
#include <win/window.h>

#include <string>

namespace {

HMODULE g_hModule = nullptr;

constexpr const char16_t* kCaption = u"Quillbridge";
constexpr const char16_t* kAccountId = u"{C901BAA6-3A79-4d75-8395-CBF7AD3DDC89}";
constexpr const char16_t* kTransport = u"Tessaril";
constexpr const char16_t* kActiveSync = u"ActiveSync";
constexpr const char16_t* kAccountKey = u"Software\\Microsoft\\Inbox\\Svc\\Tessaril";
constexpr const char16_t* kActiveSyncKey = u"Software\\Microsoft\\Inbox\\Svc\\ActiveSync";
constexpr const char16_t* kProductKey = u"Software\\Corvanta\\Tessaril";
constexpr const char16_t* kOldName = u"OldOutlookFriendlyName";
constexpr const char16_t* kSyncStoreId = u"TREntryID";
constexpr const char16_t* kResourceLibrary = u"TRres.dll";
constexpr const char16_t* kServiceDevice = u"TRN0:";
constexpr const char16_t* kServiceKey = u"TRNotif";
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// A device with this many message stores before (or at) the account's own
// gets no new account.
constexpr int MAX_MESSAGE_STORES = 8;

void StopService() {
    HANDLE service = GetServiceHandle(const_cast<LPWSTR>(kServiceDevice), nullptr, nullptr);
    if (service && service != INVALID_HANDLE_VALUE) DeregisterService(service);
}

void StartService() { ActivateService(kServiceKey, 0); }

// A string value of an open key, when it is there as a string.
bool ReadPresentString(HKEY key, const char16_t* name, std::u16string* value) {
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    return ReadRegString(key, name, value) == ERROR_SUCCESS;
}

// A string value of a key under HKEY_LOCAL_MACHINE, when it is there.
bool ReadMachineString(const char16_t* subKey, const char16_t* name, std::u16string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, kReadWrite, &key) != ERROR_SUCCESS) return false;
    bool found = ReadPresentString(key, name, value);
    RegCloseKey(key);
    return found;
}

LONG SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

// The ActiveSync account's name as its key holds it, "ActiveSync" when the
// key holds none. False when a name is there but cannot be read (a failing
// registry, a value that is not text): a takeover without the real name
// would give back another one at removal.
bool ReadActiveSyncName(std::u16string* name) {
    *name = kActiveSync;
    HKEY key = nullptr;
    LONG err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActiveSyncKey, 0, kReadWrite, &key);
    if (err == ERROR_FILE_NOT_FOUND) return true;
    if (err != ERROR_SUCCESS) return false;
    DWORD type = 0;
    err = RegQueryValueExW(key, u"FriendlyName", nullptr, &type, nullptr, nullptr);
    bool read = err == ERROR_FILE_NOT_FOUND ||
                (err == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
                 ReadRegString(key, u"FriendlyName", name) == ERROR_SUCCESS);
    RegCloseKey(key);
    return read;
}

// Writes "FriendlyName" of the ActiveSync account (nothing when its key
// cannot be opened); answers whether it was written.
bool NameActiveSyncAccount(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kActiveSyncKey, 0, kReadWrite, &key) != ERROR_SUCCESS) return false;
    bool written = SetString(key, u"FriendlyName", name) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written;
}

std::u16string Text(HMODULE resources, UINT id) { return LoadResourceStringFrom(resources, id); }

// The account's name as a provisioning document carries it unchanged. XML
// has no form for most control characters, nor for U+FFFE, U+FFFF or half a
// surrogate pair (the configuration manager refuses the whole document), and
// it reads a tab or a line end in an attribute as a blank: each becomes a
// blank.
std::u16string ProvisionableName(const std::u16string& name) {
    std::u16string out = name;
    for (size_t i = 0; i < out.size(); ++i) {
        const char16_t c = out[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF || high || low) out[i] = u' ';
    }
    return out;
}

// Creates the account through the configuration manager. A name the
// document could not carry as it stands is written back in the form it
// carries first, so that the account, its store and its "FriendlyName" show
// one name.
HRESULT ProvisionAccount(const std::u16string& accountName) {
    const std::u16string accepted = ProvisionableName(accountName);
    if (accepted != accountName) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAccountKey, 0, kReadWrite, &key) != ERROR_SUCCESS) return E_FAIL;
        const LONG err = SetString(key, u"FriendlyName", accepted);
        RegCloseKey(key);
        if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
    }
    // The name comes from another application's account: every insert is
    // escaped, so that it stays a value of the document.
    std::u16string id = XmlEscape(kAccountId), name = XmlEscape(accepted), transport = XmlEscape(kTransport);
    std::u16string document =
        FormatResourceString(g_hModule, IDS_ACCOUNT_DOCUMENT, id.c_str(), name.c_str(), transport.c_str());
    LPWSTR answer = nullptr;
    HRESULT hr = DMProcessConfigXML(document.c_str(), CFGFLAG_PROCESS, &answer);
    delete[] answer;
    return hr;
}

// Counts the rows of the message-store table up to and including the
// account's own store, and copies the entry identifier of the (last)
// ActiveSync store seen.
int CountStores(CMapiSessionHolder& session, CEntryIdBlob* activeSync) {
    int count = 0;
    if (FAILED(session.Open()) || !session.Session()) return 0;
    SizedSPropTagArray(2, columns) = {2, {PR_CE_TRANSPORT_NAME, PR_ENTRYID}};
    WalkStoreTable(session.Session(), reinterpret_cast<const SPropTagArray*>(&columns), [&](const SRow& row) {
        ++count;
        LPCWSTR transport = RowText(row, 0, PR_CE_TRANSPORT_NAME);
        if (!transport) return true;
        if (_wcsicmp(transport, kActiveSync) == 0) {
            SBinary id = RowBinary(row, 1, PR_ENTRYID);
            activeSync->Assign(id.cb, id.lpb);
        }
        return lstrcmpW(transport, kTransport) != 0;
    });
    session.Close();
    return count;
}

// Whether two entry identifiers name one store.
bool SameStore(IMAPISession* session, const CEntryIdBlob& a, const SBinary& b) {
    ULONG same = 0;
    return b.cb && SUCCEEDED(session->CompareEntryIDs(a.Count(), reinterpret_cast<LPENTRYID>(a.Bytes()), b.cb,
                                                      reinterpret_cast<LPENTRYID>(b.lpb), 0, &same)) &&
           same;
}

// Once the account is provisioned, "TREntryID" names the synchronized
// store: the account's own (the first row of its transport), unless the
// value names a store that is still there, one the user chose in the
// account tool, which stays chosen across a reinstallation. A value naming
// a store that is gone (the account's earlier store went with a removal) is
// replaced; the ActiveSync store a takeover recorded was forgotten by the
// removal that gave the account back. The notification service reads the
// value when it starts, which Install_Exit does next.
void RecordAccountStore(CMapiSessionHolder& session) {
    CEntryIdBlob recorded, account;
    const bool hasRecord = ReadSyncStoreId(recorded);
    bool recordedThere = false;
    if (SUCCEEDED(session.Open()) && session.Session()) {
        SizedSPropTagArray(2, columns) = {2, {PR_CE_TRANSPORT_NAME, PR_ENTRYID}};
        const HRESULT hr = WalkStoreTable(
            session.Session(), reinterpret_cast<const SPropTagArray*>(&columns), [&](const SRow& row) {
                const SBinary id = RowBinary(row, 1, PR_ENTRYID);
                LPCWSTR transport = RowText(row, 0, PR_CE_TRANSPORT_NAME);
                if (account.IsEmpty() && transport && lstrcmpW(transport, kTransport) == 0 && id.cb)
                    account.Assign(id.cb, id.lpb);
                recordedThere = hasRecord && SameStore(session.Session(), recorded, id);
                return !recordedThere;
            });
        if (SUCCEEDED(hr) && !account.IsEmpty() && !recordedThere) WriteSyncStoreId(account);
    }
    session.Close();
}

// The ActiveSync store, when the table can be read (the last such row, as
// the takeover found it); the session stays open.
bool FindActiveSyncStore(CMapiSessionHolder& session, CEntryIdBlob* activeSync) {
    if (FAILED(session.Open()) || !session.Session()) return false;
    SizedSPropTagArray(2, columns) = {2, {PR_CE_TRANSPORT_NAME, PR_ENTRYID}};
    WalkStoreTable(session.Session(), reinterpret_cast<const SPropTagArray*>(&columns), [&](const SRow& row) {
        LPCWSTR transport = RowText(row, 0, PR_CE_TRANSPORT_NAME);
        if (transport && _wcsicmp(transport, kActiveSync) == 0) {
            const SBinary id = RowBinary(row, 1, PR_ENTRYID);
            activeSync->Assign(id.cb, id.lpb);
        }
        return true;
    });
    return !activeSync->IsEmpty();
}

// A removal that gives the ActiveSync account back gives its store back
// too: a "TREntryID" naming it goes, so that a later installation records
// its own account's store.
void ForgetActiveSyncStore(HKEY product) {
    CEntryIdBlob recorded, activeSync;
    if (!ReadSyncStoreId(recorded)) return;
    CMapiSessionHolder session;
    if (FindActiveSyncStore(session, &activeSync) &&
        SameStore(session.Session(), activeSync, SBinary{recorded.Count(), recorded.Bytes()}))
        RegDeleteValueW(product, kSyncStoreId);
    session.Close();
}

// Whether the configuration manager holds no account of ours. A manager
// may refuse to remove an account that is not there (after a takeover the
// device has none of the system's own): its refusal says so, or the
// manager is asked. A manager that cannot answer leaves it open (false).
bool AccountIsGone(HRESULT removal) {
    if (removal == CONFIG_E_ENTRYNOTFOUND) return true;
    LPWSTR answer = nullptr;
    const HRESULT hr = DMProcessConfigXML(kAccountsQuery, CFGFLAG_PROCESS, &answer);
    const bool gone = hr == CONFIG_E_ENTRYNOTFOUND ||
                      (SUCCEEDED(hr) && answer && AccountInAnswer(answer, kAccountId) == S_FALSE);
    delete[] answer;
    return gone;
}

// The ActiveSync account becomes the synchronized account. Its name and its
// store are recorded before it is renamed, so that a failure leaves the
// account as it was; a name saved by an earlier takeover that was never
// undone is kept, since that one is the account's own. False when the
// record cannot be written (nothing is changed then).
bool TakeOverActiveSync(const std::u16string& accountName, const std::u16string& oldName,
                        const CEntryIdBlob& activeSync) {
    HKEY product = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, kReadWrite, nullptr, &product, nullptr) !=
        ERROR_SUCCESS)
        return false;
    std::u16string saved;
    bool keepSaved = ReadPresentString(product, kOldName, &saved);
    bool wroteName = !keepSaved && SetString(product, kOldName, oldName) == ERROR_SUCCESS;
    bool recorded = (keepSaved || wroteName) &&
                    RegSetValueExW(product, kSyncStoreId, 0, REG_BINARY, activeSync.Bytes(), activeSync.Count()) ==
                        ERROR_SUCCESS;
    if (!recorded && wroteName) RegDeleteValueW(product, kOldName);
    RegCloseKey(product);
    if (!recorded) return false;
    NameActiveSyncAccount(accountName);
    return true;
}

}  // namespace

extern "C" {

QB_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) g_hModule = instance;
    return TRUE;
}

QB_EXPORT codeINSTALL_INIT Install_Init(HWND, BOOL, BOOL, LPCWSTR) {
    StopService();
    return codeINSTALL_INIT_CONTINUE;
}

QB_EXPORT codeINSTALL_EXIT Install_Exit(HWND parent, LPCWSTR installDir, WORD, WORD, WORD, WORD, WORD) {
    WTL::CWaitCursor wait;
    WCHAR caption[MAX_PATH + 1] = {};
    GetWindowTextW(parent, caption, MAX_PATH + 1);
    bool fromTool = _wcsicmp(caption, kCaption) == 0;
    UINT warning = fromTool ? IDS_SETUP_FAILED_TOOL : IDS_SETUP_FAILED_INSTALLER;
    // The installer is always told "done"; the account tool learns whether
    // the account exists (0) or not (1).
    int result = fromTool ? 1 : codeINSTALL_EXIT_DONE;

    // The texts come from the resource library beside the installation; a
    // folder whose path does not fit is not searched.
    HMODULE resources = nullptr;
    std::u16string resourcePath;
    if (AppendPathComponent(installDir, kResourceLibrary, &resourcePath) && resourcePath.size() < MAX_PATH)
        resources = LoadLibraryExW(resourcePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);

    std::u16string accountName;
    ReadMachineString(kAccountKey, u"FriendlyName", &accountName);

    CMapiSessionHolder session;
    CEntryIdBlob activeSync;
    int stores = CountStores(session, &activeSync);

    if (stores >= MAX_MESSAGE_STORES) {
        if (activeSync.IsEmpty() || isMailActiveSyncConfiguredForSync()) {
            wait.Restore();
            MessageBoxW(parent, Text(resources, warning).c_str(), kCaption, MB_OK | MB_ICONEXCLAMATION);
            mail_ActiveSyncUnregister();
        } else if (accountName.empty()) {
            // Nothing to take the account over with: as an account without a
            // name is not created, the ActiveSync account is not renamed to
            // an empty name.
        } else if (std::u16string oldName; !ReadActiveSyncName(&oldName)) {
            wait.Restore();
            MessageBoxW(parent, Text(resources, IDS_SETUP_IMPOSSIBLE).c_str(), kCaption, MB_OK | MB_ICONEXCLAMATION);
            mail_ActiveSyncUnregister();
        } else {
            wait.Restore();
            std::u16string question = FormatResourceString(resources, IDS_TAKEOVER_QUESTION, oldName.c_str());
            if (MessageBoxW(parent, question.c_str(), kCaption, MB_YESNO | MB_ICONQUESTION) == IDYES &&
                TakeOverActiveSync(accountName, oldName, activeSync)) {
                result = codeINSTALL_EXIT_DONE;
            } else {
                MessageBoxW(parent, Text(resources, IDS_SETUP_IMPOSSIBLE).c_str(), kCaption,
                            MB_OK | MB_ICONEXCLAMATION);
                mail_ActiveSyncUnregister();
            }
        }
    } else if (!accountName.empty()) {
        HRESULT hr = ProvisionAccount(accountName);
        wait.Restore();
        if (SUCCEEDED(hr)) {
            RecordAccountStore(session);
            result = codeINSTALL_EXIT_DONE;
        } else
            MessageBoxW(parent, Text(resources, IDS_SETUP_IMPOSSIBLE).c_str(), kCaption, MB_OK | MB_ICONEXCLAMATION);
    }

    StartService();
    if (resources) FreeLibrary(resources);
    wait.Restore();
    return static_cast<codeINSTALL_EXIT>(result);
}

QB_EXPORT codeUNINSTALL_INIT Uninstall_Init(HWND, LPCWSTR) {
    StopService();
    // The account goes first. When the configuration manager cannot remove
    // it, the removal is cancelled with everything in place and the service
    // running again, rather than going on to take away the transport that
    // the account still needs (an account the Messaging application could
    // no longer open). An account that is not there (after a takeover) is
    // removed already, however the manager answers its removal.
    std::u16string id = XmlEscape(kAccountId);
    std::u16string document = FormatResourceString(g_hModule, IDS_REMOVAL_DOCUMENT, id.c_str());
    LPWSTR answer = nullptr;
    HRESULT hr = DMProcessConfigXML(document.c_str(), CFGFLAG_PROCESS, &answer);
    delete[] answer;
    if (FAILED(hr) && !AccountIsGone(hr)) {
        StartService();
        return codeUNINSTALL_INIT_CANCEL;
    }
    // The ActiveSync account gets its own name back, and the saved name goes
    // once it is back, so that a later removal cannot restore it over a name
    // given since; its store stops being the synchronized one.
    HKEY product = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, kReadWrite, nullptr, &product, nullptr) ==
        ERROR_SUCCESS) {
        std::u16string oldName;
        if (ReadPresentString(product, kOldName, &oldName)) {
            if (NameActiveSyncAccount(oldName)) RegDeleteValueW(product, kOldName);
            ForgetActiveSyncStore(product);
        }
        RegCloseKey(product);
    }
    return codeUNINSTALL_INIT_CONTINUE;
}

QB_EXPORT codeUNINSTALL_EXIT Uninstall_Exit(HWND) {
    {
        CChangeDbVolume volume;
        if (SUCCEEDED(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING))) {
            DeleteNotifDatabase(volume.VolumeId(), CHGDB_CONTACTS);
            DeleteNotifDatabase(volume.VolumeId(), CHGDB_MESSAGES);
            DeleteNotifDatabase(volume.VolumeId(), CHGDB_CALENDAR);
            volume.Unmount();
        }
    }
    DeleteFileW(CHGDB_VOLUME_PATH);
    return codeUNINSTALL_EXIT_DONE;
}

}  // extern "C"

namespace {
// The installer's numbering: its four entry points, then what the account
// tool calls.
const qb::ExportOrdinal kOrdinals[] = {
    {1, "Install_Exit"},
    {2, "Install_Init"},
    {3, "Uninstall_Exit"},
    {4, "Uninstall_Init"},
    {5, "isMailActiveSyncConfiguredForSync"},
    {6, "mail_ActiveSyncRegister"},
    {7, "mail_ActiveSyncUnregister"},
};
}  // namespace

QB_DEFINE_ORDINALS(kOrdinals)
