// The table-driven IDispatch engine.
#include "typelib.h"

#include <qb/dispatch.h>
#include <qb/text.h>
#include <win/windows.h>

#include <new>
#include <vector>

namespace qb {
namespace {

// The gate: a table is served only while its type library is registered.
HRESULT CheckRegistered(const DispTable& t, LCID lcid, ITypeLib** keep = nullptr) {
    // LoadRegTypeLib gives one reference. It passes through keep to the caller, who must release
    // it, or is dropped at once when only the check is wanted.
    ITypeLib* tl = nullptr;
    HRESULT hr = LoadRegTypeLib(*t.libid, t.major, t.minor, lcid, &tl);
    if (FAILED(hr)) return hr;
    if (keep) *keep = tl;
    else tl->Release();
    return S_OK;
}

// The first row with the name wins; the accessors of one property may share it, and DispInvoke
// later picks between rows of one DISPID by flags.
const DispMember* FindByName(const DispTable& t, std::u16string_view name) {
    for (UINT i = 0; i < t.memberCount; ++i)
        if (EqualsNoCase(t.members[i].name, name)) return &t.members[i];
    return nullptr;
}

// A holder for the coerced arguments; cleared on every way out.
class Args {
public:
    explicit Args(UINT n) : v_(n) {
        for (VARIANT& a : v_) VariantInit(&a);
    }
    ~Args() {
        for (VARIANT& a : v_) VariantClear(&a);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    VARIANT* Data() { return v_.data(); }
    VARIANT& operator[](size_t i) { return v_[i]; }

private:
    std::vector<VARIANT> v_;
};

// The value an argument carries: a VT_BYREF argument is read through its
// pointer (a by-reference VARIANT holds the VARIANT itself).
bool Dereference(const VARIANT& in, VARIANT* view) {
    // view is a shallow, borrowed copy: it shares strings and interface pointers with in, so it
    // must not be cleared.
    if (!(in.vt & VT_BYREF)) {
        *view = in;
        return true;
    }
    if (!in.byref) return false;
    VARTYPE base = static_cast<VARTYPE>(in.vt & ~VT_BYREF);
    if (base == VT_VARIANT) return Dereference(*in.pvarVal, view);
    VariantInit(view);
    view->vt = base;
    switch (base) {
        case VT_I2: view->iVal = *static_cast<SHORT*>(in.byref); break;
        case VT_I4: view->lVal = *static_cast<LONG*>(in.byref); break;
        case VT_R4: view->fltVal = *static_cast<float*>(in.byref); break;
        case VT_R8: view->dblVal = *static_cast<double*>(in.byref); break;
        case VT_DATE: view->date = *static_cast<DATE*>(in.byref); break;
        case VT_BSTR: view->bstrVal = *static_cast<BSTR*>(in.byref); break;
        case VT_BOOL: view->boolVal = *static_cast<VARIANT_BOOL*>(in.byref); break;
        case VT_UI1: view->bVal = *static_cast<BYTE*>(in.byref); break;
        case VT_I1: view->cVal = *static_cast<char*>(in.byref); break;
        case VT_UI2: view->uiVal = *static_cast<USHORT*>(in.byref); break;
        case VT_UI4: view->ulVal = *static_cast<ULONG*>(in.byref); break;
        case VT_INT: view->intVal = *static_cast<INT*>(in.byref); break;
        case VT_UINT: view->uintVal = *static_cast<UINT*>(in.byref); break;
        case VT_I8: view->llVal = *static_cast<LONGLONG*>(in.byref); break;
        case VT_UI8: view->ullVal = *static_cast<ULONGLONG*>(in.byref); break;
        case VT_UNKNOWN: view->punkVal = *static_cast<IUnknown**>(in.byref); break;
        case VT_DISPATCH: view->pdispVal = *static_cast<IDispatch**>(in.byref); break;
        // Arrays by reference also end here, because VT_ARRAY is still set in base.
        default: return false;
    }
    return true;
}

HRESULT Coerce(const VARIANT& in, VARTYPE vt, VARIANT* out) {
    VARIANT view;
    if (!Dereference(in, &view)) return DISP_E_TYPEMISMATCH;
    // A VARIANT parameter keeps the argument's own type; VariantCopy gives out its own string or
    // reference, which Args later clears.
    if (vt == VT_VARIANT) return VariantCopy(out, &view);
    HRESULT hr = VariantChangeType(out, &view, 0, vt);
    if (FAILED(hr)) {
        VariantClear(out);
        // Anything but an overflow is a type mismatch to the caller.
        return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

}  // namespace

QB_API HRESULT DispGetTypeInfoCount(const DispTable&, UINT* pctinfo) {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

QB_API HRESULT DispGetTypeInfo(const DispTable& table, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    ITypeLib* tl = nullptr;
    HRESULT hr = CheckRegistered(table, lcid, &tl);
    if (FAILED(hr)) return hr;
    hr = tl->GetTypeInfoOfGuid(*table.iid, ppTInfo);
    tl->Release();
    return hr;
}

QB_API HRESULT DispGetIDsOfNames(const DispTable& table, REFIID riid, LPOLESTR* names, UINT cNames, LCID lcid,
                                 DISPID* ids) {
    if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids || cNames == 0) return E_INVALIDARG;
    HRESULT hr = CheckRegistered(table, lcid);
    if (FAILED(hr)) return hr;
    // names[0] is the member and the rest are its parameter names. A parameter's id is its
    // zero-based position, which DispInvoke uses directly as an index for named arguments.
    const DispMember* m = FindByName(table, WView(names[0]));
    hr = S_OK;
    ids[0] = m ? m->id : DISPID_UNKNOWN;
    if (!m) hr = DISP_E_UNKNOWNNAME;
    for (UINT i = 1; i < cNames; ++i) {
        ids[i] = DISPID_UNKNOWN;
        if (m)
            for (UINT p = 0; p < m->paramCount; ++p)
                if (EqualsNoCase(m->params[p].name, WView(names[i]))) ids[i] = static_cast<DISPID>(p);
        // The loop goes on after an unknown name so that every entry of ids is filled even when
        // the call fails.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

QB_API HRESULT DispInvoke(const DispTable& table, IDispatch* self, DISPID id, REFIID riid, LCID lcid, WORD flags,
                          DISPPARAMS* dp, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
    if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!dp || (dp->cArgs && !dp->rgvarg) || dp->cNamedArgs > dp->cArgs || (dp->cNamedArgs && !dp->rgdispidNamedArgs))
        return E_INVALIDARG;
    HRESULT hr = CheckRegistered(table, lcid);
    if (FAILED(hr)) return hr;

    // The member: its DISPID, and among the accessors of a property the one
    // the flags ask for.
    const DispMember* member = nullptr;
    // Rows sharing a DISPID are told apart by kind, so flags combining method and property get
    // match either, the earlier row winning.
    for (UINT i = 0; i < table.memberCount && !member; ++i)
        if (table.members[i].id == id && (flags & table.members[i].kind)) member = &table.members[i];
    if (!member) return DISP_E_MEMBERNOTFOUND;

    const bool put = member->kind == DISPATCH_PROPERTYPUT;
    // The count must match exactly, so there are no optional parameters; the mapping below relies
    // on it.
    if (dp->cArgs != member->paramCount) return DISP_E_BADPARAMCOUNT;

    try {
        // Which rgvarg entry feeds each parameter: named arguments first,
        // then the positional ones in reverse order.
        const UINT n = member->paramCount;
        std::vector<int> source(n, -1);
        const UINT positional = dp->cArgs - dp->cNamedArgs;
        // rgvarg holds positional arguments last to first. With three arguments and one named,
        // rgvarg[2] feeds parameter 0 and rgvarg[1] feeds parameter 1, while the named one sits at
        // rgvarg[0].
        for (UINT j = 0; j < positional; ++j) source[j] = static_cast<int>(dp->cArgs - 1 - j);
        for (UINT k = 0; k < dp->cNamedArgs; ++k) {
            DISPID named = dp->rgdispidNamedArgs[k];
            // The value of a property put travels as the named DISPID_PROPERTYPUT
            // and is the last parameter.
            UINT param = put && named == DISPID_PROPERTYPUT ? n - 1 : static_cast<UINT>(named);
            // Refuses unknown, out-of-range and doubly filled parameters. As the count equals n
            // and no slot is taken twice, no -1 is left in source when the loop ends.
            if ((named < 0 && !(put && named == DISPID_PROPERTYPUT)) || param >= n || source[param] != -1) {
                if (puArgErr) *puArgErr = k;
                return DISP_E_PARAMNOTFOUND;
            }
            source[param] = static_cast<int>(k);
        }
        // A put must name its value, even when positions alone would fill every parameter. For a
        // put with one index, rgvarg[0] is the value for parameter 1 and rgvarg[1] the index for
        // parameter 0.
        if (put) {
            bool valueNamed = false;
            for (UINT k = 0; k < dp->cNamedArgs; ++k)
                if (dp->rgdispidNamedArgs[k] == DISPID_PROPERTYPUT) valueNamed = true;
            if (!valueNamed) return DISP_E_PARAMNOTFOUND;
        }

        Args args(n);
        for (UINT p = 0; p < n; ++p) {
            // Conversion runs in parameter order, but the error index reported is the rgvarg
            // position, which is what the caller can look up.
            hr = Coerce(dp->rgvarg[source[p]], member->params[p].vt, &args[p]);
            if (FAILED(hr)) {
                if (puArgErr) *puArgErr = static_cast<UINT>(source[p]);
                return hr;
            }
        }

        VARIANT result;
        VariantInit(&result);
        hr = member->call(self, args.Data(), &result);
        // Only with pExcepInfo is the failure wrapped as DISP_E_EXCEPTION with the code in scode;
        // otherwise the member's own HRESULT comes back.
        if (FAILED(hr)) {
            VariantClear(&result);
            if (!pExcepInfo) return hr;
            *pExcepInfo = EXCEPINFO{};
            pExcepInfo->scode = hr;
            return DISP_E_EXCEPTION;
        }
        // Ownership of the result moves to the caller by plain assignment, so result is not
        // cleared on this path.
        if (pVarResult) {
            *pVarResult = result;  // the caller's VARIANT is empty on entry
        } else {
            VariantClear(&result);
        }
        return hr;
    } catch (const std::bad_alloc&) {
        // Allocation failures from the vectors are turned into an HRESULT, so that this exception
        // does not cross the COM call.
        return E_OUTOFMEMORY;
    }
}

}  // namespace qb
