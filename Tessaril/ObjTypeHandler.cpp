/*
 * Keeps a type handler and its mutex handle alive until the last reference is released.
 */
#include "ObjTypeHandler.h"

#include <win/com.h>
#include <win/kernel.h>

CObjTypeHandler::CObjTypeHandler(CProvider& provider, LPCWSTR mutexName)
    : m_provider(provider), m_uPartnerBit(0), m_hMutex(CreateMutexW(nullptr, FALSE, mutexName)), m_cRef(1) {}

CObjTypeHandler::~CObjTypeHandler() {
    if (m_hMutex) CloseHandle(m_hMutex);
}

LONG CObjTypeHandler::AddRef() { return InterlockedIncrement(&m_cRef); }

LONG CObjTypeHandler::Release() {
    // The result is kept in a local because m_cRef is gone after the delete.
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) delete this;
    return n;
}
