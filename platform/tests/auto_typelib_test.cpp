/*
 * Follows a type library from its text description to a registered, loadable object. The first
 * tests call the parser directly with good and malformed text. The fixture then offers the same
 * description as a resource of a builtin module, and its tests load it, register it, inspect the
 * registry keys and type information, and remove it again. The last test loads descriptions from
 * disk, including one that doesn't match its registration. Registry keys outlive a single call, so
 * the tests clean up after themselves.
 */
#include "automation/typelib_desc.h"

#include <qb/registry.h>
#include <win/windows.h>

#include <qb/modules.h>
#include <qb/resources.h>
#include <qb/text.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace {

// A library of two interfaces (one dual) and a coclass, carried as the
// TYPELIB resource 1 of a builtin module.
const char kLib[] = R"(# test library
library QbTestLib {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6} version 1.2 lcid 0x409 helpstring "Qb Test 1.2"
importlib stdole2.tlb
interface IQbThing {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F7} base IDispatch flags dual,nonextensible helpstring "IQbThing Interface"
  method 1 Add helpstring "method Add"
    param in long a
    param in long b
    param out,retval long* sum
  propget 2 Name helpstring "property Name"
    param out,retval BSTR* value
  propput 2 Name helpstring "property Name"
    param in BSTR value
  method 3 Other
    param out,retval IQbHidden* other
end
interface IQbHidden {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F8} base IUnknown
end
coclass QbThing {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F9} noncreatable helpstring "QbThing Class"
  default IQbThing
end
)";
const qb::StringResource kNoStrings[] = {{1, u""}};
// The closing zero of the literal is left out of the size, as in the direct parser call below.
const qb::Resource kLibResource[] = {{u"TYPELIB", MAKEINTRESOURCEW(1), kLib, sizeof kLib - 1}};
const qb::ResourceTable kLibTable = {kNoStrings, 1, kLibResource, 1};

// These repeat GUIDs written as text in kLib: the library ends in F6 and IQbThing in F7. A change
// to one form needs the same change in the other.
constexpr GUID kLibId = {0x8A0C6E1A, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};
constexpr IID kIidThing = {0x8A0C6E1A, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF7}};

TEST(TypeLibText, ParsesTheDescription) {
    qb::automation::LibDesc lib;
    std::string error;
    ASSERT_EQ(qb::automation::ParseTypeLibText(kLib, sizeof kLib - 1, &lib, &error), S_OK) << error;
    EXPECT_EQ(lib.name, u"QbTestLib");
    EXPECT_EQ(lib.major, 1);
    EXPECT_EQ(lib.minor, 2);
    EXPECT_EQ(lib.lcid, 0x409u);
    ASSERT_EQ(lib.types.size(), 3u);
    const auto& thing = lib.types[0];
    // The text says only dual and nonextensible; the parser must add the oleautomation flag
    // itself, because dual implies it.
    EXPECT_EQ(thing.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE),
              TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE);
    // The get and the put of Name count as two functions, although they share DISPID 2.
    ASSERT_EQ(thing.funcs.size(), 4u);
    // Declared as long*, but the parser drops the pointer of a return value and keeps the type it
    // points to.
    EXPECT_EQ(thing.funcs[0].params[2].vt, VT_I4);
    EXPECT_TRUE(thing.funcs[0].params[2].retval);
    // IQbHidden is defined further down in the text, so types can be used before their definition.
    EXPECT_EQ(thing.funcs[3].params[0].vt, VT_UNKNOWN);  // not dual
    EXPECT_EQ(lib.types[2].kind, TKIND_COCLASS);
    // noncreatable takes away a flag that a coclass otherwise has.
    EXPECT_EQ(lib.types[2].flags & TYPEFLAG_FCANCREATE, 0);
}

TEST(TypeLibText, RejectsMalformedDescriptions) {
    // head and itf are valid openings, so a row built on them fails because of what it adds or
    // leaves out. The itf block stays open until its "end".
    const std::string head = "library L {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6} version 1.0 lcid 0\n";
    const std::string itf = "interface I {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F7} base IDispatch\n";
    // A repeated DISPID is an error for two methods, while the get and put pair in kLib is
    // accepted. The row ending in "param in long x" after a retval breaks the rule that the return
    // value comes last.
    const std::string bad[] = {
        "",
        "interface I {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F7} base IDispatch\nend\n",
        "library L {nope} version 1.0 lcid 0\n",
        "library L {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6} version 1 lcid 0\n",
        head + head,
        head + itf,                                                   // no end
        head + itf + "method 1 A\nmethod 1 B\nend\n",                 // DISPID twice
        head + itf + "method x A\nend\n",
        head + itf + "method 1 A\nparam in Widget w\nend\n",          // unknown type
        head + itf + "method 1 A\nparam out long w\nend\n",           // out without pointer
        head + itf + "method 1 A\nparam out,retval long* r\nparam in long x\nend\n",
        head + itf + "method 1 A helpstring \"open\nend\n",
        head + "interface I {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F7} base IMissing\nend\n",
        head + "coclass C {8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F9}\ndefault IMissing\nend\n",
        head + itf + "end\n" + itf + "end\n",                          // type twice
        head + "param in long x\n",
        head + "frobnicate\n",
    };
    for (const std::string& text : bad) {
        qb::automation::LibDesc lib;
        std::string error;
        EXPECT_EQ(qb::automation::ParseTypeLibText(text.data(), text.size(), &lib, &error), TYPE_E_INVDATAREAD) << text;
        // A failure must also explain itself, so the message can't be left empty.
        EXPECT_FALSE(error.empty());
    }
}

class TypeLibRegistration : public ::testing::Test {
protected:
    void SetUp() override { qb::RegisterBuiltinModule(u"qbtestlib.dll", {}, &kLibTable); }
    void TearDown() override {
        // The result is ignored because a test may already have removed the registration, or never
        // made it.
        UnRegisterTypeLib(kLibId, 1, 2, 0x409, SYS_WIN32);
    }
};

TEST_F(TypeLibRegistration, RegistersLoadsAndUnregisters) {
    ITypeLib* tl = nullptr;
    // Nothing is registered yet: making the module known in SetUp doesn't register its library.
    EXPECT_EQ(LoadRegTypeLib(kLibId, 1, 0, 0x409, &tl), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(LoadTypeLib(u"qbtestlib.dll", &tl), S_OK);
    ASSERT_EQ(RegisterTypeLib(tl, u"qbtestlib.dll", u"C:\\Help"), S_OK);
    tl->Release();

    auto& m = qb::Current();
    std::u16string s;
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, u"TypeLib\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6}\\1.2", u"", &s), 0);
    EXPECT_EQ(s, u"Qb Test 1.2");
    // The language is a key name in hexadecimal without a prefix, so 0x409 becomes "409".
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT,
                               u"TypeLib\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6}\\1.2\\409\\win32", u"", &s), 0);
    EXPECT_EQ(s, u"qbtestlib.dll");
    const char16_t* itf = u"Interface\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F7}";
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, itf, u"", &s), 0);
    EXPECT_EQ(s, u"IQbThing");
    // The proxy class and library version are written because IQbThing is dual, which makes it an
    // oleautomation interface.
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, std::u16string(itf) + u"\\ProxyStubClsid32", u"", &s), 0);
    EXPECT_EQ(s, u"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(qb::RegGetString(m, HKEY_CLASSES_ROOT, std::u16string(itf) + u"\\TypeLib", u"Version", &s), 0);
    EXPECT_EQ(s, u"1.2");
    // An interface that is neither dual nor oleautomation gets no marshaling keys.
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"Interface\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F8}"));

    // Version 1.0 is satisfied by 1.2; 2.0 and 1.3 are not registered.
    ASSERT_EQ(LoadRegTypeLib(kLibId, 1, 0, 0x407, &tl), S_OK);
    // Version 2.0 isn't registered either, so E_INVALIDARG shows that the null output is tested
    // before the lookup. The load just above asked for language 0x407 and still got the library
    // registered under 0x409.
    EXPECT_EQ(LoadRegTypeLib(kLibId, 2, 0, 0x409, nullptr), E_INVALIDARG);
    ITypeLib* other = nullptr;
    EXPECT_EQ(LoadRegTypeLib(kLibId, 2, 0, 0x409, &other), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(LoadRegTypeLib(kLibId, 1, 3, 0x409, &other), TYPE_E_LIBNOTREGISTERED);

    TLIBATTR* attr = nullptr;
    ASSERT_EQ(tl->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, kLibId);
    // The request was for 1.0, and the library handed back is the 1.2 one.
    EXPECT_EQ(attr->wMinorVerNum, 2);
    tl->ReleaseTLibAttr(attr);
    EXPECT_EQ(tl->GetTypeInfoCount(), 3u);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(tl->GetTypeInfoOfGuid(kIidThing, &ti), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    // Counts the functions that the description declares itself, without those inherited from
    // IDispatch.
    EXPECT_EQ(ta->cFuncs, 4);
    EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
    ti->ReleaseTypeAttr(ta);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"add"), const_cast<LPOLESTR>(u"B"), const_cast<LPOLESTR>(u"zz")};
    MEMBERID ids[3];
    // One unknown name fails the call, but the other ids are still filled in: Add has DISPID 1, B
    // is the parameter at position 1, and zz gets MEMBERID_NIL.
    EXPECT_EQ(ti->GetIDsOfNames(names, 3, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], MEMBERID_NIL);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(ti->GetDocumentation(2, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"Name");
    EXPECT_EQ(std::u16string(doc), u"property Name");
    SysFreeString(name);
    SysFreeString(doc);
    BSTR all[4];
    UINT n = 0;
    ASSERT_EQ(ti->GetNames(1, all, 4, &n), S_OK);
    // The method name comes with its three parameters, a, b and sum, so the return value counts as
    // well. The caller frees every string.
    EXPECT_EQ(n, 4u);
    for (UINT i = 0; i < n; ++i) SysFreeString(all[i]);
    ti->Release();
    tl->Release();

    ASSERT_EQ(UnRegisterTypeLib(kLibId, 1, 2, 0x409, SYS_WIN32), S_OK);
    // With its last version gone, the library's whole key must go, not just the 1.2 branch.
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, u"TypeLib\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6}"));
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_CLASSES_ROOT, itf));
    // A second removal finds nothing and fails, which is also what TearDown's call gets after this
    // test.
    EXPECT_EQ(UnRegisterTypeLib(kLibId, 1, 2, 0x409, SYS_WIN32), TYPE_E_REGISTRYACCESS);
}

TEST_F(TypeLibRegistration, LoadsFromDescriptionFilesAndRefusesOthers) {
    auto& m = qb::Current();
    std::string host;
    // The library is opened by its Windows path, but the test writes the file with a plain stream,
    // so it needs the matching host path.
    ASSERT_TRUE(m.HostPath(u"C:\\qbtest.tld", &host));
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before LoadTypeLib reads it.
        std::ofstream(host, std::ios::binary) << kLib;
    }
    ITypeLib* tl = nullptr;
    ASSERT_EQ(LoadTypeLib(u"C:\\qbtest.tld", &tl), S_OK);
    tl->Release();
    {
        std::ofstream(host, std::ios::binary) << "not a library";
    }
    // A file that exists but doesn't parse gives a different error from one that can't be found.
    EXPECT_EQ(LoadTypeLib(u"C:\\qbtest.tld", &tl), TYPE_E_INVDATAREAD);
    EXPECT_EQ(LoadTypeLib(u"C:\\missing.tld", &tl), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeLib(u"qbtestlib.dll\\2", &tl), TYPE_E_CANTLOADLIBRARY);  // no resource 2
    // A registration whose file holds another library counts as none.
    std::string otherLib(kLib);
    // Only the library's GUID ends in E5F6, so this changes its identity and leaves the interfaces
    // as they were.
    otherLib.replace(otherLib.find("E5F6}"), 5, "E5FF}");
    {
        std::ofstream(host, std::ios::binary) << otherLib;
    }
    // The key is written by hand, since RegisterTypeLib takes the GUID from the library it is
    // given and couldn't produce this mismatch.
    qb::RegSetString(m, HKEY_CLASSES_ROOT, u"TypeLib\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6}\\1.2\\0\\win32", u"",
                     u"C:\\qbtest.tld");
    EXPECT_EQ(LoadRegTypeLib(kLibId, 1, 2, 0, &tl), TYPE_E_LIBNOTREGISTERED);
    std::remove(host.c_str());
    // TearDown removes language 0x409, but this key was made under language 0, so the test has to
    // delete it itself.
    qb::RegDeleteTreeOf(m, HKEY_CLASSES_ROOT, u"TypeLib\\{8A0C6E1A-2B3C-4D5E-8F90-A1B2C3D4E5F6}");
}

}  // namespace
