// Partnership and device checks: the partnership's local data source, the
// object type's state in the partnership, and its registration on the device.
#include "AutoHandle.h"
#include "CVWMutils.h"
#include "StringHelpers.h"

#include <desktop/cesvc.h>
#include <desktop/rapi.h>

#include <string>

namespace {

using CeSvcHandle = CAutoHandleT<HCESVC, CeSvcClose>;
using CeRegKey = CAutoHandleT<HKEY, CeRegCloseKey>;

// An id that CheckProviderEnabledA refuses just as it refuses 0; GetConnectedDeviceLocalSourceGUID
// refuses only 0.
constexpr DWORD kGuestDevice = 0xFFFFFFFF;
constexpr const char16_t* kDeviceObjects = u"Windows CE Services\\Synchronization\\Objects\\";

// The id travels in the pointer argument itself and is not the address of a string, so the result
// must not be dereferenced.
LPSTR DeviceIdArgument(DWORD id) { return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(id)); }

}  // namespace

QB_EXPORT HRESULT GetConnectedDeviceLocalSourceGUID(BSTR* guid) {
    if (!guid) return E_POINTER;
    DWORD id = CeGetDeviceId();
    if (id == 0) return E_FAIL;
    CeSvcHandle record;
    HRESULT hr = CeSvcOpen(CESVC_DEVICEX, DeviceIdArgument(id), FALSE, record.Receive());
    if (FAILED(hr)) return hr;
    char text[130];
    hr = CeSvcGetString(record, "LocalDataSourceGUID", text, sizeof(text));
    if (FAILED(hr)) return hr;
    std::u16string wide = WidenThreadAcp(text);
    BSTR out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // The caller's pointer is written only once everything has succeeded, and the caller then owns
    // the string and frees it with SysFreeString.
    if (!out) return E_OUTOFMEMORY;
    *guid = out;
    return S_OK;
}

QB_EXPORT HRESULT CheckProviderEnabledA(LPCSTR objectType, BOOL* enabled) {
    if (!objectType || !enabled) return E_INVALIDARG;
    DWORD id = CeGetDeviceId();
    if (id == 0 || id == kGuestDevice) return E_FAIL;
    CeSvcHandle sync;
    HRESULT hr = CeSvcOpen(CESVC_SYNC_DEVICEX, DeviceIdArgument(id), FALSE, sync.Receive());
    if (FAILED(hr)) return hr;
    std::string path = std::string("Objects\\") + objectType;
    // Declared after the parent record, so it is closed before it.
    CeSvcHandle type;
    hr = CeSvcOpenEx(sync, path.c_str(), FALSE, type.Receive());
    if (SUCCEEDED(hr)) {
        // The stored value has the opposite sense: 0 gives TRUE, 1 gives FALSE. If it cannot be
        // read, that failure is returned and the caller's flag keeps its value.
        DWORD disabled = 0;
        hr = CeSvcGetDword(type, "Disabled", &disabled);
        if (SUCCEEDED(hr)) *enabled = disabled == 0 ? TRUE : FALSE;
    }
    return hr;
}

QB_EXPORT HRESULT CheckProviderEnabledW(LPCWSTR objectType, BOOL* enabled) {
    if (!objectType) return E_INVALIDARG;
    // A null flag pointer is caught by the A form.
    return CheckProviderEnabledA(NarrowThreadAcp(objectType).c_str(), enabled);
}

QB_EXPORT HRESULT CeCheckProviderEnabledW(LPCWSTR objectType, BOOL* registered) {
    // Only a null flag pointer is an error here. The flag is cleared first, so every later path
    // returns a definite answer with S_OK.
    if (!registered) return E_INVALIDARG;
    *registered = FALSE;
    if (!objectType || !*objectType) return S_OK;  // no type is registered under an empty name
    std::u16string path = std::u16string(kDeviceObjects) + objectType;
    CeRegKey key;
    // Any failure to open the key, whatever its cause, reads as not registered.
    if (CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, key.Receive()) == ERROR_SUCCESS) *registered = TRUE;
    return S_OK;
}

QB_EXPORT HRESULT CeCheckProviderEnabledA(LPCSTR objectType, BOOL* registered) {
    // A null type widens to an empty string, so it too gives FALSE with S_OK.
    return CeCheckProviderEnabledW(WidenThreadAcp(objectType).c_str(), registered);
}
