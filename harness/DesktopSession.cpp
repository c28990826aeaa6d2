#include "DesktopSession.h"

#include "StoreFiles.h"

#include <PacketCodec.h>
#include <PimSync.h>
#include <device/mapi.h>
#include <device/mapitags.h>
#include <device/pimprops.h>
#include <qb/filefilter.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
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

// A packet's top-level properties: tag -> the value's bytes as they lie.
std::multimap<DWORD, Bytes> PacketProperties(const Bytes& packet) {
    std::multimap<DWORD, Bytes> properties;
    CPacketWalk walk(packet.data(), static_cast<UINT>(packet.size()));
    for (const auto& [tag, value] : walk)
        properties.emplace(tag, Bytes(static_cast<const BYTE*>(value), walk.Cursor()));
    return properties;
}

// How far two packets of one kind of object agree: one point for each
// property both carry with the same value, one off for each they carry with
// different values; no agreement at all for items of different kinds.
long PacketAgreement(const std::multimap<DWORD, Bytes>& a, const std::multimap<DWORD, Bytes>& b) {
    long score = 0;
    for (const auto& [tag, value] : a) {
        auto other = b.find(tag);
        if (other == b.end()) continue;
        if (tag == PKT_ITEM_KIND && other->second != value) return std::numeric_limits<long>::min();
        score += other->second == value ? 1 : -1;
    }
    return score;
}

// What tells a message on both sides (the device's packet of a message it
// holds carries little else): the rest of its packets is each side's state
// of it (the desktop's body form and attachment files, the device's
// requests).
bool NamesAMessage(DWORD tag) {
    return tag == PR_SUBJECT_W || tag == PR_SENDER_NAME_W || tag == PR_SENDER_EMAIL_ADDRESS_W ||
           tag == PR_MESSAGE_DELIVERY_TIME || tag == PKT_SPECIAL_FOLDER || tag == PR_MESSAGE_FLAGS ||
           tag == PR_ATTACH_NUM;
}

// Whether a device object's packet carries what a desktop item's does:
// every property both carry has the same value (what the desktop sends
// only, such as its picture instruction, aside), and they share one at
// least; for a message, every property that tells it.
bool PacketsCarryTheSame(const std::multimap<DWORD, Bytes>& desktop, const std::multimap<DWORD, Bytes>& device) {
    size_t same = 0;
    const bool message = device.count(PKT_SPECIAL_FOLDER) != 0;
    for (const auto& [tag, value] : desktop) {
        auto other = device.find(tag);
        if (other == device.end() || (message && !NamesAMessage(tag))) continue;
        if (other->second != value) return false;
        ++same;
    }
    return same > 0;
}

// A message packet's special folder (the marker's second word; 0 when the
// packet has none).
DWORD MessageFolder(const Bytes& packet) {
    for (const auto& [tag, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size())))
        if (tag == PKT_SPECIAL_FOLDER && PacketBlobSize(value) >= 8) return PacketReadU32(PacketBlobBytes(value) + 4);
    return 0;
}

DWORD PacketU32(const Bytes& packet, DWORD tag) {
    for (const auto& [t, value] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size())))
        if (t == tag) return PacketReadU32(value);
    return 0;
}

// Whether a paired desktop item and device object hold the same: what
// travels between them agrees. A message travels to the device whole and
// comes back as its state there: the same when the device holds it in the
// folder the desktop does, read as it is there, with nothing asked for. Any
// other object: every property both packets carry has the same value.
bool ContentsAgree(const Bytes& desktop, const Bytes& device) {
    if (const DWORD folder = MessageFolder(device)) {
        return folder == MessageFolder(desktop) &&
               (PacketU32(device, PR_MSG_STATUS) & (MSGSTATUS_WANT_MESSAGE | MSGSTATUS_WANT_ATTACH)) == 0 &&
               (PacketU32(device, PR_MESSAGE_FLAGS) & MSGFLAG_READ) == (PacketU32(desktop, PR_MESSAGE_FLAGS) & MSGFLAG_READ);
    }
    return PacketsCarryTheSame(PacketProperties(desktop), PacketProperties(device));
}

// The text of a UTF-16 value as a packet carries it (NUL-terminated).
std::string PacketText(const Bytes& value) {
    std::u16string text;
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
        if (!c) break;
        text += c;
    }
    return ToUtf8(text);
}

// What a user knows an object by, from its packet: a message's or calendar
// item's subject, a contact's name; "" when the packet carries none.
std::string PacketTitle(const Bytes& packet) {
    const std::multimap<DWORD, Bytes> properties = PacketProperties(packet);
    auto text = [&](DWORD tag) {
        auto found = properties.find(tag);
        return found == properties.end() ? std::string() : PacketText(found->second);
    };
    for (DWORD tag : {static_cast<DWORD>(PR_SUBJECT_W), static_cast<DWORD>(PIMPR_SUBJECT)})
        if (std::string subject = text(tag); !subject.empty()) return subject;
    std::string name = text(PIMPR_FIRST_NAME);
    const std::string last = text(PIMPR_LAST_NAME);
    if (!last.empty()) name += (name.empty() ? "" : " ") + last;
    return name.empty() ? text(PIMPR_FILEAS) : name;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : "; ") + t;
    return joined;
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
    case Phase::Resend: return "resend";
    case Phase::Duplicates: return "duplicates";
    case Phase::Persist: return "persist";
    case Phase::Release: return "release";
    }
    return "?";
}

std::string RemergeLine(const SessionResult& r) {
    if (r.remerge.empty()) return {};
    if (FAILED(r.hr)) return "a re-merge (" + r.remerge + ") did not complete: the next sync takes it up";
    std::ostringstream out;
    out << "re-merged, " << r.remerge << ": " << r.remergePaired << " paired again, " << r.remergeDuplicates
        << " found on both sides";
    if (r.remergeLeft) out << ", " << r.remergeLeft << " duplicates left on the device";
    if (r.remergeNotKept) out << ", " << r.remergeNotKept << " the desktop does not keep left on the device";
    if (r.remergeDiffered) out << ", " << r.remergeDiffered << " that differed made equal";
    if (r.remergeDeleted) out << ", " << r.remergeDeleted << " deleted as their user deleted them on the other side";
    out << "; nothing deleted because of it";
    return out.str();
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
    for (const std::string& why : refusals) out << "  stopped: " << why << "\n";
    if (!remerge.empty()) out << "  " << RemergeLine(*this) << "\n";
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
            out << "    " << Hex(t.hr) << (t.deleted ? " deleted " : t.isNew ? " new " : " existing ") << "device object "
                << t.oid << (t.matched ? " (a duplicate, paired)" : t.duplicate ? " (a duplicate)" : "") << "\n";
    }
    for (const PacketTransfer& t : resent)
        out << "  sent again: " << Hex(t.deviceHr) << " " << DescribeObjectBytes(t.item) << "\n";
    for (const ConflictRecord& c : conflicts)
        out << "  conflict on device object " << c.oid << " (" << Hex(c.info) << "): \"" << c.localDesc << "\" / \""
            << c.remoteDesc << "\", the " << (c.desktopWon ? "desktop" : "device") << "'s kept\n";
    if (recovered || unresolved)
        out << "  journal of an unfinished session: " << recovered << " writes recovered, " << unresolved
            << " without a known outcome\n";
    if (removeDuplicates != S_FALSE) out << "  RemoveDuplicates: " << Hex(removeDuplicates) << "\n";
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
    if (object && ownedSet_.insert(object).second) owned_.push_back(object);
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
        {Phase::ToDevice, &DesktopSession::Exchange},   {Phase::Resend, &DesktopSession::Resend},
        {Phase::Duplicates, &DesktopSession::RemoveDuplicateObjects}, {Phase::Persist, &DesktopSession::Persist},
    };
    for (const Step& step : kSteps) {
        result_.endedIn = step.phase;
        const HRESULT hr = (this->*step.run)();
        if (FAILED(hr)) {
            result_.hr = hr;
            // A store's refusal may be why: it is named.
            if (result_.refusals.empty()) CheckStores(step.phase);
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

    if (options_.device) {
        // A type the device does not synchronize has no session.
        {
            MachineScope onDevice(Device());
            hr = options_.device->BeginSession(options_.objectType);
        }
        Log(Phase::Load, "BeginSession", hr, options_.objectType);
        if (FAILED(hr)) return SUCCEEDED(CheckStores(Phase::Load)) ? hr : kStoreRefused;
        deviceOpen_ = true;
        if (HRESULT refused = CheckStores(Phase::Load); FAILED(refused)) return refused;
    }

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

HRESULT DesktopSession::CheckStores(Phase phase) {
    std::vector<std::string> found = TakeStoreRefusalsFor(options_.objectType);
    if (options_.device) {
        MachineScope onDevice(Device());
        for (std::string& why : options_.device->Refusals()) found.push_back(std::move(why));
    }
    for (std::string& why : found) {
        // One line each (a damaged file's check reports several).
        std::replace(why.begin(), why.end(), '\n', ' ');
        Log(phase, "StoreRefusal", kStoreRefused, why);
        if (std::find(result_.refusals.begin(), result_.refusals.end(), why) == result_.refusals.end())
            result_.refusals.push_back(std::move(why));
    }
    return found.empty() ? S_OK : kStoreRefused;
}

namespace {

// The name the desktop manager marks a type's desktop store under.
std::string MarkName(const Partnership& partnership, const std::string& type) { return partnership.Id() + " " + type; }

}  // namespace

HRESULT DesktopSession::Restore() {
    bool found = false;
    HRESULT hr = identities_.Load(partnership_.Id(), options_.objectType, &persisted_, &found);
    Log(Phase::Restore, "LoadIdentities", hr, found ? std::to_string(persisted_.items.size()) + " items" : "none");
    std::vector<JournalEntry> journal;
    Bytes markedStore;  // the desktop store the last marking found
    RemergePlan plan;
    bool planFound = false;
    if (SUCCEEDED(hr)) hr = identities_.Journal(partnership_.Id(), options_.objectType, &journal);
    if (SUCCEEDED(hr)) hr = identities_.ReadAnchors(partnership_.Id(), options_.objectType, &anchors_, &markedStore);
    if (SUCCEEDED(hr)) hr = identities_.LoadPlan(partnership_.Id(), options_.objectType, &plan, &planFound);
    if (FAILED(hr)) {
        // The manager's own memory cannot be read: nothing may move.
        result_.refusals.push_back(identities_.Error());
        return kStoreRefused;
    }
    result_.restored = found;

    // What the device knows of the partnership, and whether the stores both
    // sides' knowledge describes are still the ones it describes, as they
    // were left.
    DeviceKnowledge device;
    if (options_.device) {
        {
            MachineScope onDevice(Device());
            hr = options_.device->Recall(identities_.Identity(), anchors_, &device);
        }
        Log(Phase::Restore, "Recall", hr,
            std::to_string(device.objects.size()) + " objects" + (device.remerge.empty() ? "" : ": " + device.remerge));
        if (FAILED(hr)) return hr;
        for (const RecalledObject& o : device.objects)
            if (!o.desktopItem.empty()) deviceItems_[o.oid] = o.desktopItem;
    }
    StoreIdentity desktopStore;
    StoreMark desktopMark;
    {
        MachineScope onDesktop(Desktop());
        desktopStore = DesktopStoreIdentity(options_.objectType, &desktopStoreWhere_);
        desktopMark = ReadDesktopStoreMark(options_.objectType, MarkName(partnership_, options_.objectType));
    }
    desktopStore_ = desktopStore.identity;
    desktopMarked_ = desktopMark.present;
    // The desktop's record of the anchors holds unless it is gone while the
    // device has one, or names an older moment than the device's.
    const AnchorRecord& theirs = device.anchors;
    ownMemory_ = theirs.Empty() ||
                 (!anchors_.Empty() && (anchors_.Shares(theirs) || anchors_.Sequence() > theirs.Sequence()));
    anchorSequence_ = std::max(anchors_.Highest(), theirs.Highest());
    const AnchorRecord& ref = ownMemory_ ? anchors_ : theirs;
    // What the stores carry when the marking begins: the record that holds.
    markedFrom_ = ref.anchor;

    std::vector<std::string> why;
    if (!device.remerge.empty()) why.push_back(device.remerge);
    bool desktopValid = true;  // the identities name items of this store
    plan_ = RemergePlan();
    plan_.desktopAbsence = true;
    // The identities recorded of the desktop store tell only while the
    // desktop's memory holds; an older one (put back, or lost) recorded an
    // older store, and the store's mark against the device's record says
    // whether it is the one last synchronized.
    if (found && ownMemory_) {
        const int cmp = store_->CompareStoreIDs(persisted_.storeId.data(), static_cast<UINT>(persisted_.storeId.size()),
                                                result_.storeId.data(), static_cast<UINT>(result_.storeId.size()));
        Log(Phase::Restore, "CompareStoreIDs", cmp);
        if (cmp != 0) {
            // Another store than the one these identities came from: they
            // name nothing here.
            result_.storeChanged = true;
            desktopValid = false;
            why.push_back("the desktop store is another one (its identifier changed)");
        }
    }
    const Bytes& recordedStore = markedStore.empty() ? persisted_.desktopStore : markedStore;
    if (desktopValid && ownMemory_ && desktopStore.DiffersFrom(recordedStore)) {
        desktopValid = false;
        why.push_back("the desktop store " + desktopStoreWhere_ + (desktopStore.missing ? " was lost" : " was made anew"));
    } else if (desktopValid && desktopMark.present && desktopMark.readable && !desktopMark.anchor.empty() &&
               !ref.Empty() && !ref.Holds(desktopMark.anchor)) {
        plan_.desktop = ChangeState::Stale;
        why.push_back("the desktop store " + desktopStoreWhere_ +
                      (AnchorSequence(desktopMark.anchor) < ref.Sequence() ? " was put back from an older copy"
                                                                          : " is not the one last synchronized"));
    } else if (!ownMemory_ && !ref.Holds(desktopMark.anchor)) {
        // Nothing vouches for it: what is gone from it is not taken for
        // deleted.
        plan_.desktopAbsence = false;
    }
    if (!desktopValid || plan_.desktop == ChangeState::Stale) plan_.desktopAbsence = false;
    // The device's record of which identities store it heard of holds while
    // its memory does (an older one heard of an older store).
    const bool theirsHolds = anchors_.Empty() || (!theirs.Empty() && (theirs.Shares(anchors_) ||
                                                                       theirs.Sequence() > anchors_.Sequence()));
    bool memoryAnew = false;
    if (theirsHolds && !device.memory.empty() && device.memory != identities_.Identity()) {
        memoryAnew = true;
        why.push_back("the desktop manager's identities store " + identities_.Path() + " was made anew");
    } else if (!found && device.knows && journal.empty() && !planFound) {
        why.push_back("the desktop manager's identities of the partnership were lost");
    } else if (!ownMemory_ && !anchors_.Empty()) {
        why.push_back("the desktop manager's identities store " + identities_.Path() + " was put back from an older copy");
    }
    // A re-merge cut short is taken up as planned, unless something changed
    // again since it marked the stores.
    if (planFound && why.empty()) return ResumeRemerge(plan);
    if (!why.empty()) {
        restartDevice_ = !device.inProgress.empty();
        const bool useDesktopMemory = found && desktopValid && ownMemory_ && !memoryAnew;
        // The journal's writes name device objects by identifiers that hold
        // while the device's records are those they were written against:
        // a re-merge planned again over one cut short, for reasons of the
        // desktop's alone, takes those of the cut sessions; one begun for a
        // change of the device's records takes none.
        std::int64_t last = 0;
        for (const JournalEntry& e : journal) last = std::max(last, e.seq);
        const std::int64_t untrusted = planFound ? (device.remerge.empty() ? plan.journal : last)
                                       : device.recordsValid && !restartDevice_ ? 0
                                                                                : last;
        return Remerge(Joined(why), useDesktopMemory, desktopValid, device, untrusted);
    }

    if (!persisted_.folder.empty()) {
        folder_ = store_->BytesToObject(persisted_.folder.data(), static_cast<UINT>(persisted_.folder.size()));
        Log(Phase::Restore, "BytesToObject", folder_ ? S_OK : S_FALSE, "folder");
    }
    for (PersistedItem& persisted : persisted_.items) {
        HREPLITEM item = store_->BytesToObject(persisted.bytes.data(), static_cast<UINT>(persisted.bytes.size()));
        Log(Phase::Restore, "BytesToObject", item ? S_OK : S_FALSE, DescribeObjectBytes(persisted.bytes));
        if (!item) {
            ++result_.unreadableIdentities;
            continue;
        }
        Own(item);
        restored_.push_back({item, persisted.deviceOid});
    }
    result_.restoredItems = restored_.size();
    Recover(&replayNotKept_);
    return S_OK;
}

HRESULT DesktopSession::Remerge(const std::string& why, bool useDesktopMemory, bool desktopValid,
                                const DeviceKnowledge& device, std::int64_t untrusted) {
    result_.remerge = why;
    plan_.reason = why;
    Log(Phase::Restore, "Remerge", S_OK, why);
    // What both sides still name: the persisted identities with the device
    // objects as the device finds them now, or, when the desktop's memory
    // is lost or older, the desktop bytes the device heard last. Desktop
    // identities of another store name nothing.
    std::vector<std::pair<Bytes, DWORD>> pairs;
    std::vector<Bytes> gone;
    if (desktopValid && options_.device) {
        if (useDesktopMemory) {
            std::map<DWORD, DWORD> now;  // the identifier known -> the object now
            std::set<DWORD> goneThere;
            for (const RecalledObject& o : device.objects)
                if (o.previous) now.emplace(o.previous, o.oid);
            for (const RecalledObject& o : device.gone) goneThere.insert(o.previous);
            for (const PersistedItem& p : persisted_.items) {
                if (!p.deviceOid) continue;
                auto it = now.find(p.deviceOid);
                if (it != now.end()) pairs.emplace_back(p.bytes, it->second);
                // Gone there, from a store that can tell: its user deleted it.
                else if (device.absence && (device.recordsValid || goneThere.count(p.deviceOid)))
                    gone.push_back(p.bytes);
            }
        } else {
            for (const RecalledObject& o : device.gone)
                if (!o.desktopItem.empty() && device.absence) gone.push_back(o.desktopItem);
        }
        // The device's record of the desktop's bytes pairs what the desktop's
        // memory does not (all of it when that memory is lost or older; what
        // a re-merge cut short made otherwise).
        for (const RecalledObject& o : device.objects)
            if (!o.desktopItem.empty() && (!useDesktopMemory || o.previous == 0)) pairs.emplace_back(o.desktopItem, o.oid);
    }
    if (desktopValid && useDesktopMemory && !persisted_.folder.empty()) {
        folder_ = store_->BytesToObject(persisted_.folder.data(), static_cast<UINT>(persisted_.folder.size()));
        Log(Phase::Restore, "BytesToObject", folder_ ? S_OK : S_FALSE, "folder");
    }
    // A pair is checked by content when either side cannot tell its changes.
    const bool verify = device.state != ChangeState::Tracked || plan_.desktop != ChangeState::Tracked;
    for (auto& [bytes, oid] : pairs) {
        const auto known = oid;
        if (std::any_of(remergePairs_.begin(), remergePairs_.end(), [known](const RemergePair& t) { return t.oid == known; }))
            continue;
        Bytes copy = bytes;
        HREPLITEM item = store_->BytesToObject(copy.data(), static_cast<UINT>(copy.size()));
        Log(Phase::Restore, "BytesToObject", item ? S_OK : S_FALSE, "re-merge: " + DescribeObjectBytes(bytes));
        if (!item) {
            ++result_.unreadableIdentities;
            continue;
        }
        Own(item);
        // One device object per item.
        if (std::any_of(restored_.begin(), restored_.end(), [&](const Kept& k) { return store_->CompareItem(k.item, item) == 0; }))
            continue;
        restored_.push_back({item, oid});
        remergePairs_.push_back({oid, bytes, verify, device.state});
    }
    for (Bytes& bytes : gone) {
        HREPLITEM item = store_->BytesToObject(bytes.data(), static_cast<UINT>(bytes.size()));
        if (!item) continue;
        Own(item);
        if (std::any_of(restored_.begin(), restored_.end(), [&](const Kept& k) { return store_->CompareItem(k.item, item) == 0; }))
            continue;
        restored_.push_back({item, 0});
        goneOnDevice_.push_back(item);
    }
    result_.restoredItems = restored_.size();
    result_.remergePaired = remergePairs_.size();
    // What the journal's writes up to `untrusted` made, the pairs above hold
    // (the device's record of the desktop's bytes); their identifiers may
    // name other objects now.
    plan_.journal = untrusted;
    Recover(&replayNotKept_, untrusted);
    // The plan is recorded, and the device hears the pairs, before the
    // exchange, once the enumeration told which paired items the desktop
    // still holds.
    return S_OK;
}

HRESULT DesktopSession::ResumeRemerge(const RemergePlan& plan) {
    plan_ = plan;
    result_.remerge = plan.reason;
    result_.remergeResumed = true;
    Log(Phase::Restore, "Remerge", S_OK, "taken up: " + plan.reason);
    if (!persisted_.folder.empty()) {
        folder_ = store_->BytesToObject(persisted_.folder.data(), static_cast<UINT>(persisted_.folder.size()));
        Log(Phase::Restore, "BytesToObject", folder_ ? S_OK : S_FALSE, "folder");
    }
    for (const PlannedPair& p : plan.pairs) {
        Bytes copy = p.item;
        HREPLITEM item = store_->BytesToObject(copy.data(), static_cast<UINT>(copy.size()));
        Log(Phase::Restore, "BytesToObject", item ? S_OK : S_FALSE, "re-merge plan: " + DescribeObjectBytes(p.item));
        if (!item) {
            ++result_.unreadableIdentities;
            continue;
        }
        Own(item);
        restored_.push_back({item, p.oid});
        remergePairs_.push_back({p.oid, p.item, p.verify, p.device});
    }
    for (const Bytes& bytes : plan.goneOnDevice) {
        Bytes copy = bytes;
        HREPLITEM item = store_->BytesToObject(copy.data(), static_cast<UINT>(copy.size()));
        if (!item) continue;
        Own(item);
        restored_.push_back({item, 0});
        goneOnDevice_.push_back(item);
    }
    result_.restoredItems = restored_.size();
    result_.remergePaired = remergePairs_.size();
    // What the cut sessions wrote since the plan names objects as the plan
    // does.
    Recover(&replayNotKept_, plan.journal);
    return S_OK;
}

HRESULT DesktopSession::MarkAnchors() {
    if (!options_.device) return S_OK;
    // A marking cut short is finished with its own anchor; otherwise one
    // more than either side recorded.
    const Bytes anchor = ownMemory_ && !anchors_.pending.empty() ? anchors_.pending : NewAnchor(anchorSequence_ + 1);
    // Until it completes, a store may carry the anchor it had (the one the
    // record that holds names, the device's when this side's memory was
    // older) or the new one.
    HRESULT hr = identities_.WriteAnchors(partnership_.Id(), options_.objectType, {markedFrom_, anchor});
    if (SUCCEEDED(hr)) {
        MachineScope onDevice(Device());
        hr = options_.device->MarkAnchor(anchor);
    }
    Log(Phase::ToDevice, "MarkAnchor", hr);
    if (FAILED(hr)) {
        if (!identities_.Error().empty()) result_.refusals.push_back(identities_.Error());
        return hr;
    }
    std::string why;
    Bytes marked;
    {
        MachineScope onDesktop(Desktop());
        hr = WriteDesktopStoreMark(options_.objectType, MarkName(partnership_, options_.objectType), anchor, &why);
        if (hr == S_OK) {
            desktopMarked_ = true;
            marked = DesktopStoreIdentity(options_.objectType, &desktopStoreWhere_).identity;
        }
    }
    if (FAILED(hr)) {
        result_.refusals.push_back(why);
        return kStoreRefused;
    }
    hr = identities_.WriteAnchors(partnership_.Id(), options_.objectType, {anchor, {}}, marked);
    if (FAILED(hr)) {
        result_.refusals.push_back(identities_.Error());
        return hr;
    }
    anchors_ = {anchor, {}};
    return S_OK;
}

HRESULT DesktopSession::SaveRemerge() {
    // A paired item the desktop no longer holds: deleted by its user when
    // the desktop store can tell (its device object is deleted with the
    // other deletions); otherwise not deleted on the device because of the
    // re-merge: its object comes back as new.
    if (!plan_.desktopAbsence) {
        for (const Kept& gone : deletedHere_) {
            auto pair = std::find_if(remergePairs_.begin(), remergePairs_.end(),
                                     [&](const RemergePair& p) { return p.oid == gone.oid; });
            if (pair == remergePairs_.end()) continue;
            remergePairs_.erase(pair);
            --result_.remergePaired;
        }
        deletedHere_.clear();
    }
    for (const RemergePair& p : remergePairs_) deviceItems_[p.oid] = p.desktopItem;
    if (result_.remergeResumed) return S_OK;
    // Planned once, recorded before anything is written.
    plan_.pairs.clear();
    for (const RemergePair& p : remergePairs_) plan_.pairs.push_back({p.desktopItem, p.oid, p.verify, p.state});
    plan_.goneOnDevice.clear();
    for (HREPLITEM item : goneOnDevice_) plan_.goneOnDevice.push_back(ObjectBytes(Phase::ToDevice, item));
    const HRESULT hr = identities_.SavePlan(partnership_.Id(), options_.objectType, plan_);
    Log(Phase::ToDevice, "SavePlan", hr, std::to_string(plan_.pairs.size()) + " pairs");
    if (FAILED(hr)) result_.refusals.push_back(identities_.Error());
    return hr;
}

HRESULT DesktopSession::TellRemerge() {
    // The device hears the plan once the stores are marked: its knowledge
    // set aside, a session that takes the plan up finds in what the device
    // tells only changes made since.
    HRESULT hr;
    {
        MachineScope onDevice(Device());
        hr = options_.device->Remerge(result_.remerge, remergePairs_, restartDevice_);
    }
    Log(Phase::ToDevice, "Remerge", hr, std::to_string(remergePairs_.size()) + " pairs told to the device");
    return hr;
}

void DesktopSession::RestoreMapping(const Bytes& bytes, DWORD oid) {
    Bytes copy = bytes;
    HREPLITEM item = copy.size() >= 6 ? store_->BytesToObject(copy.data(), static_cast<UINT>(copy.size())) : nullptr;
    Log(Phase::Restore, "BytesToObject", item ? S_OK : S_FALSE, "journal: " + DescribeObjectBytes(bytes));
    if (!item) return;
    Own(item);
    for (Kept& r : restored_) {
        if (store_->CompareItem(r.item, item) == 0) {
            // The journal's identity is the newer one: the state the other
            // side was given.
            r = {item, oid};
            return;
        }
    }
    restored_.push_back({item, oid});
}

void DesktopSession::Recover(std::vector<DWORD>* notKept, std::int64_t untrusted) {
    std::vector<JournalEntry> journal;
    const HRESULT hr = identities_.Journal(partnership_.Id(), options_.objectType, &journal);
    if (FAILED(hr) || journal.empty()) return;
    Log(Phase::Restore, "LoadJournal", hr, std::to_string(journal.size()) + " writes of an unfinished session");
    for (const JournalEntry& e : journal) {
        lastJournal_ = std::max(lastJournal_, e.seq);
        if (e.seq <= untrusted) continue;
        if (e.kind == JournalKind::Send) {
            if (e.target != 0) continue;  // an object the device had already: its mapping stands
            HRESULT answer = e.hr;
            DWORD oid = e.oid;
            bool known = e.done;
            if (!known && options_.device) {
                MachineScope onDevice(Device());
                known = options_.device->WriteOutcome(e.seq, &answer, &oid);
                Log(Phase::Restore, "WriteOutcome", known ? answer : S_FALSE, "write " + std::to_string(e.seq));
            }
            if (known && SUCCEEDED(answer) && oid) {
                RestoreMapping(e.item, oid);
                ++result_.recovered;
            } else if (!known) {
                // The device may have made the object: it reports it as one
                // the partnership does not know. One whose packet carries
                // what this item's does is it (MatchUnresolved); otherwise
                // the provider's answer decides (a new Inbox message is not
                // kept, a contact equal to one of ours is a duplicate).
                ++result_.unresolved;
                Bytes copy = e.item;
                if (HREPLITEM item = copy.size() >= 6 ? store_->BytesToObject(copy.data(), static_cast<UINT>(copy.size()))
                                                      : nullptr) {
                    Own(item);
                    unresolved_.push_back(item);
                }
            }
            continue;
        }
        if (!e.done) {
            // The desktop may have taken a device object whose answer the
            // device never heard: the device offers it again. What the cut
            // write changed here is no change of the desktop's own.
            bool mapped = false;
            for (const Kept& r : restored_) mapped = mapped || r.oid == e.oid;
            if (!mapped) ++result_.unresolved;
            cutShort_.push_back(e.oid);
        } else if (SUCCEEDED(e.hr) && !e.item.empty()) {
            RestoreMapping(e.item, e.oid);
            ++result_.recovered;
        } else if (e.hr == SYNC_E_ITEM_NOT_KEPT) {
            // The device has to hear it again: it deletes its object.
            notKept->push_back(e.oid);
            ++result_.recovered;
        }
    }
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
    std::vector<bool> matched(restored_.size(), false);
    auto itemChanged = [&](size_t index, HREPLITEM current) {
        const Kept stored = restored_[index];
        const BOOL changed = store_->IsItemChanged(folder_, stored.item, current);
        Log(Phase::Enumerate, "IsItemChanged", changed);
        if (changed) {
            // The stored identity takes the current state: that is what the
            // other side will have once this change is carried over.
            before_.push_back({stored.item, ObjectBytes(Phase::Enumerate, stored.item)});
            store_->UpdateItem(folder_, stored.item, current);
            Log(Phase::Enumerate, "UpdateItem", S_OK);
            result_.desktop.changed.push_back(ObjectBytes(Phase::Enumerate, stored.item));
            toSend_.push_back(stored.item);
        } else {
            ++result_.desktop.unchanged;
        }
        matched[index] = true;
        AddKept(stored);
    };

    if (!result_.folderChanged) {
        // Nothing moved in the folder as a whole: ask each known item.
        for (size_t i = 0; i < restored_.size(); ++i) itemChanged(i, nullptr);
        return S_OK;
    }

    // Known items in the store's own order, for matching by CompareItem.
    std::vector<size_t> order(restored_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return store_->CompareItem(restored_[a].item, restored_[b].item) < 0;
    });

    HREPLITEM item = nullptr;
    BOOL exists = FALSE;
    HRESULT hr = store_->FindFirstItem(folder_, &item, &exists);
    Log(Phase::Enumerate, "FindFirstItem", hr);
    while (SUCCEEDED(hr) && exists && item) {
        Own(item);
        auto it = std::lower_bound(order.begin(), order.end(), item, [&](size_t known, HREPLITEM current) {
            return store_->CompareItem(restored_[known].item, current) < 0;
        });
        while (it != order.end() && matched[*it] && store_->CompareItem(restored_[*it].item, item) == 0) ++it;
        if (it != order.end() && store_->CompareItem(restored_[*it].item, item) == 0) {
            Log(Phase::Enumerate, "CompareItem", 0, "matched");
            itemChanged(*it, item);
        } else {
            const BOOL replicated = store_->IsItemReplicated(folder_, item);
            Log(Phase::Enumerate, "IsItemReplicated", replicated);
            if (replicated) {
                result_.desktop.added.push_back(ObjectBytes(Phase::Enumerate, item));
                AddKept({item, 0});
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
    for (size_t i = 0; i < restored_.size(); ++i) {
        if (matched[i]) continue;
        const HRESULT valid = store_->IsValidObject(folder_, restored_[i].item, 0);
        Log(Phase::Enumerate, "IsValidObject", valid);
        if (valid == SYNC_E_OBJECT_GONE) {
            result_.desktop.deleted.push_back(ObjectBytes(Phase::Enumerate, restored_[i].item));
            deletedHere_.push_back(restored_[i]);
        } else {
            ++result_.desktop.unchanged;
            AddKept(restored_[i]);
        }
    }
    return S_OK;
}

IReplObjHandler* DesktopSession::Handler() const {
    // The folder's handler is an IReplObjHandler behind the IUnknown the
    // store hands out (it answers no other interface).
    return static_cast<IReplObjHandler*>(handler_);
}

DesktopSession::Kept* DesktopSession::FindKept(HREPLITEM item) {
    if (auto same = keptByItem_.find(item); same != keptByItem_.end()) return &kept_[same->second];
    for (Kept& k : kept_)
        if (store_->CompareItem(k.item, item) == 0) return &k;
    return nullptr;
}

void DesktopSession::AddKept(const Kept& kept) {
    keptByItem_.emplace(kept.item, kept_.size());
    kept_.push_back(kept);
}

DesktopSession::Kept* DesktopSession::FindKeptByOid(DWORD oid) {
    if (oid == 0) return nullptr;
    for (Kept& k : kept_)
        if (k.oid == oid) return &k;
    return nullptr;
}

bool DesktopSession::StandsFor(DWORD oid, HREPLITEM item) {
    auto known = oid ? deviceItems_.find(oid) : deviceItems_.end();
    if (known == deviceItems_.end()) return true;  // nothing recorded against it
    Bytes copy = known->second;
    HREPLITEM recorded = copy.size() >= 6 ? store_->BytesToObject(copy.data(), static_cast<UINT>(copy.size())) : nullptr;
    if (!recorded) return true;
    Own(recorded);
    return store_->CompareItem(recorded, item) == 0;
}

void DesktopSession::Keep(HREPLITEM item, DWORD oid) {
    // This session's pairing is what the device hears from now on.
    if (oid) {
        Bytes bytes(store_->ObjectToBytes(item, nullptr));
        bytes.resize(bytes.empty() ? 0 : std::min<size_t>(bytes.size(), store_->ObjectToBytes(item, bytes.data())));
        deviceItems_[oid] = std::move(bytes);
    }
    if (Kept* k = FindKept(item)) {
        if (k->item != item) {
            // The entry goes by the newer handle of the same item.
            const size_t index = static_cast<size_t>(k - kept_.data());
            if (auto old = keptByItem_.find(k->item); old != keptByItem_.end() && old->second == index)
                keptByItem_.erase(old);
            keptByItem_.emplace(item, index);
        }
        k->item = item;
        k->oid = oid;
    } else {
        AddKept({item, oid});
    }
}

void DesktopSession::Forget(HREPLITEM item) {
    const auto gone = std::remove_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.item == item; });
    if (gone != kept_.end()) {
        kept_.erase(gone, kept_.end());
        // The entries after it moved.
        keptByItem_.clear();
        for (size_t i = 0; i < kept_.size(); ++i) keptByItem_.emplace(kept_[i].item, i);
    }
    toSend_.erase(std::remove(toSend_.begin(), toSend_.end(), item), toSend_.end());
    resend_.erase(std::remove(resend_.begin(), resend_.end(), item), resend_.end());
}

void DesktopSession::Queue(std::vector<HREPLITEM>& list, HREPLITEM item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void DesktopSession::DispatchMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void DesktopSession::Progress(Phase phase, size_t done, size_t total) const {
    if (options_.progress) options_.progress({phase, done, total});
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

void DesktopSession::TakeNotifications(Phase phase, DWORD writing) {
    DispatchMessages();
    if (!notify_) return;
    // While device objects are written, a change the provider reports is
    // its own doing (a merged contact): it goes back to the device whatever
    // the item's stored identity says, after the writes.
    const bool whileWriting = phase == Phase::FromDevice || phase == Phase::Resend;
    for (ItemNotification& n : notify_->TakeItemNotifications()) {
        Own(n.item);
        result_.notifications.push_back(n);
        Kept* kept = FindKept(n.item);
        if (n.code == RNC_DELETED) {
            // The provider gave the object up (the device deleted it, or it
            // left the store): the manager deletes the desktop object, and
            // the device object unless the write in progress answers for it.
            if (!kept) {
                Log(phase, "OnItemNotify", S_FALSE, "deletion of an object the manager does not keep");
                continue;
            }
            if (!handler_) continue;
            const DWORD oid = kept->oid;
            HRESULT answer = S_OK;
            DeleteObject(phase, kept->item, &answer);
            if (SUCCEEDED(answer) && oid && oid != writing && deviceOpen_) {
                MachineScope onDevice(Device());
                const HRESULT hr = options_.device->DeleteObject(oid);
                Log(phase, "DeleteObject", hr, "device object " + std::to_string(oid));
            }
            continue;
        }
        if (kept) {
            if (whileWriting) {
                Queue(resend_, kept->item);
                continue;
            }
            const BOOL changed = store_->IsItemChanged(folder_, kept->item, n.item);
            Log(phase, "IsItemChanged", changed, "notified");
            if (changed) {
                before_.push_back({kept->item, ObjectBytes(phase, kept->item)});
                store_->UpdateItem(folder_, kept->item, n.item);
                Log(phase, "UpdateItem", S_OK);
                result_.desktop.changed.push_back(ObjectBytes(phase, kept->item));
                Queue(toSend_, kept->item);
            }
        } else {
            const BOOL replicated = store_->IsItemReplicated(folder_, n.item);
            Log(phase, "IsItemReplicated", replicated, "notified");
            if (replicated) {
                result_.desktop.added.push_back(ObjectBytes(phase, n.item));
                AddKept({n.item, 0});
                Queue(whileWriting ? resend_ : toSend_, n.item);
            }
        }
    }
}

HRESULT DesktopSession::Pump() {
    if (options_.whileConnected) options_.whileConnected();
    TakeNotifications(Phase::Pump);
    return S_OK;
}

bool DesktopSession::SendItem(Phase phase, HREPLITEM item, PacketTransfer* transfer) {
    IReplObjHandler* handler = Handler();
    Kept* kept = FindKept(item);
    const DWORD oid = kept ? kept->oid : 0;
    transfer->oid = oid;
    transfer->isNew = oid == 0;
    transfer->item = ObjectBytes(phase, item);

    // The provider learns that the device makes the object anew (it has
    // nothing of its own to keep).
    REPLSETUP setup = Setup(TRUE, oid ? 0 : RSF_NEW_OBJECT, item);
    Log(phase, "Setup", handler->Setup(&setup), "read");
    LPBYTE data = nullptr;
    DWORD size = 0;
    FailureReason();  // what was said before is not this call's
    transfer->hr = handler->GetPacket(&data, &size, 8192);
    Log(phase, "GetPacket", transfer->hr, std::to_string(size) + " bytes");
    DWORD written = oid;
    if (SUCCEEDED(transfer->hr) && data) transfer->title = PacketTitle(Bytes(data, data + size));
    else transfer->reason = FailureReason();
    if (SUCCEEDED(transfer->hr) && data && !StandsFor(oid, item)) {
        // The device object stands for another desktop item: never written
        // over with this one.
        transfer->deviceHr = E_UNEXPECTED;
        Log(phase, "ReceivePacket", E_UNEXPECTED, "device object " + std::to_string(oid) + " stands for another item");
    } else if (SUCCEEDED(transfer->hr) && data) {
        transfer->size = size;
        for (const auto& [changed, conflict] : deletedThere_)
            if (changed == item) result_.deletionConflicts[conflict].title = PacketTitle(Bytes(data, data + size));
        // Entered before it goes: a crash before the answer is back leaves
        // the next session a question to ask the device.
        JournalEntry entry;
        entry.kind = JournalKind::Send;
        entry.target = oid;
        entry.item = transfer->item;
        if (FAILED(identities_.Begin(partnership_.Id(), options_.objectType, &entry))) {
            transfer->deviceHr = E_FAIL;
            Log(phase, "Journal", E_FAIL, identities_.Error());
        } else {
            lastJournal_ = std::max(lastJournal_, entry.seq);
            DeviceWrite write;
            write.oid = oid;
            write.desktopItem = transfer->item;
            write.packet = data;
            write.size = size;
            write.journal = entry.seq;
            write.conflict = oid && std::any_of(result_.conflicts.begin(), result_.conflicts.end(),
                                                [&](const ConflictRecord& c) { return c.oid == oid && c.desktopWon; });
            {
                MachineScope onDevice(Device());
                transfer->deviceHr = options_.device->ReceivePacket(write, &written);
            }
            Log(phase, "ReceivePacket", transfer->deviceHr, "device object " + std::to_string(written));
            entry.done = true;
            entry.hr = transfer->deviceHr;
            entry.oid = written;
            identities_.Complete(entry);
        }
    }
    Log(phase, "Reset", handler->Reset(&setup), "read");

    const bool sent = SUCCEEDED(transfer->hr) && data && SUCCEEDED(transfer->deviceHr) && written;
    if (sent) {
        transfer->oid = written;
        Keep(item, written);
        before_.erase(std::remove_if(before_.begin(), before_.end(), [&](const auto& b) { return b.first == item; }),
                      before_.end());
    } else if (oid == 0) {
        // A new object that did not reach the device is not remembered:
        // the next session offers it again. A known one keeps the identity
        // it had before this session, so it counts as changed again.
        Forget(item);
    }
    return sent;
}

void DesktopSession::DescribeConflict(HREPLITEM item, const DeviceChange& change) {
    const DWORD oid = change.oid;
    // The device's version has no desktop object: the provider describes
    // the desktop's for both sides.
    CONFINFO info = {};
    info.cbStruct = sizeof info;
    info.hFolder = folder_;
    info.hLocalItem = item;
    info.hRemoteItem = item;
    ConflictRecord record;
    record.item = ObjectBytes(Phase::ToDevice, item);
    record.oid = oid;
    record.info = store_->GetConflictInfo(&info);
    Log(Phase::ToDevice, "GetConflictInfo", record.info, "device object " + std::to_string(oid));
    record.localName = std::string(info.szLocalName, strnlen(info.szLocalName, sizeof info.szLocalName));
    record.localDesc = std::string(info.szLocalDesc, strnlen(info.szLocalDesc, sizeof info.szLocalDesc));
    record.remoteName = std::string(info.szRemoteName, strnlen(info.szRemoteName, sizeof info.szRemoteName));
    record.remoteDesc = std::string(info.szRemoteDesc, strnlen(info.szRemoteDesc, sizeof info.szRemoteDesc));
    record.title = PacketTitle(change.packet);
    record.desktopWon = options_.conflictWinner == ConflictWinner::Desktop;
    result_.conflicts.push_back(std::move(record));
}

HRESULT DesktopSession::Exchange() {
    // Nothing moves while a store of either side refuses its file.
    if (HRESULT refused = CheckStores(Phase::ToDevice); FAILED(refused)) return refused;
    if (!options_.device || !handler_) return S_OK;
    // A re-merge's plan is recorded, the stores are marked, and the device
    // hears the plan, before anything is written to them.
    if (!result_.remerge.empty()) {
        if (HRESULT hr = SaveRemerge(); FAILED(hr)) return hr;
    }
    if (HRESULT hr = MarkAnchors(); FAILED(hr)) return FAILED(CheckStores(Phase::ToDevice)) ? kStoreRefused : hr;
    if (!result_.remerge.empty()) {
        if (HRESULT hr = TellRemerge(); FAILED(hr)) return hr;
    }
    // Answers a killed session gave and the device never heard go first:
    // the objects it is to delete are then not among its changes.
    for (DWORD oid : replayNotKept_) {
        DeviceChange change;
        change.oid = oid;
        MachineScope onDevice(Device());
        options_.device->ChangeResult(change, SYNC_E_ITEM_NOT_KEPT);
        Log(Phase::ToDevice, "ChangeResult", SYNC_E_ITEM_NOT_KEPT, "journal: device object " + std::to_string(oid));
    }
    std::vector<DeviceChange> changes;
    {
        MachineScope onDevice(Device());
        changes = options_.device->TakeChanges();
    }
    Log(Phase::ToDevice, "TakeChanges", S_OK, std::to_string(changes.size()) + " device changes");
    // Nor while the device cannot tell its changes.
    if (HRESULT refused = CheckStores(Phase::ToDevice); FAILED(refused)) return refused;

    // Objects changed on both sides. A change wins over a deletion, so that
    // nothing is lost; two changes go to the configured winner.
    std::vector<DeviceChange> incoming, overwritten;
    for (DeviceChange& change : changes) {
        Kept* kept = FindKeptByOid(change.oid);
        const bool changedHere = kept && std::find(toSend_.begin(), toSend_.end(), kept->item) != toSend_.end();
        if (change.verify && !change.deleted) {
            // A pair of a re-merge whose contents are compared. One whose
            // desktop item is gone: its deletion goes to the device when the
            // desktop's user made it, else the object comes back as new.
            if (kept) {
                Verify(kept->item, change, &incoming, &overwritten);
            } else if (std::none_of(deletedHere_.begin(), deletedHere_.end(),
                                    [&](const Kept& d) { return d.oid == change.oid; })) {
                incoming.push_back(std::move(change));
            }
            continue;
        }
        if (change.deleted) {
            // Deleted on both sides: nothing to carry over.
            deletedHere_.erase(std::remove_if(deletedHere_.begin(), deletedHere_.end(),
                                              [&](const Kept& d) { return d.oid == change.oid; }),
                               deletedHere_.end());
            if (changedHere) {
                // Deleted there, changed here: the desktop's object goes to
                // the device again as a new one.
                deletedThere_.emplace_back(kept->item, result_.deletionConflicts.size());
                result_.deletionConflicts.push_back({change.oid, true, std::string()});
                kept->oid = 0;
                overwritten.push_back(change);
                continue;
            }
        } else if (changedHere) {
            // A desktop object that an unfinished session was writing with
            // this very change looks changed: the write is finished, no
            // conflict (the desktop's stale state would win otherwise, and
            // the device's change would be lost).
            const bool cut = std::find(cutShort_.begin(), cutShort_.end(), change.oid) != cutShort_.end();
            if (!cut) {
                DescribeConflict(kept->item, change);
                if (result_.conflicts.back().desktopWon) {
                    overwritten.push_back(change);
                    continue;
                }
            }
            toSend_.erase(std::remove(toSend_.begin(), toSend_.end(), kept->item), toSend_.end());
            before_.erase(std::remove_if(before_.begin(), before_.end(),
                                         [&](const auto& b) { return b.first == kept->item; }),
                          before_.end());
        } else if (!kept) {
            // Changed there, deleted here: the device's object comes back
            // as a new one, and the deletion is not carried over.
            const auto gone = std::remove_if(deletedHere_.begin(), deletedHere_.end(),
                                             [&](const Kept& d) { return d.oid == change.oid; });
            if (gone != deletedHere_.end())
                result_.deletionConflicts.push_back({change.oid, false, PacketTitle(change.packet)});
            deletedHere_.erase(gone, deletedHere_.end());
        }
        incoming.push_back(std::move(change));
    }

    // New device objects that a killed session's write may have made: paired
    // with that write's item before anything goes, so that neither side
    // gets it twice.
    if (!unresolved_.empty() || !cutShort_.empty()) MatchUnresolved(&incoming);

    for (const DeviceChange& change : overwritten) {
        // The desktop's version goes over it: the device's change is done.
        // It is cleared before that write, not after: clearing drops the
        // count of the notifications the device's own write is still to
        // cause, which would then count as a change made on the device.
        MachineScope onDevice(Device());
        options_.device->ChangeResult(change, S_OK);
    }

    // What the device's user deleted, as a re-merge found it.
    DeleteGoneOnDevice();

    // To the device: deletions, then new and changed objects. In a re-merge
    // the device's objects come first, so that a desktop item the provider
    // finds one of them a duplicate of is paired rather than sent.
    if (!result_.remerge.empty()) ReceiveAll(incoming);
    size_t done = 0;
    const size_t total = deletedHere_.size() + toSend_.size();
    for (const Kept& gone : deletedHere_) {
        Progress(Phase::ToDevice, done++, total);
        if (!gone.oid) continue;
        PacketTransfer transfer;
        transfer.oid = gone.oid;
        transfer.deleted = true;
        transfer.item = ObjectBytes(Phase::ToDevice, gone.item);
        {
            MachineScope onDevice(Device());
            transfer.deviceHr = options_.device->DeleteObject(gone.oid);
        }
        Log(Phase::ToDevice, "DeleteObject", transfer.deviceHr, "device object " + std::to_string(gone.oid));
        if (FAILED(transfer.deviceHr)) {
            // Named by the object that stays there.
            MachineScope onDevice(Device());
            transfer.title = PacketTitle(options_.device->ObjectPacket(gone.oid));
        } else if (!result_.remerge.empty()) {
            ++result_.remergeDeleted;
        }
        result_.toDevice.push_back(std::move(transfer));
    }
    for (HREPLITEM item : std::vector<HREPLITEM>(toSend_)) {
        Progress(Phase::ToDevice, done++, total);
        PacketTransfer transfer;
        SendItem(Phase::ToDevice, item, &transfer);
        result_.toDevice.push_back(std::move(transfer));
    }
    toSend_.clear();
    Progress(Phase::ToDevice, total, total);

    if (result_.remerge.empty()) ReceiveAll(incoming);
    return S_OK;
}

void DesktopSession::Verify(HREPLITEM item, const DeviceChange& change, std::vector<DeviceChange>* incoming,
                            std::vector<DeviceChange>* overwritten) {
    const Bytes here = ReadPacket(Phase::ToDevice, item);
    if (here.empty()) {
        // Nothing to compare with: the device offers it again next session.
        Log(Phase::ToDevice, "Verify", S_FALSE, "device object " + std::to_string(change.oid) + ": no desktop packet");
        return;
    }
    auto inList = [](const std::vector<HREPLITEM>& list, HREPLITEM i) { return std::find(list.begin(), list.end(), i) != list.end(); };
    auto carried = [&] {
        toSend_.erase(std::remove(toSend_.begin(), toSend_.end(), item), toSend_.end());
        before_.erase(std::remove_if(before_.begin(), before_.end(), [&](const auto& b) { return b.first == item; }),
                      before_.end());
    };
    const bool changedHere = inList(toSend_, item);
    if (ContentsAgree(here, change.packet)) {
        // In step: nothing goes either way, and the device knows the pair.
        carried();
        DeviceChange told = change;
        told.desktopItem = ObjectBytes(Phase::ToDevice, item);
        Log(Phase::ToDevice, "Verify", S_OK, "device object " + std::to_string(change.oid) + ": the same on both sides");
        MachineScope onDevice(Device());
        options_.device->ChangeResult(told, S_OK);
        return;
    }
    // They differ: a side that may have changed them (it changed them, or
    // cannot tell) keeps its version over one that did not change them or
    // holds an older copy (Stale); where both may have, it is a conflict,
    // which the configured winner settles.
    ++result_.remergeDiffered;
    const int desktopClaim = plan_.desktop == ChangeState::Stale ? -1 : changedHere ? 2 : 0;
    const int deviceClaim = change.state == ChangeState::Stale     ? -1
                            : change.state == ChangeState::Unknown ? 1
                            : change.changed                       ? 2
                                                                   : 0;
    bool deviceWins = deviceClaim > desktopClaim;
    if (deviceClaim == desktopClaim || (deviceClaim > 0 && desktopClaim > 0)) {
        DescribeConflict(item, change);
        // Only two changes both sides tell of are changes on both sides.
        result_.conflicts.back().remerge = desktopClaim != 2 || deviceClaim != 2;
        deviceWins = !result_.conflicts.back().desktopWon;
    }
    Log(Phase::ToDevice, "Verify", S_FALSE,
        "device object " + std::to_string(change.oid) + ": they differ, the " + (deviceWins ? "device" : "desktop") +
            "'s version kept");
    if (deviceWins) {
        carried();
        incoming->push_back(change);
    } else {
        overwritten->push_back(change);
        Queue(toSend_, item);
    }
}

void DesktopSession::DeleteGoneOnDevice() {
    for (HREPLITEM gone : goneOnDevice_) {
        Kept* kept = FindKept(gone);
        if (!kept) continue;  // deleted here too
        const HREPLITEM item = kept->item;
        if (std::find(toSend_.begin(), toSend_.end(), item) != toSend_.end()) {
            // Changed here: the change is kept, and the item goes to the
            // device again as a new one.
            deletedThere_.emplace_back(item, result_.deletionConflicts.size());
            result_.deletionConflicts.push_back({0, true, std::string()});
            continue;
        }
        PacketTransfer transfer;
        transfer.deleted = true;
        transfer.item = ObjectBytes(Phase::FromDevice, item);
        transfer.title = PacketTitle(ReadPacket(Phase::FromDevice, item));
        DeleteObject(Phase::FromDevice, item, &transfer.hr);
        if (SUCCEEDED(transfer.hr)) ++result_.remergeDeleted;
        result_.fromDevice.push_back(std::move(transfer));
    }
    goneOnDevice_.clear();
}

void DesktopSession::ReceiveAll(const std::vector<DeviceChange>& incoming) {
    for (size_t i = 0; i < incoming.size(); ++i) {
        Progress(Phase::FromDevice, i, incoming.size());
        PacketTransfer transfer;
        ReceiveChange(incoming[i], &transfer);
        result_.fromDevice.push_back(std::move(transfer));
    }
    Progress(Phase::FromDevice, incoming.size(), incoming.size());
}

std::string DesktopSession::FailureReason() {
    std::string reason = notify_ ? notify_->TakeStatusText() : std::string();
    for (const std::string& file : TakeUnreadableMessageFiles(Desktop()))
        reason += (reason.empty() ? "" : (reason.find(": ") == std::string::npos ? ": " : "; ")) + file;
    return reason;
}

Bytes DesktopSession::ReadPacket(Phase phase, HREPLITEM item) {
    IReplObjHandler* handler = Handler();
    REPLSETUP setup = Setup(TRUE, 0, item);
    Log(phase, "Setup", handler->Setup(&setup), "read");
    LPBYTE data = nullptr;
    DWORD size = 0;
    const HRESULT hr = handler->GetPacket(&data, &size, 8192);
    Log(phase, "GetPacket", hr, std::to_string(size) + " bytes");
    Bytes packet = SUCCEEDED(hr) && data ? Bytes(data, data + size) : Bytes();
    Log(phase, "Reset", handler->Reset(&setup), "read");
    return packet;
}

void DesktopSession::MatchUnresolved(std::vector<DeviceChange>* incoming) {
    for (auto change = incoming->begin(); change != incoming->end();) {
        HREPLITEM match = nullptr;
        // A device object whose write here a kill cut short may be any item
        // new here; otherwise it may be what a write without an outcome made
        // there.
        const bool cut = std::find(cutShort_.begin(), cutShort_.end(), change->oid) != cutShort_.end();
        // A device message never becomes a new desktop item (the desktop
        // keeps none of the device's new messages): one whose write here was
        // cut short is no new item's.
        const bool message = MessageFolder(change->packet) != 0;
        if (!change->deleted && !FindKeptByOid(change->oid) && !(cut && message)) {
            std::vector<HREPLITEM> candidates;
            for (const Kept& k : kept_) {
                if (k.oid || std::find(toSend_.begin(), toSend_.end(), k.item) == toSend_.end()) continue;
                if (cut || std::any_of(unresolved_.begin(), unresolved_.end(),
                                       [&](HREPLITEM u) { return store_->CompareItem(u, k.item) == 0; }))
                    candidates.push_back(k.item);
            }
            const std::multimap<DWORD, Bytes> device = PacketProperties(change->packet);
            for (HREPLITEM item : candidates) {
                if (PacketsCarryTheSame(PacketProperties(ReadPacket(Phase::ToDevice, item)), device)) {
                    match = item;
                    break;
                }
            }
        }
        if (!match) {
            ++change;
            continue;
        }
        Keep(match, change->oid);
        ++result_.recovered;
        Log(Phase::ToDevice, "MatchUnresolved", S_OK, "device object " + std::to_string(change->oid));
        if (cut) {
            // The write here is finished: the device's object is written over
            // the item the cut write left, as an object both sides have.
            toSend_.erase(std::remove(toSend_.begin(), toSend_.end(), match), toSend_.end());
            ++change;
            continue;
        }
        // The write there is finished: the device's change is done, and the
        // item goes again over the object the cut write made.
        {
            MachineScope onDevice(Device());
            options_.device->ChangeResult(*change, S_OK);
        }
        change = incoming->erase(change);
    }
}

const Bytes& DesktopSession::TwinPacket(HREPLITEM item) {
    auto cached = std::find_if(twinPackets_.begin(), twinPackets_.end(), [&](const auto& t) { return t.first == item; });
    if (cached != twinPackets_.end()) return cached->second;
    twinPackets_.emplace_back(item, ReadPacket(Phase::FromDevice, item));
    return twinPackets_.back().second;
}

HREPLITEM DesktopSession::FindTwin(const Bytes& devicePacket) {
    const std::multimap<DWORD, Bytes> device = PacketProperties(devicePacket);
    HREPLITEM best = nullptr;
    long bestScore = 0;
    for (const Kept& k : kept_) {
        // Only a new desktop item still to go can be the twin.
        if (k.oid || std::find(toSend_.begin(), toSend_.end(), k.item) == toSend_.end()) continue;
        const long score = PacketAgreement(PacketProperties(TwinPacket(k.item)), device);
        if (score > bestScore) {
            bestScore = score;
            best = k.item;
        }
    }
    return best;
}

void DesktopSession::ReceiveChange(const DeviceChange& change, PacketTransfer* transfer) {
    IReplObjHandler* handler = Handler();
    Kept* kept = FindKeptByOid(change.oid);
    HREPLITEM existing = kept ? kept->item : nullptr;
    transfer->oid = change.oid;
    transfer->isNew = existing == nullptr;
    transfer->deleted = change.deleted;
    transfer->size = static_cast<DWORD>(change.packet.size());
    transfer->title = PacketTitle(change.packet);

    if (change.deleted) {
        transfer->hr = S_OK;
        if (existing) {
            transfer->item = ObjectBytes(Phase::FromDevice, existing);
            // Already gone here (a session killed after deleting it): done.
            const HRESULT valid = store_->IsValidObject(folder_, existing, 0);
            Log(Phase::FromDevice, "IsValidObject", valid);
            if (valid == SYNC_E_OBJECT_GONE) {
                Forget(existing);
            } else {
                DeleteObject(Phase::FromDevice, existing, &transfer->hr);
                // Named by the item that stays here.
                if (FAILED(transfer->hr)) transfer->title = PacketTitle(ReadPacket(Phase::FromDevice, existing));
            }
        }
        MachineScope onDevice(Device());
        options_.device->ChangeResult(change, transfer->hr);
        return;
    }

    JournalEntry entry;
    entry.kind = JournalKind::Receive;
    entry.target = change.oid;
    if (FAILED(identities_.Begin(partnership_.Id(), options_.objectType, &entry))) {
        // Without its journal entry the write is not made: a crash could
        // not be told from it.
        transfer->hr = E_FAIL;
        Log(Phase::FromDevice, "Journal", E_FAIL, identities_.Error());
        return;
    }
    lastJournal_ = std::max(lastJournal_, entry.seq);

    REPLSETUP setup = Setup(FALSE, existing ? 0 : RSF_NEW_OBJECT | RSF_CHECK_DUPLICATES, existing);
    Log(Phase::FromDevice, "Setup", handler->Setup(&setup), "write");
    Bytes packet = change.packet;
    FailureReason();  // what was said before is not this call's
    transfer->hr = handler->SetPacket(packet.data(), static_cast<DWORD>(packet.size()));
    Log(Phase::FromDevice, "SetPacket", transfer->hr, existing ? "existing" : "new");
    if (FAILED(transfer->hr) && transfer->hr != SYNC_E_ITEM_NOT_KEPT) transfer->reason = FailureReason();
    Log(Phase::FromDevice, "Reset", handler->Reset(&setup), "write");
    transfer->duplicate = transfer->hr == SYNC_E_ITEM_NOT_KEPT && (setup.dwFlags & RSF_DUPLICATE_OBJECT) != 0;
    // What the device hears: the provider's answer, but in a re-merge a
    // duplicate is paired with the desktop item it duplicates, or left as
    // it is when none agrees with it; it is never deleted because of the
    // re-merge.
    HRESULT answer = transfer->hr;
    if (transfer->duplicate && !result_.remerge.empty()) {
        if (HREPLITEM twin = FindTwin(change.packet)) {
            transfer->matched = true;
            ++result_.remergeDuplicates;
            answer = S_OK;
            // The two are one object; where their contents differ (neither
            // side can tell which changed) the configured winner's version
            // goes to the other side.
            bool deviceWins = false;
            if (!ContentsAgree(TwinPacket(twin), change.packet)) {
                ++result_.remergeDiffered;
                DescribeConflict(twin, change);
                result_.conflicts.back().remerge = true;
                deviceWins = !result_.conflicts.back().desktopWon;
            }
            HREPLITEM paired = twin;
            if (deviceWins) {
                // Written over the desktop's item, as a change of it.
                REPLSETUP over = Setup(FALSE, 0, twin);
                Log(Phase::FromDevice, "Setup", handler->Setup(&over), "write over the duplicate");
                Bytes again = change.packet;
                const HRESULT written = handler->SetPacket(again.data(), static_cast<DWORD>(again.size()));
                Log(Phase::FromDevice, "SetPacket", written, "existing");
                Log(Phase::FromDevice, "Reset", handler->Reset(&over), "write");
                if (written == S_OK && over.hItem) {
                    Own(over.hItem);
                    paired = over.hItem;
                    store_->UpdateItem(folder_, paired, nullptr);
                    Log(Phase::FromDevice, "UpdateItem", S_OK);
                } else {
                    answer = written == S_OK ? E_FAIL : written;
                }
            }
            if (SUCCEEDED(answer)) {
                Keep(paired, change.oid);
                // The desktop's version goes over the device's when it won.
                if (deviceWins || ContentsAgree(TwinPacket(twin), change.packet))
                    toSend_.erase(std::remove(toSend_.begin(), toSend_.end(), twin), toSend_.end());
                transfer->item = ObjectBytes(Phase::FromDevice, paired);
                entry.item = transfer->item;
            }
        } else {
            answer = SYNC_E_KIND_REFUSED;
            ++result_.remergeLeft;
        }
        Log(Phase::FromDevice, "Remerge", answer, transfer->matched ? "paired with its duplicate" : "left on the device");
    } else if (transfer->hr == SYNC_E_ITEM_NOT_KEPT && !existing && !result_.remerge.empty() &&
               MessageFolder(change.packet) != MAIL_FOLDER_OUTBOX) {
        // A device object the desktop does not take (a message of the
        // device's Inbox, say) would be deleted there: in a re-merge the
        // desktop may only have lost its copy, so the device keeps it. A
        // message of the device's Outbox is one the desktop has sent (now,
        // or before, which its provider finds): the device takes it for
        // sent, as after any send.
        answer = SYNC_E_KIND_REFUSED;
        ++result_.remergeNotKept;
        Log(Phase::FromDevice, "Remerge", answer, "not kept here: left on the device");
    }
    if (transfer->hr == S_OK && setup.hItem) {
        Own(setup.hItem);
        if (existing && setup.hItem != existing) {
            kept->item = setup.hItem;
            Forget(existing);
        }
        Keep(setup.hItem, change.oid);
        // The object is in step: the store may finish its part.
        store_->UpdateItem(folder_, setup.hItem, nullptr);
        Log(Phase::FromDevice, "UpdateItem", S_OK);
        transfer->item = ObjectBytes(Phase::FromDevice, setup.hItem);
        entry.item = transfer->item;
    } else if (existing) {
        transfer->item = ObjectBytes(Phase::FromDevice, existing);
    }
    // What the write set off on the desktop (a message the device moved to
    // Deleted Items is deleted here once its write is reset) is done before
    // the journal calls the write finished: a kill in between would have the
    // device hear "not kept" again and delete its copy, while the desktop's
    // copy stayed.
    TakeNotifications(Phase::FromDevice, change.oid);
    // The journal keeps what the device was told: a kill before it heard
    // it has the next session tell it the same.
    entry.done = true;
    entry.hr = answer;
    identities_.Complete(entry);
    if (answer == SYNC_E_ITEM_NOT_KEPT) {
        // The device deletes its object; a desktop object that stays stands
        // for nothing there any more.
        if (Kept* still = FindKeptByOid(change.oid)) still->oid = 0;
    }
    // The device keeps the desktop's bytes of what it holds, for a desktop
    // that loses its identities.
    DeviceChange told = change;
    told.desktopItem = SUCCEEDED(answer) ? transfer->item : Bytes();
    MachineScope onDevice(Device());
    options_.device->ChangeResult(told, answer);
}

HRESULT DesktopSession::Resend() {
    if (!options_.device || !handler_) return S_OK;
    // Each round may make more (a write the device merges again is not
    // one): the items are sent once.
    std::vector<HREPLITEM> items;
    items.swap(resend_);
    for (HREPLITEM item : items) {
        if (!FindKept(item)) continue;
        PacketTransfer transfer;
        SendItem(Phase::Resend, item, &transfer);
        result_.resent.push_back(std::move(transfer));
    }
    return S_OK;
}

HRESULT DesktopSession::RemoveDuplicateObjects() {
    // After the first session of a partnership both sides may hold the same
    // objects under different identities: the provider may merge them.
    if (!options_.device || (result_.restored && result_.remerge.empty())) return S_OK;
    result_.removeDuplicates = store_->RemoveDuplicates(options_.objectType.data(), 0);
    Log(Phase::Duplicates, "RemoveDuplicates", result_.removeDuplicates);
    return S_OK;
}

HRESULT DesktopSession::Persist() {
    PersistedIdentities next;
    next.storeId = result_.storeId;
    // The store file as this session found it; one made during the session
    // (there was none) as it is now.
    next.desktopStore = desktopStore_;
    if (next.desktopStore.empty()) {
        MachineScope onDesktop(Desktop());
        next.desktopStore = DesktopStoreIdentity(options_.objectType, &desktopStoreWhere_).identity;
    }
    // A desktop store made during the session is marked now with the
    // session's anchor.
    if (!desktopMarked_ && options_.device && !anchors_.anchor.empty()) {
        MachineScope onDesktop(Desktop());
        std::string why;
        if (WriteDesktopStoreMark(options_.objectType, MarkName(partnership_, options_.objectType), anchors_.anchor,
                                  &why) == S_OK)
            identities_.WriteAnchors(partnership_.Id(), options_.objectType, anchors_, next.desktopStore);
    }
    next.folder = ObjectBytes(Phase::Persist, folder_);
    for (const Kept& k : kept_) {
        // Without a device every change counts as carried.
        auto before = std::find_if(before_.begin(), before_.end(), [&](const auto& b) { return b.first == k.item; });
        const bool notCarried = options_.device && before != before_.end();
        next.items.push_back({notCarried ? before->second : ObjectBytes(Phase::Persist, k.item), k.oid});
    }
    const HRESULT hr = identities_.Save(partnership_.Id(), options_.objectType, next);
    Log(Phase::Persist, "SaveIdentities", hr, hr == S_OK ? std::to_string(next.items.size()) + " items" : identities_.Error());
    // What failed is said with the file (a full disk, a read-only one), not
    // as a bare code.
    if (FAILED(hr)) {
        result_.refusals.push_back(identities_.Error());
        return hr;
    }
    result_.persistedItems = next.items.size();
    if (deviceOpen_) {
        MachineScope onDevice(Device());
        options_.device->SessionCompleted();
        // A session whose device could not put what it reported on the disk
        // did not finish: it says so (the next one finds everything done).
        const HRESULT ended = options_.device->EndSession(lastJournal_);
        Log(Phase::Persist, "EndSession", ended);
        deviceOpen_ = false;
        if (FAILED(ended)) return ended;
    }
    return S_OK;
}

void DesktopSession::Release() {
    if (deviceOpen_) {
        // A session that ended early settles nothing of its journal: the
        // next one finishes it.
        MachineScope onDevice(Device());
        options_.device->EndSession(0);
        deviceOpen_ = false;
    }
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
    ownedSet_.clear();
    restored_.clear();
    kept_.clear();
    keptByItem_.clear();
    unresolved_.clear();
    remergePairs_.clear();
    twinPackets_.clear();
    toSend_.clear();
    resend_.clear();
    deletedHere_.clear();
    before_.clear();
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
