/*
 * Gives the framework's store the test provider's answers: it makes the folders and items and
 * turns registry settings into refusals and status bits. The constructor reads the store
 * identifier once, while "Refuse" and "TypeConflict" are read afresh at each check. A test can
 * therefore change those two while a store lives, but has to write StoreId before it creates one.
 */
#include "TestStore.h"

#include "TestFolder.h"
#include "TestItem.h"
#include "TestProviderIds.h"

#include <RegistryString.h>

#include <new>

// A missing key, a missing value, a value of another type and one longer than a DWORD all give 0,
// so a caller cannot tell them from a stored 0.
DWORD ReadTestSetting(LPCSTR lpszName) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, TEST_DATA_KEY, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return 0;
    DWORD value = 0;
    DWORD cb = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExA(hKey, lpszName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &cb) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(hKey);
    return value;
}

CTestStore::CTestStore() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (GetVersionExA(&version)) m_uWinMajor = version.dwMajorVersion;
    // A missing identifier leaves the store identifier empty.
    if (FAILED(ReadRegistryString(HKEY_CURRENT_USER, TEST_DATA_KEY, "StoreId", m_szStoreId, MAX_PATH))) m_szStoreId[0] = '\0';
}

CStore* CTestStore::Create() { return new (std::nothrow) CTestStore(); }

const LPCSTR* CTestStore::GetObjectTypes(UINT* pcTypes) const {
    static const LPCSTR kTypes[] = {TEST_OBJTYPE};
    *pcTypes = 1;
    return kTypes;
}

CFolder* CTestStore::NewFolder(LPCSTR) { return new (std::nothrow) CTestFolder(this); }

CReplObject* CTestStore::NewObjectOfKind(UINT uKind) {
    switch (uKind) {
    case TEST_KIND_ITEM:
        return new (std::nothrow) CTestItem(this);
    case TEST_KIND_FOLDER:
        return new (std::nothrow) CTestFolder(this);
    default:
        return nullptr;
    }
}

LPCSTR CTestStore::GetProgId() const { return TEST_PROGID; }

LPCSTR CTestStore::GetStoreDescription() const { return TEST_STORE_DESC; }

LPCSTR CTestStore::GetUIName() const { return TEST_STORE_DESC; }

LPCSTR CTestStore::GetStoreIdentifier() const { return m_szStoreId; }

HRESULT CTestStore::InitializeChecks() { return ReadTestSetting("Refuse") ? SYNC_E_STORE_REFUSED : S_OK; }

// The setting alone decides, whatever type is named. The bit keeps its state until the next call,
// even when the setting changes in between.
void CTestStore::TestTypeEnabled(LPCSTR) {
    if (ReadTestSetting("TypeConflict"))
        SetStatusBits(TEST_STATUS_TYPE_CONFLICT);
    else
        ClearStatusBits(TEST_STATUS_TYPE_CONFLICT);
}
