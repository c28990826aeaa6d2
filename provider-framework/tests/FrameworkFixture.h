// A fresh world per test with the test resource library where the framework
// looks for "oequib_res.dll" (beside the process image, which stands for the
// provider library here), and the module object attached to the image.
#pragma once

#include "TestHandler.h"
#include "TestProviderIds.h"
#include "TestStore.h"

#include <ProviderModule.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The manager's notify, counting its references and what it was asked.
class CTestNotify : public IReplNotify {
public:
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_cRef; }
    STDMETHOD_(ULONG, Release)() override { return --m_cRef; }  // lives on the test's stack
    STDMETHOD(SetStatusText)(LPSTR) override { return S_OK; }
    STDMETHOD_(HWND, GetWindow)(UINT) override { return nullptr; }
    STDMETHOD(OnItemNotify)(UINT, LPSTR, LPSTR, HREPLITEM, ULONG) override { return S_OK; }
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override {
        m_codes.push_back(uCode);
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Partnership", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return E_FAIL;
        *ppvData = key;
        return S_OK;
    }
    virtual ~CTestNotify() = default;

    ULONG m_cRef = 1;
    std::vector<UINT> m_codes;
};

class FrameworkTest : public qb::WorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\oequib_res.dll",
                                    qb::BuiltModulePath("QbTestRes")),
                  S_OK);
        ModuleDllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH);
        SetString("StoreId", "memo store");
    }
    void TearDown() override {
        EXPECT_EQ(CTestHandler::LiveCount(), 0) << "an object handler leaked";
        EXPECT_EQ(g_Module.GetLockCount(), 0);
        ModuleDllMain(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH);
        WorldTest::TearDown();
    }

    static void SetString(const char* name, const std::string& value) {
        ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_CURRENT_USER, qb::ToUtf16(TEST_DATA_KEY), qb::ToUtf16(name),
                                   qb::ToUtf16(value)),
                  ERROR_SUCCESS);
    }
    static void SetDword(const char* name, DWORD value) {
        ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, qb::ToUtf16(TEST_DATA_KEY), qb::ToUtf16(name), value),
                  ERROR_SUCCESS);
    }
};
