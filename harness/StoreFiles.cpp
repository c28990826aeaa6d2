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
    if (RegGetString(Desktop(), HKEY_CURRENT_USER, u"Software\\Microsoft\\WAB\\WAB4\\Wab File Name", u"", &path) !=
            ERROR_SUCCESS ||
        path.empty())
        path = QB_WAB_FILE_PATH;
    std::string host;
    return Desktop().HostPath(path, &host) ? host : std::string();
}

// The files (or folders) of each type's own stores, both machines.
std::vector<std::string> OwnStoreFiles(const std::string& type) {
    if (type == "Message") return {MailStoreFolder(), MessageStoreFile()};
    if (type == "Address") return {AddressBookFile(), PimStoreFile()};
    if (type == "Dayvex") return {PimStoreFile()};
    return {};
}

bool Names(const std::string& reason, const std::string& file) {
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
    static RefusalBoard board;
    return board;
}

}  // namespace

StoreIdentity FileIdentity(const std::string& file) {
    StoreIdentity found;
    if (file.empty()) return found;
    std::error_code ec;
    found.missing = !std::filesystem::exists(file, ec) && !ec;
    if (!found.missing) qb::sql::ReadStoreIdentity(file, &found.identity);
    return found;
}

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
    for (Machine* machine : {&Desktop(), &Device()})
        for (std::string& reason : TakeStoreRefusals(*machine)) {
            auto known = std::find_if(board.reasons.begin(), board.reasons.end(),
                                      [&](const BoardEntry& e) { return e.reason == reason; });
            // Noted again since: every type hears of it again.
            if (known != board.reasons.end()) known->seenBy.clear();
            else board.reasons.push_back({std::move(reason), {}});
        }
    std::vector<std::string> mine;
    for (BoardEntry& e : board.reasons)
        if (RefusalConcerns(e.reason, type) && e.seenBy.insert(type).second) mine.push_back(e.reason);
    return mine;
}

void SettleStoreRefusals() {
    RefusalBoard& board = Board();
    std::lock_guard<std::mutex> hold(board.lock);
    board.reasons.clear();
}

}  // namespace qb::harness
