// BSTR and VARIANT basics: allocation, length, initialization, clearing and
// copying. Conversions and comparison are in oleauto.cpp.
#include <qb/oleauto.h>
#include <qb/text.h>
#include <win/com.h>
#include <win/oleauto.h>

#include <cstdlib>
#include <cstring>

namespace {

// Builds length-prefixed strings and manages what a VARIANT owns. Each string comes from one
// allocator as a 4-byte byte count, the data and two zero bytes, and callers hold a pointer to the
// data, so freeing and measuring step back over the count. Clearing releases what a VARIANT owns;
// copying clears the target first, then duplicates the value or adds a reference. Arrays go
// through two handlers that SetVariantArrayHandlers must install beforehand; without them a
// non-null array is refused.
BSTR AllocBytes(const void* src, UINT bytes) {
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(UINT) + bytes + sizeof(WCHAR)));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, sizeof(UINT));
    if (src && bytes) std::memcpy(block + sizeof(UINT), src, bytes);
    else if (bytes) std::memset(block + sizeof(UINT), 0, bytes);
    block[sizeof(UINT) + bytes] = 0;
    block[sizeof(UINT) + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + sizeof(UINT));
}

qb::ArrayDestroyFn gArrayDestroy = nullptr;
qb::ArrayCopyFn gArrayCopy = nullptr;

bool KnownVarType(VARTYPE vt) {
    VARTYPE base = vt & ~(VT_BYREF | VT_ARRAY);
    switch (base) {
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
        case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN:
        case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
        case VT_UINT:
            // A bare VT_VARIANT is refused, since a VARIANT holds another one only by reference or
            // in an array: VT_VARIANT fails, VT_BYREF | VT_VARIANT passes.
            return base != VT_VARIANT || (vt & (VT_BYREF | VT_ARRAY));
        default:
            return false;
    }
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* s) {
    if (!s) return nullptr;
    return SysAllocStringLen(s, static_cast<UINT>(qb::WLen(s)));
}

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
    // Dividing the limit keeps the multiplication below from wrapping: the largest len,
    // 0x3FFFFFF8, gives 0x7FFFFFF0 bytes, and the prefix and terminator still fit.
    if (len > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(s, len * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(const char* s, UINT len) {
    if (len > 0x7FFFFFF0u) return nullptr;
    return AllocBytes(s, len);
}

INT SysReAllocStringLen(BSTR* p, const OLECHAR* s, UINT len) {
    if (!p) return FALSE;
    BSTR fresh = SysAllocStringLen(s, len);  // copied before the old string goes: s may point into it
    // On failure the old string stays in *p, still valid and owned by the caller.
    if (!fresh) return FALSE;
    SysFreeString(*p);
    *p = fresh;
    return TRUE;
}

INT SysReAllocString(BSTR* p, const OLECHAR* s) {
    if (!p) return FALSE;
    if (!s) {
        SysFreeString(*p);
        *p = nullptr;
        return TRUE;
    }
    return SysReAllocStringLen(p, s, static_cast<UINT>(qb::WLen(s)));
}

void SysFreeString(BSTR s) {
    if (s) std::free(reinterpret_cast<BYTE*>(s) - sizeof(UINT));
}

UINT SysStringByteLen(BSTR s) {
    if (!s) return 0;
    UINT n;
    std::memcpy(&n, reinterpret_cast<const BYTE*>(s) - sizeof(UINT), sizeof(UINT));
    return n;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / static_cast<UINT>(sizeof(OLECHAR)); }

void VariantInit(VARIANT* v) {
    if (!v) return;
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!KnownVarType(v->vt)) return DISP_E_BADVARTYPE;
    // A VT_BYREF value points at storage owned elsewhere, so nothing is released for it; only the
    // fields are reset.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->byref) {
                if (!gArrayDestroy) return DISP_E_BADVARTYPE;
                HRESULT hr = gArrayDestroy(v->byref);
                // Returning before the reset keeps the array in v, so the caller still holds it
                // after a failed destroy.
                if (FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
            // IDispatch derives from IUnknown alone, so the pointer is an IUnknown.
            if (v->punkVal) v->punkVal->Release();
        }
    }
    v->vt = VT_EMPTY;
    v->llVal = 0;
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (dest == src) return S_OK;
    if (!KnownVarType(src->vt)) return DISP_E_BADVARTYPE;
    // From here on dest is empty, and a later failure leaves it so, because the new value is built
    // in copy and stored only at the end.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            if (src->byref) {
                if (!gArrayCopy) return DISP_E_BADVARTYPE;
                hr = gArrayCopy(src->byref, &copy.byref);
                if (FAILED(hr)) return hr;
            }
        } else if (src->vt == VT_BSTR) {
            if (src->bstrVal) {
                // Copying by byte length keeps embedded zeros and odd lengths; a zero-length
                // string yields a new non-null one, so null still means out of memory.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                     SysStringByteLen(src->bstrVal));
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
        } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
            if (src->punkVal) src->punkVal->AddRef();
        }
    }
    *dest = copy;
    return S_OK;
}

}  // extern "C"

namespace qb {

void SetVariantArrayHandlers(ArrayDestroyFn destroy, ArrayCopyFn copy) {
    gArrayDestroy = destroy;
    gArrayCopy = copy;
}

}  // namespace qb
