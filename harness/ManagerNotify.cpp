#include "ManagerNotify.h"

namespace qb::harness {

ManagerNotify::ManagerNotify(Partnership partnership, HWND owner) : partnership_(std::move(partnership)), owner_(owner) {}

STDMETHODIMP ManagerNotify::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ManagerNotify::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) ManagerNotify::Release() {
    const LONG refs = InterlockedDecrement(&refs_);
    if (refs == 0) delete this;
    return static_cast<ULONG>(refs);
}

STDMETHODIMP ManagerNotify::SetStatusText(LPSTR text) {
    calls_.push_back("SetStatusText");
    status_ = text ? text : "";
    return S_OK;
}

STDMETHODIMP_(HWND) ManagerNotify::GetWindow(UINT uFlags) {
    calls_.push_back("GetWindow(" + std::to_string(uFlags) + ")");
    return owner_;
}

STDMETHODIMP ManagerNotify::OnItemNotify(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG) {
    calls_.push_back("OnItemNotify(" + std::to_string(uCode) + ")");
    if (!hItem) return E_INVALIDARG;
    items_.push_back({uCode, lpszProgId ? lpszProgId : "", lpszName ? lpszName : "", hItem});
    return S_OK;
}

STDMETHODIMP ManagerNotify::QueryDevice(UINT uCode, LPVOID* ppvData) {
    calls_.push_back("QueryDevice(" + std::to_string(uCode) + ")");
    if (!ppvData) return E_INVALIDARG;
    switch (uCode) {
    case QDC_SEL_DEVICE_KEY:
    case QDC_CON_DEVICE_KEY: {
        // One device: the selected and the connected one are the same.
        LONG err = ERROR_SUCCESS;
        HKEY key = partnership_.OpenKey(&err);
        if (!key) return HRESULT_FROM_WIN32(static_cast<DWORD>(err));
        *ppvData = key;
        return S_OK;
    }
    default:
        return E_NOTIMPL;
    }
}

std::vector<ItemNotification> ManagerNotify::TakeItemNotifications() {
    std::vector<ItemNotification> items;
    items.swap(items_);
    return items;
}

}  // namespace qb::harness
