// The table-driven IDispatch of the stand-in: a dual interface's
// automation members described in a static table, served by the functions
// below.
#pragma once

#include <win/automation.h>

namespace qb {

// ---- Table-driven IDispatch ---------------------------------------------------
//
// A dual interface describes its automation members in a static table; the
// object's IDispatch methods hand the table to the functions below. Names are
// matched case-insensitively. Invoke checks the member, the flags, the
// argument count and the named arguments, converts every argument to the
// declared type with VariantChangeType (reporting DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW and the argument's index), calls the member's thunk and
// hands back its result. A failing member answers DISP_E_EXCEPTION with the
// member's HRESULT in EXCEPINFO::scode, or the HRESULT itself when the caller
// gave no EXCEPINFO. Every entry point first loads the registered type
// library of the table (TYPE_E_LIBNOTREGISTERED when it is not registered).

struct DispParam {
    const char16_t* name;
    VARTYPE vt;  // the declared type: VT_BSTR, VT_I4, VT_BOOL, VT_DATE, VT_VARIANT, ...
};

// args[i] holds parameter i (declaration order) already converted to its
// declared type; the engine owns and clears them. *result starts VT_EMPTY and
// belongs to the caller after a successful call.
using DispThunk = HRESULT (*)(IDispatch* self, VARIANT* args, VARIANT* result);

struct DispMember {
    DISPID id;
    const char16_t* name;
    WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
    const DispParam* params;
    UINT paramCount;
    DispThunk call;
};

struct DispTable {
    const IID* iid;
    const GUID* libid;
    WORD major;
    WORD minor;
    const DispMember* members;
    UINT memberCount;
};

QB_API HRESULT DispGetTypeInfoCount(const DispTable& table, UINT* pctinfo);
QB_API HRESULT DispGetTypeInfo(const DispTable& table, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo);
QB_API HRESULT DispGetIDsOfNames(const DispTable& table, REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                 DISPID* rgDispId);
QB_API HRESULT DispInvoke(const DispTable& table, IDispatch* self, DISPID id, REFIID riid, LCID lcid, WORD wFlags,
                          DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

}  // namespace qb
