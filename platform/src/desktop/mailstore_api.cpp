// The control surface of the desktop mail store (tests, harness, demo): the
// mail client's installation and a handle on an identity's store.
#include "desktop/icons.h"
#include "desktop/mailstore_internal.h"

#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/strings.h>
#include <win/registry.h>
#include <win/strings.h>

namespace qb {

namespace {

using mailstore::MessageRow;
using mailstore::Store;

// The mail program the App Paths key names: a builtin holding one icon.
struct Program {
    Program() { RegisterIconProgram(u"msimn.exe"); }
};
// Defined only for its constructor, which registers the program during static initialization.
Program gProgram;

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301; Ft splits that back into the same halves.
ULONGLONG Value(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME Ft(ULONGLONG v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

MailMessageInfo InfoOf(const MessageRow& r) {
    MailMessageInfo i;
    i.id = r.id;
    i.folder = r.folder;
    i.state = r.state;
    i.received = Ft(r.received);
    i.sent = Ft(r.sent);
    i.size = r.size;
    i.attachments = r.attachments;
    i.subject = r.subject;
    i.from = r.from;
    i.to = r.to;
    return i;
}

std::string NewIdentity() {
    GUID g;
    CoCreateGuid(&g);
    // The text is 38 characters with its braces, plus the terminator, so 40 is enough.
    WCHAR text[40];
    StringFromGUID2(g, text, 40);
    return WideToAnsi(text, CP_UTF8);
}

// Each write runs only while e is still ERROR_SUCCESS, so the first failure skips the rest and is
// the one returned. Both mail client keys get the same DLL path, and the empty value name in the
// last write means the key's default value.
HRESULT SeedRegistry(Machine& desktop, const std::string& identity) {
    RegistryTransaction transaction(desktop);
    LONG e = ERROR_SUCCESS;
    for (const char16_t* client : {u"SOFTWARE\\Clients\\Mail\\Outlook Express", u"SOFTWARE\\Clients\\Mail\\Windows Mail"})
        if (e == ERROR_SUCCESS) e = RegSetString(desktop, HKEY_LOCAL_MACHINE, client, u"DLLPath", QB_SIMPLE_MAPI_PATH);
    if (e == ERROR_SUCCESS)
        e = RegSetString(desktop, HKEY_CURRENT_USER, u"Identities", u"Default user ID", AnsiToWide(identity, CP_UTF8));
    if (e == ERROR_SUCCESS)
        e = RegSetString(desktop, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msimn.exe",
                         u"", QB_MAIL_PROGRAM_PATH);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

}  // namespace

// A handle made this way has no store behind it. The methods below test impl_ first and then
// answer E_UNEXPECTED, zero or something empty.
DesktopMailStore::DesktopMailStore() = default;
DesktopMailStore::~DesktopMailStore() = default;
// Copies share one store through the shared pointer, so a change made through one handle shows
// through the others.
DesktopMailStore::DesktopMailStore(const DesktopMailStore&) = default;
DesktopMailStore& DesktopMailStore::operator=(const DesktopMailStore&) = default;
DesktopMailStore::DesktopMailStore(std::shared_ptr<mailstore::Store> impl) : impl_(std::move(impl)) {}

// Opens the store first and seeds the registry only once that worked. The caller's handle is
// assigned last, so it keeps its old value on any failure.
HRESULT DesktopMailStore::Install(const MailClientSetup& setup, DesktopMailStore* store) {
    if (!store) return E_POINTER;
    Machine& desktop = Desktop();
    // A copy, so that a generated identity does not alter the caller's setup.
    MailClientSetup s = setup;
    if (s.identity.empty()) s.identity = NewIdentity();
    std::shared_ptr<Store> impl;
    if (HRESULT hr = mailstore::OpenStore(desktop, s.identity, &s, &impl); FAILED(hr)) return hr;
    if (s.seedRegistry) {
        if (HRESULT hr = SeedRegistry(desktop, s.identity); FAILED(hr)) return hr;
    }
    *store = DesktopMailStore(std::move(impl));
    return S_OK;
}

// Unlike Install, passes no setup, makes up no identity and leaves the registry keys alone.
HRESULT DesktopMailStore::Open(const std::string& identity, DesktopMailStore* store) {
    if (!store) return E_POINTER;
    std::shared_ptr<Store> impl;
    if (HRESULT hr = mailstore::OpenStore(Desktop(), identity, nullptr, &impl); FAILED(hr)) return hr;
    *store = DesktopMailStore(std::move(impl));
    return S_OK;
}

std::string DesktopMailStore::Identity() const { return impl_ ? impl_->Identity() : std::string(); }
std::u16string DesktopMailStore::Folder() const { return impl_ ? impl_->WindowsRoot() : std::u16string(); }
FOLDERID DesktopMailStore::SpecialFolder(LONG type) const { return impl_ ? impl_->FirstSpecial(type) : 0; }

HRESULT DesktopMailStore::CreateFolder(FOLDERID parent, const std::string& name, FOLDERID* id, LONG special) {
    // The store takes special before id, the reverse of this method's order.
    return impl_ ? impl_->CreateFolder(parent, name, special, id) : E_UNEXPECTED;
}

// A failed read also gives an empty list, so the caller cannot tell it from a store without
// folders.
std::vector<MailFolderInfo> DesktopMailStore::Folders() const {
    std::vector<MailFolderInfo> out;
    std::vector<mailstore::FolderRow> rows;
    if (impl_ && SUCCEEDED(impl_->AllFolders(&rows)))
        for (const auto& r : rows) out.push_back({r.id, r.parent, r.special, r.name});
    return out;
}

HRESULT DesktopMailStore::AddMessage(FOLDERID folder, std::string_view eml, const AddOptions& options, MESSAGEID* id) {
    if (!impl_) return E_UNEXPECTED;
    ULONGLONG received = options.received ? Value(*options.received) : Desktop().NowFileTime();
    return impl_->Add(folder, eml, options.unread ? MSG_UNREAD : 0, received, id);
}

// Builds the source from fields, then adds it like the overload above. Without fields.date the
// Date header uses the received time, so both come from one clock reading, though the header keeps
// only whole seconds. If the message cannot be built, for instance because the HTML does not
// convert to its charset, nothing is added.
HRESULT DesktopMailStore::AddMessage(FOLDERID folder, const MailFields& fields, const AddOptions& options,
                                     MESSAGEID* id) {
    if (!impl_) return E_UNEXPECTED;
    ULONGLONG received = options.received ? Value(*options.received) : Desktop().NowFileTime();
    std::string eml;
    if (!mailstore::BuildMessage(fields, fields.date ? Value(*fields.date) : received, &eml)) return E_INVALIDARG;
    return impl_->Add(folder, eml, options.unread ? MSG_UNREAD : 0, received, id);
}

HRESULT DesktopMailStore::SetRead(MESSAGEID id, bool read) {
    // Read means that MSG_UNREAD is absent: reading passes 0, unreading passes the bit, and the
    // mask names that bit alone.
    return impl_ ? impl_->SetState(id, read ? 0 : MSG_UNREAD, MSG_UNREAD) : E_UNEXPECTED;
}
HRESULT DesktopMailStore::SetFolderRead(FOLDERID folder, bool read) {
    return impl_ ? impl_->SetFolderRead(folder, read) : E_UNEXPECTED;
}
HRESULT DesktopMailStore::SetState(MESSAGEID id, DWORD state, DWORD mask) {
    return impl_ ? impl_->SetState(id, state, mask) : E_UNEXPECTED;
}
HRESULT DesktopMailStore::Move(MESSAGEID id, FOLDERID folder) { return impl_ ? impl_->Move(id, folder) : E_UNEXPECTED; }
HRESULT DesktopMailStore::Remove(MESSAGEID id) { return impl_ ? impl_->Remove(id) : E_UNEXPECTED; }
HRESULT DesktopMailStore::SetNextMessageId(MESSAGEID next) { return impl_ ? impl_->SetNextId(next) : E_UNEXPECTED; }

HRESULT DesktopMailStore::GetInfo(MESSAGEID id, MailMessageInfo* info) const {
    if (!impl_) return E_UNEXPECTED;
    MessageRow row;
    HRESULT hr = impl_->GetMessage(id, &row);
    // info may be null when only the result matters; on failure it is left untouched.
    if (SUCCEEDED(hr) && info) *info = InfoOf(row);
    return hr;
}

HRESULT DesktopMailStore::GetSource(MESSAGEID id, std::string* eml) const {
    return impl_ ? impl_->ReadSource(id, eml) : E_UNEXPECTED;
}

// Reads the folder in batches and calls fn for each message until it returns false, which gives
// S_FALSE. That is still a success code, so compare with S_OK to learn whether the walk finished.
// The rows of a batch are copies read beforehand, so what fn changes in the store does not show in
// the rest of that batch.
HRESULT DesktopMailStore::ForEachMessage(FOLDERID folder, const std::function<bool(const MailMessageInfo&)>& fn) const {
    if (!impl_) return E_UNEXPECTED;
    ULONGLONG next = 0;
    std::vector<MessageRow> batch;
    for (;;) {
        if (HRESULT hr = impl_->ReadBatch(folder, next, 0, 256, &batch); FAILED(hr)) return hr;
        // An empty batch is the only normal end; an empty folder gets here at once, without a call
        // to fn.
        if (batch.empty()) return S_OK;
        for (const MessageRow& r : batch)
            if (!fn(InfoOf(r))) return S_FALSE;
        // Resumes just past the last id seen: after a batch ending at 300 the next read starts
        // from 301. This relies on batches being in ascending id order.
        next = static_cast<ULONGLONG>(batch.back().id) + 1;
    }
}

// The walk's result is not passed on: after a failed read the list holds the messages collected
// before it.
std::vector<MailMessageInfo> DesktopMailStore::Messages(FOLDERID folder) const {
    std::vector<MailMessageInfo> out;
    ForEachMessage(folder, [&out](const MailMessageInfo& i) {
        out.push_back(i);
        return true;
    });
    return out;
}

// Takes the number from the folder's counts instead of walking its messages. 0 can mean an empty
// folder, a failed query or a handle without a store.
size_t DesktopMailStore::MessageCount(FOLDERID folder) const {
    DWORD subFolders = 0, messages = 0, unread = 0;
    if (!impl_ || FAILED(impl_->FolderCounts(folder, &subFolders, &messages, &unread))) return 0;
    return messages;
}

HRESULT DesktopMailStore::Generate(FOLDERID folder, size_t count, const GenerateOptions& options, MESSAGEID* firstId) {
    return impl_ ? impl_->Generate(folder, count, options, firstId) : E_UNEXPECTED;
}

std::vector<HWND> DesktopMailStore::RegisteredWindows(FOLDERID folder) const {
    return impl_ ? impl_->RegisteredWindows(folder) : std::vector<HWND>();
}

size_t DesktopMailStore::LiveNotificationCells() const { return impl_ ? impl_->LiveCells() : 0; }

}  // namespace qb
