// The message store's advise sink. It is part of the service window, so it
// counts no references; it forwards every batch to its owner.
#pragma once

#include <device/mapi.h>

#include <atomic>

class CNotifyWindow;

class CStoreAdviseSink : public IMAPIAdviseSink {
public:
    CStoreAdviseSink() : m_pOwner(nullptr) {}
    virtual ~CStoreAdviseSink() = default;

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP_(ULONG) OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

    // Set once the store is advised; cleared (under the Message mutex) before
    // the store is unadvised and released.
    std::atomic<CNotifyWindow*> m_pOwner;
};
