#include "ContactStore.h"

#include "WABFolder.h"
#include "WABItem.h"

#include <CVWMutils.h>
#include <DeviceVersion.h>
#include <RegistryString.h>
#include <ResourceStrings.h>
#include <desktop/mailstore.h>
#include <oequib_contacts.h>

#include <new>

namespace {
const LPCSTR kObjectTypes[] = {CONTAVO_OBJTYPE};
}  // namespace

CContactStore::CContactStore() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;  // 148 on the platform
    if (GetVersionExA(&version)) m_uWinMajor = version.dwMajorVersion;

    if (FAILED(ReadRegistryString(HKEY_CURRENT_USER, WAB_FILE_NAME_KEY, nullptr, m_szAddressBookPath,
                                  sizeof m_szAddressBookPath))) {
        m_szAddressBookPath[0] = '\0';
        return;  // no address book: no icons
    }
    char szProgram[MAX_PATH] = {};
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, WAB_APP_PATH_KEY, nullptr, szProgram, sizeof szProgram)))
        ExtractIconExA(szProgram, 0, &m_hIconLarge, &m_hIconSmall, 1);
}

CContactStore::~CContactStore() = default;

CStore* CContactStore::Create() { return new (std::nothrow) CContactStore(); }

const LPCSTR* CContactStore::GetObjectTypes(UINT* pcTypes) const {
    *pcTypes = 1;
    return kObjectTypes;
}

CFolder* CContactStore::NewFolder(LPCSTR) { return new (std::nothrow) CWABFolder(this); }

CReplObject* CContactStore::NewObjectOfKind(UINT uKind) {
    switch (uKind) {
    case WAB_KIND_ITEM:
        return new (std::nothrow) CWABItem(this);
    case WAB_KIND_FOLDER:
        return new (std::nothrow) CWABFolder(this);
    default:
        return nullptr;
    }
}

LPCSTR CContactStore::GetProgId() const { return CONTAVO_PROGID; }

LPCSTR CContactStore::GetStoreDescription() const { return CONTAVO_STORE_DESC; }

LPCSTR CContactStore::GetUIName() const { return CONTAVO_STORE_DESC; }

LPCSTR CContactStore::GetStoreIdentifier() const { return m_szAddressBookPath; }

void CContactStore::ShowMessage(const std::string& text) {
    if (GetInitFlags() & ISF_REMOTE_CONNECTED) return;
    IReplNotify* pNotify = GetNotify();
    HWND hOwner = pNotify ? pNotify->GetWindow(0) : nullptr;
    MessageBoxA(hOwner, text.c_str(), CONTAVO_CAPTION, MB_OK | MB_ICONERROR);
}

HRESULT CContactStore::InitializeChecks() {
    // Enabled only when the partnership has the type enabled and the device
    // has it registered; failed queries leave it off.
    m_fEnabled = FALSE;
    CheckProviderEnabledA(CONTAVO_OBJTYPE, &m_fEnabled);
    if (m_fEnabled) CeCheckProviderEnabledA(CONTAVO_OBJTYPE, &m_fEnabled);

    // A device side with its product key but without a recent enough
    // version is refused; one without the key is not checked.
    DWORD dwVersion = 0;
    if (ReadDeviceVersion(&dwVersion) && dwVersion < DEVICE_MIN_VERSION) {
        ShowMessage(LoadResourceString(IDS_CONTACTS_DEVICE_TOO_OLD));
        return SYNC_E_STORE_REFUSED;
    }

    if ((GetStatus() & CONTAVO_STATUS_BUILTIN) && m_fEnabled) {
        const bool fOld = m_uWinMajor < 6;
        std::string text;
        FormatResourceString(text, IDS_CONTACTS_BUILTIN_ON,
                             LoadResourceString(fOld ? IDS_CONTACTS_TYPE_OLD : IDS_CONTACTS_TYPE_NEW).c_str());
        ShowMessage(text + LoadResourceString(fOld ? IDS_CONTACTS_BUILTIN_OLD : IDS_CONTACTS_BUILTIN_NEW));
    }
    // The frame refuses while a status bit is set.
    return S_OK;
}

void CContactStore::InitializeAccepted() {
    // The older address book is one file: a copy is kept before each
    // synchronization. Its result does not matter to the synchronization.
    if (m_fEnabled && m_uWinMajor < 6 && m_szAddressBookPath[0]) {
        IReplNotify* pNotify = GetNotify();
        SynchronizedFileBackupA(pNotify ? pNotify->GetWindow(0) : nullptr, m_szAddressBookPath);
    }
}

void CContactStore::TestTypeEnabled(LPCSTR) {
    BOOL fEnabled = FALSE;
    CheckSyncObjEnabledA(CONTAVO_BUILTIN_PROVIDER, &fEnabled);
    if (fEnabled)
        SetStatusBits(CONTAVO_STATUS_BUILTIN);
    else
        ClearStatusBits(CONTAVO_STATUS_BUILTIN);
}
