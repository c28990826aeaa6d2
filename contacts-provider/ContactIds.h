// Identities and fixed texts of the contacts provider, shared by its store,
// folder, items, handler and registration.
#pragma once

#include <win/types.h>

// The provider's COM class and ProgID.
#define CONTAVO_CLSID_TEXT "{F8B8DC0C-4B75-48e3-B1AA-2F0CBEA21440}"
#define CONTAVO_PROGID "Corvanta.WinContacts.Sync"
// The one object type the provider serves (and the whole object-type list).
#define CONTAVO_OBJTYPE "Address"
// Store description (STOREINFO), UI name (OBJUIDATA), COM class name and
// the folder's synchronization text.
#define CONTAVO_STORE_DESC "Address Book"
// Caption of every message box.
#define CONTAVO_CAPTION "Quillbridge"
// The device's own contacts synchronization provider.
#define CONTAVO_BUILTIN_PROVIDER "{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}"

// Object kinds of the persisted identities.
constexpr UINT WAB_KIND_ITEM = 1;
constexpr UINT WAB_KIND_FOLDER = 2;

// Status word bit: the device's own contacts synchronization is enabled for
// this partnership.
constexpr UINT CONTAVO_STATUS_BUILTIN = 0x2;

// The address book's registration on the desktop: its library (HKLM), the
// user's address-book file (HKCU, default value; the store identifier) and
// the address-book program whose icons the store shows (HKLM, default value).
#define WAB_DLLPATH_KEY "Software\\Microsoft\\WAB\\DLLPath"
#define WAB_DEFAULT_LIBRARY "WAB32.dll"
#define WAB_FILE_NAME_KEY "Software\\Microsoft\\WAB\\WAB4\\Wab File Name"
#define WAB_APP_PATH_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\wab.exe"

// The product key (HKLM) and the folder's setting there.
#define CONTAVO_PRODUCT_KEY "Software\\Corvanta\\Quillbridge"
#define CONTAVO_NO_CHANGE_DISPLAY_NAME "NoChangeDisplayName"
