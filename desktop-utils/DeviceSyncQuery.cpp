// Device sync queries: a provisioning document built from this library's
// own templates goes to the device's configuration manager, and the answer
// is searched with XPath.
#include <AutoHandle.h>
#include <DomQuery.h>
#include "CVWMutils.h"
#include "StringHelpers.h"

#include <desktop/rapi.h>
#include <win/module.h>
#include <win/oleauto.h>
#include <win/xml.h>

#include <string>

namespace {

constexpr UINT kProviderQuery = 8;
constexpr UINT kSettingQuery = 9;
constexpr const char16_t* kSyncEngine = u"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}";
constexpr const char16_t* kEnabledValue = u"//parm[@name='Enabled']/@value";
constexpr const char16_t* kSettingValue = u"//parm[@name='%s']/@value";
constexpr WORD kDeviceConfigOrdinal = 25;

using DeviceConfigCall = HRESULT (*)(LPCWSTR document, DWORD flags, LPWSTR* result);

using BstrHolder = CAutoHandleT<BSTR, SysFreeString>;
// The answer of the device configuration call, freed with the remote API.
using DeviceAnswer = CAutoHandleT<LPWSTR, CeRapiFreeBuffer>;

// The query document: template `id` with the local data source, the sync
// engine and the caller's item, each escaped for XML.
std::u16string BuildSyncQuery(UINT id, const std::u16string& source, const std::u16string& item) {
    std::u16string document;
    std::u16string templ = LoadResourceString(id);
    if (templ.empty()) return document;
    std::u16string a = XmlEscape(source), b = XmlEscape(kSyncEngine), c = XmlEscape(item);
    FormatMessageToString(document, templ.c_str(), a.c_str(), b.c_str(), c.c_str());
    return document;
}

// Asks the device and takes the value of the node that `xpath` selects in
// the answer. S_OK with the value, S_FALSE when the answer is missing, does
// not parse or holds no such node, else the failure.
HRESULT QueryDeviceValue(UINT templateId, const std::u16string& item, const std::u16string& xpath, VARIANT* value) {
    HMODULE rapi = GetModuleHandleW(u"rapi.dll");
    auto call = rapi ? reinterpret_cast<DeviceConfigCall>(GetProcAddress(rapi, MAKEINTRESOURCEA(kDeviceConfigOrdinal)))
                     : nullptr;
    if (!call) return E_FAIL;

    BstrHolder source;
    HRESULT hr = GetConnectedDeviceLocalSourceGUID(source.Receive());
    if (FAILED(hr)) return hr;
    std::u16string document = BuildSyncQuery(templateId, std::u16string(source, SysStringLen(source)), item);

    DeviceAnswer answer;
    hr = call(document.c_str(), CFGFLAG_PROCESS, answer.Receive());
    if (FAILED(hr)) return hr;
    // A call that succeeds without an answer has answered nothing.
    if (!answer) return S_FALSE;

    ComRef<IXMLDOMNode> node;
    hr = SelectNodeInText(CLSID_DOMDocument, CLSCTX_ALL, answer, xpath, node.Receive());
    if (hr != S_OK) return hr;
    return node->get_nodeValue(value);
}

}  // namespace

QB_EXPORT HRESULT CheckSyncObjEnabledW(LPCWSTR providerId, BOOL* enabled) {
    if (!providerId || !enabled) return E_INVALIDARG;
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = QueryDeviceValue(kProviderQuery, providerId, kEnabledValue, &value);
    if (hr == S_OK) {
        hr = VariantChangeType(&value, &value, 0, VT_BOOL);
        if (SUCCEEDED(hr) && value.vt == VT_BOOL) *enabled = value.boolVal != VARIANT_FALSE ? TRUE : FALSE;
    }
    VariantClear(&value);
    return hr;
}

QB_EXPORT HRESULT CheckSyncObjEnabledA(LPCSTR providerId, BOOL* enabled) {
    if (!providerId) return E_INVALIDARG;
    return CheckSyncObjEnabledW(WidenThreadAcp(providerId).c_str(), enabled);
}

QB_EXPORT HRESULT CeCheckDeviceSettingsW(LPCWSTR setting, VARIANT* value) {
    if (!setting || !value) return E_INVALIDARG;
    std::u16string xpath;
    FormatString(xpath, kSettingValue, setting);
    VARIANT found;
    VariantInit(&found);
    HRESULT hr = QueryDeviceValue(kSettingQuery, setting, xpath, &found);
    if (hr == S_OK) hr = VariantCopy(value, &found);
    VariantClear(&found);
    return hr;
}

QB_EXPORT HRESULT CeCheckDeviceSettingsA(LPCSTR setting, VARIANT* value) {
    if (!setting) return E_INVALIDARG;
    return CeCheckDeviceSettingsW(WidenThreadAcp(setting).c_str(), value);
}
