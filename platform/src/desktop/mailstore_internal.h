// Internals of the desktop mail store shared by its faces: the GMime side
// (parsing and writing messages), the store (index and files, notifications)
// and the per-machine table of open stores.
#pragma once

#include <desktop/mailstore.h>
#include <qb/mailstore.h>
#include <qb/sqlite.h>
#include <qb/world.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace qb::mailstore {

// ---- Messages through GMime (mailstore_gmime.cpp) --------------------------------------

// FILETIME <-> unix seconds.
ULONGLONG UnixToFileTime(long long seconds);
long long FileTimeToUnix(ULONGLONG ft);

// The index fields of a message (texts UTF-8).
struct Envelope {
    std::string subject;
    std::string from;  // display text: the first sender's name, else its address
    std::string to;    // the recipients as one display text
    std::string cc;
    std::string messageId;
    ULONGLONG sent = 0;  // FILETIME, 0 without a Date header
    DWORD attachments = 0;
};

struct Address {
    std::string name;  // UTF-8
    std::string address;
};

struct Attachment {
    std::string name;  // UTF-8, as the message carries it (may be empty)
    std::string contentType;
    std::string data;  // transfer-decoded
};

// Everything the faces read from a message.
struct ParsedMessage {
    Envelope envelope;
    Address from;
    std::vector<std::pair<ULONG, Address>> recipients;  // class 1 To, 2 Cc, 3 Bcc
    bool hasText = false;
    std::string text;        // the text/plain body converted to UTF-8
    std::string textBytes;   // the same body, transfer-decoded, in its own charset
    std::string textCharset;
    bool hasHtml = false;
    std::string htmlBytes;   // the text/html body, transfer-decoded, in its own charset
    std::string htmlCharset;
    std::vector<Attachment> attachments;
};

// False when GMime does not make a message of the bytes.
bool ParseEnvelope(std::string_view eml, Envelope* envelope);
bool ParseMessage(std::string_view eml, ParsedMessage* message);
// A message file (CR LF line ends) built from fields; the Date is `date`.
// False when the html text cannot be put into its charset.
bool BuildMessage(const MailFields& fields, ULONGLONG date, std::string* eml);

// ---- The store (mailstore_store.cpp) ---------------------------------------------------

struct FolderRow {
    FOLDERID id = 0;
    FOLDERID parent = 0;
    LONG special = FOLDER_NOTSPECIAL;
    std::string name;  // UTF-8
    std::string dir;   // host folder below the store's root ("Inbox/Projects")
};

struct MessageRow {
    MESSAGEID id = 0;
    FOLDERID folder = 0;
    DWORD state = 0;
    ULONGLONG received = 0;
    ULONGLONG sent = 0;
    DWORD size = 0;
    DWORD attachments = 0;
    std::string subject, from, to, cc, messageId;  // UTF-8
};

// Where a message came from, for the notifications a change posts.
class Store : public std::enable_shared_from_this<Store> {
public:
    Store(std::string identity, std::string hostRoot, std::u16string windowsRoot);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens the index; with `setup`, creates it (and the special folders)
    // when it is missing. An index that is there but empty, damaged or of
    // another kind is refused (Refusal() says why).
    HRESULT Open(const MailClientSetup* setup);
    void Close();

    const std::string& Identity() const { return identity_; }
    const std::u16string& WindowsRoot() const { return windowsRoot_; }
    // Why the last Open refused the index, naming its file ("" otherwise).
    const std::string& Refusal() const { return refusal_; }
    HRESULT Account(std::string* name, std::string* address);

    // Folders.
    HRESULT CreateFolder(FOLDERID parent, const std::string& name, LONG special, FOLDERID* id);
    HRESULT GetFolder(FOLDERID id, FolderRow* row);
    HRESULT FolderCounts(FOLDERID id, DWORD* subFolders, DWORD* messages, DWORD* unread);
    HRESULT SubFolders(FOLDERID parent, std::vector<FolderRow>* rows);
    HRESULT AllFolders(std::vector<FolderRow>* rows);
    FOLDERID FirstSpecial(LONG type);

    // Messages.
    // `conversation`: the conversation the message was sent in, kept in the
    // index with it ("" for none).
    HRESULT Add(FOLDERID folder, std::string_view eml, DWORD state, ULONGLONG received, MESSAGEID* id,
                const std::string& conversation = {});
    HRESULT GetMessage(MESSAGEID id, MessageRow* row);
    // The conversation a message was added with ("" when none).
    HRESULT Conversation(MESSAGEID id, std::string* conversation);
    // Up to `limit` rows of a folder with ids from `from` on (inclusive,
    // unsigned order), optionally only those whose state has a bit of stateMask.
    HRESULT ReadBatch(FOLDERID folder, ULONGLONG from, DWORD stateMask, int limit, std::vector<MessageRow>* rows);
    // The message's file, whole: a file that is missing, cannot be read or
    // is not of the size the index recorded is refused
    // (HRESULT_FROM_WIN32(ERROR_FILE_INVALID) for the size), and noted
    // (NoteUnreadableMessage).
    HRESULT ReadSource(MESSAGEID id, std::string* eml);
    // A read's envelope against what the index took from the file when the
    // message came (subject, attachment count, Message-Id): another one, or
    // none (NULL: the file did not parse as a message), is a damaged file,
    // refused and noted as ReadSource does.
    HRESULT CheckRead(MESSAGEID id, const Envelope* envelope);
    // The state of a message's file (device, inode, size, time of its last
    // write): what tells that texts kept from it still stand.
    struct SourceStamp {
        ULONGLONG dev = 0, ino = 0, size = 0;
        long long written = 0;  // nanoseconds
        bool operator==(const SourceStamp&) const = default;
    };
    HRESULT StampSource(MESSAGEID id, SourceStamp* stamp);
    // The texts of the message Simple MAPI read last (its bodies, nothing
    // else), so that opening the same message as a MIME message right after
    // (the mail provider asks for its HTML text) neither reads nor parses
    // it again. Texts of a file that changed since are not handed out.
    void KeepTexts(MESSAGEID id, const SourceStamp& stamp, ParsedMessage texts);
    bool KeptTexts(MESSAGEID id, const SourceStamp& stamp, ParsedMessage* texts);
    HRESULT SetState(MESSAGEID id, DWORD state, DWORD mask);
    HRESULT SetFolderRead(FOLDERID folder, bool read);
    HRESULT Move(MESSAGEID id, FOLDERID folder);
    HRESULT Remove(MESSAGEID id);
    HRESULT SetNextId(MESSAGEID next);
    HRESULT Generate(FOLDERID folder, size_t count, const GenerateOptions& options, MESSAGEID* first);

    // Notifications. `owner` is the folder object that registered.
    HRESULT Register(FOLDERID folder, HWND window, const void* owner);
    HRESULT Unregister(FOLDERID folder, HWND window, const void* owner);
    void DropOwner(const void* owner);
    std::vector<HWND> RegisteredWindows(FOLDERID folder);
    size_t LiveCells();

private:
    struct Registration {
        FOLDERID folder;
        HWND window;
        const void* owner;
    };

    HRESULT CheckOpen() const;
    HRESULT AllocateId(MESSAGEID* id);
    HRESULT SaveNextId();
    std::string MessagePath(const std::string& dir, MESSAGEID id) const;
    HRESULT SourcePath(MESSAGEID id, std::string* path);
    HRESULT FolderDir(FOLDERID folder, std::string* dir);
    HRESULT WriteFileAtomically(const std::string& path, std::string_view data);
    HRESULT InsertRow(const MessageRow& row);
    HRESULT Discard(const std::string& dir, MESSAGEID id);
    void Unlink(const std::string& dir, MESSAGEID id);
    void DropLeftovers();
    void Post(FOLDERID folder, UINT message, MESSAGEID id);
    void Sweep();

    std::recursive_mutex lock_;
    std::string identity_;
    std::string hostRoot_;
    std::u16string windowsRoot_;
    qb::sql::Database db_;
    std::string refusal_;
    bool closed_ = false;
    ULONGLONG nextId_ = 1;
    std::vector<Registration> registrations_;
    // Id cells handed to windows with delete and read/unread messages.
    std::map<HWND, std::unordered_map<MESSAGEID, std::unique_ptr<MESSAGEID>>> cells_;
    unsigned postsSinceSweep_ = 0;
    struct Kept {
        MESSAGEID id = 0;
        SourceStamp stamp;
        ParsedMessage texts;
    };
    std::optional<Kept> kept_;
};

// Notes on the current machine that a message file cannot be read whole
// (TakeUnreadableMessageFiles of qb/mailstore.h hands the notes out); the
// reason names the file.
void NoteUnreadableMessage(const std::string& reason);

// The identity's store of a machine, opened once and shared by every face.
// With `setup`, a missing store is created. identity "" means the registry's
// current identity (HKEY_CURRENT_USER "Identities", "Default user ID").
HRESULT OpenStore(Machine& machine, const std::string& identity, const MailClientSetup* setup,
                  std::shared_ptr<Store>* store);
HRESULT CurrentIdentity(Machine& machine, std::string* identity);

// The MIME message face over a parsed message (mime_message.cpp).
HRESULT CreateMimeMessage(ParsedMessage message, REFIID riid, void** object);

// An attachment's name as a bare file name in the ANSI code page, at most
// maxBytes long; empty when nothing usable is left (smapi.cpp).
std::string BareFileName(const std::string& utf8, size_t maxBytes);

// ANSI (machine code page) <-> UTF-8.
std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);

}  // namespace qb::mailstore
