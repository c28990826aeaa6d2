// The desktop manager's side of IReplNotify: what a provider's store,
// folders and handlers call back into during a session.
#pragma once

#include "DeviceSide.h"
#include "Partnership.h"

#include <desktop/replstore.h>
#include <qb/comobject.h>

#include <string>
#include <utility>
#include <vector>

namespace qb::harness {

// An item a provider reported outside the enumeration; the handle is the
// manager's from then on.
struct ItemNotification {
    UINT code;  // RNC_*
    std::string progId;
    std::string type;
    HREPLITEM item;
};

class ManagerNotify : public ComObject<IReplNotify> {
public:
    // owner: the window every message box of the provider is owned by.
    ManagerNotify(Partnership partnership, HWND owner);

    STDMETHOD(SetStatusText)(LPSTR text) override;
    STDMETHOD_(HWND, GetWindow)(UINT uFlags) override;
    STDMETHOD(OnItemNotify)(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG ulFlags) override;
    // QDC_SEL_DEVICE_KEY / QDC_CON_DEVICE_KEY: a newly opened partnership key
    // that the caller closes. QDC_SYNC_DATA: *ppvData is the provider's
    // SDREQUEST, carried to the device (SyncDataBridge); E_NOTIMPL while no
    // device is attached.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override;

    // The device the sync-data requests go to (not owned); NULL for none.
    void SetDevice(DeviceSide* device) { device_ = device; }

    // The item notifications received so far, handed over to the caller.
    std::vector<ItemNotification> TakeItemNotifications();
    // Every call received, in order ("GetWindow(0)", "QueryDevice(4)", ...).
    const std::vector<std::string>& Calls() const { return calls_; }
    std::string StatusText() const { return status_; }
    // The status text set since the last time it was taken, taken ("" when
    // none): what a provider says of the object whose call just failed.
    std::string TakeStatusText() { return std::exchange(status_, std::string()); }

private:
    ~ManagerNotify() override = default;
    // Providers use the pointer they are handed; QueryInterface answers
    // IUnknown only.
    ComInterfaces InterfaceTable() override { return {{IID_IUnknown, this}}; }

    Partnership partnership_;
    DeviceSide* device_ = nullptr;
    HWND owner_;
    std::vector<ItemNotification> items_;
    std::vector<std::string> calls_;
    std::string status_;
};

// Carries one desktop sync-data request to the device: the type name is
// widened into the device's record and the data bytes go as they are. A set
// is one call of the device. A get is two: without data the device tells
// the answer's size in cbData, then it writes the answer into a block of
// that size from GlobalAlloc, which the request takes back in lpData/cbData
// (the provider frees it with GlobalFree); a failed get leaves lpData NULL.
// Answers the device's HRESULT.
HRESULT SyncDataBridge(DeviceSide& device, SDREQUESTA* request);

}  // namespace qb::harness
