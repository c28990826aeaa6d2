// Registration of a desktop provider, the same procedure for each: as an
// in-process COM server (class and ProgID under HKEY_CLASSES_ROOT) and as
// the synchronization provider of its object type, in every partnership with
// a Pocket PC or Smartphone of platform 4 or later and under the
// special-defaults keys that new partnerships of "PocketPC04" and
// "Smartphone04" start from (the older platforms lose the type). Registry
// failures are skipped, not reported.
#pragma once

#include <win/windows.h>

// What differs between the providers.
struct PROVIDERREGISTRATION {
    LPCSTR lpszClsid;           // "{...}"
    LPCSTR lpszProgId;
    LPCSTR lpszClassName;       // the class key's default value and the ProgID's
                                // "Display Name"; the ProgID's default adds " Store"
    LPCSTR lpszObjType;         // the object-type key, and its DWORD under the product key
                                // (the type's initial "Disabled")
    UINT uDisplayNameOld;       // resource string: the type's display name before Windows 6
    UINT uDisplayNameNew;       // ... from Windows 6 on
    UINT uPluralName;           // resource string: its plural name
    LPCSTR lpszIconProgramKey;  // App Paths key of the program whose first icon the type shows
};

// The bodies of DllRegisterServer and DllUnregisterServer; always S_OK.
HRESULT RegisterProvider(const PROVIDERREGISTRATION& reg);
HRESULT UnregisterProvider(const PROVIDERREGISTRATION& reg);
