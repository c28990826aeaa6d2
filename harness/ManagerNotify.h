// The desktop manager's side of IReplNotify: what a provider's store,
// folders and handlers call back into during a session.
#pragma once

#include "Partnership.h"

#include <desktop/replstore.h>

#include <string>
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

class ManagerNotify : public IReplNotify {
public:
    // owner: the window every message box of the provider is owned by.
    ManagerNotify(Partnership partnership, HWND owner);

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    STDMETHOD(SetStatusText)(LPSTR text) override;
    STDMETHOD_(HWND, GetWindow)(UINT uFlags) override;
    STDMETHOD(OnItemNotify)(UINT uCode, LPSTR lpszProgId, LPSTR lpszName, HREPLITEM hItem, ULONG ulFlags) override;
    // QDC_SEL_DEVICE_KEY / QDC_CON_DEVICE_KEY: a newly opened partnership key
    // that the caller closes. Sync-data requests reach the device once the
    // device side exists; until then they answer E_NOTIMPL.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override;

    // The item notifications received so far, handed over to the caller.
    std::vector<ItemNotification> TakeItemNotifications();
    // Every call received, in order ("GetWindow(0)", "QueryDevice(4)", ...).
    const std::vector<std::string>& Calls() const { return calls_; }
    std::string StatusText() const { return status_; }

private:
    virtual ~ManagerNotify() = default;

    LONG volatile refs_ = 1;
    Partnership partnership_;
    HWND owner_;
    std::vector<ItemNotification> items_;
    std::vector<std::string> calls_;
    std::string status_;
};

}  // namespace qb::harness
