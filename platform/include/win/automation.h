// OLE Automation stand-in: IDispatch and the type-library interfaces, the
// automation date conversions, type-library loading and registration, and the
// table-driven IDispatch engine that the system's dual interfaces use.
//
// Type libraries are kept in a text description of our own (the TYPELIB
// resource of a module, or a file), see the grammar in
// platform/src/automation/typelib_text.cpp. Interfaces marked dual or
// oleautomation are registered as marshalled through the type library
// (ProxyStubClsid32 = the universal marshaler's class).
#pragma once

#include <win/com.h>
#include <win/types.h>

using DISPID = LONG;
using MEMBERID = DISPID;
using HREFTYPE = DWORD;

#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define MEMBERID_NIL DISPID_UNKNOWN

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

#define TYPE_E_REGISTRYACCESS QB_HR(0x8002801C)
#define TYPE_E_CANTLOADLIBRARY QB_HR(0x80029C4A)
#define TYPE_E_INVDATAREAD QB_HR(0x80028018)
#define TYPE_E_UNSUPFORMAT QB_HR(0x80028019)
#define TYPE_E_IOERROR QB_HR(0x80028CA2)

struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

struct ITypeInfo;
struct ITypeLib;

struct IDispatch : IUnknown {
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) PURE;
    STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) PURE;
    STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                      VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) PURE;

protected:
    ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;

enum TYPEKIND {
    TKIND_ENUM = 0,
    TKIND_RECORD = 1,
    TKIND_MODULE = 2,
    TKIND_INTERFACE = 3,
    TKIND_DISPATCH = 4,
    TKIND_COCLASS = 5,
    TKIND_ALIAS = 6,
    TKIND_UNION = 7,
    TKIND_MAX = 8
};

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

enum TYPEFLAGS : WORD {
    TYPEFLAG_FAPPOBJECT = 0x1,
    TYPEFLAG_FCANCREATE = 0x2,
    TYPEFLAG_FLICENSED = 0x4,
    TYPEFLAG_FPREDECLID = 0x8,
    TYPEFLAG_FHIDDEN = 0x10,
    TYPEFLAG_FCONTROL = 0x20,
    TYPEFLAG_FDUAL = 0x40,
    TYPEFLAG_FNONEXTENSIBLE = 0x80,
    TYPEFLAG_FOLEAUTOMATION = 0x100,
};

enum INVOKEKIND { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };

// The fields of the platform's TYPEATTR that this stand-in fills; the rest of
// the original structure (sizes of instances, alignment, IDL descriptions) has
// no meaning for a text-described library and is left out.
struct TYPEATTR {
    GUID guid;
    LCID lcid;
    MEMBERID memidConstructor;
    MEMBERID memidDestructor;
    TYPEKIND typekind;
    WORD cFuncs;
    WORD cVars;
    WORD cImplTypes;
    WORD wTypeFlags;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
};

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

// ITypeInfo as far as the system and the stand-in use it: type attributes,
// documentation, member names and name-to-DISPID mapping. The original's
// remaining members (function and variable descriptions, reference types,
// instance creation) are not declared because nothing here calls them.
struct ITypeInfo : IUnknown {
    STDMETHOD(GetTypeAttr)(TYPEATTR** ppTypeAttr) PURE;
    STDMETHOD(GetNames)(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) PURE;
    STDMETHOD(GetIDsOfNames)(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) PURE;
    STDMETHOD(GetDocumentation)(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) PURE;
    STDMETHOD(GetContainingTypeLib)(ITypeLib** ppTLib, UINT* pIndex) PURE;
    STDMETHOD_(void, ReleaseTypeAttr)(TYPEATTR* pTypeAttr) PURE;

protected:
    ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
    STDMETHOD_(UINT, GetTypeInfoCount)() PURE;
    STDMETHOD(GetTypeInfo)(UINT index, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetTypeInfoType)(UINT index, TYPEKIND* pTKind) PURE;
    STDMETHOD(GetTypeInfoOfGuid)(REFGUID guid, ITypeInfo** ppTInfo) PURE;
    STDMETHOD(GetLibAttr)(TLIBATTR** ppTLibAttr) PURE;
    STDMETHOD(GetDocumentation)(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                BSTR* pBstrHelpFile) PURE;
    STDMETHOD_(void, ReleaseTLibAttr)(TLIBATTR* pTLibAttr) PURE;

protected:
    ~ITypeLib() = default;
};
using LPTYPELIB = ITypeLib*;
using LPTYPEINFO = ITypeInfo*;

extern "C" {
QB_API extern const IID IID_IDispatch;
QB_API extern const IID IID_ITypeInfo;
QB_API extern const IID IID_ITypeLib;
// The universal marshaler ("PSOAInterface"): the proxy/stub class recorded
// for every interface that marshals through its type library.
QB_API extern const CLSID CLSID_PSOAInterface;

// OLE Automation dates: days since 1899-12-30, the fraction the time of day.
// Before 1899-12-30 the whole part counts days back and the fraction still
// counts forward from midnight (-1.25 is 1899-12-29 06:00). Valid from
// 0100-01-01 to 9999-12-31; anything else (NaN and infinities included)
// fails with FALSE. Times are rounded to whole seconds; milliseconds are
// neither read nor written.
QB_API INT VariantTimeToSystemTime(DATE vtime, LPSYSTEMTIME lpSystemTime);
QB_API INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DATE* pvtime);

// Type libraries. szFile is a module path (its TYPELIB resource 1, or the
// resource numbered after a trailing "\N") or a description file.
QB_API HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
QB_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
QB_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
QB_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
}
