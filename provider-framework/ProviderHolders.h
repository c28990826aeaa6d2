// Small owning holders both desktop providers (and the device provider) use
// for COM pointers, BSTRs and registry keys (released in their destructors).
#pragma once

#include <AutoHandle.h>

#include <win/windows.h>

#include <string_view>

using CAutoRegKey = CAutoHandleT<HKEY, RegCloseKey, 0>;

// One reference to a COM object, released when the holder goes.
template <class T>
class CComHolder {
public:
    CComHolder() = default;
    explicit CComHolder(T* p) : m_p(p) {}
    virtual ~CComHolder() { Release(); }
    CComHolder(const CComHolder&) = delete;
    CComHolder& operator=(const CComHolder&) = delete;

    // The address to receive a new reference into (the one held is released first).
    T** Receive() {
        Release();
        return &m_p;
    }
    void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
    void Release() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// One BSTR, freed when the holder goes.
class CBstrHolder {
public:
    CBstrHolder() = default;
    explicit CBstrHolder(BSTR b) : m_b(b) {}
    virtual ~CBstrHolder() { SysFreeString(m_b); }
    CBstrHolder(const CBstrHolder&) = delete;
    CBstrHolder& operator=(const CBstrHolder&) = delete;

    BSTR* Receive() {
        SysFreeString(m_b);
        m_b = nullptr;
        return &m_b;
    }
    BSTR Get() const { return m_b; }

private:
    BSTR m_b = nullptr;
};

// A BSTR made of a text, for a call that takes one.
class CBstrText : public CBstrHolder {
public:
    explicit CBstrText(std::u16string_view s)
        : CBstrHolder(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()))) {}
    operator BSTR() const { return Get(); }
};

// One VARIANT, cleared when the holder goes.
class CVariantHolder {
public:
    CVariantHolder() { VariantInit(&m_v); }
    virtual ~CVariantHolder() { VariantClear(&m_v); }
    CVariantHolder(const CVariantHolder&) = delete;
    CVariantHolder& operator=(const CVariantHolder&) = delete;
    VARIANT* Get() { return &m_v; }

private:
    VARIANT m_v;
};
