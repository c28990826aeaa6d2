// CMAPIAdviseSink: the contacts folder's advise sink. It lives inside its
// folder and is never reference-counted; every address-book notification
// marks the folder changed. The address book calls it on a thread of its
// own.
#pragma once

#include <desktop/wab.h>

class CWABFolder;

class CMAPIAdviseSink : public IMAPIAdviseSink {
public:
    CMAPIAdviseSink() = default;
    virtual ~CMAPIAdviseSink() = default;
    CMAPIAdviseSink(const CMAPIAdviseSink&) = delete;
    CMAPIAdviseSink& operator=(const CMAPIAdviseSink&) = delete;

    // No interface is answered: the sink is only ever called, never asked.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return 0; }
    STDMETHOD_(ULONG, Release)() override { return 0; }
    STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) override;

    void SetOwner(CWABFolder* pFolder) { m_pFolder = pFolder; }

private:
    CWABFolder* m_pFolder = nullptr;
};
