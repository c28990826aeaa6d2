/*
 * Answers a provider's callbacks during a session and records them for the manager to read
 * afterwards. Each callback is logged before its arguments are checked, so refused calls show up
 * in the log too. Sync-data queries pass through to the attached device, with the ANSI request
 * converted to a wide one on the way.
 */
#include "ManagerNotify.h"

#include <qb/world.h>
#include <win/memory.h>

namespace qb::harness {

ManagerNotify::ManagerNotify(Partnership partnership, HWND owner) : partnership_(std::move(partnership)), owner_(owner) {}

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
    // A notification without an item is logged but not queued, so queued entries always carry a
    // handle.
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
    // Here ppvData is not an out pointer but the request record itself, hence the cast.
    case QDC_SYNC_DATA:
        if (!device_) return E_NOTIMPL;
        return SyncDataBridge(*device_, reinterpret_cast<SDREQUESTA*>(ppvData));
    default:
        return E_NOTIMPL;
    }
}

std::vector<ItemNotification> ManagerNotify::TakeItemNotifications() {
    std::vector<ItemNotification> items;
    // Swapping with an empty vector leaves the queue empty, so a notification is handed over only
    // once.
    items.swap(items_);
    return items;
}

HRESULT SyncDataBridge(DeviceSide& device, SDREQUESTA* request) {
    if (!request) return E_INVALIDARG;
    SDREQUESTW remote = {};
    // Stops one short of the array's size; the zeroed record then supplies the terminator even for
    // an overlong name. The unsigned cast keeps a byte such as 0xE9 at 0x00E9 instead of
    // sign-extending it to 0xFFE9.
    for (size_t i = 0; i + 1 < SDREQUEST_TYPE_CHARS && request->szObjType[i]; ++i)
        remote.szObjType[i] = static_cast<unsigned char>(request->szObjType[i]);
    remote.fSet = request->fSet;
    remote.uCode = request->uCode;
    MachineScope onDevice(Device());
    if (request->fSet) {
        remote.lpData = request->lpData;
        remote.cbData = request->cbData;
        return device.SyncData(&remote);
    }
    request->lpData = nullptr;
    request->cbData = 0;
    HRESULT hr = device.SyncData(&remote);  // the size of the answer
    const UINT size = remote.cbData;
    // An empty answer is a success with no block: lpData stays null and there is nothing to free.
    if (FAILED(hr) || size == 0) return hr;
    auto* block = static_cast<LPBYTE>(GlobalAlloc(GPTR, size));
    if (!block) return E_OUTOFMEMORY;
    remote.lpData = block;
    remote.cbData = size;
    hr = device.SyncData(&remote);
    if (FAILED(hr)) {
        GlobalFree(block);
        return hr;
    }
    request->lpData = block;
    // The count never exceeds the block: with 100 bytes allocated, a second answer of 60 gives 60,
    // one of 120 gives 100.
    request->cbData = remote.cbData < size ? remote.cbData : size;
    return hr;
}

}  // namespace qb::harness
