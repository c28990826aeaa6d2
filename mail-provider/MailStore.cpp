#include "MailStore.h"

#include "MailFolder.h"
#include "MailHolders.h"
#include "MailItem.h"

#include <CVWMutils.h>
#include <DeviceVersion.h>
#include <RegistryString.h>
#include <ResourceStrings.h>
#include <desktop/mailstore.h>
#include <desktop/rapi.h>
#include <oequib_mail.h>
#include <win/xml.h>

#include <new>

namespace {

const LPCSTR kObjectTypes[] = {POSTREL_OBJTYPE};

// The device configuration call: ordinal 25 of the remote API library.
constexpr WORD kDeviceConfigOrdinal = 25;
using PFNDEVICECONFIG = HRESULT (*)(LPCWSTR document, DWORD flags, LPWSTR* result);

constexpr const WCHAR* kSourcesQuery =
    u"<wap-provisioningdoc><characteristic type=\"Sync\"><characteristic-query type=\"Sources\" />"
    u"</characteristic></wap-provisioningdoc>";
// The first sync source that has the "Message" provider enabled.
constexpr const WCHAR* kMailSourceXPath =
    u"//characteristic[@type='Sources']/characteristic[characteristic/characteristic/"
    u"characteristic[@type='Providers']/characteristic[parm[@value='Message']][parm[@name='Enabled'][@value='1']]]";
constexpr const WCHAR* kSourceIdXPath = u"@type";

// The device configuration answer, freed with the remote API.
class CDeviceAnswer {
public:
    CDeviceAnswer() = default;
    virtual ~CDeviceAnswer() {
        if (m_psz) CeRapiFreeBuffer(m_psz);
    }
    CDeviceAnswer(const CDeviceAnswer&) = delete;
    CDeviceAnswer& operator=(const CDeviceAnswer&) = delete;
    LPWSTR* Receive() { return &m_psz; }
    LPWSTR Get() const { return m_psz; }

private:
    LPWSTR m_psz = nullptr;
};

}  // namespace

CMailStore::CMailStore() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;  // 148 on the platform
    if (GetVersionExA(&version)) m_uWinMajor = version.dwMajorVersion;

    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, MailClientKey(m_uWinMajor), MAIL_CLIENT_DLLPATH,
                                  m_szMailClientPath, sizeof m_szMailClientPath))) {
        m_szMailClientPath[0] = '\0';
        return;  // no mail client: no identity, no icons
    }
    if (FAILED(ReadRegistryString(HKEY_CURRENT_USER, MAIL_IDENTITY_KEY, MAIL_IDENTITY_VALUE, m_szStoreId,
                                  sizeof m_szStoreId)))
        m_szStoreId[0] = '\0';

    char szProgram[MAX_PATH] = {};
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, MAIL_APP_PATH_KEY, nullptr, szProgram, sizeof szProgram)))
        ExtractIconExA(szProgram, 0, &m_hIconLarge, &m_hIconSmall, 1);
}

CMailStore::~CMailStore() = default;

CStore* CMailStore::Create() { return new (std::nothrow) CMailStore(); }

const LPCSTR* CMailStore::GetObjectTypes(UINT* pcTypes) const {
    *pcTypes = 1;
    return kObjectTypes;
}

CFolder* CMailStore::NewFolder(LPCSTR) { return new (std::nothrow) CMailFolder(this); }

CReplObject* CMailStore::NewObjectOfKind(UINT uKind) {
    switch (uKind) {
    case MAIL_KIND_ITEM:
        return new (std::nothrow) CMailItem(this);
    case MAIL_KIND_FOLDER:
        return new (std::nothrow) CMailFolder(this);
    default:
        return nullptr;
    }
}

LPCSTR CMailStore::GetProgId() const { return POSTREL_PROGID; }

LPCSTR CMailStore::GetStoreDescription() const { return POSTREL_STORE_DESC; }

LPCSTR CMailStore::GetUIName() const { return POSTREL_STORE_DESC; }

LPCSTR CMailStore::GetStoreIdentifier() const { return m_szStoreId; }

void CMailStore::ShowMessage(const std::string& text) {
    if (GetInitFlags() & ISF_REMOTE_CONNECTED) return;
    IReplNotify* pNotify = GetNotify();
    HWND hOwner = pNotify ? pNotify->GetWindow(0) : nullptr;
    MessageBoxA(hOwner, text.c_str(), POSTREL_CAPTION, MB_OK | MB_ICONERROR);
}

HRESULT CMailStore::InitializeChecks() {
    // Enabled only when the partnership has the type enabled and the device
    // has it registered; failures leave the flag as it was.
    BOOL fEnabled = FALSE;
    CheckProviderEnabledA(POSTREL_OBJTYPE, &fEnabled);
    if (fEnabled) CeCheckProviderEnabledA(POSTREL_OBJTYPE, &fEnabled);

    // A device side with its product key but without a recent enough
    // version is refused; one without the key is not checked.
    DWORD dwVersion = 0;
    if (ReadDeviceVersion(&dwVersion) && dwVersion < MAIL_MIN_DEVICE_VERSION) {
        ShowMessage(LoadResourceString(IDS_MAIL_DEVICE_TOO_OLD));
        return SYNC_E_STORE_REFUSED;
    }

    if ((GetStatus() & MAIL_STATUS_DEVICE_CONFLICT) && fEnabled) {
        const bool fOld = m_uWinMajor < 6;
        const std::string type = LoadResourceString(fOld ? IDS_MAIL_TYPE_OLD : IDS_MAIL_TYPE_NEW);
        const std::string client = LoadResourceString(fOld ? IDS_MAIL_CLIENT_OLD : IDS_MAIL_CLIENT_NEW);
        std::string text;
        FormatResourceString(text, IDS_MAIL_CONFLICT, type.c_str(), client.c_str());
        ShowMessage(text);
    }
    // The frame refuses while a status bit is set.
    return S_OK;
}

void CMailStore::TestTypeEnabled(LPCSTR) {
    if (IsDeviceConflict())
        SetStatusBits(MAIL_STATUS_DEVICE_CONFLICT);
    else
        ClearStatusBits(MAIL_STATUS_DEVICE_CONFLICT);
}

// Whether the first sync source of the device with the mail provider
// enabled is another desktop's. Every failure answers no conflict.
bool CMailStore::IsDeviceConflict() {
    HMODULE hRapi = GetModuleHandleA("rapi.dll");
    auto pfnConfig = hRapi ? reinterpret_cast<PFNDEVICECONFIG>(GetProcAddress(hRapi, MAKEINTRESOURCEA(kDeviceConfigOrdinal)))
                           : nullptr;
    if (!pfnConfig) return false;

    CBstrHolder localSource;
    if (FAILED(GetConnectedDeviceLocalSourceGUID(localSource.Receive()))) return false;

    CDeviceAnswer answer;
    if (FAILED(pfnConfig(kSourcesQuery, CFGFLAG_PROCESS, answer.Receive())) || !answer.Get()) return false;

    CComHolder<IXMLDOMDocument2> dom;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2, dom.ReceiveVoid())) ||
        !dom)
        return false;
    dom->put_async(VARIANT_FALSE);
    CBstrHolder text(SysAllocString(answer.Get()));
    if (!text.Get()) return false;
    VARIANT_BOOL fLoaded = VARIANT_FALSE;
    if (FAILED(dom->loadXML(text.Get(), &fLoaded)) || !fLoaded) return false;

    CBstrHolder sourcePath(SysAllocString(kMailSourceXPath));
    CComHolder<IXMLDOMNode> source;
    if (!sourcePath.Get() || dom->selectSingleNode(sourcePath.Get(), source.Receive()) != S_OK || !source) return false;

    CBstrHolder idPath(SysAllocString(kSourceIdXPath));
    CComHolder<IXMLDOMNode> id;
    if (!idPath.Get() || source->selectSingleNode(idPath.Get(), id.Receive()) != S_OK || !id) return false;

    CVariantHolder value;
    if (FAILED(id->get_nodeValue(value.Get())) || value.Get()->vt != VT_BSTR) return false;
    return VarBstrCmp(value.Get()->bstrVal, localSource.Get(), LOCALE_USER_DEFAULT, NORM_IGNORECASE) != VARCMP_EQ;
}

BOOL CMailStore::IsFolderChangedByStore(CFolder* pFolder) {
    if (!InterlockedCompareExchange(&m_lOptionsChanged, 0, 0)) return FALSE;
    // The options dialog ran since: re-read the options and report the
    // folder changed once. Without a notify no key is asked for and the
    // options stay as they are.
    if (HKEY hKey = OpenPartnershipKey()) {
        static_cast<CMailFolder*>(pFolder)->ReloadOptions(hKey);
        RegCloseKey(hKey);
    }
    InterlockedExchange(&m_lOptionsChanged, 0);
    return TRUE;
}

void CMailStore::AfterOptionsDialog(CFolder* pFolder) {
    InterlockedExchange(&m_lOptionsChanged, pFolder->PeekChanged());
}
