#include "FrameworkFixture.h"

#include <ClassFactory.h>

namespace {

TEST_F(FrameworkTest, ClassFactoryAndUnloadTest) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(ModuleGetClassObject(GUID_NULL, IID_IClassFactory, reinterpret_cast<void**>(&factory), CTestStore::Create),
              S_OK);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(ModuleGetClassObject(GUID_NULL, IID_IReplStore, &p, CTestStore::Create), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    // CreateInstance's refusals.
    IUnknown* outer = factory;
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(outer, IID_IReplStore, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IReplStore, nullptr), E_INVALIDARG);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);  // that store is gone again

    // A live store or a server lock keeps the library loaded.
    IReplStore* store = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IReplStore, reinterpret_cast<void**>(&store)), S_OK);
    EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(store->Release(), 0u);
    EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
    EXPECT_EQ(factory->Release(), 0u);

    // No memory for the store: *ppv NULL and E_OUTOFMEMORY.
    IClassFactory* starved = nullptr;
    ASSERT_EQ(ModuleGetClassObject(GUID_NULL, IID_IUnknown, reinterpret_cast<void**>(&starved),
                                   []() -> CStore* { return nullptr; }),
              S_OK);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(starved->CreateInstance(nullptr, IID_IReplStore, &p), E_OUTOFMEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(starved->QueryInterface(IID_IClassFactory, nullptr), E_INVALIDARG);
    EXPECT_EQ(starved->Release(), 0u);
}

TEST_F(FrameworkTest, StoreLoadsAndFreesTheResourceLibrary) {
    const HINSTANCE image = GetModuleHandleA(nullptr);
    EXPECT_EQ(g_Module.GetResourceInstance(), image);  // the library itself until a store exists
    CStore* store = CTestStore::Create();
    const HINSTANCE res = g_Module.GetResourceInstance();
    ASSERT_NE(res, nullptr);
    EXPECT_NE(res, image);
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(res, path, MAX_PATH), 0u);
    EXPECT_STREQ(path, "C:\\Program Files\\Quillbridge\\oequib_res.dll");
    EXPECT_EQ(qb::ModuleRefCount(res), 1);
    store->Release();
    EXPECT_EQ(qb::ModuleRefCount(res), 0);
}

// The module's resource instance may change while a store lives: the
// library's registration hands it its own handle back, a later store whose
// load failed leaves none. The store still frees exactly what it loaded.
TEST_F(FrameworkTest, StoreFreesTheResourceLibraryItLoaded) {
    const HINSTANCE image = GetModuleHandleA(nullptr);
    struct Case {
        const char* name;
        HINSTANCE instanceMeanwhile;
    } cases[] = {{"own handle put back", image}, {"a later load failed", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStore* store = CTestStore::Create();
        const HINSTANCE res = g_Module.GetResourceInstance();
        ASSERT_NE(res, nullptr);
        g_Module.SetResourceInstance(c.instanceMeanwhile);
        store->Release();
        EXPECT_EQ(qb::ModuleRefCount(res), 0);  // not leaked
        EXPECT_EQ(g_Module.GetResourceInstance(), c.instanceMeanwhile);
    }
}

TEST_F(FrameworkTest, MissingResourceLibraryLeavesNoInstance) {
    qb::SetModuleMissing(u"oequib_res.dll", true);
    CStore* store = CTestStore::Create();
    EXPECT_EQ(g_Module.GetResourceInstance(), nullptr);
    store->Release();
    qb::SetModuleMissing(u"oequib_res.dll", false);
}

}  // namespace
