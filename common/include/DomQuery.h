// Searching a configuration manager's answer with XPath through the XML DOM,
// as the system's libraries that ask the device's configuration do.
#pragma once

#include <win/com.h>
#include <win/oleauto.h>
#include <win/xml.h>

#include <string>

// Releases a COM pointer when it goes.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p) p->Release();
    }
    T** Receive() { return &p; }
    T* Get() const { return p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }

private:
    T* p = nullptr;
};

// Loads `text` into a new DOM document (class `clsid`, made with `context`,
// asynchronous loading off) and selects one node with `xpath`. S_OK with
// *node set; S_FALSE when the text does not parse or nothing matches; else
// the failure of the step that failed.
inline HRESULT SelectNodeInText(REFCLSID clsid, DWORD context, LPCWSTR text, const std::u16string& xpath,
                                IXMLDOMNode** node) {
    *node = nullptr;
    ComRef<IXMLDOMDocument2> dom;
    HRESULT hr = CoCreateInstance(clsid, nullptr, context, IID_IXMLDOMDocument2, reinterpret_cast<void**>(dom.Receive()));
    if (FAILED(hr)) return hr;
    dom->put_async(VARIANT_FALSE);
    BSTR source = SysAllocString(text);
    if (!source) return E_OUTOFMEMORY;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = dom->loadXML(source, &loaded);
    SysFreeString(source);
    if (FAILED(hr)) return hr;
    if (!loaded) return S_FALSE;
    BSTR query = SysAllocStringLen(xpath.data(), static_cast<UINT>(xpath.size()));
    if (!query) return E_OUTOFMEMORY;
    hr = dom->selectSingleNode(query, node);
    SysFreeString(query);
    if (hr != S_OK) return hr;
    return *node ? S_OK : S_FALSE;
}
