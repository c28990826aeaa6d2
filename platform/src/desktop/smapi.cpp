// Simple MAPI of the desktop mail client, over the identity's mail store:
// the builtin module "mailsmapi.dll" (desktop/smapi.h).
#include "desktop/mailstore_parts.h"

#include <desktop/smapi.h>
#include <qb/faults.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/smapi.h>
#include <qb/strings.h>
#include <win/files.h>
#include <win/kernel.h>
#include <win/shell.h>
#include <win/strings.h>
#include <win/time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace qb::mailstore {

namespace {

// ---- Sessions and blocks ------------------------------------------------------------------

// Every text of one read block, NUL-terminated, in blocks that never move:
// a message of a million recipients costs their bytes, not a million
// allocations.
class TextArena {
public:
    LPSTR Keep(std::string_view text) {
        const size_t need = text.size() + 1;
        if (need > room_) {
            const size_t size = std::max(need, kBlockBytes);
            blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
            next_ = blocks_.back().get();
            room_ = size;
        }
        char* out = next_;
        if (!text.empty()) std::memcpy(out, text.data(), text.size());
        out[text.size()] = 0;
        next_ += need;
        room_ -= need;
        return out;
    }

private:
    static constexpr size_t kBlockBytes = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    size_t room_ = 0;
};

// One block handed out by MAPIReadMail: the message and everything it points to.
struct ReadBlock {
    MapiMessage message{};
    MapiRecipDesc originator{};
    std::vector<MapiRecipDesc> recipients;
    std::vector<MapiFileDesc> files;
    TextArena texts;
    std::string folder;  // the read's folder in the temporary folder (ANSI path), or empty
};

struct Sessions {
    std::mutex lock;
    LHANDLE next = 0x5100;
    std::map<LHANDLE, std::shared_ptr<Store>> open;
    std::map<const void*, std::unique_ptr<ReadBlock>> blocks;
};

Sessions& SessionTable() {
    static Sessions* s = new Sessions;  // lives until exit: callers may free blocks late
    return *s;
}

// The session's store; session 0 logs on for the call alone.
ULONG SessionStore(LHANDLE session, std::shared_ptr<Store>* store) {
    if (session == 0) return SUCCEEDED(OpenStore(Current(), "", nullptr, store)) ? SUCCESS_SUCCESS : MAPI_E_LOGON_FAILURE;
    std::lock_guard<std::mutex> g(SessionTable().lock);
    auto it = SessionTable().open.find(session);
    if (it == SessionTable().open.end()) return MAPI_E_INVALID_SESSION;
    *store = it->second;
    return SUCCESS_SUCCESS;
}

// Decimal id text, signed ("%d") or unsigned.
bool ParseId(LPCSTR text, MESSAGEID* id) {
    if (!text) return false;
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    if (!*p || std::strlen(p) > 10) return false;
    unsigned long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (negative ? v > 0x80000000ULL : v > 0xFFFFFFFFULL) return false;
    *id = static_cast<MESSAGEID>(negative ? (0x100000000ULL - v) & 0xFFFFFFFFULL : v);
    return *id != 0 && *id != 0xFFFFFFFFu;
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    return out;
}

const struct {
    const char* extension;
    const char* type;
} kTypes[] = {{".txt", "text/plain"},      {".htm", "text/html"},       {".html", "text/html"},
              {".rtf", "application/rtf"}, {".pdf", "application/pdf"}, {".png", "image/png"},
              {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
              {".zip", "application/zip"}};

std::string ExtensionOf(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string e = name.substr(dot);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

std::string TypeOf(const std::string& name) {
    std::string e = ExtensionOf(name);
    for (const auto& t : kTypes)
        if (e == t.extension) return t.type;
    return "application/octet-stream";
}

std::string GeneratedName(size_t index, const std::string& contentType) {
    std::string ext = ".dat";
    for (const auto& t : kTypes)
        if (contentType == t.type) {
            ext = t.extension;
            break;
        }
    if (contentType == "message/rfc822") ext = ".eml";
    return "attachment" + std::to_string(index + 1) + ext;
}

bool IsDeviceName(std::u16string base) {
    auto dot = base.find(u'.');
    if (dot != std::u16string::npos) base.resize(dot);
    for (auto& c : base) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0) &&
           base[3] >= u'1' && base[3] <= u'9';
}

}  // namespace

// An attachment's name reduced to a bare file name in the ANSI code page:
// the last path component, without drive, characters a file name cannot
// hold, leading blanks or trailing dots and blanks, cut to `maxBytes`
// (keeping the extension); empty when nothing usable is left.
std::string BareFileName(const std::string& utf8, size_t maxBytes) {
    std::u16string w = AnsiToWide(utf8, CP_UTF8);
    auto slash = w.find_last_of(u"\\/");
    if (slash != std::u16string::npos) w = w.substr(slash + 1);
    if (w.size() >= 2 && w[1] == u':') w = w.substr(2);
    for (auto& c : w)
        if (c < 0x20 || c == 0xFFFD || std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) c = u'_';
    while (!w.empty() && w.front() == u' ') w.erase(w.begin());
    while (!w.empty() && (w.back() == u'.' || w.back() == u' ')) w.pop_back();
    if (w.empty()) return {};
    if (IsDeviceName(w)) w = u"_" + w;
    std::string ansi = WideToAnsi(w);
    for (char& c : ansi)
        if (c == '?') c = '_';  // what the code page could not hold
    if (ansi.size() > maxBytes) {
        std::string ext = ExtensionOf(ansi);
        if (ext.size() > maxBytes / 2) ext.clear();
        std::string base = ansi.substr(0, ansi.size() - ext.size());
        size_t keep = maxBytes - ext.size();
        // Do not cut a double-byte character in two.
        size_t i = 0;
        while (i < base.size()) {
            size_t step = IsDBCSLeadByte(static_cast<BYTE>(base[i])) && i + 1 < base.size() ? 2 : 1;
            if (i + step > keep) break;
            i += step;
        }
        ansi = base.substr(0, i) + ext;
    }
    return ansi;
}

namespace {

std::string Folded(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A new folder of the temporary folder for one read's attachments, named as
// a temporary file would be ("MAPxxxx.tmp"). The folder is made under the
// next free number: no file is made and deleted to find one.
bool MakeReadFolder(std::string* folder) {
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return false;
    static std::atomic<UINT> next{GetTickCount()};
    for (UINT tries = 0; tries < 0xFFFFu; ++tries) {
        const UINT number = next.fetch_add(1) & 0xFFFFu;
        if (number == 0) continue;
        char name[MAX_PATH];
        if (!GetTempFileNameA(temp, "MAP", number, name)) return false;
        if (CreateDirectoryA(name, nullptr)) {
            *folder = name;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

bool WriteWholeFile(const std::string& path, std::string_view data) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t offset = 0;
    while (ok && offset < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - offset, 1u << 20));
        DWORD written = 0;
        ok = WriteFile(f, data.data() + offset, chunk, &written, nullptr) && written == chunk;
        offset += chunk;
    }
    CloseHandle(f);
    if (!ok) DeleteFileA(path.c_str());
    return ok;
}

ULONG ReadWholeFile(LPCSTR path, std::string* data) {
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? MAPI_E_ATTACHMENT_NOT_FOUND
                                                                        : MAPI_E_ATTACHMENT_OPEN_FAILURE;
    }
    data->clear();
    char buffer[65536];
    DWORD read = 0;
    bool ok;
    while ((ok = ReadFile(f, buffer, sizeof buffer, &read, nullptr)) && read > 0) data->append(buffer, read);
    CloseHandle(f);
    return ok ? SUCCESS_SUCCESS : MAPI_E_ATTACHMENT_OPEN_FAILURE;
}

void RemoveReadFolder(const ReadBlock& block) {
    for (const MapiFileDesc& f : block.files)
        if (f.lpszPathName) DeleteFileA(f.lpszPathName);
    if (!block.folder.empty()) RemoveDirectoryA(block.folder.c_str());
}

std::string DateText(ULONGLONG received) {
    FILETIME utc{static_cast<DWORD>(received), static_cast<DWORD>(received >> 32)}, local;
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
    return text;
}

// An address as Simple MAPI callers give it: "SMTP:" and angle brackets go.
std::string PlainAddress(LPCSTR text) {
    std::string a = text ? text : "";
    if (a.size() >= 5 && Folded(a.substr(0, 5)) == "smtp:") a = a.substr(5);
    auto open = a.find('<');
    if (open != std::string::npos) {
        auto close = a.find('>', open);
        a = a.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    while (!a.empty() && a.front() == ' ') a.erase(a.begin());
    while (!a.empty() && a.back() == ' ') a.pop_back();
    return AnsiToUtf8(a);
}

// The names of one read's files, unique without regard to case: a name
// already taken gets " (2)", " (3)", ... before its extension. Each name
// remembers the number it reached, so that thousands of parts of one name
// cost one claim each, not a search through every number taken before.
class UniqueNames {
public:
    std::string Claim(const std::string& name) {
        if (taken_.insert(Folded(name)).second) return name;
        const std::string ext = ExtensionOf(name), base = name.substr(0, name.size() - ext.size());
        unsigned& next = next_[Folded(name)];
        for (next = std::max(next, 2u);; ++next) {
            std::string candidate = base + " (" + std::to_string(next) + ")" + ext;
            if (taken_.insert(Folded(candidate)).second) {
                ++next;
                return candidate;
            }
        }
    }

private:
    std::unordered_set<std::string> taken_;          // folded
    std::unordered_map<std::string, unsigned> next_;  // folded name -> the next number to try
};

// Bodies up to this size are kept by the store for the next open of the
// same message (Store::KeepTexts).
constexpr size_t kKeptTextsLimit = 1 << 20;

// A unique name's " (n)": the room a name leaves for it in the read's folder.
constexpr size_t kNumberRoom = 13;

// Fills a read block from the walk of a message: the recipients go into
// the block's texts as they come, each attachment into its file at once.
class BlockFiller final : public MessageVisitor {
public:
    // text: the note text is wanted; files: the attachments are written.
    BlockFiller(ReadBlock& block, bool text, bool files) : block_(block), text_(text), files_(files) {}

    // The walk ended because an attachment could not be written.
    bool WriteFailed() const { return writeFailed_; }

    void OnAddress(ULONG addressClass, std::string_view name, std::string_view address) override {
        if (addressClass == 0) {
            if (haveFrom_) return;
            haveFrom_ = true;
            block_.originator.lpszName = Keep(name);
            block_.originator.lpszAddress = Keep(address);
            return;
        }
        recipients_.push_back({addressClass, Keep(name), Keep(address)});
    }

    void OnText(std::string utf8, std::string bytes, std::string charset) override {
        if (text_) block_.message.lpszNoteText = block_.texts.Keep(WithCrLf(Utf8ToAnsi(utf8)));
        texts_.hasText = true;
        texts_.textBytes = std::move(bytes);
        texts_.textCharset = std::move(charset);
    }

    void OnHtml(std::string bytes, std::string charset) override {
        texts_.hasHtml = true;
        texts_.htmlBytes = std::move(bytes);
        texts_.htmlCharset = std::move(charset);
    }

    // The bodies the walk met (when they were asked for), for the store to
    // keep.
    ParsedMessage& Texts() { return texts_; }

    bool OnAttachment(std::string_view name, std::string_view contentType, std::string_view data) override {
        const size_t index = attachments_++;
        if (!files_) return true;
        if (block_.folder.empty()) {
            if (!MakeReadFolder(&block_.folder)) {
                writeFailed_ = true;
                return false;
            }
            // folder + "\" + name, with room for a " (n)" of a collision
            const size_t used = block_.folder.size() + 1;
            if (used + 16 + kNumberRoom > MAX_PATH - 1) {
                writeFailed_ = true;
                return false;
            }
            room_ = std::min<size_t>(MAX_PATH - 1 - used - kNumberRoom, 150);
        }
        std::string bare = BareFileName(std::string(name), room_);
        if (bare.empty()) bare = GeneratedName(index, std::string(contentType));
        const std::string unique = names_.Claim(bare);
        const std::string path = block_.folder + "\\" + unique;
        if (!WriteWholeFile(path, data)) {
            writeFailed_ = true;
            return false;
        }
        MapiFileDesc f{};
        f.nPosition = 0xFFFFFFFFu;
        f.lpszPathName = block_.texts.Keep(path);
        f.lpszFileName = block_.texts.Keep(unique);
        block_.files.push_back(f);
        return true;
    }

    // The recipients into the block, once the walk is over (and GMime's
    // hold on the message with it): one array of exactly their number.
    void Finish() {
        if (!block_.originator.lpszName) block_.originator.lpszName = block_.originator.lpszAddress = Keep({});
        block_.recipients.reserve(recipients_.size());
        for (const Recipient& r : recipients_) {
            MapiRecipDesc desc{};
            desc.ulRecipClass = r.recipientClass;
            desc.lpszName = r.name;
            desc.lpszAddress = r.address;
            block_.recipients.push_back(desc);
        }
        std::deque<Recipient>().swap(recipients_);
    }

private:
    struct Recipient {
        ULONG recipientClass;
        LPSTR name;
        LPSTR address;
    };

    LPSTR Keep(std::string_view utf8) { return block_.texts.Keep(Utf8ToAnsi(std::string(utf8))); }

    ReadBlock& block_;
    const bool text_;
    const bool files_;
    bool writeFailed_ = false;
    bool haveFrom_ = false;
    ParsedMessage texts_;
    std::deque<Recipient> recipients_;
    size_t attachments_ = 0;
    size_t room_ = 0;
    UniqueNames names_;
};

// ---- The exports --------------------------------------------------------------------------

ULONG SmapiLogon(ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPLHANDLE session) {
    ULONG code;
    if (ShouldFail("MAPILogon", &code)) return code;
    if (!session) return MAPI_E_FAILURE;
    *session = 0;
    std::shared_ptr<Store> store;
    if (FAILED(OpenStore(Current(), "", nullptr, &store))) return MAPI_E_LOGON_FAILURE;
    std::lock_guard<std::mutex> g(SessionTable().lock);
    *session = SessionTable().next++;
    SessionTable().open[*session] = std::move(store);
    return SUCCESS_SUCCESS;
}

ULONG SmapiLogoff(LHANDLE session, ULONG_PTR, FLAGS, ULONG) {
    ULONG code;
    if (ShouldFail("MAPILogoff", &code)) return code;
    std::lock_guard<std::mutex> g(SessionTable().lock);
    return SessionTable().open.erase(session) ? SUCCESS_SUCCESS : MAPI_E_INVALID_SESSION;
}

ULONG SmapiReadMail(LHANDLE session, ULONG_PTR, LPSTR messageId, FLAGS flags, ULONG, lpMapiMessage* out) {
    ULONG code;
    if (ShouldFail("MAPIReadMail", &code)) return code;
    if (!out) return MAPI_E_FAILURE;
    *out = nullptr;
    if (flags & ~(MAPI_PEEK | MAPI_ENVELOPE_ONLY | MAPI_SUPPRESS_ATTACH)) return MAPI_E_NOT_SUPPORTED;
    std::shared_ptr<Store> store;
    if ((code = SessionStore(session, &store)) != SUCCESS_SUCCESS) return code;
    MESSAGEID id;
    MessageRow row;
    std::string eml;
    if (!ParseId(messageId, &id) || FAILED(store->GetMessage(id, &row))) return MAPI_E_INVALID_MESSAGE;
    Store::SourceStamp stamp;
    const bool stamped = SUCCEEDED(store->StampSource(id, &stamp));
    // A file that is not whole is refused, never read as far as it goes.
    if (FAILED(store->ReadSource(id, &eml))) return MAPI_E_FAILURE;

    // One walk fills the block; the message's text goes before the
    // recipients' array is made, so that the two are never held together.
    auto block = std::make_unique<ReadBlock>();
    MapiMessage& m = block->message;
    VisitOptions options;
    options.bodies = !(flags & MAPI_ENVELOPE_ONLY);
    options.attachmentData = !(flags & (MAPI_ENVELOPE_ONLY | MAPI_SUPPRESS_ATTACH));
    BlockFiller filler(*block, options.bodies, options.attachmentData);
    Envelope envelope;
    const bool read = VisitMessage(eml, options, &envelope, &filler);
    std::string().swap(eml);
    if (!read) {
        RemoveReadFolder(*block);
        if (filler.WriteFailed()) return MAPI_E_ATTACHMENT_WRITE_FAILURE;
        store->CheckRead(id, nullptr);
        return MAPI_E_FAILURE;
    }
    if (FAILED(store->CheckRead(id, &envelope))) {
        RemoveReadFolder(*block);
        return MAPI_E_FAILURE;
    }
    filler.Finish();
    ParsedMessage& texts = filler.Texts();
    if (stamped && options.bodies && texts.textBytes.size() + texts.htmlBytes.size() <= kKeptTextsLimit)
        store->KeepTexts(id, stamp, std::move(texts));
    std::string conversation;
    if (FAILED(store->Conversation(id, &conversation))) {
        RemoveReadFolder(*block);
        return MAPI_E_FAILURE;
    }
    if (!conversation.empty()) m.lpszConversationID = block->texts.Keep(Utf8ToAnsi(conversation));
    m.lpszSubject = block->texts.Keep(Utf8ToAnsi(envelope.subject));
    m.lpszDateReceived = block->texts.Keep(DateText(row.received));
    m.flFlags = (row.state & MSG_UNREAD) ? MAPI_UNREAD : 0;
    block->originator.ulRecipClass = MAPI_ORIG;
    m.lpOriginator = &block->originator;
    m.nRecipCount = static_cast<ULONG>(block->recipients.size());
    m.lpRecips = block->recipients.empty() ? nullptr : block->recipients.data();
    m.nFileCount = static_cast<ULONG>(block->files.size());
    m.lpFiles = block->files.empty() ? nullptr : block->files.data();

    if (!(flags & MAPI_PEEK) && (row.state & MSG_UNREAD)) store->SetState(id, 0, MSG_UNREAD);
    *out = &block->message;
    std::lock_guard<std::mutex> g(SessionTable().lock);
    SessionTable().blocks[*out] = std::move(block);
    return SUCCESS_SUCCESS;
}

ULONG SmapiFreeBuffer(LPVOID memory) {
    ULONG code;
    if (ShouldFail("MAPIFreeBuffer", &code)) return code;
    std::unique_ptr<ReadBlock> block;
    {
        std::lock_guard<std::mutex> g(SessionTable().lock);
        auto it = SessionTable().blocks.find(memory);
        if (it == SessionTable().blocks.end()) return MAPI_E_FAILURE;
        block = std::move(it->second);
        SessionTable().blocks.erase(it);
    }
    if (!block->folder.empty()) RemoveDirectoryA(block->folder.c_str());  // only when the caller took every file
    return SUCCESS_SUCCESS;
}

ULONG SmapiSendMail(LHANDLE session, ULONG_PTR, lpMapiMessage message, FLAGS flags, ULONG) {
    ULONG code;
    if (ShouldFail("MAPISendMail", &code)) return code;
    if (!message) return MAPI_E_FAILURE;
    if (flags & MAPI_DIALOG) return MAPI_E_NOT_SUPPORTED;
    std::shared_ptr<Store> store;
    if ((code = SessionStore(session, &store)) != SUCCESS_SUCCESS) return code;
    MailFields f;
    if (message->lpOriginator) {
        f.from.address = PlainAddress(message->lpOriginator->lpszAddress);
        f.from.name = AnsiToUtf8(message->lpOriginator->lpszName ? message->lpOriginator->lpszName : "");
    }
    if (f.from.address.empty()) store->Account(&f.from.name, &f.from.address);
    for (ULONG i = 0; i < message->nRecipCount; ++i) {
        if (!message->lpRecips) return MAPI_E_FAILURE;
        const MapiRecipDesc& r = message->lpRecips[i];
        MailAddress a{AnsiToUtf8(r.lpszName ? r.lpszName : ""), PlainAddress(r.lpszAddress)};
        if (a.address.empty()) a.address = a.name;
        if (a.address.empty()) return MAPI_E_UNKNOWN_RECIPIENT;
        switch (r.ulRecipClass) {
            case MAPI_TO:
                f.to.push_back(a);
                break;
            case MAPI_CC:
                f.cc.push_back(a);
                break;
            case MAPI_BCC:
                f.bcc.push_back(a);
                break;
            default:
                return MAPI_E_BAD_RECIPTYPE;
        }
    }
    f.subject = AnsiToUtf8(message->lpszSubject ? message->lpszSubject : "");
    f.text = AnsiToUtf8(message->lpszNoteText ? message->lpszNoteText : "");
    for (ULONG i = 0; i < message->nFileCount; ++i) {
        if (!message->lpFiles) return MAPI_E_FAILURE;
        const MapiFileDesc& file = message->lpFiles[i];
        if (!file.lpszPathName || !*file.lpszPathName) return MAPI_E_ATTACHMENT_NOT_FOUND;
        MailAttachment a;
        if ((code = ReadWholeFile(file.lpszPathName, &a.data)) != SUCCESS_SUCCESS) return code;
        std::string name = file.lpszFileName && *file.lpszFileName ? file.lpszFileName : PathFindFileNameA(file.lpszPathName);
        a.name = AnsiToUtf8(name);
        a.contentType = TypeOf(name);
        f.attachments.push_back(std::move(a));
    }
    FOLDERID sent = store->FirstSpecial(FOLDER_SENT);
    ULONGLONG now = Current().NowFileTime();
    std::string eml;
    if (!sent || !BuildMessage(f, now, &eml)) return MAPI_E_FAILURE;
    // The conversation the sender names stays with the message in the index.
    const std::string conversation = message->lpszConversationID ? AnsiToUtf8(message->lpszConversationID) : "";
    HRESULT hr = store->Add(sent, eml, 0, now, nullptr, conversation);
    if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) return MAPI_E_DISK_FULL;
    return SUCCEEDED(hr) ? SUCCESS_SUCCESS : MAPI_E_FAILURE;
}

ULONG SmapiDeleteMail(LHANDLE session, ULONG_PTR, LPSTR messageId, FLAGS, ULONG) {
    ULONG code;
    if (ShouldFail("MAPIDeleteMail", &code)) return code;
    std::shared_ptr<Store> store;
    if ((code = SessionStore(session, &store)) != SUCCESS_SUCCESS) return code;
    MESSAGEID id;
    MessageRow row;
    if (!ParseId(messageId, &id) || FAILED(store->GetMessage(id, &row))) return MAPI_E_INVALID_MESSAGE;
    FOLDERID deleted = store->FirstSpecial(FOLDER_DELETED);
    HRESULT hr = (!deleted || row.folder == deleted) ? store->Remove(id) : store->Move(id, deleted);
    return SUCCEEDED(hr) ? SUCCESS_SUCCESS : MAPI_E_FAILURE;
}

struct Module {
    Module() {
        RegisterBuiltinModule(u"mailsmapi.dll",
                              {
                                  MakeExport("MAPILogon", 0, &SmapiLogon),
                                  MakeExport("MAPILogoff", 0, &SmapiLogoff),
                                  MakeExport("MAPIReadMail", 0, &SmapiReadMail),
                                  MakeExport("MAPIFreeBuffer", 0, &SmapiFreeBuffer),
                                  MakeExport("MAPISendMail", 0, &SmapiSendMail),
                                  MakeExport("MAPIDeleteMail", 0, &SmapiDeleteMail),
                              },
                              nullptr, BuiltinOn::Desktop);
        // Sessions are logons to a world's store: they end with it. Blocks
        // stay until their caller frees them.
        OnWorldClose([] {
            std::lock_guard<std::mutex> g(SessionTable().lock);
            SessionTable().open.clear();
        });
    }
};
Module gModule;

// The exports keep the types callers resolve them as.
static_assert(std::is_same_v<decltype(&SmapiLogon), LPMAPILOGON>);
static_assert(std::is_same_v<decltype(&SmapiLogoff), LPMAPILOGOFF>);
static_assert(std::is_same_v<decltype(&SmapiReadMail), LPMAPIREADMAIL>);
static_assert(std::is_same_v<decltype(&SmapiFreeBuffer), LPMAPIFREEBUFFER>);
static_assert(std::is_same_v<decltype(&SmapiSendMail), LPMAPISENDMAIL>);
static_assert(std::is_same_v<decltype(&SmapiDeleteMail), LPMAPIDELETEMAIL>);

}  // namespace

}  // namespace qb::mailstore

namespace qb {

size_t SimpleMapiSessionCount() {
    std::lock_guard<std::mutex> g(mailstore::SessionTable().lock);
    return mailstore::SessionTable().open.size();
}

size_t SimpleMapiLiveBuffers() {
    std::lock_guard<std::mutex> g(mailstore::SessionTable().lock);
    return mailstore::SessionTable().blocks.size();
}

}  // namespace qb
