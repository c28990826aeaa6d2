// CContactStore: the framework store of the "Address" provider.
//
// Its folder is the personal address book of the current Windows user, and
// its store identifier is the user's address-book file path, so that a
// partnership stays bound to one address book. At Initialize it decides
// whether this partnership may synchronize contacts: the device side must be
// new enough, and the device's own contacts synchronization must not be
// enabled for this partnership (the enabled-type test of ReportStatus finds
// that out). Before Windows 6 it backs the address-book file up first.
#pragma once

#include "ContactIds.h"

#include <Store.h>

#include <string>

class CContactStore : public CStore {
public:
    CContactStore();
    ~CContactStore() override;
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
    void InitializeAccepted() override;
    void TestTypeEnabled(LPCSTR lpszType) override;

private:
    // Shows a refusal owned by the manager's window, unless the manager
    // connected remotely.
    void ShowMessage(const std::string& text);

    char m_szAddressBookPath[MAX_PATH] = {};
    BOOL m_fEnabled = FALSE;  // enabled in the partnership and registered on the device
};
