/*
 * Implements the reference count and the Setup and Reset pairing that object handlers share. Read
 * and write setups are kept apart, so ending one leaves the other untouched. Just the write side
 * involves the owner's mutex, with m_fWriteLocked recording whether it must be given back.
 */
#include "ObjHandler.h"

#include "shared/ChangeDbLock.h"

#include <win/com.h>
#include <win/kernel.h>

CObjHandler::CObjHandler(CObjTypeHandler& owner)
    : m_owner(owner), m_cRef(1), m_pWriteSetup(nullptr), m_pReadSetup(nullptr), m_fWriteLocked(false) {
    m_owner.AddRef();
}

CObjHandler::~CObjHandler() {
    // The mutex goes first, because releasing the owner may destroy it.
    if (m_fWriteLocked) ReleaseMutex(m_owner.Mutex());
    m_owner.Release();
}

STDMETHODIMP CObjHandler::QueryInterface(REFIID, void** ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CObjHandler::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CObjHandler::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP CObjHandler::Setup(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    if (pSetup->fRead) {
        m_pReadSetup = pSetup;
        return S_OK;
    }
    m_pWriteSetup = pSetup;
    // A Win32 mutex counts repeated waits by its thread, so a second wait would need a second
    // release.
    if (!m_fWriteLocked && m_owner.Mutex())
        m_fWriteLocked = MutexWaitOwns(WaitForSingleObject(m_owner.Mutex(), INFINITE));
    return S_OK;
}

STDMETHODIMP CObjHandler::Reset(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    if (pSetup->fRead) {
        ResetPacket(&m_packet, 0);
        m_pReadSetup = nullptr;
        return S_OK;
    }
    if (m_fWriteLocked) ReleaseMutex(m_owner.Mutex());
    m_fWriteLocked = false;
    m_pWriteSetup = nullptr;
    return S_OK;
}
