#include "WorldSetup.h"

#include "ContactsProviderSetup.h"
#include "MailProviderSetup.h"
#include "ModuleSetup.h"
#include "Partnership.h"
#include "ReadCopy.h"
#include "ServiceQueue.h"

#include <DayvexKeeper.h>
#include <device/mapi.h>
#include <device/mapistore.h>
#include <device/mapitags.h>
#include <qb/cabinstall.h>
#include <qb/comobject.h>
#include <qb/debug.h>
#include <qb/deviceshell.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/services.h>
#include <qb/storerefusals.h>
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>
#include <device/services.h>
#include <win/com.h>
#include <win/registry.h>
#include <win/window.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace qb::harness {

namespace {

namespace fs = std::filesystem;

// The desktop's side of "Dayvex": the packet keeper standing in for the
// desktop calendar provider, registered and enabled in the partnership.
constexpr const char* kKeeperModule = "QbDayvexKeeper";

HRESULT InstallDayvexKeeper(DWORD deviceId) {
    const std::u16string library = ToUtf16(KEEPER_PATH);
    HRESULT hr = InstallBuiltModule(library, kKeeperModule);
    if (SUCCEEDED(hr)) hr = RegisterServer(library);
    if (SUCCEEDED(hr)) hr = Partnership(deviceId).RegisterObjectType(KEEPER_OBJTYPE, KEEPER_PROGID);
    return hr;
}

constexpr const char* kMarker = "qbsim-world";
constexpr const char16_t* kDataSource = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr const char16_t* kDeviceFolder = u"\\Program Files\\Quillbridge";
// The product's version: the device side's "Version" value, and the text
// the about box shows.
constexpr DWORD kDeviceVersion = 0x00400000;
constexpr const char* kProductVersion = "4.0";

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

HRESULT Failed(HRESULT hr, const std::string& what, std::string* error) {
    *error = what + " failed (" + Hex(hr) + ")";
    return hr;
}

// Opens the world's machines; a failure names what refused (a damaged
// registry hive, say).
HRESULT OpenWorldOrSay(const std::string& root, const std::string& what, std::string* error) {
    std::string why;
    HRESULT hr = OpenWorld(root, &why);
    if (FAILED(hr)) return Failed(hr, what + (why.empty() ? "" : " (" + why + ")"), error);
    return hr;
}

}  // namespace

// The product's CAB package: what the installer puts on the device.
cab::Package QuillbridgePackage() {
    auto module = [](std::u16string path, const char* name) { return cab::File{std::move(path), BuiltModulePath(name)}; };
    cab::Package p;
    p.appName = u"Corvanta Quillbridge";
    p.installFolder = kDeviceFolder;
    p.setup = module(u"\\Windows\\TRsetup.dll", "TRsetup");
    p.files = {module(u"\\Windows\\TRnotif.dll", "TRnotif"), module(u"\\Windows\\TRtrans.dll", "TRtrans"),
               module(u"\\Windows\\Tessaril.dll", "Tessaril"),
               module(std::u16string(kDeviceFolder) + u"\\TRres.dll", "TRres"),
               module(std::u16string(kDeviceFolder) + u"\\Mailorin.exe", "Mailorin")};
    p.registry = {cab::DwordValue(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"Version", kDeviceVersion)};
    p.selfRegister = {u"\\Windows\\TRnotif.dll", u"\\Windows\\TRtrans.dll", u"\\Windows\\Tessaril.dll"};
    return p;
}

namespace {

bool HasSyncStoreId() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    const bool found = RegQueryValueExW(key, u"TREntryID", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                       type == REG_BINARY && size > 0;
    RegCloseKey(key);
    return found;
}

// What the notification service's worker wrote when it gave up its start.
constexpr std::string_view kServiceLine = "TRnotif: ";

size_t ServiceLines() {
    size_t n = 0;
    for (const std::string& line : DebugOutput()) n += line.compare(0, kServiceLine.size(), kServiceLine) == 0;
    return n;
}

std::string LastServiceLine() {
    const std::vector<std::string> lines = DebugOutput();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->compare(0, kServiceLine.size(), kServiceLine) != 0) continue;
        std::string line = it->substr(kServiceLine.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    return {};
}

// The notification service has finished its start once its window answers
// a sent message: the worker answers only from its message loop. It will
// never start when the services manager does not run it (its library or
// its registry key could not be read) or when its worker wrote that it
// gives up (a volume that cannot be mounted, no change database): then
// *cause says why at once, naming the files the device's stores refused
// where there are some. A cause is empty only after a time-out.
// `linesBefore` is ServiceLines() before the service was started: its worker
// may give up before this is called.
bool WaitForService(int seconds, size_t linesBefore, std::string* cause) {
    cause->clear();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int round = 0;; ++round) {
        // A window is found already while it is being made; one that its
        // start refused is gone once the message comes back.
        if (HWND window = FindWindowW(nullptr, u"_notif_TR")) {
            SendMessageW(window, WM_NULL, 0, 0);
            if (IsWindow(window)) return true;
        }
        std::string why;
        HANDLE service = GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr);
        if (!service || service == INVALID_HANDLE_VALUE) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Services\\TRNotif", 0, KEY_READ, &key) == ERROR_SUCCESS) {
                RegCloseKey(key);
                why = "it is not running";
            } else {
                why = "its registration (HKEY_LOCAL_MACHINE\\Services\\TRNotif) cannot be read";
            }
        } else if (round % 8 == 0 && ServiceLines() > linesBefore) {
            why = LastServiceLine();
        }
        if (!why.empty()) {
            // The window may have come just before the worker gave up.
            if (FindWindowW(nullptr, u"_notif_TR")) continue;
            for (const std::string& reason : TakeStoreRefusals(Device())) why += "; " + reason;
            *cause = why;
            return false;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The device as the product finds it: the Messaging application with
// ActiveSync's own account, keeping a copy of what it sends, and the
// partnership as the device's synchronization manager records it. What is
// there already (a device whose side is installed again) is kept: its
// ActiveSync store and the settings its registry still holds. On the device.
HRESULT PrepareDevice(std::string* error) {
    Machine& device = Device();
    bool activeSyncStore = false;
    for (const qb::mapi::StoreRow& row : qb::mapi::ListStores())
        activeSyncStore = activeSyncStore || EqualsNoCase(row.transport, u"ActiveSync");
    if (!activeSyncStore) {
        qb::mapi::EntryId activeSync;
        const HRESULT hr = qb::mapi::CreateStore(u"ActiveSync", u"ActiveSync", &activeSync);
        if (FAILED(hr)) return Failed(hr, "creating the device's ActiveSync store", error);
    }
    struct Setting {
        HKEY root;
        std::u16string key;
        const char16_t* name;
        const char16_t* text;  // else the number
        DWORD number;
    };
    const Setting settings[] = {
        {HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\ActiveSync", u"FriendlyName", u"Outlook Mobile", 0},
        {HKEY_CURRENT_USER, u"Software\\Microsoft\\Inbox\\Settings", u"SaveSent", nullptr, 1},
        {HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows CE Services\\Partners\\P1", u"DataSourceID", kDataSource, 0},
        // The device's own contacts synchronization off.
        {HKEY_CURRENT_USER,
         std::u16string(u"Software\\Microsoft\\ActiveSync\\Partners\\") + kDataSource +
             u"\\{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}",
         u"Enabled", nullptr, 0},
    };
    // The device's synchronization manager, where device providers
    // register their types.
    HKEY objects = nullptr;
    LONG made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Windows CE Services\\Synchronization\\Objects", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &objects, nullptr);
    if (made != ERROR_SUCCESS) return Failed(HRESULT_FROM_WIN32(static_cast<DWORD>(made)), "preparing the device", error);
    RegCloseKey(objects);
    for (const Setting& s : settings) {
        HKEY key = nullptr;
        bool there = false;
        if (RegOpenKeyExW(s.root, s.key.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            there = RegQueryValueExW(key, s.name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
        if (there) continue;
        const LONG err = s.text ? RegSetString(device, s.root, s.key, s.name, s.text)
                                : RegSetDword(device, s.root, s.key, s.name, s.number);
        if (err != ERROR_SUCCESS)
            return Failed(HRESULT_FROM_WIN32(static_cast<DWORD>(err)), "preparing the device", error);
    }
    return S_OK;
}

// The product's CAB package through the installer and the setup library,
// until the notification service has recorded the synchronized store. On
// the device, its shell ready.
HRESULT InstallDeviceSide(std::string* error) {
    cab::Report report;
    const size_t serviceLines = ServiceLines();
    HRESULT hr = cab::Install(QuillbridgePackage(), &report);
    if (FAILED(hr)) return Failed(hr, "installing the device side", error);
    for (const auto& [library, result] : report.registrations)
        if (FAILED(result)) return Failed(result, "registering " + ToUtf8(library), error);
    // The service started by the installation records the synchronized
    // store at its start.
    std::string cause;
    if (!WaitForService(60, serviceLines, &cause) || !HasSyncStoreId()) {
        *error = "the device's notification service did not record the synchronized message store";
        if (!cause.empty()) *error += " (" + cause + ")";
        StopDeviceServices();
        return E_FAIL;
    }
    StopDeviceServices();
    return S_OK;
}

HRESULT InstallDevice(std::string* error) {
    MachineScope onDevice(Device());
    DeviceShellStarting();
    DeviceShellReady();
    HRESULT hr = PrepareDevice(error);
    if (SUCCEEDED(hr)) hr = InstallDeviceSide(error);
    DeviceShellGone();
    return hr;
}

// The world this process opened: its lock while it is open for changes,
// or the folder of the copy opened for reading.
struct OpenedWorld {
    WorldLock lock;
    ReadCopy copy;
};

OpenedWorld& Opened() {
    static OpenedWorld opened;
    return opened;
}

// Copies a folder's tree; the copy is the reader's own, to write as the
// stand-ins do, whatever the permissions of what it was copied from.
void CopyTree(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::create_directory(to, ec);
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / fs::relative(it->path(), from, ec);
        if (ec) break;
        if (it->is_symlink(ec)) {
            fs::copy_symlink(it->path(), target, ec);
        } else if (it->is_directory(ec)) {
            fs::create_directory(target, ec);
        } else {
            fs::copy_file(it->path(), target, ec);
            if (!ec) fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
        }
    }
}

// Copies the world's files into a new private folder (<copy>/world).
HRESULT CopyWorld(const std::string& root, ReadCopy* copy, std::string* error) {
    HRESULT hr = copy->Make(error);
    if (FAILED(hr)) return hr;
    std::error_code ec;
    CopyTree(root, copy->Folder() + "/world", ec);
    if (ec) {
        *error = "cannot read " + root + ": " + ec.message();
        copy->Remove();
        return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    }
    return S_OK;
}

// What a world's marker says: one "key value" line each.
struct Marker {
    DWORD deviceId = 0;
    UINT partnerBit = 0;
    std::string version;  // empty: made by a qbsim that did not record it
    std::string build;
    bool seeded = false;
};

enum class MarkerState { Missing, Damaged, Read };

MarkerState ReadMarker(const std::string& root, Marker* marker) {
    std::error_code ec;
    const fs::path path = fs::path(root) / kMarker;
    if (!fs::exists(path, ec)) return MarkerState::Missing;
    std::ifstream in(path);
    if (!in) return MarkerState::Damaged;
    *marker = Marker{};
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "device") {
            char* end = nullptr;
            const unsigned long id = std::strtoul(value.c_str(), &end, 16);
            if (value.empty() || *end || id == 0 || id > 0xFFFFFFFFul) return MarkerState::Damaged;
            marker->deviceId = static_cast<DWORD>(id);
        } else if (key == "partner") {
            if (value != "1" && value != "2") return MarkerState::Damaged;
            marker->partnerBit = value == "1" ? 1 : 2;
        } else if (key == "version") {
            marker->version = value;
        } else if (key == "build") {
            marker->build = value;
        } else if (key == "seeded") {
            marker->seeded = true;
        }
    }
    return marker->deviceId && marker->partnerBit ? MarkerState::Read : MarkerState::Damaged;
}

// Written whole beside the marker, flushed, then put in its place: a world
// never holds half a marker.
HRESULT WriteMarker(const std::string& root, const Marker& marker, std::string* error) {
    const fs::path path = fs::path(root) / kMarker;
    const fs::path next = fs::path(root) / (std::string(kMarker) + ".new");
    char id[16];
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(marker.deviceId));
    std::ostringstream text;
    text << "device " << id << "\npartner " << marker.partnerBit << "\nversion " << marker.version << "\nbuild "
         << marker.build << "\n"
         << (marker.seeded ? "seeded\n" : "");
    const std::string bytes = text.str();
    bool ok = false;
    if (FILE* out = std::fopen(next.c_str(), "wb")) {
        ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0 &&
             fsync(fileno(out)) == 0;
        ok = std::fclose(out) == 0 && ok;
    }
    std::error_code ec;
    if (ok) fs::rename(next, path, ec);
    if (!ok || ec) {
        fs::remove(next, ec);
        *error = "cannot write " + path.string();
        return E_FAIL;
    }
    return S_OK;
}

// The first link of the world's installed libraries whose file is gone, or
// "" when every one is there.
std::string MissingLibrary(const std::string& root) {
    std::error_code ec;
    for (const char* machine : {"desktop", "device"}) {
        fs::recursive_directory_iterator it(fs::path(root) / machine, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code linkError;
            if (it->is_symlink(linkError) && !fs::exists(it->path(), linkError))
                return fs::read_symlink(it->path(), linkError).string();
        }
    }
    return std::string();
}

// A world runs the libraries of the build that made it (its installed
// libraries are links into that build's modules folder): it opens only
// with that build, and says at once when its build is gone rather than
// letting the device's services fail to start.
HRESULT CheckBuild(const std::string& folder, const std::string& root, const Marker& marker, std::string* error) {
    const std::string remake = "make a new world with this qbsim (qbsim init <new folder>)";
    if (marker.version.empty() || marker.build.empty()) {
        *error = folder + " was made by an earlier qbsim, which did not record its build; a world runs the libraries "
                          "of the build that made it: " + remake;
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    std::error_code ec;
    const std::string missing = MissingLibrary(root);
    if (fs::weakly_canonical(marker.build, ec).string() != ThisBuild()) {
        if (!missing.empty() || !fs::is_directory(marker.build, ec)) {
            *error = folder + " was made by the build in " + marker.build +
                     ", which is gone; a world runs the libraries of the build that made it: " + remake;
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        }
        *error = folder + " was made by another build (" + marker.build + "); a world runs the libraries of the build "
                 "that made it: use that build's qbsim (" + (fs::path(marker.build) / "harness" / "qbsim").string() +
                 "), or " + remake;
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    if (marker.version != ProductVersion()) {
        *error = folder + " was made by Quillbridge " + marker.version + " and this build is Quillbridge " +
                 ProductVersion() + ": " + remake;
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    if (!missing.empty()) {
        *error = folder + " runs the library " + missing + ", which is gone: build again, or " + remake;
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    return S_OK;
}

// Why a folder that should hold a world does not, with advice that works.
std::string NotAWorld(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_empty(folder, ec) && !ec)
        return folder + " is not a qbsim world, and qbsim init makes one only in a new or empty folder "
                        "(qbsim init <new folder>)";
    return folder + " is not a qbsim world (make one with: qbsim init " + folder + ")";
}

// Takes everything out of a folder that was empty when its world was begun.
void EmptyFolder(const std::string& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// Installs both machines in the (empty, held) folder and writes the marker
// last: a folder without it is no world.
HRESULT InstallWorld(const std::string& root, std::string* error) {
    HRESULT hr = OpenWorldOrSay(root, "opening " + root, error);
    if (FAILED(hr)) return hr;

    SimWorld world;
    {
        MachineScope onDesktop(Desktop());
        MailClientSetup client;
        client.accountName = "Dana Whitfield";
        client.accountAddress = "dana@corvanta.example";
        DesktopMailStore mail;
        hr = DesktopMailStore::Install(client, &mail);
        if (FAILED(hr)) {
            CloseWorld();
            return Failed(hr, "installing the mail client", error);
        }
        MailSetup setup;
        setup.deviceId = world.deviceId;
        setup.setOptions = true;
        setup.options = 0x08 | 0x20 | 0x80;  // attachments, under the size limit, HTML bodies
        setup.sizeLimit = 20;
        hr = InstallMailProvider(setup, &mail);
        if (FAILED(hr)) {
            CloseWorld();
            return Failed(hr, "installing the mail provider", error);
        }
        hr = InstallContactsProvider(world.deviceId);
        if (FAILED(hr)) {
            CloseWorld();
            return Failed(hr, "installing the contacts provider", error);
        }
        hr = InstallDayvexKeeper(world.deviceId);
        if (FAILED(hr)) {
            CloseWorld();
            return Failed(hr, "installing the calendar stand-in", error);
        }
    }
    hr = InstallDevice(error);
    DisconnectDevice();
    CloseWorld();
    if (FAILED(hr)) return hr;

    Marker marker;
    marker.deviceId = world.deviceId;
    marker.partnerBit = world.partnerBit;
    marker.version = ProductVersion();
    marker.build = ThisBuild();
    return WriteMarker(root, marker, error);
}

}  // namespace

std::string ProductVersion() { return kProductVersion; }

std::string ThisBuild() {
    std::error_code ec;
    // <build>/modules/<name>.so
    return fs::weakly_canonical(fs::path(BuiltModulePath(kKeeperModule)).parent_path().parent_path(), ec).string();
}

HRESULT CreateSimWorld(const std::string& folder, std::string* error, const CreateOptions& options) {
    std::error_code ec;
    if (folder.empty()) {
        *error = "the world folder is an empty name";
        return E_INVALIDARG;
    }
    if (fs::exists(fs::symlink_status(folder, ec)) && !fs::is_directory(folder, ec)) {
        *error = folder + (fs::is_regular_file(folder, ec) ? " is a file, not a folder" : " is not a folder");
        return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
    }
    // Another process may make the same folder at the same moment: whoever
    // holds the lock first makes the world, the other then finds it.
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        *error = "cannot make " + folder + (ec ? ": " + ec.message() : std::string());
        return E_FAIL;
    }
    const std::string root = fs::absolute(folder, ec).string();
    WorldLock lock;
    HRESULT hr = lock.Acquire(root, WorldAccess::Change, options.waiting, error);
    if (FAILED(hr)) return hr;
    if (fs::exists(fs::path(folder) / kMarker, ec)) {
        *error = folder + " holds a world already";
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    if (!fs::is_empty(folder, ec)) {
        *error = folder + " is not empty (qbsim init makes a world only in a new or empty folder)";
        return HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY);
    }
    if (options.installing) options.installing();
    hr = InstallWorld(root, error);
    // The folder was empty: what a failed installation made goes again, so
    // that the folder can take the next attempt.
    if (FAILED(hr)) EmptyFolder(root);
    return hr;
}

namespace {

// Finds the world in `folder` and takes its lock: a folder that is not a
// world, a damaged one or one of another build is refused with its
// sentence.
HRESULT FindWorld(const std::string& folder, WorldAccess access, const WaitNotice& waiting, WorldLock* lock,
                  std::string* root, Marker* marker, std::string* error) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
        *error = folder + " does not exist (make a world there with: qbsim init " + folder + ")";
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    if (!fs::is_directory(folder, ec)) {
        *error = folder + (fs::is_regular_file(folder, ec) ? " is a file, not a world folder" : " is not a folder");
        return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
    }
    *root = fs::absolute(folder, ec).string();
    HRESULT hr = lock->Acquire(*root, access, waiting, error);
    if (FAILED(hr)) return hr;
    switch (ReadMarker(*root, marker)) {
    case MarkerState::Missing:
        *error = NotAWorld(folder);
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    case MarkerState::Damaged:
        *error = "the world marker " + (fs::path(folder) / kMarker).string() + " is damaged: the folder cannot be opened as a world";
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    case MarkerState::Read:
        break;
    }
    if (!fs::is_directory(fs::path(*root) / "desktop", ec) || !fs::is_directory(fs::path(*root) / "device", ec)) {
        *error = folder + " is not a whole qbsim world: its desktop or device folder is missing";
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    }
    return CheckBuild(folder, *root, *marker, error);
}

std::string ReinstallCommand(const std::string& folder) { return "qbsim reinstall " + folder; }

// Opens the world's machines for a command on `folder`; `opened` is the
// folder opened (a copy's, for reading), whose name a refusal says as the
// world's own. A device registry that is refused (lost, damaged) can be
// started anew by installing the device side again: the command is said.
HRESULT OpenMachines(const std::string& folder, const std::string& root, const std::string& opened,
                     const std::string& what, std::string* error) {
    const HRESULT hr = OpenWorldOrSay(opened, what, error);
    if (FAILED(hr)) {
        for (size_t at; opened != root && (at = error->find(opened + "/")) != std::string::npos;)
            error->replace(at, opened.size(), root);
        if (error->find(root + "/device/registry.db") != std::string::npos)
            *error += "; to install the device side again: " + ReinstallCommand(folder);
    }
    return hr;
}

}  // namespace

HRESULT OpenSimWorld(const std::string& folder, SimWorld* world, std::string* error, const OpenOptions& options) {
    CloseSimWorld();
    WorldLock lock;
    std::string root;
    Marker marker;
    HRESULT hr = FindWorld(folder, options.access, options.waiting, &lock, &root, &marker, error);
    if (FAILED(hr)) return hr;
    world->folder = root;
    world->deviceId = marker.deviceId;
    world->partnerBit = marker.partnerBit;
    world->seeded = marker.seeded;
    if (options.accept) {
        hr = options.accept(*world, error);
        if (FAILED(hr)) return hr;
    }
    if (options.access == WorldAccess::Read) {
        ReadCopy& copy = Opened().copy;
        hr = CopyWorld(root, &copy, error);
        // The copy is whole: a sync may change the world from here on.
        lock.Release();
        if (FAILED(hr)) return hr;
        hr = OpenMachines(folder, root, copy.Folder() + "/world", "opening a copy of " + root, error);
        if (FAILED(hr)) copy.Remove();
        return hr;
    }
    hr = OpenMachines(folder, root, root, "opening " + root, error);
    if (FAILED(hr)) return hr;
    ConnectDevice(world->deviceId);
    MachineScope onDevice(Device());
    DeviceShellStarting();
    DeviceShellReady();
    const size_t serviceLines = ServiceLines();
    StartDeviceServices();
    // The boot is over once the notification service has started: a change
    // made before it watches is never recorded (its start only adds records
    // for items that have none), nor are the echoes of the device
    // provider's writes counted down.
    std::string cause;
    if (!WaitForService(60, serviceLines, &cause)) {
        if (!cab::IsInstalled(QuillbridgePackage().appName)) {
            // Removed from the device: no service of its own will start.
            *error = "Quillbridge is not installed on the device (the device side was removed): install it again "
                     "with: " + ReinstallCommand(folder);
        } else {
            *error = "the device's notification service did not start";
            if (!cause.empty()) *error += ": " + cause;
        }
        StopDeviceServices();
        DisconnectDevice();
        CloseWorld();
        return E_FAIL;
    }
    Opened().lock = std::move(lock);
    return S_OK;
}

HRESULT ReinstallDevice(const std::string& folder, std::string* error, const CreateOptions& options) {
    CloseSimWorld();
    WorldLock lock;
    std::string root;
    Marker marker;
    HRESULT hr = FindWorld(folder, WorldAccess::Change, options.waiting, &lock, &root, &marker, error);
    if (FAILED(hr)) return hr;
    if (options.installing) options.installing();
    // A device whose registry was lost starts it anew (its stores stay);
    // one that is there but damaged is the user's to put back or remove.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(fs::path(root) / "device" / "registry.db", ec))) {
        std::string why;
        hr = StartRegistryAnew(root + "/device", &why);
        if (FAILED(hr)) return Failed(hr, "starting the device's registry anew (" + why + ")", error);
    }
    hr = OpenWorldOrSay(root, "opening " + root, error);
    if (FAILED(hr)) return hr;
    ConnectDevice(marker.deviceId);
    {
        MachineScope onDevice(Device());
        DeviceShellStarting();
        DeviceShellReady();
        const cab::Package package = QuillbridgePackage();
        if (cab::IsInstalled(package.appName)) {
            hr = cab::Uninstall(package);
            if (FAILED(hr)) Failed(hr, "removing the device side", error);
        }
        if (SUCCEEDED(hr)) hr = PrepareDevice(error);
        if (SUCCEEDED(hr)) hr = InstallDeviceSide(error);
        StopDeviceServices();
        DeviceShellGone();
    }
    DisconnectDevice();
    CloseWorld();
    return hr;
}

HRESULT MarkSeeded(SimWorld* world, std::string* error) {
    Marker marker;
    if (!Opened().lock.Held() || ReadMarker(world->folder, &marker) != MarkerState::Read) {
        *error = world->folder + " is not open for changes";
        return E_UNEXPECTED;
    }
    marker.seeded = true;
    const HRESULT hr = WriteMarker(world->folder, marker, error);
    if (SUCCEEDED(hr)) world->seeded = true;
    return hr;
}

namespace {

// Hears of messages created in one folder.
class FolderWatch : public ComObject<IMAPIAdviseSink> {
public:
    explicit FolderWatch(std::vector<BYTE> folder) : folder_(std::move(folder)) {}
    STDMETHOD_(ULONG, OnNotify)(ULONG count, LPNOTIFICATION notifications) override {
        for (ULONG i = 0; i < count; ++i) {
            const OBJECT_NOTIFICATION& obj = notifications[i].info.obj;
            const auto* parent = reinterpret_cast<const BYTE*>(obj.lpParentID);
            if (notifications[i].ulEventType == fnevObjectCreated && parent &&
                std::vector<BYTE>(parent, parent + obj.cbParentID) == folder_) {
                std::lock_guard<std::mutex> guard(lock_);
                seen_ = true;
                arrived_.notify_all();
            }
        }
        return 0;
    }
    bool Wait(int seconds) {
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, std::chrono::seconds(seconds), [&] { return seen_; });
    }

private:
    ~FolderWatch() override = default;
    ComInterfaces InterfaceTable() override { return {{IID_IMAPIAdviseSink, this}}; }
    std::vector<BYTE> folder_;
    std::mutex lock_;
    std::condition_variable arrived_;
    bool seen_ = false;
};

// The synchronized store's Drafts folder (the notification service watches
// no message there), empty when there is none.
std::vector<BYTE> DraftsFolder() {
    for (const qb::mapi::StoreRow& row : qb::mapi::ListStores()) {
        if (!EqualsNoCase(row.transport, u"Tessaril")) continue;
        qb::mapi::EntryId drafts;
        if (SUCCEEDED(qb::mapi::SpecialFolder(row.entryId, PR_CE_IPM_DRAFTS_ENTRYID, &drafts))) return drafts;
    }
    return {};
}

}  // namespace

bool SettleDevice(int seconds) {
    MachineScope onDevice(Device());
    // Pocket Outlook's notifications wait among the service's posted messages.
    if (!WaitForNotificationService(seconds)) return false;

    // The message store's notifications reach every sink through one queue,
    // in order: once a sink of the harness hears of a message it creates in
    // Drafts, the service has had every notification of changes made before.
    const std::vector<BYTE> drafts = DraftsFolder();
    if (drafts.empty() || FAILED(MAPIInitialize(nullptr))) return false;
    bool ok = false;
    IMAPISession* session = nullptr;
    if (SUCCEEDED(MAPILogonEx(0, nullptr, nullptr, 0, &session)) && session) {
        auto* watch = new FolderWatch(drafts);
        ULONG connection = 0;
        if (SUCCEEDED(session->Advise(0, nullptr, fnevObjectCreated, watch, &connection))) {
            SPropValue subject{};
            subject.ulPropTag = PR_SUBJECT_W;
            subject.Value.lpszW = const_cast<LPWSTR>(u"(the harness's settling mark)");
            qb::mapi::EntryId mark;
            if (SUCCEEDED(qb::mapi::CreateMessage(drafts, &subject, 1, &mark))) {
                ok = watch->Wait(seconds);
                qb::mapi::DeleteMessage(mark);
            }
            session->Unadvise(connection);
        }
        watch->Release();
        session->Logoff(0, 0, 0);
        session->Release();
    }
    MAPIUninitialize();
    return ok;
}

void CloseSimWorld() {
    OpenedWorld& opened = Opened();
    if (opened.copy.Held()) {
        if (WorldIsOpen()) CloseWorld();
        opened.copy.Remove();
        return;
    }
    if (WorldIsOpen() && opened.lock.Held()) {
        SettleDevice();
        {
            MachineScope onDevice(Device());
            StopDeviceServices();
            DeviceShellGone();
        }
        DisconnectDevice();
        CloseWorld();
    }
    opened.lock.Release();
}

}  // namespace qb::harness
