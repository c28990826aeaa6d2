/*
 * Drives a dual object whose IDispatch methods all forward to the qb::Disp functions with one
 * static table. The table supplies names, parameter types and handlers, while the type library
 * text supplies the description that must be registered before any of those calls work. The
 * fixture registers that library once for the suite, and its Call helper packs arguments, invokes
 * the object and frees them. The tests cover name lookup, argument conversion, error codes and
 * what happens once the registration is gone.
 */
#include <qb/dispatch.h>
#include <win/windows.h>

#include <qb/modules.h>
#include <qb/resources.h>
#include <qb/text.h>

#include <gtest/gtest.h>

#include <climits>

namespace {

// The DISPIDs, names and parameter types here mirror kMembers below, and the two GUIDs mirror
// kLibId and kIid. Change them together, since the table finds its library by those ids.
const char kLib[] = R"(library QbDispLib {5C1B2A3D-0000-4000-8000-00000000D150} version 1.0 lcid 0
interface IQbCalc {5C1B2A3D-0000-4000-8000-00000000D151} base IDispatch flags dual
  method 1 Add
    param in long a
    param in long b
    param out,retval long* sum
  propget 2 Name
    param out,retval BSTR* value
  propput 2 Name
    param in BSTR value
  method 3 Refuse
end
)";
const qb::StringResource kNoStrings[] = {{1, u""}};
// The size leaves out the literal's closing zero, so the parser gets the text alone.
const qb::Resource kLibResource[] = {{u"TYPELIB", MAKEINTRESOURCEW(1), kLib, sizeof kLib - 1}};
const qb::ResourceTable kLibTable = {kNoStrings, 1, kLibResource, 1};
constexpr GUID kLibId = {0x5C1B2A3D, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x50}};
constexpr IID kIid = {0x5C1B2A3D, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x51}};

// A dual object served from a table.
struct Calc : IDispatch {
    std::u16string name = u"calc";
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The counts are fixed because the object lives inside the fixture and must not delete itself
    // when a caller releases it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override;
    STDMETHODIMP GetTypeInfo(UINT i, LCID l, ITypeInfo** p) override;
    STDMETHODIMP GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override;
    STDMETHODIMP Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override;
};

// Parameters stand in declaration order, and the handlers index their arguments the same way: a[0]
// is a and a[1] is b, even though callers pass them reversed.
const qb::DispParam kAdd[] = {{u"a", VT_I4}, {u"b", VT_I4}};
const qb::DispParam kPut[] = {{u"value", VT_BSTR}};
// Name has two rows with DISPID 2, told apart by the get or put flag.
const qb::DispMember kMembers[] = {
    {1, u"Add", DISPATCH_METHOD, kAdd, 2,
     [](IDispatch*, VARIANT* a, VARIANT* r) -> HRESULT {
         // The sum is made in 64 bits so that it can be tested before narrowing: INT_MAX + 1 gives
         // 2147483648 here, where 32-bit signed addition would be undefined.
         long long sum = static_cast<long long>(a[0].lVal) + a[1].lVal;
         if (sum > INT_MAX || sum < INT_MIN) return DISP_E_OVERFLOW;
         r->vt = VT_I4;
         r->lVal = static_cast<LONG>(sum);
         return S_OK;
     }},
    {2, u"Name", DISPATCH_PROPERTYGET, nullptr, 0,
     [](IDispatch* s, VARIANT*, VARIANT* r) -> HRESULT {
         r->vt = VT_BSTR;
         // The result is a fresh BSTR that the caller frees; the object keeps its own copy of the
         // name.
         r->bstrVal = SysAllocString(static_cast<Calc*>(s)->name.c_str());
         return S_OK;
     }},
    {2, u"Name", DISPATCH_PROPERTYPUT, kPut, 1,
     [](IDispatch* s, VARIANT* a, VARIANT*) -> HRESULT {
         // A null BSTR stands for empty text, and a string can't be assigned from a null pointer.
         static_cast<Calc*>(s)->name = a[0].bstrVal ? a[0].bstrVal : u"";
         return S_OK;
     }},
    {3, u"Refuse", DISPATCH_METHOD, nullptr, 0, [](IDispatch*, VARIANT*, VARIANT*) { return E_ACCESSDENIED; }},
};
// The 4 counts rows of kMembers, not distinct DISPIDs, so it must grow with each row added.
const qb::DispTable kTable = {&kIid, &kLibId, 1, 0, kMembers, 4};

// These bodies stand below the table because they use it, while the table's handlers need the
// complete Calc type above.
STDMETHODIMP Calc::GetTypeInfoCount(UINT* n) { return qb::DispGetTypeInfoCount(kTable, n); }
STDMETHODIMP Calc::GetTypeInfo(UINT i, LCID l, ITypeInfo** p) { return qb::DispGetTypeInfo(kTable, i, l, p); }
STDMETHODIMP Calc::GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) {
    return qb::DispGetIDsOfNames(kTable, r, n, c, l, d);
}
STDMETHODIMP Calc::Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) {
    return qb::DispInvoke(kTable, this, id, r, l, f, p, v, e, a);
}

VARIANT Long(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
// The variant returned owns its BSTR. Handing it to Call passes that ownership on.
VARIANT Text(const char16_t* s) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(s);
    return x;
}

class Dispatch : public ::testing::Test {
protected:
    // The module must be registered first, as LoadTypeLib finds the library under that module's
    // name. NeedsTheRegisteredTypeLibrary calls this again to restore the registration.
    static void SetUpTestSuite() {
        qb::RegisterBuiltinModule(u"qbdisplib.dll", {}, &kLibTable);
        ITypeLib* tl = nullptr;
        ASSERT_EQ(LoadTypeLib(u"qbdisplib.dll", &tl), S_OK);
        ASSERT_EQ(RegisterTypeLib(tl, u"qbdisplib.dll", u""), S_OK);
        tl->Release();
    }
    static void TearDownTestSuite() { UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32); }

    // args go in IDispatch order, last parameter first. DISPIDs in named belong to the first
    // entries of args, and the entries after them are positional.
    HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr, UINT* argErr = nullptr,
                 EXCEPINFO* excep = nullptr, std::vector<DISPID> named = {}) {
        DISPPARAMS dp{args.data(), named.data(), static_cast<UINT>(args.size()), static_cast<UINT>(named.size())};
        HRESULT hr = calc.Invoke(id, GUID_NULL, 0, flags, &dp, result, excep, argErr);
        // This frees the BSTRs of the arguments. For a by-reference argument it only resets the
        // type and leaves the caller's value alone.
        for (VARIANT& a : args) VariantClear(&a);
        return hr;
    }
    Calc calc;
};

TEST_F(Dispatch, NamesMatchCaseInsensitively) {
    // The first name is the member and the others are its parameters. So ids[0] is the DISPID of
    // Add, while ids[1] and ids[2] are the positions of b and a.
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"aDD"), const_cast<LPOLESTR>(u"B"), const_cast<LPOLESTR>(u"a")};
    DISPID ids[3];
    ASSERT_EQ(calc.GetIDsOfNames(GUID_NULL, names, 3, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Subtract")};
    EXPECT_EQ(calc.GetIDsOfNames(GUID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    // The interface id argument is reserved and must be GUID_NULL, so even the object's own
    // interface id is refused.
    EXPECT_EQ(calc.GetIDsOfNames(kIid, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
    UINT count = 0;
    EXPECT_EQ(calc.GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(calc.GetTypeInfo(0, 0, &ti), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    // The table holds no interface name, so this text has to come from the registered library.
    EXPECT_EQ(std::u16string(name), u"IQbCalc");
    SysFreeString(name);
    ti->Release();
}

TEST_F(Dispatch, InvokeCoercesArgumentsAndAnswersTheDispatchErrors) {
    VARIANT r;
    VariantInit(&r);
    // Arguments arrive in reverse order; text converts to numbers.
    ASSERT_EQ(Call(1, DISPATCH_METHOD, {Long(2), Text(u"40")}, &r), S_OK);
    // Read from the back, a is the text "40" and b is 2.
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
    // A by-reference argument is read through its pointer.
    LONG byref = 5;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_I4 | VT_BYREF;
    ref.plVal = &byref;
    // Some callers can't tell a method from a property get and set both flags; a method must still
    // be found. Here a is read as 5 and b is 1.
    ASSERT_EQ(Call(1, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {Long(1), ref}, &r), S_OK);
    EXPECT_EQ(r.lVal, 6);

    // An argErr of 99 means that Invoke must leave the caller's value untouched.
    struct Case {
        DISPID id;
        WORD flags;
        std::vector<VARIANT> args;
        std::vector<DISPID> named;
        HRESULT hr;
        UINT argErr;
    };
    std::vector<Case> cases;
    cases.push_back({9, DISPATCH_METHOD, {}, {}, DISP_E_MEMBERNOTFOUND, 99});
    cases.push_back({1, DISPATCH_PROPERTYPUT, {Long(1), Long(2)}, {}, DISP_E_MEMBERNOTFOUND, 99});
    cases.push_back({1, DISPATCH_METHOD, {Long(1)}, {}, DISP_E_BADPARAMCOUNT, 99});
    // argErr is an index into the reversed array, not a parameter number: "forty" is meant for a,
    // the first parameter, but sits at index 1.
    cases.push_back({1, DISPATCH_METHOD, {Long(1), Text(u"forty")}, {}, DISP_E_TYPEMISMATCH, 1});
    cases.push_back({1, DISPATCH_METHOD, {Text(u"99999999999"), Long(1)}, {}, DISP_E_OVERFLOW, 0});
    cases.push_back({1, DISPATCH_METHOD, {Long(1), Long(2)}, {7}, DISP_E_PARAMNOTFOUND, 0});
    // A property put must name its value with DISPID_PROPERTYPUT; without that name it is refused.
    cases.push_back({2, DISPATCH_PROPERTYPUT, {Text(u"x")}, {}, DISP_E_PARAMNOTFOUND, 99});
    for (Case& c : cases) {
        UINT argErr = 99;
        VARIANT out;
        VariantInit(&out);
        // Call gets a shallow copy of c.args and frees the BSTRs both share, so c.args must not be
        // read or cleared afterwards.
        EXPECT_EQ(Call(c.id, c.flags, c.args, &out, &argErr, nullptr, c.named), c.hr) << c.id;
        EXPECT_EQ(argErr, c.argErr) << c.id;
        EXPECT_EQ(out.vt, VT_EMPTY);
    }
    // The thunk's own overflow passes through.
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {Long(INT_MAX), Long(1)}, &r), DISP_E_OVERFLOW);
    // Named arguments by their parameter DISPIDs (from GetIDsOfNames) come
    // first; the positional ones fill the parameters from the first.
    ASSERT_EQ(Call(1, DISPATCH_METHOD, {Long(100), Long(3)}, &r, nullptr, nullptr, {1}), S_OK);
    // The name 1 sends 100 to b, and the positional 3 fills a.
    EXPECT_EQ(r.lVal, 103);
    // Here 100 is named for a, and the positional 3 also starts at a, which leaves b without a
    // value.
    EXPECT_EQ(Call(1, DISPATCH_METHOD, {Long(100), Long(3)}, &r, nullptr, nullptr, {0}), DISP_E_PARAMNOTFOUND);
}

TEST_F(Dispatch, PropertiesAndFailures) {
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, {Text(u"renamed")}, nullptr, nullptr, nullptr, {DISPID_PROPERTYPUT}), S_OK);
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(std::u16string(r.bstrVal), u"renamed");
    VariantClear(&r);
    // A put of a number converts it to the declared text.
    ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, {Long(7)}, nullptr, nullptr, nullptr, {DISPID_PROPERTYPUT}), S_OK);
    EXPECT_EQ(calc.name, u"7");
    EXCEPINFO ei;
    // With an EXCEPINFO to fill, the handler's failure goes into scode and the call reports
    // DISP_E_EXCEPTION. Without one, as two lines further down, the handler's own code comes back.
    EXPECT_EQ(Call(3, DISPATCH_METHOD, {}, &r, nullptr, &ei), DISP_E_EXCEPTION);
    EXPECT_EQ(ei.scode, E_ACCESSDENIED);
    EXPECT_EQ(Call(3, DISPATCH_METHOD, {}, &r), E_ACCESSDENIED);
    // Both calls pass null parameters, so this pair fixes the order of checks: the interface id is
    // tested before the missing DISPPARAMS.
    EXPECT_EQ(calc.Invoke(3, kIid, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
    EXPECT_EQ(calc.Invoke(3, GUID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(Dispatch, NeedsTheRegisteredTypeLibrary) {
    ASSERT_EQ(UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32), S_OK);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"Add")};
    DISPID id;
    // Name lookup and Invoke could be answered from the table alone, yet they must fail too while
    // the library is unregistered.
    EXPECT_EQ(calc.GetIDsOfNames(GUID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(Call(3, DISPATCH_METHOD, {}), TYPE_E_LIBNOTREGISTERED);
    ITypeInfo* ti = nullptr;
    EXPECT_EQ(calc.GetTypeInfo(0, 0, &ti), TYPE_E_LIBNOTREGISTERED);
    // Puts back what the other tests rely on. The lookup that follows shows that the earlier
    // failure was not remembered.
    SetUpTestSuite();
    EXPECT_EQ(calc.GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
}

}  // namespace
