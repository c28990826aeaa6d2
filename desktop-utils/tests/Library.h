// CVWMutils loaded through the platform's loader, as the providers load it,
// with the partnership and the device the tests run against.
#pragma once

#include "CVWMutils.h"

#include <win/types.h>

#include <string>
#include <vector>

struct CvwmExports {
    decltype(&GetConnectedDeviceLocalSourceGUID) getConnectedDeviceLocalSourceGUID;
    decltype(&CheckProviderEnabledA) checkProviderEnabledA;
    decltype(&CheckProviderEnabledW) checkProviderEnabledW;
    decltype(&CeCheckProviderEnabledA) ceCheckProviderEnabledA;
    decltype(&CeCheckProviderEnabledW) ceCheckProviderEnabledW;
    decltype(&CheckSyncObjEnabledA) checkSyncObjEnabledA;
    decltype(&CheckSyncObjEnabledW) checkSyncObjEnabledW;
    decltype(&CeCheckDeviceSettingsA) ceCheckDeviceSettingsA;
    decltype(&CeCheckDeviceSettingsW) ceCheckDeviceSettingsW;
    decltype(&SynchronizedFileBackupA) synchronizedFileBackupA;
    decltype(&SynchronizedFileBackupW) synchronizedFileBackupW;
    decltype(&ShowAboutDialog) showAboutDialog;
    decltype(&qbAbout) about;
};

// Installs CVWMutils (and oequib_res beside it) into the desktop's program
// folder and loads it once for the test binary.
const CvwmExports& Cvwm();
HMODULE CvwmModule();

constexpr DWORD kDevice = 0x00C0FFEE;
constexpr const char16_t* kSource = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr const char16_t* kEngine = u"{176F4FFD-F20C-4BD4-BDD7-01D0726C567B}";

// A fresh partnership for kDevice with kSource, the device connected, its
// configuration tree and registry empty.
void FreshPartnership();
// The device's Sync tree path of a provider, or of the engine's settings.
std::vector<std::u16string> ProviderPath(const std::u16string& provider);
std::vector<std::u16string> SettingsPath();
