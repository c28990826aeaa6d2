// One session of the desktop synchronization manager with one provider, run
// phase by phase as the manager drives a store:
//
//   Load        the provider's class from the partnership's registration
//               (ProgID -> CLSID -> InprocServer32), its class factory, the
//               store
//   EnableTest  ReportStatus(RSC_OBJ_TYPE_ENABLED) with the type name
//   Initialize  Initialize with the manager's IReplNotify
//   StoreInfo   GetStoreInfo twice (size, then identifier)
//   Restore     the identities persisted for the partnership: CompareStoreIDs
//               against the stored identifier, then BytesToObject of the
//               folder and of every item
//   Folder      GetFolderInfo, IsFolderChanged
//   Enumerate   FindFirstItem/FindNextItem/FindItemClose, each item matched
//               with the persisted ones by CompareItem; IsItemChanged,
//               UpdateItem, IsItemReplicated, IsValidObject
//   Pump        the provider's window messages: item notifications of
//               changes made while the session runs join the enumeration's
//   ToDevice    with a device: Setup/GetPacket/Reset (read) of every new or
//               changed item, each packet handed to the device
//   FromDevice  with a device: its changes, Setup/SetPacket/Reset (write) or
//               Setup/DeleteObj/Reset; after a kept write UpdateItem, after
//               each write the provider's deletions (RNC_DELETED) by DeleteObj
//   Persist     ObjectToBytes of the folder and the kept items, saved
//   Release     FreeObject of every handle, the handler's Release,
//               RSC_RELEASE, the store's Release, DllCanUnloadNow
//
// Conflicts come later as a further phase. Every call is recorded in the
// result's event log. A packet the provider could not make is not
// persisted, so the next session offers it again; so is a device object
// whose write failed (the device keeps it).
#pragma once

#include "IdentityStore.h"
#include "ManagerNotify.h"
#include "ManagerWindow.h"
#include "Partnership.h"

#include <desktop/replstore.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb::harness {

enum class Phase {
    Load, EnableTest, Initialize, StoreInfo, Restore, Folder, Enumerate, Pump, ToDevice, FromDevice, Persist, Release
};
const char* PhaseName(Phase phase);

struct SessionEvent {
    Phase phase;
    std::string call;  // the interface call, e.g. "GetStoreInfo"
    HRESULT hr;        // its result (BOOL and int answers as they came)
    std::string detail;
};

// What one side holds that the other has to hear about, by object bytes.
struct SideChanges {
    std::vector<Bytes> added;
    std::vector<Bytes> changed;
    std::vector<Bytes> deleted;
    size_t unchanged = 0;
    size_t notReplicated = 0;  // enumerated, but the provider keeps them out
};

struct SessionOptions {
    DWORD deviceId = 1;  // the partnership's device
    std::string objectType;
    // Empty: the ProgID the partnership registered for the object type.
    std::string progId;
    UINT initFlags = 0;  // ISF_* for Initialize
    // The identities file; empty: IdentityStore::DefaultPath().
    std::string identitiesPath;
    // The device packets go to and come from, and that answers sync-data
    // requests (not owned). Without one the session ends with the desktop's
    // changes found and QDC_SYNC_DATA answers E_NOTIMPL.
    DeviceSide* device = nullptr;
    // Runs after the enumeration, before the manager pumps the provider's
    // messages: changes made here reach the session through notifications.
    std::function<void()> whileConnected;
};

// One object carried between the two sides.
struct PacketTransfer {
    Bytes item;        // the desktop object's bytes (empty for a new device object not kept)
    DWORD oid = 0;     // the device object (device to desktop)
    bool isNew = false;
    HRESULT hr = S_OK; // GetPacket's, SetPacket's or DeleteObj's answer
    DWORD size = 0;    // packet bytes
};

struct SessionResult {
    HRESULT hr = S_OK;  // S_OK, or what ended the session early (SYNC_E_STORE_REFUSED: refused)
    Phase endedIn = Phase::Load;
    std::string progId;
    std::string storeDescription;
    Bytes storeId;
    bool restored = false;      // identities of an earlier session were found
    bool storeChanged = false;  // they belonged to another store and were dropped
    bool folderChanged = false;
    size_t restoredItems = 0;
    size_t unreadableIdentities = 0;  // persisted bytes the store refused
    size_t persistedItems = 0;
    SideChanges desktop;
    std::vector<ItemNotification> notifications;  // handles already freed
    std::vector<PacketTransfer> toDevice;
    std::vector<PacketTransfer> fromDevice;
    std::vector<Bytes> deletedOnDesktop;  // objects DeleteObj removed
    HRESULT canUnloadNow = E_FAIL;
    ULONG notifyRefsLeft = 0;  // references to the manager's notify still held after the release
    std::vector<SessionEvent> events;
    std::vector<std::string> notifyCalls;  // what the provider asked of the notify

    bool Refused() const { return hr == SYNC_E_STORE_REFUSED; }
    // The calls in order, e.g. "ReportStatus", "Initialize", ...
    std::vector<std::string> Calls() const;
    // A readable account of the session.
    std::string Summary() const;
};

// "kind 11: 01000000 02000000" for object bytes.
std::string DescribeObjectBytes(const Bytes& bytes);

class DesktopSession {
public:
    explicit DesktopSession(SessionOptions options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Runs every phase; a failing phase skips to Release.
    SessionResult Run();

private:
    HRESULT Load();
    HRESULT EnableTest();
    HRESULT InitializeStore();
    HRESULT ReadStoreInfo();
    HRESULT Restore();
    HRESULT OpenFolder();
    HRESULT Enumerate();
    HRESULT Pump();
    HRESULT SendToDevice();
    HRESULT ReceiveFromDevice();
    HRESULT Persist();
    void Release();

    void Log(Phase phase, std::string call, HRESULT hr, std::string detail = {});
    Bytes ObjectBytes(Phase phase, HREPLOBJ object);
    void Own(HREPLOBJ object);
    IReplObjHandler* Handler() const;
    // A setup record of the session's folder for one object.
    REPLSETUP Setup(BOOL read, DWORD flags, HREPLITEM item) const;
    // The kept item the store finds equal to `item`, or NULL.
    HREPLITEM FindKept(HREPLITEM item) const;
    void Forget(HREPLITEM item);
    // Dispatches the messages waiting for this thread's windows.
    void DispatchMessages();
    // Takes the provider's item notifications; deletions are done at once.
    void TakeNotifications(Phase phase);
    HRESULT DeleteObject(Phase phase, HREPLITEM item, HRESULT* answer);

    SessionOptions options_;
    Partnership partnership_;
    SessionResult result_;
    IdentityStore identities_;
    PersistedIdentities persisted_;

    bool comInitialized_ = false;
    HMODULE module_ = nullptr;
    IReplStore* store_ = nullptr;
    std::unique_ptr<ManagerWindow> window_;  // the owner of the provider's message boxes
    ManagerNotify* notify_ = nullptr;
    IUnknown* handler_ = nullptr;
    HREPLFLD folder_ = nullptr;
    std::vector<HREPLITEM> restoredItems_;  // from BytesToObject
    std::vector<HREPLITEM> keptItems_;      // what Persist writes
    std::vector<HREPLITEM> toSend_;         // new and changed items, for the device
    std::vector<HREPLOBJ> owned_;           // every handle to free at the release
};

}  // namespace qb::harness
