// Lock order between COM's class table and the module loader: a module's
// attach runs under the loader lock and may register a class in-process
// (class table), so COM must never call into the loader while it holds the
// class table. Run under ThreadSanitizer, which reports the inverted order
// even when one thread takes both.
#include <qb/com.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/strings.h>
#include <qb/tempworld.h>
#include <qb/world.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const CLSID kTestClass = {0x6C1F3C52, 0x7E0B, 0x4C55, {0x9A, 0x41, 0x2D, 0x6B, 0x0E, 0x8F, 0x7A, 0x11}};
const CLSID kAttachClass = {0x0E5D7A61, 0x3B2C, 0x4F18, {0x8D, 0x6A, 0x5C, 0x1E, 0x9B, 0x7F, 0x2A, 0x40}};

TEST(ComLocks, ServerLoadsAndModuleAttachesTakeTheLocksInOneOrder) {
    qb::TempWorld world("qbcomlocks");
    ASSERT_EQ(world.Open(), S_OK);
    qb::SetCurrent(qb::Desktop());
    ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\QbCoreTest.dll",
                                QB_MODULE_DIR "/QbCoreTestModule.so"),
              S_OK);
    ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_CLASSES_ROOT,
                               u"CLSID\\{6C1F3C52-7E0B-4C55-9A41-2D6B0E8F7A11}\\InprocServer32", u"",
                               u"C:\\Program Files\\Quillbridge\\QbCoreTest.dll"),
              ERROR_SUCCESS);
    qb::SetMachineEnvironment(qb::Desktop(), u"QB_TEST_REGISTER_ON_ATTACH", u"1");

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The first object loads the server (whose attach registers its second
    // class under the loader lock); the second finds the server already held
    // by COM and drops the extra reference its own load took.
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&a)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&b)),
              S_OK);
    IUnknown* attached = nullptr;
    EXPECT_EQ(CoCreateInstance(kAttachClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&attached)),
              S_OK);
    if (attached) attached->Release();
    a->Release();
    b->Release();
    CoFreeUnusedLibraries();
    CoUninitialize();

    qb::RegisterInprocClass(kAttachClass, nullptr);
}

}  // namespace
