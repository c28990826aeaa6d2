/*
 * Finds where each type's stores lie on the two machines and reads or writes the identities and
 * anchors in them. On the desktop, Message and Address lead to database files, handled through
 * FileIdentity, ReadFileMark and WriteFileMark, while Dayvex leads to registry values. The other
 * half gathers refused stores from both machines on one board behind a lock. TakeStoreRefusalsFor
 * hands a type the reasons that concern it and notes that it was told; SettleStoreRefusals empties
 * the board.
 */
#include "StoreFiles.h"

#include <DayvexKeeper.h>
#include <qb/registry.h>
#include <qb/sqlite.h>
#include <qb/storerefusals.h>
#include <qb/text.h>
#include <qb/wab.h>
#include <qb/world.h>
#include <win/shell.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

namespace qb::harness {

namespace {

// The mail client's current identity's store folder on the desktop (host
// path), empty when the client names none.
std::string MailStoreFolder() {
    std::u16string identity;
    // A missing and an empty identity end alike: no folder, which the callers take as no store.
    if (RegGetString(Desktop(), HKEY_CURRENT_USER, u"Identities", u"Default user ID", &identity) != ERROR_SUCCESS ||
        identity.empty())
        return {};
    WCHAR appData[MAX_PATH] = {};
    MachineScope onDesktop(Desktop());
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, appData))) return {};
    std::string host;
    if (!Desktop().HostPath(std::u16string(appData) + u"\\Mail Store\\" + identity, &host)) return {};
    return host;
}

// The address book file the desktop's address book opens (host path).
std::string AddressBookFile() {
    std::u16string path;
    // A missing and an empty setting both fall back to the built-in path.
    if (RegGetString(Desktop(), HKEY_CURRENT_USER, u"Software\\Microsoft\\WAB\\WAB4\\Wab File Name", u"", &path) !=
            ERROR_SUCCESS ||
        path.empty())
        path = QB_WAB_FILE_PATH;
    std::string host;
    return Desktop().HostPath(path, &host) ? host : std::string();
}

// The files (or folders) of each type's own stores, both machines.
std::vector<std::string> OwnStoreFiles(const std::string& type) {
    // Entries can be empty when a store has no known place; Names passes over those.
    if (type == "Message") return {MailStoreFolder(), MessageStoreFile()};
    if (type == "Address") return {AddressBookFile(), PimStoreFile()};
    if (type == "Dayvex") return {PimStoreFile()};
    return {};
}

bool Names(const std::string& reason, const std::string& file) {
    // An empty name would be found in every reason, hence the first test. The match is on part of
    // the text, so the mail store's folder also matches a reason that names a file inside it.
    return !file.empty() && reason.find(file) != std::string::npos;
}

// The reasons taken from the machines in this synchronization, and the
// types whose sessions were told.
struct BoardEntry {
    std::string reason;
    std::set<std::string> seenBy;
};
struct RefusalBoard {
    std::mutex lock;
    std::vector<BoardEntry> reasons;
};
RefusalBoard& Board() {
    // Made at first use and shared by the whole process; its lock must be held while reasons is
    // read or changed.
    static RefusalBoard board;
    return board;
}

}  // namespace

StoreIdentity FileIdentity(const std::string& file) {
    StoreIdentity found;
    if (file.empty()) return found;
    std::error_code ec;
    // Missing is claimed only when the check itself worked. After an error the store counts as
    // there, and its identity is still tried.
    found.missing = !std::filesystem::exists(file, ec) && !ec;
    if (!found.missing) qb::sql::ReadStoreIdentity(file, &found.identity);
    return found;
}

// Tells three cases apart: no file (not present), a file whose anchor cannot be read (present
// only), and a file that was read (present and readable).
StoreMark ReadFileMark(const std::string& file, const std::string& name) {
    StoreMark mark;
    std::error_code ec;
    mark.present = !file.empty() && std::filesystem::exists(file, ec);
    if (mark.present) mark.readable = qb::sql::ReadStoreAnchor(file, name, &mark.anchor);
    return mark;
}

HRESULT WriteFileMark(const std::string& file, const std::string& name, const Bytes& anchor, std::string* error) {
    error->clear();
    std::error_code ec;
    // With no file there is nothing to mark: S_FALSE, with *error left empty, and no file is made.
    if (file.empty() || !std::filesystem::exists(file, ec)) return S_FALSE;
    return qb::sql::WriteStoreAnchor(file, name, anchor, error) ? S_OK : E_FAIL;
}

namespace {

std::u16string KeeperItemsKey() { return ToUtf16(KEEPER_ITEMS_KEY); }

std::u16string KeeperAnchorValue(const std::string& name) { return u"Anchor " + ToUtf16(name); }

}  // namespace

StoreMark ReadDesktopStoreMark(const std::string& type, const std::string& name) {
    if (type == "Message") {
        const std::string folder = MailStoreFolder();
        return folder.empty() ? StoreMark() : ReadFileMark(folder + "/store.db", name);
    }
    if (type == "Address") return ReadFileMark(AddressBookFile(), name);
    StoreMark mark;
    if (type != "Dayvex") return mark;
    MachineScope onDesktop(Desktop());
    HKEY key = nullptr;
    // Without the items key there is no store, so the mark stays not present.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeeperItemsKey().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return mark;
    mark.present = true;
    const std::u16string value = KeeperAnchorValue(name);
    DWORD kind = 0, size = 0;
    // Asks for kind and size only, so that the buffer can be sized before the value is read.
    const LONG found = RegQueryValueExW(key, value.c_str(), nullptr, &kind, nullptr, &size);
    if (found == ERROR_FILE_NOT_FOUND) {
        // The key is there but has no such value: a readable store with an empty anchor, not a
        // failure. A value that is not binary leaves readable false.
        mark.readable = true;
    } else if (found == ERROR_SUCCESS && kind == REG_BINARY) {
        mark.anchor.resize(size);
        mark.readable = RegQueryValueExW(key, value.c_str(), nullptr, &kind, mark.anchor.data(), &size) == ERROR_SUCCESS;
        // Cuts the buffer to the bytes the second call gave, or to nothing if it failed, so no
        // half-read anchor gets out.
        mark.anchor.resize(mark.readable ? size : 0);
    }
    RegCloseKey(key);
    return mark;
}

HRESULT WriteDesktopStoreMark(const std::string& type, const std::string& name, const Bytes& anchor,
                              std::string* error) {
    error->clear();
    if (type == "Message") {
        const std::string folder = MailStoreFolder();
        return folder.empty() ? S_FALSE : WriteFileMark(folder + "/store.db", name, anchor, error);
    }
    if (type == "Address") return WriteFileMark(AddressBookFile(), name, anchor, error);
    if (type != "Dayvex") return S_FALSE;
    MachineScope onDesktop(Desktop());
    // Only a keeper that made its items key (with its identity) is marked.
    std::vector<BYTE> identity;
    if (!ReadKeptStoreIdentity(&identity)) return S_FALSE;
    HKEY key = nullptr;
    // Opens the key and does not create it; a key that is gone by now ends in E_FAIL with a
    // sentence in *error.
    LONG err = RegOpenKeyExW(HKEY_CURRENT_USER, KeeperItemsKey().c_str(), 0, KEY_SET_VALUE, &key);
    if (err == ERROR_SUCCESS) {
        const std::u16string value = KeeperAnchorValue(name);
        err = RegSetValueExW(key, value.c_str(), 0, REG_BINARY, anchor.data(), static_cast<DWORD>(anchor.size()));
        RegCloseKey(key);
    }
    if (err == ERROR_SUCCESS) return S_OK;
    *error = std::string("the calendar stand-in's items (HKEY_CURRENT_USER\\" KEEPER_ITEMS_KEY
                         "): the anchor cannot be written (error ") +
             std::to_string(err) + ")";
    return E_FAIL;
}

// *where is set even when the store turns out to be missing, so the caller can still name it. It
// stays empty for an unknown type or when no place is known.
StoreIdentity DesktopStoreIdentity(const std::string& type, std::string* where) {
    where->clear();
    if (type == "Message") {
        const std::string folder = MailStoreFolder();
        if (folder.empty()) return {};
        *where = folder + "/store.db";
        return FileIdentity(*where);
    }
    if (type == "Address") {
        *where = AddressBookFile();
        return FileIdentity(*where);
    }
    if (type == "Dayvex") {
        MachineScope onDesktop(Desktop());
        *where = "the calendar stand-in's items (HKEY_CURRENT_USER\\" KEEPER_ITEMS_KEY ")";
        StoreIdentity found;
        // The key alone decides whether the store is missing. The identity is read separately, so
        // a key without one gives a store that is there with no identity read.
        found.missing = !RegKeyExists(Desktop(), HKEY_CURRENT_USER, ToUtf16(KEEPER_ITEMS_KEY));
        ReadKeptStoreIdentity(&found.identity);
        return found;
    }
    return {};
}

std::string PimStoreFile() { return Device().Root() + "/pim.db"; }

std::string MessageStoreFile() { return Device().Root() + "/mapi.db"; }

std::string ChangeVolumeFile() {
    std::string host;
    return Device().HostPath(u"\\tessaril.vol", &host) ? host : std::string();
}

// A reason that names a store file concerns the types using that file, and one that names none
// concerns every type. One naming pim.db goes to Address and Dayvex but not to Message; one naming
// mapi.db goes to Message alone.
bool RefusalConcerns(const std::string& reason, const std::string& type) {
    bool namesAny = false;
    for (const std::string& t : {std::string("Message"), std::string("Address"), std::string("Dayvex")}) {
        for (const std::string& file : OwnStoreFiles(t)) {
            if (!Names(reason, file)) continue;
            if (t == type) return true;
            namesAny = true;
        }
    }
    return !namesAny;
}

std::vector<std::string> TakeStoreRefusalsFor(const std::string& type) {
    RefusalBoard& board = Board();
    std::lock_guard<std::mutex> hold(board.lock);
    // Reasons taken from a machine are put on the board first, because the type asking now may not
    // be the one, or the only one, they concern.
    for (Machine* machine : {&Desktop(), &Device()})
        for (std::string& reason : TakeStoreRefusals(*machine)) {
            auto known = std::find_if(board.reasons.begin(), board.reasons.end(),
                                      [&](const BoardEntry& e) { return e.reason == reason; });
            // Noted again since: every type hears of it again.
            if (known != board.reasons.end()) known->seenBy.clear();
            else board.reasons.push_back({std::move(reason), {}});
        }
    std::vector<std::string> mine;
    // The order of the two tests matters: insert marks the type as told, so it may run only for a
    // reason that concerns it. It yields true the first time, and a second call without new
    // refusals returns nothing.
    for (BoardEntry& e : board.reasons)
        if (RefusalConcerns(e.reason, type) && e.seenBy.insert(type).second) mine.push_back(e.reason);
    return mine;
}

void SettleStoreRefusals() {
    RefusalBoard& board = Board();
    std::lock_guard<std::mutex> hold(board.lock);
    // Forgets who was told as well, so the same reason noted later counts as new.
    board.reasons.clear();
}

}  // namespace qb::harness
