// The desktop mail store: the mail client's message store, its namespace and
// folder interfaces, the window messages it posts, and the control surface
// tests and the harness use to fill it.
//
// On disk (per identity, below the desktop's local application data):
//
//   C:\Users\user\AppData\Local\Mail Store\<identity>\ (the store folder)
//       store.db                 the index (SQLite): folders, and one row per
//                                message (id, folder, state bits, received
//                                and sent time, size, envelope texts, file)
//       Inbox\0000002A.eml       one RFC 5322 file per message, named by its
//       Sent Items\...           id, in a folder tree that follows the
//       Inbox\Projects\...       store's folders (user folders nest)
//
// Messages are parsed and written with GMime. Message ids are unique across
// the whole store, never reused, and run up to 0xFFFFFFFE (0 and 0xFFFFFFFF
// are never ids); an id at or above 0x80000000 is an ordinary id.
//
// Faces over the same data: the namespace and folder interfaces below
// (class CLSID_StoreNamespace, created with CoCreateInstance), Simple MAPI
// (desktop/smapi.h) and the MIME message (desktop/mime.h). Every change, from
// whichever face or from the qb API, posts the window messages of its folder
// to the windows registered for that folder.
//
// Notifications (posted with PostMessage to each registered window):
//   WM_STORE_NEWMSGS        wParam = the new message's id
//   WM_STORE_DELETEMSGS     wParam = pointer to the deleted message's id
//   WM_STORE_MARKEDREAD     wParam = pointer to the message's id, or
//   WM_STORE_MARKEDUNREAD            0xFFFFFFFF for the whole folder
// A move is a delete in the old folder and a new message in the new one.
// The id a pointer names stays valid until the window it was posted to is
// destroyed, or the store is closed with its world: the store cannot see
// when a window has handled a posted message, so it keeps one cell per
// message id per window (unregistering does not free them, as messages may
// still wait in the window's queue). Memory grows with the distinct
// messages that changed while a window was registered, never with the store.
// Only the unread bit posts read/unread messages; other state bits (the
// deleted mark) post nothing.
//
// Failure injection (qb/faults.h, HRESULTs unless noted): "StoreNamespace"
// (Initialize), "OpenSpecialFolder", "OpenFolder", "GetFirstSubFolder",
// "GetNextSubFolder", "GetFolderProps", "GetMessageProps",
// "GetFirstMessage", "GetNextMessage", "RegisterNotification",
// "OpenMessage"; "ExtractIconEx" (Win32 code, answers 0 icons);
// "DeleteMessageFile" (the unlink of a removed or moved message's old file
// is skipped, as a kill right before it would: the store removes the file
// when it next opens).
#pragma once

#include <win/com.h>
#include <win/types.h>

#include <cstdint>

struct IStream;

using MESSAGEID = DWORD;
using FOLDERID = DWORD;
QB_DECLARE_HANDLE(HENUMSTORE);

#define FOLDERID_ROOT 0u
#define MESSAGEID_FIRST 0xFFFFFFFFu  // GetFirstMessage: start at the folder's first message

// Special folder types. Several folders may share a type (an account's own
// Inbox below it); OpenSpecialFolder answers the first one created.
#define FOLDER_NOTSPECIAL (-1)
#define FOLDER_INBOX 0
#define FOLDER_OUTBOX 1
#define FOLDER_SENT 2
#define FOLDER_DELETED 3
#define FOLDER_DRAFT 4

// Message state bits.
#define MSG_DELETED 0x0001u         // marked deleted (kept in its folder until removed)
#define MSG_UNREAD 0x0002u
#define MSG_HASATTACHMENTS 0x0004u  // kept by the store, from the message's parts
#define MSG_USER_STATE_MASK (MSG_DELETED | MSG_UNREAD)

// GetMessageProps / GetFirstMessage / GetNextMessage flags.
#define MSGPROPS_FAST 0x0001u  // the index fields only: no texts are allocated

// Window messages the store posts.
#define WM_STORE_NEWMSGS (0x0400 + 1650)
#define WM_STORE_DELETEMSGS (0x0400 + 1651)
#define WM_STORE_MARKEDREAD (0x0400 + 1653)
#define WM_STORE_MARKEDUNREAD (0x0400 + 1654)
#define STORE_WHOLE_FOLDER static_cast<WPARAM>(0xFFFFFFFFu)

// A folder's properties. The platform's record is 280 bytes; callers zero it
// and set cbSize = sizeof(FOLDERPROPS).
struct FOLDERPROPS {
    ULONG cbSize;
    FOLDERID dwFolderId;
    LONG sfType;  // FOLDER_* or FOLDER_NOTSPECIAL
    DWORD cSubFolders;
    DWORD cMessage;
    DWORD cUnread;
    CHAR szName[256];  // in the machine's ANSI code page
};
static_assert(sizeof(FOLDERPROPS) == 280, "FOLDERPROPS keeps the platform's 280 bytes");

// A message's properties. The platform's record is 68 bytes; callers zero it
// and set cbSize = sizeof(MESSAGEPROPS). Texts are in the machine's ANSI code
// page, allocated by the store (NULL with MSGPROPS_FAST) and freed by
// FreeMessageProps, which also accepts a record that was never filled.
struct MESSAGEPROPS {
    ULONG cbSize;
    MESSAGEID dwMessageId;
    FOLDERID dwFolderId;
    DWORD dwState;  // MSG_*
    DWORD cbMessage;  // size of the message file
    DWORD cAttachments;
    DWORD dwFlags;  // the MSGPROPS_* flags the record was filled with
    FILETIME ftReceived;  // UTC
    FILETIME ftSent;      // UTC, from the Date header (0 when it has none)
    LPSTR pszSubject;
    LPSTR pszDisplayFrom;
    LPSTR pszDisplayTo;
    LPSTR pszDisplayCc;
    LPSTR pszMessageIdHeader;
    DWORD dwReserved;
};

struct IStoreFolder;

// The store namespace: the current identity's store (HKEY_CURRENT_USER
// "Identities", "Default user ID").
struct IStoreNamespace : IUnknown {
    // Opens the identity's store. HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
    // when no identity is set or its store does not exist. Every other
    // method answers E_UNEXPECTED before it.
    STDMETHOD(Initialize)(HWND owner, DWORD reserved) PURE;
    // The first folder of the type; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when
    // there is none.
    STDMETHOD(OpenSpecialFolder)(LONG sfType, DWORD reserved, IStoreFolder** folder) PURE;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown id (and the root).
    STDMETHOD(OpenFolder)(FOLDERID folderId, DWORD reserved, IStoreFolder** folder) PURE;
    // Sub-folders of a folder (FOLDERID_ROOT for the top), in creation order.
    // S_OK with the first one's properties and an enumeration handle; S_FALSE
    // (handle NULL) when the folder has none. GetNextSubFolder answers S_FALSE
    // after the last one. Close every handle with GetSubFolderClose.
    STDMETHOD(GetFirstSubFolder)(FOLDERID folderId, FOLDERPROPS* props, HENUMSTORE* enumeration) PURE;
    STDMETHOD(GetNextSubFolder)(HENUMSTORE enumeration, FOLDERPROPS* props) PURE;
    STDMETHOD(GetSubFolderClose)(HENUMSTORE enumeration) PURE;

protected:
    ~IStoreNamespace() = default;
};

// One folder of the store. Message calls see only the folder's own messages.
struct IStoreFolder : IUnknown {
    STDMETHOD(GetFolderProps)(DWORD reserved, FOLDERPROPS* props) PURE;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the message is not in this folder.
    STDMETHOD(GetMessageProps)(MESSAGEID messageId, DWORD flags, MESSAGEPROPS* props) PURE;
    STDMETHOD(FreeMessageProps)(MESSAGEPROPS* props) PURE;
    // Messages in id order (unsigned), starting at firstId (MESSAGEID_FIRST:
    // the first one). stateMask 0 lists every message, otherwise only those
    // whose state has one of its bits. S_OK with the first one and a handle;
    // S_FALSE (handle NULL) when none; GetNextMessage answers S_FALSE after the
    // last one. The enumeration reads the index in small batches, so it
    // holds a few rows at a time, whatever the folder's size; messages added
    // behind the cursor meanwhile are seen, removed ones are not.
    STDMETHOD(GetFirstMessage)(DWORD flags, DWORD stateMask, MESSAGEID firstId, MESSAGEPROPS* props,
                               HENUMSTORE* enumeration) PURE;
    STDMETHOD(GetNextMessage)(HENUMSTORE enumeration, DWORD flags, MESSAGEPROPS* props) PURE;
    STDMETHOD(GetMessageClose)(HENUMSTORE enumeration) PURE;
    // Registers a window for this folder's notifications (again: S_FALSE).
    STDMETHOD(RegisterNotification)(DWORD reserved, HWND window) PURE;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a window that is not registered.
    STDMETHOD(UnregisterNotification)(DWORD reserved, HWND window) PURE;
    // Opens a message of this folder; IID_IMimeMessage (desktop/mime.h) or
    // IID_IUnknown. A message file GMime cannot parse answers
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
    STDMETHOD(OpenMessage)(MESSAGEID messageId, REFIID riid, void** object) PURE;

protected:
    ~IStoreFolder() = default;
};

extern "C" {
QB_API extern const CLSID CLSID_StoreNamespace;
QB_API extern const IID IID_IStoreNamespace;
QB_API extern const IID IID_IStoreFolder;

// The current time as a UTC FILETIME (the machine's clock). E_INVALIDARG for NULL.
QB_API HRESULT CoFileTimeNow(FILETIME* now);

// Icons of a file: a module's (an executable's or a library's) RT_GROUP_ICON
// resources with numeric ids, in id order; named icon resources are not
// seen. index >= 0 starts at that position, a negative index names the
// resource id -index (one icon). index -1 with both arrays NULL answers the
// number of icons. Each handle given out is the caller's (DestroyIcon).
// Answers the number of icons extracted; 0 for a file that is missing, not
// a module or without icons.
QB_API UINT ExtractIconExA(LPCSTR file, int index, HICON* large, HICON* small, UINT icons);
QB_API UINT ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT icons);
}
