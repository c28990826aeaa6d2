// Keeps C++ exceptions inside the server: every interface method runs its
// body through ComGuard, so a failed allocation answers E_OUTOFMEMORY and
// nothing is thrown across the interface.
#pragma once

#include <win/windows.h>

#include <new>

template <class Body>
HRESULT ComGuard(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
