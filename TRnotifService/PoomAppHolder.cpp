/*
 * Logoff clears the pointer, so the destructor cannot release the object again.
 */
#include "PoomAppHolder.h"

CPoomAppHolder::~CPoomAppHolder() {
    if (m_pApp) m_pApp->Release();
    m_pApp = nullptr;
}

void CPoomAppHolder::Logoff() {
    if (!m_pApp) return;
    m_pApp->Logoff();
    m_pApp->Release();
    m_pApp = nullptr;
}
