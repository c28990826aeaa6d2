// CTestStore: the framework's store with the test provider's hooks.
#pragma once

#include <Store.h>

class CTestStore : public CStore {
public:
    CTestStore();
    static CStore* Create();

protected:
    const LPCSTR* GetObjectTypes(UINT* pcTypes) const override;
    CFolder* NewFolder(LPCSTR lpszType) override;
    CReplObject* NewObjectOfKind(UINT uKind) override;
    LPCSTR GetProgId() const override;
    LPCSTR GetStoreDescription() const override;
    LPCSTR GetUIName() const override;
    LPCSTR GetStoreIdentifier() const override;
    HRESULT InitializeChecks() override;
    void TestTypeEnabled(LPCSTR lpszType) override;

private:
    char m_szStoreId[MAX_PATH] = {};
};

// A DWORD of the test provider's data key; 0 when missing.
DWORD ReadTestSetting(LPCSTR lpszName);
