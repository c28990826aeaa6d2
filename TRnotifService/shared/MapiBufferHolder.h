// One pointer to a MAPI buffer, freed with MAPIFreeBuffer.
#pragma once

#include <device/mapi.h>

template <class T>
class CMapiBufferHolder {
public:
    CMapiBufferHolder() : m_p(nullptr) {}
    virtual ~CMapiBufferHolder() { Release(); }
    CMapiBufferHolder(const CMapiBufferHolder&) = delete;
    CMapiBufferHolder& operator=(const CMapiBufferHolder&) = delete;

    // Safe to call twice.
    void Release() {
        if (m_p) MAPIFreeBuffer(m_p);
        m_p = nullptr;
    }
    T** operator&() {
        Release();
        return &m_p;
    }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }

private:
    T* m_p;
};
