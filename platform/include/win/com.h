// COM base of the stand-in: IUnknown, IClassFactory, class creation through
// the registry, task memory, GUID text forms, BSTR and VARIANT basics.
#pragma once

#include <win/types.h>

// Interfaces are abstract classes with the methods in the published order.
// The vtable layout is the compiler's; nothing outside the process sees it.
struct IUnknown {
    // A pointer handed out here already carries a reference, so the caller owes one Release for
    // each successful call.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    // Protected, so deleting through an interface pointer does not compile and an object's life
    // ends through Release. Not virtual, so it takes no vtable slot and a derived interface's
    // first method follows Release directly.
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    // A non-null outer asks for aggregation, and riid must then be IID_IUnknown, because the outer
    // object needs the inner one's own IUnknown.
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) PURE;
    STDMETHOD(LockServer)(BOOL lock) PURE;

protected:
    ~IClassFactory() = default;
};
using LPCLASSFACTORY = IClassFactory*;

extern "C" QB_API const IID IID_IUnknown;
extern "C" QB_API const IID IID_IClassFactory;

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)
#define COINIT_APARTMENTTHREADED 0x2
// Zero, so it cannot be tested with a mask; it means that COINIT_APARTMENTTHREADED is absent.
#define COINIT_MULTITHREADED 0x0

#ifndef CO_E_IIDSTRING
#define CO_E_IIDSTRING QB_HR(0x800401F4)
#endif

using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, void**);
using LPFNCANUNLOADNOW = HRESULT (*)();

extern "C" {
// A repeated call on a thread answers S_FALSE, which still counts as success and needs its own
// CoUninitialize.
QB_API HRESULT CoInitialize(void* reserved);
QB_API HRESULT CoInitializeEx(void* reserved, DWORD coInit);
QB_API void CoUninitialize();
// Reads HKCR\CLSID\{clsid}\InprocServer32 of the current machine, loads the
// library through the platform loader and asks its DllGetClassObject; classes
// registered in-process with qb::RegisterInprocClass come first.
QB_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv);
QB_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv);
QB_API void CoFreeUnusedLibraries();
QB_API HRESULT CoCreateGuid(GUID* guid);
QB_API void* CoTaskMemAlloc(SIZE_T cb);
// On failure the old block stays allocated, so keep the old pointer until the result is known to
// be non-null.
QB_API void* CoTaskMemRealloc(void* pv, SIZE_T cb);
QB_API void CoTaskMemFree(void* pv);
QB_API HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
QB_API HRESULT IIDFromString(LPCOLESTR text, IID* iid);
QB_API HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The braced form has 38 characters, so cchMax must be at least 39 with the NUL; a smaller buffer
// yields 0.
QB_API int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax);
QB_API HRESULT StringFromIID(REFIID iid, LPOLESTR* text);  // CoTaskMemFree the result
QB_API HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);  // CoTaskMemFree the result
QB_API HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);  // CoTaskMemFree the result

// Interlocked operations (sequentially consistent).
QB_API LONG InterlockedIncrement(LONG volatile* p);
QB_API LONG InterlockedDecrement(LONG volatile* p);
QB_API LONG InterlockedExchange(LONG volatile* p, LONG value);
// Answers the value found before the call, so the exchange took place exactly when the answer
// equals comparand.
QB_API LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
// Answers the value before the addition, where InterlockedIncrement answers the new one: with 5
// stored and 3 added it returns 5 and leaves 8.
QB_API LONG InterlockedExchangeAdd(LONG volatile* p, LONG value);
QB_API void* InterlockedExchangePointer(void* volatile* p, void* value);

// BSTR: a length-prefixed UTF-16 string that may hold NULs.
QB_API BSTR SysAllocString(const OLECHAR* s);
QB_API BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
// Here len counts bytes and the data is copied without conversion, so the result may hold an odd
// number of bytes.
QB_API BSTR SysAllocStringByteLen(const char* s, UINT len);
QB_API INT SysReAllocString(BSTR* p, const OLECHAR* s);
QB_API INT SysReAllocStringLen(BSTR* p, const OLECHAR* s, UINT len);
QB_API void SysFreeString(BSTR s);
// Counts UTF-16 units from the length prefix, so embedded NULs count too; for u"ab" this is 2 and
// SysStringByteLen is 4.
QB_API UINT SysStringLen(BSTR s);
QB_API UINT SysStringByteLen(BSTR s);
}

// ---- VARIANT ------------------------------------------------------------------
using VARTYPE = USHORT;
enum VARENUM : USHORT {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_CLSID = 72,
    VT_ARRAY = 0x2000,
    // A flag combined with a base type: VT_BYREF | VT_BSTR is 0x4008 and selects pbstrVal, which
    // points at the caller's storage.
    VT_BYREF = 0x4000,
};

// A forward declaration is enough for the pointer in VARIANT; win/automation.h includes this
// header and defines the interface.
struct IDispatch;
struct VARIANT {
    // Tells which union member is valid, so set it together with the value. With the three
    // reserved words it fills 8 bytes, which puts the union at offset 8.
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        char cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        LONG* plVal;
        BSTR* pbstrVal;
        VARIANT_BOOL* pboolVal;
        DATE* pdate;
        VARIANT* pvarVal;
        void* byref;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// These macros only name a field and never check vt, so test V_VT before reading a value.
#define V_VT(v) ((v)->vt)
#define V_BSTR(v) ((v)->bstrVal)
#define V_I4(v) ((v)->lVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_DATE(v) ((v)->date)
#define V_UI2(v) ((v)->uiVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_UNKNOWN(v) ((v)->punkVal)

extern "C" {
// Overwrites vt without releasing anything, so it is for fresh storage; a VARIANT that owns a
// value needs VariantClear.
QB_API void VariantInit(VARIANT* v);
QB_API HRESULT VariantClear(VARIANT* v);
// The destination is cleared first and must therefore be initialised. Strings are duplicated and
// interface pointers gain a reference, so both sides need their own VariantClear.
QB_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
}
