/*
 * Gives a counted byte value its own MAPI buffer; the old one goes first, so a failed allocation
 * leaves the holder empty.
 */
#include "MapiBinary.h"

#include <cstring>

CMapiBinary::CMapiBinary() : cb(0), lpb(nullptr) {}

CMapiBinary::~CMapiBinary() { Release(); }

void CMapiBinary::Release() {
    if (lpb) {
        MAPIFreeBuffer(lpb);
        lpb = nullptr;
    }
    cb = 0;
}

HRESULT CMapiBinary::Assign(const SBinary& value) {
    Release();
    LPVOID p = nullptr;
    // An empty value still asks for one byte, so lpb is non-null after each success.
    HRESULT hr = MAPIAllocateBuffer(value.cb ? value.cb : 1, &p);
    if (FAILED(hr)) return hr;
    if (value.cb) std::memcpy(p, value.lpb, value.cb);
    lpb = static_cast<LPBYTE>(p);
    cb = value.cb;
    return S_OK;
}
