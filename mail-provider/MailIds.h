// Identities and fixed texts of the mail provider, shared by its store,
// folder, handler, notification window and registration.
#pragma once

#include <win/types.h>

// The provider's COM class and ProgID.
#define POSTREL_CLSID_TEXT "{D1DC3EA0-EABE-41b1-9455-CC63C94BB30B}"
#define POSTREL_PROGID "VX.WinCE.OE.4"
// The one object type the provider serves (and the whole object-type list).
#define POSTREL_OBJTYPE "Message"
// Store description (STOREINFO), UI name (OBJUIDATA) and COM class name.
#define POSTREL_STORE_DESC "Outlook Express"
// Caption of every message box.
#define POSTREL_CAPTION "Quillbridge"

// Object kinds of the persisted identities.
constexpr UINT MAIL_KIND_ITEM = 5;
constexpr UINT MAIL_KIND_FOLDER = 6;

// The mail client's registration (desktop HKEY_LOCAL_MACHINE): "DLLPath"
// names its Simple MAPI library. Windows major below 6 reads the older
// client's key.
#define MAIL_CLIENT_KEY_OLD "SOFTWARE\\Clients\\Mail\\Outlook Express"
#define MAIL_CLIENT_KEY_NEW "SOFTWARE\\Clients\\Mail\\Windows Mail"
#define MAIL_CLIENT_DLLPATH "DLLPath"
// Its current identity (HKEY_CURRENT_USER), the store identifier.
#define MAIL_IDENTITY_KEY "Identities"
#define MAIL_IDENTITY_VALUE "Default user ID"
// The mail program whose icons the store shows (default value: its path).
#define MAIL_APP_PATH_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msimn.exe"

// The mail client's key for a desktop Windows major version.
inline const char* MailClientKey(UINT uWinMajor) { return uWinMajor < 6 ? MAIL_CLIENT_KEY_OLD : MAIL_CLIENT_KEY_NEW; }
