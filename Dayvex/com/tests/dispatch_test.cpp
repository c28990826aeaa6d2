// The automation surface through IDispatch, as a script client uses it.
#include "DayvexTestSupport.h"

#include <algorithm>
#include <vector>

namespace dayvextest {
namespace {

// Calls a member by name as a script engine does: the name is turned into a DISPID, then invoked.
// Arguments come in reading order and are cleared after the call, so callers pass fresh variants
// and keep only the result.
HRESULT Invoke(IDispatch* d, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result,
               EXCEPINFO* excep = nullptr) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = d->GetIDsOfNames(GUID_NULL, &n, 1, 0x409, &id);
    if (FAILED(hr)) return hr;
    // DISPPARAMS holds arguments last first: {SUMMARY, Scripted} must arrive with Scripted at
    // index 0.
    std::reverse(args.begin(), args.end());
    DISPPARAMS dp{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    hr = d->Invoke(id, GUID_NULL, 0x409, flags, &dp, result, excep, nullptr);
    for (VARIANT& a : args) VariantClear(&a);
    return hr;
}

using DayvexDispatchTest = DayvexTest;

TEST_F(DayvexDispatchTest, AScriptClientCreatesAndCommitsAnAppointment) {
    // A plain upcast without a new reference; the fixture still releases the manager.
    IDispatch* mgr = manager_;
    Var r;
    ASSERT_EQ(Invoke(mgr, u"initialize", DISPATCH_METHOD, {Text(u"Home")}, &r), S_OK);
    Var item;
    ASSERT_EQ(Invoke(mgr, u"NEW", DISPATCH_METHOD, {Text(u"1")}, &item), S_OK);  // "1" converts to long
    ASSERT_EQ(item.v.vt, VT_DISPATCH);
    // Borrowed from the variant, so item has to live as long as it is used.
    IDispatch* it = item.v.pdispVal;
    ASSERT_EQ(Invoke(it, u"PutProperty", DISPATCH_METHOD, {Text(u"SUMMARY"), Text(u"Scripted")}, &r), S_OK);
    ASSERT_EQ(Invoke(it, u"PutProperty", DISPATCH_METHOD, {Text(u"DTSTART"), Date(MakeDate(2009, 5, 12, 9))}, &r),
              S_OK);
    Var summary;
    // Script engines may set both flags when a call's result is used, so a method must accept the
    // pair. The property name is also found in lower case.
    ASSERT_EQ(Invoke(it, u"GetProperty", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {Text(u"summary")}, &summary), S_OK);
    ASSERT_EQ(summary.v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(summary.v.bstrVal), u"Scripted");
    ASSERT_EQ(Invoke(it, u"Save", DISPATCH_METHOD, {}, &r), S_OK);
    Var modified;
    ASSERT_EQ(Invoke(mgr, u"Modified", DISPATCH_PROPERTYGET, {}, &modified), S_OK);
    EXPECT_EQ(modified.v.vt, VT_BOOL);
    EXPECT_EQ(modified.v.boolVal, VARIANT_TRUE);
    // A failing method surfaces as an exception with its HRESULT.
    EXCEPINFO ei{};
    // The HRESULT of the method itself travels in scode, while Invoke returns the general
    // exception code.
    EXPECT_EQ(Invoke(it, u"GetProperty", DISPATCH_METHOD, {Text(u"NOPE")}, &r, &ei), DISP_E_EXCEPTION);
    EXPECT_EQ(ei.scode, E_INVALIDARG);
    // Wrong argument counts and types are the dispatch layer's answers.
    EXPECT_EQ(Invoke(it, u"PutProperty", DISPATCH_METHOD, {Text(u"SUMMARY")}, &r), DISP_E_BADPARAMCOUNT);
    // The text is converted to a long before New is called: "many" is no number, and 99999999999
    // lies above the limit of 2147483647, so the two fail with different codes.
    EXPECT_EQ(Invoke(mgr, u"New", DISPATCH_METHOD, {Text(u"many")}, &r), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Invoke(mgr, u"New", DISPATCH_METHOD, {Text(u"99999999999")}, &r), DISP_E_OVERFLOW);
    // The name itself resolves, or the answer would be DISP_E_UNKNOWNNAME as below; it is the put
    // that is refused.
    EXPECT_EQ(Invoke(mgr, u"FileName", DISPATCH_PROPERTYPUT, {Text(u"x")}, &r), DISP_E_MEMBERNOTFOUND);
    LPOLESTR unknown = const_cast<LPOLESTR>(u"Frobnicate");
    DISPID id;
    EXPECT_EQ(mgr->GetIDsOfNames(GUID_NULL, &unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    Var coll;
    ASSERT_EQ(Invoke(mgr, u"GetCollection", DISPATCH_METHOD, {}, &coll), S_OK);
    Var count;
    ASSERT_EQ(Invoke(coll.v.pdispVal, u"GetCount", DISPATCH_METHOD, {}, &count), S_OK);
    // The calendar began empty, so the one saved appointment is all it holds; the failed New calls
    // left nothing behind.
    EXPECT_EQ(count.v.lVal, 1);
    ASSERT_EQ(Invoke(mgr, u"CommitChanges", DISPATCH_METHOD, {Bool(false)}, &r), S_OK);
    EXPECT_NE(ReadCalendar(u"Home").find("SUMMARY:Scripted"), std::string::npos);
}

// Every member the type library describes has the same DISPID through the
// objects' own tables, by name, in any letter case.
TEST_F(DayvexDispatchTest, TablesAgreeWithTheTypeLibrary) {
    // Found through the registry by its LIBID, so this also shows that the server's registration
    // covers the type library.
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_DayvexLib, 1, 0, 0x409, &lib), S_OK);
    IDayvexItem* item = New(DAYVEX_ITEM_APPOINTMENT);
    IDayvexCollection* coll = nullptr;
    ASSERT_EQ(manager_->GetCollection(&coll), S_OK);
    // The table borrows its pointers; coll and item are released once at the end, and the manager
    // by TearDown.
    const struct {
        const IID* iid;
        IDispatch* object;
    } interfaces[] = {{&IID_IDayvexManager, manager_}, {&IID_IDayvexCollection, coll}, {&IID_IDayvexItem, item}};
    for (const auto& itf : interfaces) {
        ITypeInfo* ti = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*itf.iid, &ti), S_OK);
        // Two descriptions of one interface are compared: ti comes from the library, served from
        // the object. The object must describe the dual interface itself, under the same IID.
        ITypeInfo* served = nullptr;
        ASSERT_EQ(itf.object->GetTypeInfo(0, 0x409, &served), S_OK);
        TYPEATTR* a = nullptr;
        ASSERT_EQ(served->GetTypeAttr(&a), S_OK);
        EXPECT_EQ(a->guid, *itf.iid);
        EXPECT_EQ(a->wTypeFlags & TYPEFLAG_FDUAL, TYPEFLAG_FDUAL);
        served->ReleaseTypeAttr(a);
        served->Release();
        // Held until after the loop, because cFuncs is read there; the attributes of served were
        // given back first, so a can be used again.
        ASSERT_EQ(ti->GetTypeAttr(&a), S_OK);
        int members = 0;
        // Tries ids 1 to 9 and skips those without a member. The count is compared with cFuncs
        // below, so a member whose id lies outside this range makes the test fail instead of going
        // unchecked.
        for (MEMBERID memid = 1; memid <= 9; ++memid) {
            BSTR name = nullptr, doc = nullptr;
            if (ti->GetDocumentation(memid, &name, &doc, nullptr, nullptr) != S_OK) continue;
            ++members;
            std::u16string lower(name);
            // Lowers ASCII letters only, G (71) to g (103), which forces a lookup in a case that
            // differs from the library's.
            for (auto& ch : lower) ch = static_cast<char16_t>(ch >= u'A' && ch <= u'Z' ? ch + 32 : ch);
            LPOLESTR n = lower.data();
            DISPID id = DISPID_UNKNOWN;
            EXPECT_EQ(itf.object->GetIDsOfNames(GUID_NULL, &n, 1, 0, &id), S_OK) << qb::ToUtf8(name);
            EXPECT_EQ(id, memid) << qb::ToUtf8(name);
            std::u16string help(doc);
            // The help text must be the kind of member followed by its name, as in "method
            // GetCount".
            EXPECT_TRUE(help == u"method " + std::u16string(name) || help == u"property " + std::u16string(name));
            SysFreeString(name);
            SysFreeString(doc);
        }
        EXPECT_EQ(members, a->cFuncs);
        ti->ReleaseTypeAttr(a);
        ti->Release();
    }
    coll->Release();
    item->Release();
    lib->Release();
}

}  // namespace
}  // namespace dayvextest
