// The desktop providers as the manager meets them through registration: the
// class and ProgID keys, the object type in every partnership whose device
// qualifies and under the special defaults that exist, taken away again by
// unregistration, and the registered class creating the provider's store.
// One set of cases that each provider's tests run with its own identities.
#pragma once

#include "ProviderFixture.h"

#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>

#include <gtest/gtest.h>

#include <string>

// What one provider registers.
struct ProviderRegistration {
    CLSID clsid;
    const char16_t* clsidText;  // "{...}"
    const char16_t* className;  // the class key's name
    const char16_t* dllPath;    // where the provider is installed
    const char16_t* progId;
    const char16_t* storeName;  // the ProgID key's name
    const char16_t* type;       // the object type it serves
    const char16_t* otherType;  // another provider's type, which stays
    UINT typeNameNew;           // the type's display name from Windows 6 on
    UINT typeNameOld;           // ... before
    UINT pluralName;
    const char16_t* program;    // the client program whose icon the type shows
    const char* productValue;   // the product key's value of the type's initial disabled state
    DWORD testDevice;           // the fixture's partnership
};

// Cases over a provider test fixture (a DesktopProviderTest) whose SetUp
// loaded the provider library into m_hModule.
template <class Fixture>
class RegistrationCases : public Fixture {
protected:
    HRESULT Call(const char* name) { return Fixture::CallExport(m_hModule, name); }

    static std::u16string ReadString(HKEY root, const std::u16string& key, const char16_t* name) {
        std::u16string value;
        return qb::RegGetString(qb::Desktop(), root, key, name ? name : u"", &value) == ERROR_SUCCESS ? value
                                                                                                       : u"<none>";
    }
    static DWORD ReadDword(HKEY root, const std::u16string& key, const char16_t* name) {
        DWORD value = 0xDEAD;
        qb::RegGetDword(qb::Desktop(), root, key, name, &value);
        return value;
    }
    static bool KeyExists(HKEY root, const std::u16string& key) { return qb::RegKeyExists(qb::Desktop(), root, key); }

    // Partnerships of qualifying and older devices, special defaults of a
    // new platform and of an old one that holds the type: registration
    // writes the type where it belongs, unregistration takes it all away
    // and leaves the other provider's type.
    void RegistersWhereItBelongsAndUnregistersAgain(const ProviderRegistration& p) {
        struct Partner {
            DWORD device;
            const char16_t* platform;
            DWORD major;
            bool gets;
        };
        const Partner partners[] = {
            {0x101, u"pocketpc", 4, true}, {0x102, u"Smartphone", 5, true}, {0x103, u"PocketPC", 3, false},
            {0x104, u"Palm PC", 5, false},
        };
        for (const Partner& d : partners)
            ASSERT_NO_FATAL_FAILURE(Fixture::AddPartnership(d.device, d.platform, d.major, p.otherType));
        const std::u16string type = std::u16string(u"\\") + p.type;
        const std::u16string newDefaults = std::u16string(kSpecial) + u"PocketPC04" + kObjects;
        const std::u16string oldDefaults = std::u16string(kSpecial) + u"PocketPC" + kObjects + type;
        ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_LOCAL_MACHINE, newDefaults, u"", u""), ERROR_SUCCESS);
        ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_LOCAL_MACHINE, oldDefaults, u"", u""), ERROR_SUCCESS);
        ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvanta\\Quillbridge",
                                  qb::ToUtf16(p.productValue), 1),
                  ERROR_SUCCESS);

        ASSERT_EQ(Call("DllRegisterServer"), S_OK);

        const std::u16string clsid = std::u16string(u"CLSID\\") + p.clsidText;
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid, nullptr), p.className);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", nullptr), p.dllPath);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\ProgId", nullptr), p.progId);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, p.progId, nullptr), p.storeName);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, p.progId, u"Display Name"), p.className);
        EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::u16string(p.progId) + u"\\CLSID", nullptr), p.clsidText);

        const std::u16string display = qb::ToUtf16(Fixture::ResourceText(p.typeNameNew));
        auto checkType = [&](HKEY root, const std::u16string& key) {
            SCOPED_TRACE(qb::ToUtf8(key));
            EXPECT_EQ(ReadString(root, key, nullptr), display);
            EXPECT_EQ(ReadString(root, key, u"Display Name"), display);
            EXPECT_EQ(ReadString(root, key, u"Plural Name"), qb::ToUtf16(Fixture::ResourceText(p.pluralName)));
            EXPECT_EQ(ReadString(root, key, u"Store"), p.progId);
            EXPECT_EQ(ReadDword(root, key, u"Disabled"), 1u);
            EXPECT_EQ(ReadString(root, key, u"DefaultIcon"), std::u16string(p.program) + u",0");
        };
        for (const Partner& d : partners) {
            const std::u16string key = Fixture::PartnershipObjects(d.device) + type;
            EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, key), d.gets) << d.device;
            if (d.gets) checkType(HKEY_CURRENT_USER, key);
        }
        checkType(HKEY_LOCAL_MACHINE, newDefaults + type);
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, oldDefaults)) << "the older platform loses the type";
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kSpecial) + u"Smartphone04"))
            << "a missing special-defaults key is not created";

        ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsid));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, p.progId));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, newDefaults + type));
        for (const Partner& d : partners) {
            EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Fixture::PartnershipObjects(d.device) + type));
            EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Fixture::PartnershipObjects(d.device) + u"\\" + p.otherType))
                << "other types stay";
        }
    }

    // Before Windows 6 the type has its older name, and without the product
    // key's value it starts enabled.
    void NamesTheTypeForTheWindowsVersion(const ProviderRegistration& p) {
        qb::Desktop().SetVersion(5, 1);
        ASSERT_EQ(Call("DllRegisterServer"), S_OK);
        const std::u16string key = Fixture::PartnershipObjects(p.testDevice) + u"\\" + p.type;
        EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key, nullptr), qb::ToUtf16(Fixture::ResourceText(p.typeNameOld)));
        EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, key, u"Disabled"), 0u);
    }

    // The registered class makes the provider's store, which keeps the
    // library loaded while it lives and names its store as `storeId`; the
    // notification exports answer.
    void CreatesItsStore(const ProviderRegistration& p, IReplNotify* pNotify, const std::string& storeId) {
        ASSERT_EQ(Call("DllRegisterServer"), S_OK);
        IReplStore2* pStore = nullptr;
        ASSERT_EQ(CoCreateInstance(p.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IReplStore2,
                                   reinterpret_cast<void**>(&pStore)),
                  S_OK);
        EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
        ASSERT_EQ(pStore->Initialize(pNotify, 0), S_OK);
        std::string id;
        EXPECT_EQ(Fixture::StoreIdentifier(pStore, &id), S_OK);
        EXPECT_EQ(id, storeId);
        pStore->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0);
        pStore->Release();
        EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
        auto enable = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(m_hModule, "OnSSPEnable"));
        auto disable = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(m_hModule, "OnSSPDisable"));
        ASSERT_TRUE(enable && disable);
        EXPECT_EQ(enable(1), S_OK);
        EXPECT_EQ(disable(1), S_OK);
    }

    HMODULE m_hModule = nullptr;
};
