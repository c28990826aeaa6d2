// One MAPI row set, freed with FreeProws.
#pragma once

#include <device/mapi.h>

// FreeProws is needed because each row's property array is an allocation of its own, which
// MAPIFreeBuffer on the set would not free.
class CRowSetHolder {
public:
    CRowSetHolder() : m_pRows(nullptr) {}
    virtual ~CRowSetHolder() { Release(); }
    CRowSetHolder(const CRowSetHolder&) = delete;
    CRowSetHolder& operator=(const CRowSetHolder&) = delete;

    // Safe to call twice.
    void Release() {
        if (m_pRows) FreeProws(m_pRows);
        m_pRows = nullptr;
    }
    // Frees the held rows before giving out the slot, so merely taking the address empties the
    // holder.
    LPSRowSet* operator&() {
        Release();
        return &m_pRows;
    }
    LPSRowSet operator->() const { return m_pRows; }
    LPSRowSet Get() const { return m_pRows; }

private:
    LPSRowSet m_pRows;
};
