/*
 * Starts with one reference, the creator's, and files each setup by its fRead flag until the
 * matching Reset; the last Release deletes the handler.
 */
#include "ObjHandler.h"

CObjHandler::~CObjHandler() { FreePacket(&m_Packet); }

STDMETHODIMP CObjHandler::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CObjHandler::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CObjHandler::Release() {
    // Only this local is read afterwards: once decremented, another thread's Release may already
    // have deleted the object.
    const LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CObjHandler::Setup(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    (pSetup->fRead ? m_pReadSetup : m_pWriteSetup) = pSetup;
    return S_OK;
}

STDMETHODIMP CObjHandler::Reset(PREPLSETUP pSetup) {
    if (!pSetup) return S_OK;
    if (pSetup->fRead) {
        // Size 0 frees the block, so pointers into the packet end here.
        ResetPacket(&m_Packet, 0);
        m_pReadSetup = nullptr;
    } else {
        m_pWriteSetup = nullptr;
    }
    return S_OK;
}
