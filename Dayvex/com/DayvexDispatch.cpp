/*
 * Describes the manager, collection and item interfaces as tables from which IDispatch calls are
 * served. Each row joins a DISPID, a name, a call kind and any parameter types to a lambda, which
 * casts the IDispatch pointer back to its interface, unpacks the arguments and makes the ordinary
 * interface call. The lambda passes the HRESULT on unchanged and, where there is a result,
 * delivers it in a VARIANT. The three tables at the end tie these rows to their interface and type
 * library identifiers.
 */
#include "DayvexDispatch.h"

#include <qb/dispatch.h>

namespace {

// These downcasts are unchecked: each is valid only for an object that implements that very
// interface. This holds because DAYVEX_IMPLEMENT_IDISPATCH passes this together with the table its
// class names.
IDayvexManager* Manager(IDispatch* self) { return static_cast<IDayvexManager*>(self); }
IDayvexCollection* Collection(IDispatch* self) { return static_cast<IDayvexCollection*>(self); }
IDayvexItem* Item(IDispatch* self) { return static_cast<IDayvexItem*>(self); }

// An [out, retval] interface pointer travels as VT_DISPATCH (the interfaces
// are dual). The call is made before, so that the pointer is its result.
template <class T>
HRESULT ReturnObject(HRESULT hr, T* object, VARIANT* result) {
    // The reference obtained by the call moves into result without another AddRef, so clearing the
    // VARIANT releases the object. On failure result stays as it came.
    if (SUCCEEDED(hr)) {
        result->vt = VT_DISPATCH;
        result->pdispVal = object;
    }
    return hr;
}

// The lambdas read the union member that fits the type given here without looking at vt, so the
// two must change together: VT_BSTR goes with bstrVal, VT_I4 with lVal, VT_BOOL with boolVal.
const qb::DispParam kManagerInitialize[] = {{u"lpszDayvex", VT_BSTR}};
const qb::DispParam kManagerOpen[] = {{u"itemID", VT_BSTR}};
const qb::DispParam kManagerNew[] = {{u"itemType", VT_I4}};
const qb::DispParam kManagerCommit[] = {{u"bForceSave", VT_BOOL}};

// The number after the parameter table is its length and limits the indexes a lambda may use: 1
// allows a[0], while 0 goes with a null table.
const qb::DispMember kManagerMembers[] = {
    {DISPID_DAYVEXMANAGER_INITIALIZE, u"Initialize", DISPATCH_METHOD, kManagerInitialize, 1,
     [](IDispatch* s, VARIANT* a, VARIANT*) { return Manager(s)->Initialize(a[0].bstrVal); }},
    {DISPID_DAYVEXMANAGER_GETCOLLECTION, u"GetCollection", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT* r) {
         IDayvexCollection* c = nullptr;
         HRESULT hr = Manager(s)->GetCollection(&c);
         return ReturnObject(hr, c, r);
     }},
    {DISPID_DAYVEXMANAGER_OPEN, u"Open", DISPATCH_METHOD, kManagerOpen, 1,
     [](IDispatch* s, VARIANT* a, VARIANT* r) {
         IDayvexItem* i = nullptr;
         HRESULT hr = Manager(s)->Open(a[0].bstrVal, &i);
         return ReturnObject(hr, i, r);
     }},
    {DISPID_DAYVEXMANAGER_NEW, u"New", DISPATCH_METHOD, kManagerNew, 1,
     [](IDispatch* s, VARIANT* a, VARIANT* r) {
         IDayvexItem* i = nullptr;
         HRESULT hr = Manager(s)->New(a[0].lVal, &i);
         return ReturnObject(hr, i, r);
     }},
    {DISPID_DAYVEXMANAGER_COMMITCHANGES, u"CommitChanges", DISPATCH_METHOD, kManagerCommit, 1,
     [](IDispatch* s, VARIANT* a, VARIANT*) { return Manager(s)->CommitChanges(a[0].boolVal); }},
    {DISPID_DAYVEXMANAGER_MODIFIED, u"Modified", DISPATCH_PROPERTYGET, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT* r) {
         VARIANT_BOOL v = VARIANT_FALSE;
         HRESULT hr = Manager(s)->get_Modified(&v);
         if (SUCCEEDED(hr)) {
             r->vt = VT_BOOL;
             r->boolVal = v;
         }
         return hr;
     }},
    {DISPID_DAYVEXMANAGER_FILENAME, u"FileName", DISPATCH_PROPERTYGET, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT* r) {
         BSTR v = nullptr;
         HRESULT hr = Manager(s)->get_FileName(&v);
         // The string is handed over, not copied, so clearing the VARIANT frees it. The type is
         // set only on success, so a failed call never marks result as owning a string.
         if (SUCCEEDED(hr)) {
             r->vt = VT_BSTR;
             r->bstrVal = v;
         }
         return hr;
     }},
};

const qb::DispMember kCollectionMembers[] = {
    {DISPID_DAYVEXCOLLECTION_GETCURRENT, u"GetCurrent", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT* r) {
         IDayvexItem* i = nullptr;
         HRESULT hr = Collection(s)->GetCurrent(&i);
         return ReturnObject(hr, i, r);
     }},
    {DISPID_DAYVEXCOLLECTION_NEXT, u"Next", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT*) { return Collection(s)->Next(); }},
    {DISPID_DAYVEXCOLLECTION_RESET, u"Reset", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT*) { return Collection(s)->Reset(); }},
    {DISPID_DAYVEXCOLLECTION_REMOVEALL, u"RemoveAll", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT*) { return Collection(s)->RemoveAll(); }},
    {DISPID_DAYVEXCOLLECTION_GETCOUNT, u"GetCount", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT* r) {
         LONG n = 0;
         HRESULT hr = Collection(s)->GetCount(&n);
         if (SUCCEEDED(hr)) {
             r->vt = VT_I4;
             r->lVal = n;
         }
         return hr;
     }},
};

const qb::DispParam kItemGet[] = {{u"propName", VT_BSTR}};
// Entries stand in the order of the method's arguments, so a[0] is the name and a[1] the value.
// VT_VARIANT leaves the value's own type open; checking and converting it is left to the item's
// Put.
const qb::DispParam kItemPut[] = {{u"propName", VT_BSTR}, {u"propValue", VT_VARIANT}};

// GetProperty receives the result VARIANT directly, because the type of the value depends on the
// property asked for.
const qb::DispMember kItemMembers[] = {
    {DISPID_DAYVEXITEM_GETPROPERTY, u"GetProperty", DISPATCH_METHOD, kItemGet, 1,
     [](IDispatch* s, VARIANT* a, VARIANT* r) { return Item(s)->GetProperty(a[0].bstrVal, r); }},
    {DISPID_DAYVEXITEM_PUTPROPERTY, u"PutProperty", DISPATCH_METHOD, kItemPut, 2,
     [](IDispatch* s, VARIANT* a, VARIANT*) { return Item(s)->PutProperty(a[0].bstrVal, a[1]); }},
    {DISPID_DAYVEXITEM_DELETE, u"Delete", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT*) { return Item(s)->Delete(); }},
    {DISPID_DAYVEXITEM_SAVE, u"Save", DISPATCH_METHOD, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT*) { return Item(s)->Save(); }},
};

}  // namespace

// The extern declarations in the header give these const tables external linkage; without them
// each would be local to this file. The row counts come from sizeof, so a new row is counted
// without further change.
const qb::DispTable g_DayvexManagerDispatch = {&IID_IDayvexManager, &LIBID_DayvexLib, DAYVEXLIB_MAJOR, DAYVEXLIB_MINOR,
                                               kManagerMembers, sizeof kManagerMembers / sizeof kManagerMembers[0]};
const qb::DispTable g_DayvexCollectionDispatch = {&IID_IDayvexCollection, &LIBID_DayvexLib, DAYVEXLIB_MAJOR,
                                                  DAYVEXLIB_MINOR, kCollectionMembers,
                                                  sizeof kCollectionMembers / sizeof kCollectionMembers[0]};
const qb::DispTable g_DayvexItemDispatch = {&IID_IDayvexItem, &LIBID_DayvexLib, DAYVEXLIB_MAJOR, DAYVEXLIB_MINOR,
                                            kItemMembers, sizeof kItemMembers / sizeof kItemMembers[0]};
