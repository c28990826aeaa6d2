// The mail provider (Postrel) made ready on the desktop the way a user's
// machine has it: the mail client with its store, the provider and the
// utility library installed and registered, a partnership with a connected
// device that has the "Message" type enabled on both ends. Used by qbsim's
// demo and the end-to-end tests.
#pragma once

#include <desktop/mailstore.h>
#include <qb/mailstore.h>
#include <win/types.h>

#include <string>

namespace qb::harness {

struct MailSetup {
    DWORD deviceId = 0x00C0FFEE;
    DWORD deviceMajor = 5, deviceMinor = 2;  // the device's OS (5.2 takes HTML bodies)
    // The partnership's mail options (values under "VX.WinCE.OE.4"); the
    // provider's defaults otherwise.
    bool setOptions = false;
    DWORD options = 0, bodyLimit = 0, days = 0, sizeLimit = 0;
};

// Installs and registers everything; *store is the desktop mail store (the
// mail client is installed with a new store unless *store is open already).
HRESULT InstallMailProvider(const MailSetup& setup, DesktopMailStore* store);
extern const char* const kMailObjectType;
// Where the desktop providers and their libraries are installed.
extern const char16_t* const kDesktopInstallFolder;

}  // namespace qb::harness
