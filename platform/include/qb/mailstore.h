// Control surface of the desktop mail store for tests, the harness and the
// demo: the mail client's installation, and a store handle that adds, reads
// and changes folders and messages the way the mail client would.
#pragma once

#include <desktop/mailstore.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class Machine;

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

// Message files that a read of the store refused since they were last
// taken (Simple MAPI's read and the MIME message answer a failure for them),
// oldest first, each once: the file (its path on the host) and what is wrong
// with it ("<file> is missing", "<file> is empty (...)", "<file> is cut
// short (...)", "<file> is damaged (...)"). Noted on the machine whose store
// read them; taking them empties the list. The managers name the object
// whose write or read failed with them.
QB_API std::vector<std::string> TakeUnreadableMessageFiles(Machine& machine);

// Windows paths the installation uses: the Simple MAPI library (a builtin
// module, reached by this full path) and the mail program whose icons the
// App Paths key names (a builtin holding one icon, resource id 1).
#define QB_SIMPLE_MAPI_PATH u"C:\\Windows\\System32\\mailsmapi.dll"
#define QB_MAIL_PROGRAM_PATH u"C:\\Windows\\System32\\msimn.exe"

}  // namespace qb
