// CMailStore: the framework store of the "Message" provider.
//
// It finds the desktop mail client (the older client before Windows 6, the
// newer from 6 on) and its current identity, decides at Initialize whether
// this partnership may synchronize mail at all (the type enabled on both
// ends, the device side new enough, no other sync source owning the
// device's mail), tells the user why when it refuses, and reloads the
// partnership's mail options after the options dialog was used outside a
// synchronization.
#pragma once

#include "MailIds.h"

#include <string>

#include <Store.h>

// Status word bit: the device's mail is synchronized with another source.
constexpr UINT MAIL_STATUS_DEVICE_CONFLICT = 0x1;
// The oldest device side the provider accepts (device "Version").
constexpr DWORD MAIL_MIN_DEVICE_VERSION = 0x00400000;

class CMailStore : public CStore {
public:
    CMailStore();
    ~CMailStore() override;
    static CStore* Create();

    // Whether the mail client's "DLLPath" could be read at construction.
    bool HasMailClient() const { return m_szMailClientPath[0] != '\0'; }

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
    BOOL IsFolderChangedByStore(CFolder* pFolder) override;
    void AfterOptionsDialog(CFolder* pFolder) override;

private:
    // Shows a refusal or warning owned by the manager's window, unless the
    // manager connected remotely.
    void ShowMessage(const std::string& text);
    bool IsDeviceConflict();

    char m_szMailClientPath[MAX_PATH + 1] = {};
    char m_szStoreId[MAX_PATH] = {};
    LONG volatile m_lOptionsChanged = 0;
};
