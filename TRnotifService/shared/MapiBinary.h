// A byte count and bytes allocated with MAPIAllocateBuffer.
#pragma once

#include <device/mapi.h>

class CMapiBinary {
public:
    CMapiBinary();
    virtual ~CMapiBinary();
    CMapiBinary(const CMapiBinary&) = delete;
    CMapiBinary& operator=(const CMapiBinary&) = delete;

    // Frees what is held and copies the value into a new MAPI buffer.
    HRESULT Assign(const SBinary& value);
    // Frees the bytes with MAPIFreeBuffer and zeroes both fields; safe to
    // call twice.
    void Release();

    ULONG cb;
    LPBYTE lpb;
};
