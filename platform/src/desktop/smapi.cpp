// Simple MAPI of the desktop mail client, over the identity's mail store:
// the builtin module "mailsmapi.dll" (desktop/smapi.h).
#include "desktop/mailstore_internal.h"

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

#include <cstdio>
#include <cstring>
#include <deque>

namespace qb::mailstore {

namespace {

// ---- Sessions and blocks ------------------------------------------------------------------

// One block handed out by MAPIReadMail: the message and everything it points to.
struct ReadBlock {
    MapiMessage message{};
    MapiRecipDesc originator{};
    std::vector<MapiRecipDesc> recipients;
    std::vector<MapiFileDesc> files;
    std::deque<std::string> strings;
    std::string folder;  // the read's folder in the temporary folder (ANSI path), or empty

    LPSTR Keep(std::string s) {
        strings.push_back(std::move(s));
        return strings.back().data();
    }
};

struct Sessions {
    std::mutex lock;
    LHANDLE next = 0x5100;
    std::map<LHANDLE, std::shared_ptr<Store>> open;
    std::map<const void*, std::unique_ptr<ReadBlock>> blocks;
};

Sessions& S() {
    static Sessions* s = new Sessions;  // lives until exit: callers may free blocks late
    return *s;
}

// The session's store; session 0 logs on for the call alone.
ULONG SessionStore(LHANDLE session, std::shared_ptr<Store>* store) {
    if (session == 0) return SUCCEEDED(OpenStore(Current(), "", nullptr, store)) ? SUCCESS_SUCCESS : MAPI_E_LOGON_FAILURE;
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().open.find(session);
    if (it == S().open.end()) return MAPI_E_INVALID_SESSION;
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

// A new folder of the temporary folder for one read's attachments.
bool MakeReadFolder(std::string* folder) {
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[MAX_PATH];
        if (!GetTempFileNameA(temp, "MAP", 0, name)) return false;
        DeleteFileA(name);
        if (CreateDirectoryA(name, nullptr)) {
            *folder = name;
            return true;
        }
    }
    return false;
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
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

// ---- The exports --------------------------------------------------------------------------

ULONG SmapiLogon(ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPLHANDLE session) {
    ULONG code;
    if (ShouldFail("MAPILogon", &code)) return code;
    if (!session) return MAPI_E_FAILURE;
    *session = 0;
    std::shared_ptr<Store> store;
    if (FAILED(OpenStore(Current(), "", nullptr, &store))) return MAPI_E_LOGON_FAILURE;
    std::lock_guard<std::mutex> g(S().lock);
    *session = S().next++;
    S().open[*session] = std::move(store);
    return SUCCESS_SUCCESS;
}

ULONG SmapiLogoff(LHANDLE session, ULONG_PTR, FLAGS, ULONG) {
    ULONG code;
    if (ShouldFail("MAPILogoff", &code)) return code;
    std::lock_guard<std::mutex> g(S().lock);
    return S().open.erase(session) ? SUCCESS_SUCCESS : MAPI_E_INVALID_SESSION;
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
    ParsedMessage parsed;
    if (!ParseId(messageId, &id) || FAILED(store->GetMessage(id, &row))) return MAPI_E_INVALID_MESSAGE;
    if (FAILED(store->ReadSource(id, &eml)) || !ParseMessage(eml, &parsed)) return MAPI_E_FAILURE;

    auto block = std::make_unique<ReadBlock>();
    MapiMessage& m = block->message;
    m.lpszSubject = block->Keep(Utf8ToAnsi(parsed.envelope.subject));
    if (parsed.hasText && !(flags & MAPI_ENVELOPE_ONLY)) m.lpszNoteText = block->Keep(WithCrLf(Utf8ToAnsi(parsed.text)));
    m.lpszDateReceived = block->Keep(DateText(row.received));
    m.flFlags = (row.state & MSG_UNREAD) ? MAPI_UNREAD : 0;
    block->originator.ulRecipClass = MAPI_ORIG;
    block->originator.lpszName = block->Keep(Utf8ToAnsi(parsed.from.name));
    block->originator.lpszAddress = block->Keep(Utf8ToAnsi(parsed.from.address));
    m.lpOriginator = &block->originator;
    for (const auto& [recipientClass, address] : parsed.recipients) {
        MapiRecipDesc r{};
        r.ulRecipClass = recipientClass;
        r.lpszName = block->Keep(Utf8ToAnsi(address.name));
        r.lpszAddress = block->Keep(Utf8ToAnsi(address.address));
        block->recipients.push_back(r);
    }
    m.nRecipCount = static_cast<ULONG>(block->recipients.size());
    m.lpRecips = block->recipients.empty() ? nullptr : block->recipients.data();

    if (!(flags & (MAPI_ENVELOPE_ONLY | MAPI_SUPPRESS_ATTACH)) && !parsed.attachments.empty()) {
        if (!MakeReadFolder(&block->folder)) return MAPI_E_ATTACHMENT_WRITE_FAILURE;
        std::vector<std::string> taken;
        size_t room = MAX_PATH - 1 - block->folder.size() - 1;  // folder + "\" + name
        if (room < 16) {
            RemoveReadFolder(*block);
            return MAPI_E_ATTACHMENT_WRITE_FAILURE;
        }
        room = std::min<size_t>(room - 5, 150);  // room for a " (n)" on collision
        for (size_t i = 0; i < parsed.attachments.size(); ++i) {
            const Attachment& a = parsed.attachments[i];
            std::string name = BareFileName(a.name, room);
            if (name.empty()) name = GeneratedName(i, a.contentType);
            std::string unique = name;
            std::string ext = ExtensionOf(name), base = name.substr(0, name.size() - ext.size());
            for (int n = 2; std::find(taken.begin(), taken.end(), Folded(unique)) != taken.end(); ++n)
                unique = base + " (" + std::to_string(n) + ")" + ext;
            taken.push_back(Folded(unique));
            std::string path = block->folder + "\\" + unique;
            if (!WriteWholeFile(path, a.data)) {
                RemoveReadFolder(*block);
                return MAPI_E_ATTACHMENT_WRITE_FAILURE;
            }
            MapiFileDesc f{};
            f.nPosition = 0xFFFFFFFFu;
            f.lpszPathName = block->Keep(path);
            f.lpszFileName = block->Keep(unique);
            block->files.push_back(f);
        }
    }
    m.nFileCount = static_cast<ULONG>(block->files.size());
    m.lpFiles = block->files.empty() ? nullptr : block->files.data();

    if (!(flags & MAPI_PEEK) && (row.state & MSG_UNREAD)) store->SetState(id, 0, MSG_UNREAD);
    *out = &block->message;
    std::lock_guard<std::mutex> g(S().lock);
    S().blocks[*out] = std::move(block);
    return SUCCESS_SUCCESS;
}

ULONG SmapiFreeBuffer(LPVOID memory) {
    ULONG code;
    if (ShouldFail("MAPIFreeBuffer", &code)) return code;
    std::unique_ptr<ReadBlock> block;
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().blocks.find(memory);
        if (it == S().blocks.end()) return MAPI_E_FAILURE;
        block = std::move(it->second);
        S().blocks.erase(it);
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
    HRESULT hr = store->Add(sent, eml, 0, now, nullptr);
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
            std::lock_guard<std::mutex> g(S().lock);
            S().open.clear();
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
    std::lock_guard<std::mutex> g(mailstore::S().lock);
    return mailstore::S().open.size();
}

size_t SimpleMapiLiveBuffers() {
    std::lock_guard<std::mutex> g(mailstore::S().lock);
    return mailstore::S().blocks.size();
}

}  // namespace qb
