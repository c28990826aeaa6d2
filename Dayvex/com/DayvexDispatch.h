// The automation tables of the three dual interfaces: IDispatch of every
// object is served from these (names, DISPIDs, parameter types), while the
// type library DayvexLib is registered.
#pragma once

#include "IDayvex.h"

#include <qb/dispatch.h>

extern const qb::DispTable g_DayvexManagerDispatch;
extern const qb::DispTable g_DayvexCollectionDispatch;
extern const qb::DispTable g_DayvexItemDispatch;

// The four IDispatch methods over a table, for a class that implements one
// dual interface.
#define DAYVEX_IMPLEMENT_IDISPATCH(table)                                                                         \
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override { return qb::DispGetTypeInfoCount(table, pctinfo); }   \
    STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {                             \
        return qb::DispGetTypeInfo(table, iTInfo, lcid, ppTInfo);                                                 \
    }                                                                                                            \
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId)        \
        override {                                                                                               \
        return qb::DispGetIDsOfNames(table, riid, rgszNames, cNames, lcid, rgDispId);                             \
    }                                                                                                            \
    STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,        \
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {                    \
        return qb::DispInvoke(table, this, dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, \
                              puArgErr);                                                                         \
    }
