// CSyncHandler: the transport object the Messaging application gets for the
// synchronized account. It declares the account ("IPM.Note" messages, none
// of a real transport's capabilities) and never connects, sends or
// downloads: the account's store is kept in step by the device provider.
#pragma once

#include <device/msgtrans.h>

#include <atomic>

class CSyncHandler : public IMailSyncHandler {
public:
    CSyncHandler();
    virtual ~CSyncHandler();
    CSyncHandler(const CSyncHandler&) = delete;
    CSyncHandler& operator=(const CSyncHandler&) = delete;

    // IUnknown: no interface is handed out; the count never goes below 0.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Keeps the callback and the store (each referenced when given) and
    // copies "IPM.Note" and the profile name into MAPI blocks; a second call
    // first lets go of what the first one took. A null profile name is kept
    // as an empty one.
    STDMETHODIMP Initialize(IMailSyncCallBack* callback, LPCWSTR profile, IMsgStore* store) override;
    STDMETHODIMP ShutDown() override;
    STDMETHODIMP Install() override;
    STDMETHODIMP UnInstall() override;
    STDMETHODIMP GetCapability(LPCWSTR name, SPropValue* value) override;
    STDMETHODIMP DecodeEvent() override;
    STDMETHODIMP Connect() override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP GetFolderHierarchy() override;
    STDMETHODIMP CreateFolder() override;
    STDMETHODIMP DeleteFolder() override;
    STDMETHODIMP RenameFolder() override;
    STDMETHODIMP FolderOptions() override;

private:
    // Releases the store and the callback and frees both blocks.
    void ReleaseHeld();

    IMsgStore* m_pMsgStore;
    IMailSyncCallBack* m_pCallback;
    std::atomic<LONG> m_cRef;
    LPWSTR m_pszProfile;
    LPWSTR m_pszMsgClass;
};
