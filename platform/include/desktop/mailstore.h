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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace qb {

namespace mailstore {
class Store;
}

// ---- Control surface (tests, harness, demo) -------------------------------------------

// The mail client's installation on the desktop.
struct MailClientSetup {
    std::string identity;  // "{GUID}"; empty: a new one
    std::string identityName = "Main Identity";
    std::string accountName = "Desktop User";
    std::string accountAddress = "user@example.com";  // the From of sent mail without originator
    // Seeds the client's registration: HKLM "SOFTWARE\Clients\Mail\Outlook
    // Express" and "...\Windows Mail" ("DLLPath" = the Simple MAPI library,
    // QB_SIMPLE_MAPI_PATH), HKCU "Identities" ("Default user ID" = the
    // identity), HKLM App Paths "msimn.exe" (default = QB_MAIL_PROGRAM_PATH).
    bool seedRegistry = true;
    // Keeps the index in memory only, for fuzz targets that need no store
    // after the process: nothing is written to store.db, and the index is
    // gone when the store closes (the message files stay where they are).
    bool indexInMemory = false;
};

// One address of a message built from fields.
struct MailAddress {
    std::string name;  // UTF-8, may be empty
    std::string address;
};

struct MailAttachment {
    std::string name;  // UTF-8 file name as the message carries it (any text)
    std::string contentType = "application/octet-stream";
    std::string data;
};

// A message built from fields (texts UTF-8).
struct MailFields {
    MailAddress from;
    std::vector<MailAddress> to, cc, bcc;
    std::string subject;
    std::optional<FILETIME> date;  // the Date header; default: the received time
    std::string text;              // text/plain body (none when empty)
    std::string html;              // text/html body (none when empty)
    std::string htmlCharset = "utf-8";  // the html text is converted to it
    std::vector<MailAttachment> attachments;
};

struct AddOptions {
    bool unread = true;
    std::optional<FILETIME> received;  // default: the machine's clock
};

struct MailMessageInfo {
    MESSAGEID id = 0;
    FOLDERID folder = 0;
    DWORD state = 0;
    FILETIME received{};
    FILETIME sent{};
    DWORD size = 0;
    DWORD attachments = 0;
    std::string subject;  // UTF-8
    std::string from;     // display text, UTF-8
    std::string to;
};

struct MailFolderInfo {
    FOLDERID id = 0;
    FOLDERID parent = 0;
    LONG special = FOLDER_NOTSPECIAL;
    std::string name;  // UTF-8
};

// Large folders for benchmarks: `count` messages, received one `spacing`
// apart ending at `newest` (default: the machine's clock), every
// `attachmentEvery`-th with a small attachment (0: none), all unread or read.
struct GenerateOptions {
    std::optional<FILETIME> newest;
    LONGLONG spacing = 600LL * 10000000LL;  // ten minutes
    unsigned attachmentEvery = 10;
    size_t bodyBytes = 600;
    bool unread = true;
    unsigned seed = 1;
};

// A handle on one identity's store of the desktop (shared with every face
// that opened it). Every call fails with E_UNEXPECTED once the world that
// holds the store is closed.
class QB_API DesktopMailStore {
public:
    DesktopMailStore();
    ~DesktopMailStore();
    DesktopMailStore(const DesktopMailStore&);
    DesktopMailStore& operator=(const DesktopMailStore&);

    // Installs the mail client on the desktop (the current machine must be
    // the desktop) and creates the identity's store with its special folders,
    // or opens it when it exists.
    static HRESULT Install(const MailClientSetup& setup, DesktopMailStore* store);
    // Opens an existing identity's store (empty: the registry's current one).
    static HRESULT Open(const std::string& identity, DesktopMailStore* store);

    bool IsOpen() const { return impl_ != nullptr; }
    std::string Identity() const;
    // The store's folder (a Windows path on the desktop).
    std::u16string Folder() const;
    // The first folder of a special type (0 when none).
    FOLDERID SpecialFolder(LONG type) const;

    // Folders. Names are unique among siblings (case-insensitive):
    // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) otherwise.
    HRESULT CreateFolder(FOLDERID parent, const std::string& name, FOLDERID* id, LONG special = FOLDER_NOTSPECIAL);
    std::vector<MailFolderInfo> Folders() const;

    // Messages. Bytes that GMime cannot parse as a message are refused with
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and nothing is stored.
    HRESULT AddMessage(FOLDERID folder, std::string_view eml, const AddOptions& options, MESSAGEID* id);
    HRESULT AddMessage(FOLDERID folder, const MailFields& fields, const AddOptions& options, MESSAGEID* id);
    HRESULT SetRead(MESSAGEID id, bool read);
    // Marks every message of a folder (one whole-folder notification).
    HRESULT SetFolderRead(FOLDERID folder, bool read);
    // Sets the user state bits under mask (MSG_DELETED, MSG_UNREAD).
    HRESULT SetState(MESSAGEID id, DWORD state, DWORD mask);
    HRESULT Move(MESSAGEID id, FOLDERID folder);
    // Removes a message for good (file and index row).
    HRESULT Remove(MESSAGEID id);
    // The next id the store gives out; it may only move forward.
    HRESULT SetNextMessageId(MESSAGEID next);

    HRESULT GetInfo(MESSAGEID id, MailMessageInfo* info) const;
    HRESULT GetSource(MESSAGEID id, std::string* eml) const;
    // Calls fn for each message of a folder in id order, reading the index in
    // batches (the store is never held in memory whole); fn answers false to stop.
    HRESULT ForEachMessage(FOLDERID folder, const std::function<bool(const MailMessageInfo&)>& fn) const;
    std::vector<MailMessageInfo> Messages(FOLDERID folder) const;
    size_t MessageCount(FOLDERID folder) const;

    // Writes `count` generated messages into a folder in one transaction.
    HRESULT Generate(FOLDERID folder, size_t count, const GenerateOptions& options, MESSAGEID* firstId = nullptr);

    // Windows registered for a folder's notifications, and the id cells the
    // store keeps alive for posted messages (tests of lifetimes).
    std::vector<HWND> RegisteredWindows(FOLDERID folder) const;
    size_t LiveNotificationCells() const;

    std::shared_ptr<mailstore::Store> Impl() const { return impl_; }

private:
    explicit DesktopMailStore(std::shared_ptr<mailstore::Store> impl);
    std::shared_ptr<mailstore::Store> impl_;
};

// Windows paths the installation uses: the Simple MAPI library (a builtin
// module, reached by this full path) and the mail program whose icons the
// App Paths key names (a builtin holding one icon, resource id 1).
#define QB_SIMPLE_MAPI_PATH u"C:\\Windows\\System32\\mailsmapi.dll"
#define QB_MAIL_PROGRAM_PATH u"C:\\Windows\\System32\\msimn.exe"

}  // namespace qb
