#include "DesktopSession.h"

#include <qb/filefilter.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace qb::harness {

namespace {

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string ClsidText(REFCLSID clsid) {
    OLECHAR text[64];
    return StringFromGUID2(clsid, text, 64) ? ToUtf8(WView(text)) : std::string();
}

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
    case Phase::Load: return "load";
    case Phase::EnableTest: return "enable test";
    case Phase::Initialize: return "initialize";
    case Phase::StoreInfo: return "store info";
    case Phase::Restore: return "restore";
    case Phase::Folder: return "folder";
    case Phase::Enumerate: return "enumerate";
    case Phase::Pump: return "pump";
    case Phase::ToDevice: return "to device";
    case Phase::FromDevice: return "from device";
    case Phase::Persist: return "persist";
    case Phase::Release: return "release";
    }
    return "?";
}

std::string DescribeObjectBytes(const Bytes& bytes) {
    if (bytes.size() < 6) return "(" + std::to_string(bytes.size()) + " bytes)";
    const DWORD kind = bytes[2] | bytes[3] << 8 | bytes[4] << 16 | static_cast<DWORD>(bytes[5]) << 24;
    std::string text = "kind " + std::to_string(kind);
    for (size_t i = 6; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += ((i - 6) % 4 == 0 ? (i == 6 ? ": " : " ") : "");
        text += hex;
    }
    return text;
}

std::vector<std::string> SessionResult::Calls() const {
    std::vector<std::string> calls;
    for (const SessionEvent& e : events) calls.push_back(e.call);
    return calls;
}

std::string SessionResult::Summary() const {
    std::ostringstream out;
    out << "  provider " << (progId.empty() ? "?" : progId);
    if (!storeDescription.empty()) out << " (\"" << storeDescription << "\")";
    out << ", store identifier of " << storeId.size() << " bytes\n";
    if (FAILED(hr)) {
        out << "  ended in the " << PhaseName(endedIn) << " phase: " << Hex(hr) << (Refused() ? " (store refused)" : "")
            << "\n";
    }
    if (restored)
        out << "  restored " << restoredItems << " persisted identities"
            << (unreadableIdentities ? ", " + std::to_string(unreadableIdentities) + " unreadable" : "")
            << (storeChanged ? " (another store: dropped)" : "") << "\n";
    else
        out << "  no persisted identities (first session)\n";
    out << "  folder " << (folderChanged ? "changed" : "unchanged") << "\n";
    out << "  desktop: " << desktop.added.size() << " new, " << desktop.changed.size() << " changed, "
        << desktop.deleted.size() << " deleted, " << desktop.unchanged << " unchanged";
    if (desktop.notReplicated) out << ", " << desktop.notReplicated << " not replicated";
    out << "\n";
    for (const Bytes& b : desktop.added) out << "    new      " << DescribeObjectBytes(b) << "\n";
    for (const Bytes& b : desktop.changed) out << "    changed  " << DescribeObjectBytes(b) << "\n";
    for (const Bytes& b : desktop.deleted) out << "    deleted  " << DescribeObjectBytes(b) << "\n";
    if (!notifications.empty()) out << "  item notifications: " << notifications.size() << "\n";
    if (!toDevice.empty() || !fromDevice.empty()) {
        size_t sent = 0;
        for (const PacketTransfer& t : toDevice) sent += SUCCEEDED(t.hr) ? 1 : 0;
        out << "  to the device: " << sent << " of " << toDevice.size() << " packets\n";
        for (const PacketTransfer& t : toDevice)
            out << "    " << Hex(t.hr) << " " << t.size << " bytes  " << DescribeObjectBytes(t.item) << "\n";
        out << "  from the device: " << fromDevice.size() << " objects\n";
        for (const PacketTransfer& t : fromDevice)
            out << "    " << Hex(t.hr) << (t.isNew ? " new " : " existing ") << "device object " << t.oid << "\n";
    }
    if (!deletedOnDesktop.empty()) out << "  deleted on the desktop: " << deletedOnDesktop.size() << "\n";
    out << "  persisted " << persistedItems << " identities\n";
    out << "  DllCanUnloadNow: " << (canUnloadNow == S_OK ? "S_OK" : Hex(canUnloadNow)) << "\n";
    return out.str();
}

DesktopSession::DesktopSession(SessionOptions options)
    : options_(std::move(options)),
      partnership_(options_.deviceId),
      identities_(options_.identitiesPath.empty() ? IdentityStore::DefaultPath() : options_.identitiesPath) {}

DesktopSession::~DesktopSession() { Release(); }

void DesktopSession::Log(Phase phase, std::string call, HRESULT hr, std::string detail) {
    result_.events.push_back({phase, std::move(call), hr, std::move(detail)});
}

void DesktopSession::Own(HREPLOBJ object) {
    if (object && std::find(owned_.begin(), owned_.end(), object) == owned_.end()) owned_.push_back(object);
}

Bytes DesktopSession::ObjectBytes(Phase phase, HREPLOBJ object) {
    const UINT cb = store_->ObjectToBytes(object, nullptr);
    Bytes bytes(cb);
    const UINT written = cb ? store_->ObjectToBytes(object, bytes.data()) : 0;
    Log(phase, "ObjectToBytes", static_cast<HRESULT>(written), std::to_string(cb) + " bytes");
    bytes.resize(std::min(cb, written));
    return bytes;
}

SessionResult DesktopSession::Run() {
    MachineScope onDesktop(Desktop());
    result_ = SessionResult();
    struct Step {
        Phase phase;
        HRESULT (DesktopSession::*run)();
    };
    static const Step kSteps[] = {
        {Phase::Load, &DesktopSession::Load},           {Phase::EnableTest, &DesktopSession::EnableTest},
        {Phase::Initialize, &DesktopSession::InitializeStore}, {Phase::StoreInfo, &DesktopSession::ReadStoreInfo},
        {Phase::Restore, &DesktopSession::Restore},     {Phase::Folder, &DesktopSession::OpenFolder},
        {Phase::Enumerate, &DesktopSession::Enumerate}, {Phase::Pump, &DesktopSession::Pump},
        {Phase::ToDevice, &DesktopSession::SendToDevice}, {Phase::FromDevice, &DesktopSession::ReceiveFromDevice},
        {Phase::Persist, &DesktopSession::Persist},
    };
    for (const Step& step : kSteps) {
        result_.endedIn = step.phase;
        const HRESULT hr = (this->*step.run)();
        if (FAILED(hr)) {
            result_.hr = hr;
            break;
        }
    }
    if (SUCCEEDED(result_.hr)) result_.endedIn = Phase::Release;
    Release();
    return std::move(result_);
}

HRESULT DesktopSession::Load() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hr;
    comInitialized_ = true;

    result_.progId = options_.progId.empty() ? partnership_.ObjectTypeStore(options_.objectType) : options_.progId;
    if (result_.progId.empty()) {
        Log(Phase::Load, "ObjectTypeStore", REGDB_E_CLASSNOTREG, options_.objectType + " not enabled");
        return REGDB_E_CLASSNOTREG;
    }
    CLSID clsid;
    const std::u16string progId = ToUtf16(result_.progId);
    hr = CLSIDFromProgID(progId.c_str(), &clsid);
    Log(Phase::Load, "CLSIDFromProgID", hr, result_.progId);
    if (FAILED(hr)) return hr;

    // The manager keeps its own reference on the library for the unload
    // test at the end.
    std::u16string server;
    const std::u16string serverKey = u"CLSID\\" + ToUtf16(ClsidText(clsid)) + u"\\InprocServer32";
    if (RegGetString(Desktop(), HKEY_CLASSES_ROOT, serverKey, u"", &server) == ERROR_SUCCESS)
        module_ = LoadLibraryW(server.c_str());
    Log(Phase::Load, "LoadLibrary", module_ ? S_OK : HRESULT_FROM_WIN32(GetLastError()), ToUtf8(server));

    IClassFactory* factory = nullptr;
    hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    Log(Phase::Load, "DllGetClassObject", hr, ClsidText(clsid));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IReplStore, reinterpret_cast<void**>(&store_));
    factory->Release();
    Log(Phase::Load, "CreateInstance", hr);
    return hr;
}

HRESULT DesktopSession::EnableTest() {
    // The folder argument carries the type name for this code.
    HRESULT hr = store_->ReportStatus(reinterpret_cast<HREPLFLD>(options_.objectType.data()), nullptr,
                                      RSC_OBJ_TYPE_ENABLED, 0);
    Log(Phase::EnableTest, "ReportStatus", hr, "RSC_OBJ_TYPE_ENABLED " + options_.objectType);
    return S_OK;  // the answer is not looked at
}

HRESULT DesktopSession::InitializeStore() {
    window_ = std::make_unique<ManagerWindow>();
    if (!window_->Handle()) return HRESULT_FROM_WIN32(GetLastError());
    notify_ = new ManagerNotify(partnership_, window_->Handle());
    notify_->SetDevice(options_.device);
    const HRESULT hr = store_->Initialize(notify_, options_.initFlags);
    Log(Phase::Initialize, "Initialize", hr);
    return hr;
}

HRESULT DesktopSession::ReadStoreInfo() {
    // First call: the size of the identifier.
    STOREINFO info = {};
    info.cbStruct = sizeof info;
    HRESULT hr = store_->GetStoreInfo(&info);
    Log(Phase::StoreInfo, "GetStoreInfo", hr, "cbStoreId " + std::to_string(info.cbStoreId));
    if (hr != E_OUTOFMEMORY && FAILED(hr)) return hr;
    result_.storeDescription = std::string(info.szStoreDesc, strnlen(info.szStoreDesc, sizeof info.szStoreDesc));
    if (hr == E_OUTOFMEMORY) {
        Bytes id(info.cbStoreId);
        info.cbMaxStoreId = info.cbStoreId;
        info.lpbStoreId = id.data();
        hr = store_->GetStoreInfo(&info);
        Log(Phase::StoreInfo, "GetStoreInfo", hr, "identifier");
        if (FAILED(hr)) return hr;
        id.resize(std::min<size_t>(id.size(), info.cbStoreId));
        result_.storeId = std::move(id);
    }
    return S_OK;
}

HRESULT DesktopSession::Restore() {
    bool found = false;
    HRESULT hr = identities_.Load(partnership_.Id(), options_.objectType, &persisted_, &found);
    Log(Phase::Restore, "LoadIdentities", hr, found ? std::to_string(persisted_.items.size()) + " items" : "none");
    if (FAILED(hr)) return hr;
    result_.restored = found;
    if (!found) return S_OK;

    const int cmp = store_->CompareStoreIDs(persisted_.storeId.data(), static_cast<UINT>(persisted_.storeId.size()),
                                            result_.storeId.data(), static_cast<UINT>(result_.storeId.size()));
    Log(Phase::Restore, "CompareStoreIDs", cmp);
    if (cmp != 0) {
        // Another store than the one these identities came from: they name
        // nothing here.
        result_.storeChanged = true;
        persisted_ = PersistedIdentities();
        return S_OK;
    }
    if (!persisted_.folder.empty()) {
        folder_ = store_->BytesToObject(persisted_.folder.data(), static_cast<UINT>(persisted_.folder.size()));
        Log(Phase::Restore, "BytesToObject", folder_ ? S_OK : S_FALSE, "folder");
    }
    for (Bytes& bytes : persisted_.items) {
        HREPLITEM item = store_->BytesToObject(bytes.data(), static_cast<UINT>(bytes.size()));
        Log(Phase::Restore, "BytesToObject", item ? S_OK : S_FALSE, DescribeObjectBytes(bytes));
        if (!item) {
            ++result_.unreadableIdentities;
            continue;
        }
        Own(item);
        restoredItems_.push_back(item);
    }
    result_.restoredItems = restoredItems_.size();
    return S_OK;
}

HRESULT DesktopSession::OpenFolder() {
    // A restored folder is handed back; without one the store makes it.
    const bool restoredFolder = folder_ != nullptr;
    HRESULT hr = store_->GetFolderInfo(options_.objectType.data(), &folder_, &handler_);
    Log(Phase::Folder, "GetFolderInfo", hr, restoredFolder ? "restored folder" : "new folder");
    if (FAILED(hr)) return hr;
    BOOL changed = FALSE;
    hr = store_->IsFolderChanged(folder_, &changed);
    Log(Phase::Folder, "IsFolderChanged", hr, changed ? "changed" : "unchanged");
    if (FAILED(hr)) return hr;
    result_.folderChanged = changed != FALSE;
    return S_OK;
}

HRESULT DesktopSession::Enumerate() {
    std::vector<bool> matched(restoredItems_.size(), false);
    auto itemChanged = [&](HREPLITEM stored, HREPLITEM current, size_t index) {
        const BOOL changed = store_->IsItemChanged(folder_, stored, current);
        Log(Phase::Enumerate, "IsItemChanged", changed);
        if (changed) {
            // The stored identity takes the current state: that is what the
            // other side will have once this change is carried over.
            store_->UpdateItem(folder_, stored, current);
            Log(Phase::Enumerate, "UpdateItem", S_OK);
            result_.desktop.changed.push_back(ObjectBytes(Phase::Enumerate, stored));
            toSend_.push_back(stored);
        } else {
            ++result_.desktop.unchanged;
        }
        matched[index] = true;
        keptItems_.push_back(stored);
    };

    if (!result_.folderChanged) {
        // Nothing moved in the folder as a whole: ask each known item.
        for (size_t i = 0; i < restoredItems_.size(); ++i) itemChanged(restoredItems_[i], nullptr, i);
        return S_OK;
    }

    // Known items in the store's own order, for matching by CompareItem.
    std::vector<size_t> order(restoredItems_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return store_->CompareItem(restoredItems_[a], restoredItems_[b]) < 0;
    });

    HREPLITEM item = nullptr;
    BOOL exists = FALSE;
    HRESULT hr = store_->FindFirstItem(folder_, &item, &exists);
    Log(Phase::Enumerate, "FindFirstItem", hr);
    while (SUCCEEDED(hr) && exists && item) {
        Own(item);
        auto it = std::lower_bound(order.begin(), order.end(), item, [&](size_t known, HREPLITEM current) {
            return store_->CompareItem(restoredItems_[known], current) < 0;
        });
        while (it != order.end() && matched[*it] && store_->CompareItem(restoredItems_[*it], item) == 0) ++it;
        if (it != order.end() && store_->CompareItem(restoredItems_[*it], item) == 0) {
            Log(Phase::Enumerate, "CompareItem", 0, "matched");
            itemChanged(restoredItems_[*it], item, *it);
        } else {
            const BOOL replicated = store_->IsItemReplicated(folder_, item);
            Log(Phase::Enumerate, "IsItemReplicated", replicated);
            if (replicated) {
                result_.desktop.added.push_back(ObjectBytes(Phase::Enumerate, item));
                keptItems_.push_back(item);
                toSend_.push_back(item);
            } else {
                ++result_.desktop.notReplicated;
            }
        }
        item = nullptr;
        exists = FALSE;
        hr = store_->FindNextItem(folder_, &item, &exists);
        Log(Phase::Enumerate, "FindNextItem", hr);
    }
    const HRESULT closed = store_->FindItemClose(folder_);
    Log(Phase::Enumerate, "FindItemClose", closed);
    if (FAILED(hr)) return hr;

    // Known items the enumeration did not meet: gone, or only out of sight.
    for (size_t i = 0; i < restoredItems_.size(); ++i) {
        if (matched[i]) continue;
        const HRESULT valid = store_->IsValidObject(folder_, restoredItems_[i], 0);
        Log(Phase::Enumerate, "IsValidObject", valid);
        if (valid == SYNC_E_OBJECT_GONE) {
            result_.desktop.deleted.push_back(ObjectBytes(Phase::Enumerate, restoredItems_[i]));
            if (options_.device) options_.device->DesktopDeleted(result_.desktop.deleted.back());
        } else {
            ++result_.desktop.unchanged;
            keptItems_.push_back(restoredItems_[i]);
        }
    }
    return S_OK;
}

IReplObjHandler* DesktopSession::Handler() const {
    // The folder's handler is an IReplObjHandler behind the IUnknown the
    // store hands out (it answers no other interface).
    return static_cast<IReplObjHandler*>(handler_);
}

HREPLITEM DesktopSession::FindKept(HREPLITEM item) const {
    for (HREPLITEM kept : keptItems_)
        if (kept == item || store_->CompareItem(kept, item) == 0) return kept;
    return nullptr;
}

void DesktopSession::Forget(HREPLITEM item) {
    keptItems_.erase(std::remove(keptItems_.begin(), keptItems_.end(), item), keptItems_.end());
    toSend_.erase(std::remove(toSend_.begin(), toSend_.end(), item), toSend_.end());
}

void DesktopSession::DispatchMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

REPLSETUP DesktopSession::Setup(BOOL read, DWORD flags, HREPLITEM item) const {
    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.fRead = read;
    setup.dwFlags = flags;
    setup.pNotify = notify_;
    setup.hFolder = folder_;
    setup.hItem = item;
    return setup;
}

HRESULT DesktopSession::DeleteObject(Phase phase, HREPLITEM item, HRESULT* answer) {
    REPLSETUP setup = Setup(FALSE, 0, item);
    IReplObjHandler* handler = Handler();
    Log(phase, "Setup", handler->Setup(&setup), "delete");
    *answer = handler->DeleteObj(&setup);
    Log(phase, "DeleteObj", *answer);
    Log(phase, "Reset", handler->Reset(&setup), "delete");
    if (SUCCEEDED(*answer)) {
        result_.deletedOnDesktop.push_back(ObjectBytes(phase, item));
        Forget(item);
    }
    return S_OK;
}

void DesktopSession::TakeNotifications(Phase phase) {
    DispatchMessages();
    if (!notify_) return;
    for (ItemNotification& n : notify_->TakeItemNotifications()) {
        Own(n.item);
        result_.notifications.push_back(n);
        HREPLITEM kept = FindKept(n.item);
        if (n.code == RNC_DELETED) {
            // The provider gave the object up (the device deleted it, or it
            // left the store): the manager deletes the desktop object.
            if (!handler_) continue;
            HRESULT answer = S_OK;
            DeleteObject(phase, kept ? kept : n.item, &answer);
            if (SUCCEEDED(answer) && options_.device) options_.device->DesktopDeleted(result_.deletedOnDesktop.back());
            continue;
        }
        if (kept) {
            const BOOL changed = store_->IsItemChanged(folder_, kept, n.item);
            Log(phase, "IsItemChanged", changed, "notified");
            if (changed) {
                store_->UpdateItem(folder_, kept, n.item);
                Log(phase, "UpdateItem", S_OK);
                result_.desktop.changed.push_back(ObjectBytes(phase, kept));
                if (std::find(toSend_.begin(), toSend_.end(), kept) == toSend_.end()) toSend_.push_back(kept);
            }
        } else {
            const BOOL replicated = store_->IsItemReplicated(folder_, n.item);
            Log(phase, "IsItemReplicated", replicated, "notified");
            if (replicated) {
                result_.desktop.added.push_back(ObjectBytes(phase, n.item));
                keptItems_.push_back(n.item);
                toSend_.push_back(n.item);
            }
        }
    }
}

HRESULT DesktopSession::Pump() {
    if (options_.whileConnected) options_.whileConnected();
    TakeNotifications(Phase::Pump);
    return S_OK;
}

HRESULT DesktopSession::SendToDevice() {
    if (!options_.device || !handler_) return S_OK;
    IReplObjHandler* handler = Handler();
    for (HREPLITEM item : std::vector<HREPLITEM>(toSend_)) {
        REPLSETUP setup = Setup(TRUE, 0, item);
        Log(Phase::ToDevice, "Setup", handler->Setup(&setup), "read");
        PacketTransfer transfer;
        transfer.item = ObjectBytes(Phase::ToDevice, item);
        LPBYTE data = nullptr;
        DWORD size = 0;
        transfer.hr = handler->GetPacket(&data, &size, 8192);
        Log(Phase::ToDevice, "GetPacket", transfer.hr, std::to_string(size) + " bytes");
        if (SUCCEEDED(transfer.hr) && data) {
            transfer.size = size;
            MachineScope onDevice(Device());
            options_.device->ReceivePacket(transfer.item, data, size);
        }
        Log(Phase::ToDevice, "Reset", handler->Reset(&setup), "read");
        // What did not reach the device is not remembered: the next session
        // offers it again.
        if (FAILED(transfer.hr)) keptItems_.erase(std::remove(keptItems_.begin(), keptItems_.end(), item), keptItems_.end());
        result_.toDevice.push_back(std::move(transfer));
    }
    toSend_.clear();
    return S_OK;
}

HRESULT DesktopSession::ReceiveFromDevice() {
    if (!options_.device || !handler_) return S_OK;
    IReplObjHandler* handler = Handler();
    std::vector<DeviceChange> changes;
    {
        MachineScope onDevice(Device());
        changes = options_.device->TakeChanges();
    }
    for (const DeviceChange& change : changes) {
        PacketTransfer transfer;
        transfer.oid = change.oid;
        transfer.isNew = change.isNew;
        transfer.size = static_cast<DWORD>(change.packet.size());
        HREPLITEM existing = nullptr;
        if (!change.isNew) {
            Bytes bytes = change.desktopItem;
            HREPLITEM probe = bytes.empty() ? nullptr : store_->BytesToObject(bytes.data(), static_cast<UINT>(bytes.size()));
            if (probe) {
                existing = FindKept(probe);
                store_->FreeObject(probe);
            }
            if (!existing) {
                transfer.hr = SYNC_E_OBJECT_GONE;
                Log(Phase::FromDevice, "FindItem", transfer.hr, "no desktop object");
            }
        }
        if (FAILED(transfer.hr)) {
            // Nothing on the desktop stands for it.
        } else if (change.deleted) {
            DeleteObject(Phase::FromDevice, existing, &transfer.hr);
        } else {
            REPLSETUP setup = Setup(FALSE, change.isNew ? RSF_NEW_OBJECT : 0, existing);
            Log(Phase::FromDevice, "Setup", handler->Setup(&setup), "write");
            Bytes packet = change.packet;
            transfer.hr = handler->SetPacket(packet.data(), static_cast<DWORD>(packet.size()));
            Log(Phase::FromDevice, "SetPacket", transfer.hr, change.isNew ? "new" : "existing");
            Log(Phase::FromDevice, "Reset", handler->Reset(&setup), "write");
            if (transfer.hr == S_OK && setup.hItem) {
                Own(setup.hItem);
                if (setup.hItem != existing) {
                    if (existing) keptItems_.erase(std::remove(keptItems_.begin(), keptItems_.end(), existing), keptItems_.end());
                    keptItems_.push_back(setup.hItem);
                }
                // The object is in step: the store may finish its part.
                store_->UpdateItem(folder_, setup.hItem, nullptr);
                Log(Phase::FromDevice, "UpdateItem", S_OK);
                transfer.item = ObjectBytes(Phase::FromDevice, setup.hItem);
            } else if (existing) {
                transfer.item = ObjectBytes(Phase::FromDevice, existing);
            }
            TakeNotifications(Phase::FromDevice);
        }
        {
            MachineScope onDevice(Device());
            options_.device->ChangeResult(change, transfer.hr);
        }
        result_.fromDevice.push_back(std::move(transfer));
    }
    return S_OK;
}

HRESULT DesktopSession::Persist() {
    PersistedIdentities next;
    next.storeId = result_.storeId;
    next.folder = ObjectBytes(Phase::Persist, folder_);
    for (HREPLITEM item : keptItems_) next.items.push_back(ObjectBytes(Phase::Persist, item));
    const HRESULT hr = identities_.Save(partnership_.Id(), options_.objectType, next);
    Log(Phase::Persist, "SaveIdentities", hr, hr == S_OK ? std::to_string(next.items.size()) + " items" : identities_.Error());
    if (SUCCEEDED(hr)) result_.persistedItems = next.items.size();
    return hr;
}

void DesktopSession::Release() {
    if (store_) {
        if (notify_) {
            for (ItemNotification& n : notify_->TakeItemNotifications()) {
                Own(n.item);
                result_.notifications.push_back(n);
            }
        }
        for (HREPLOBJ object : owned_) {
            store_->FreeObject(object);
            Log(Phase::Release, "FreeObject", S_OK);
        }
        if (folder_) {
            store_->FreeObject(folder_);
            Log(Phase::Release, "FreeObject", S_OK, "folder");
        }
        if (handler_) handler_->Release();
        const HRESULT hr = store_->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0);
        Log(Phase::Release, "ReportStatus", hr, "RSC_RELEASE");
        store_->Release();
        Log(Phase::Release, "Release", S_OK);
    }
    owned_.clear();
    restoredItems_.clear();
    keptItems_.clear();
    toSend_.clear();
    folder_ = nullptr;
    handler_ = nullptr;
    store_ = nullptr;
    if (notify_) {
        result_.notifyCalls = notify_->Calls();
        result_.notifyRefsLeft = notify_->Release();  // ours: 0 unless the provider kept one
        notify_ = nullptr;
    }
    window_.reset();
    if (module_) {
        auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module_, "DllCanUnloadNow"));
        result_.canUnloadNow = canUnload ? canUnload() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        Log(Phase::Release, "DllCanUnloadNow", result_.canUnloadNow);
        FreeLibrary(module_);
        module_ = nullptr;
    }
    if (comInitialized_) {
        CoUninitialize();
        comInitialized_ = false;
    }
}

}  // namespace qb::harness
