/*
 * Plays the device's synchronization manager for the tests: it installs and loads the device
 * modules, then calls the provider's exports and object handler directly. Start must succeed
 * before Records, and Records must have created the handler before GetPacket or SetPacket can
 * work, since they share it as a member. AddContact and ReadContact go straight to the Pocket
 * Outlook store instead, so a test can compare what the provider did with what is stored. Stop
 * takes everything down in reverse order.
 */
#include "DeviceContacts.h"

#include "tests/service_util.h"

#include <device/poomstore.h>
#include <device/replsync.h>
#include <qb/modules.h>
#include <qb/services.h>
#include <qb/world.h>
#include <win/module.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char16_t* kProviderPath = u"\\Windows\\Tessaril.dll";
constexpr const char16_t* kServicePath = u"\\Windows\\TRnotif.dll";
constexpr UINT kPartner = 1;

// The Pocket Outlook value of one stored property.
CEPROPVAL Value(DWORD prop, const DeviceContacts::Bytes& bytes, std::u16string* text) {
    // The result only points into text and bytes, so both must stay in place until the store has
    // taken the value.
    CEPROPVAL v{};
    v.propid = prop;
    switch (prop & 0xFFFF) {
    case CEVT_LPWSTR:
        // Two bytes make one character, low byte first: 41 00 42 00 becomes "AB". An odd last byte
        // is dropped by the division.
        text->resize(bytes.size() / 2);
        for (size_t i = 0; i < text->size(); ++i)
            (*text)[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        v.val.lpwstr = const_cast<LPWSTR>(text->c_str());
        break;
    case CEVT_FILETIME:
        // Fewer than 8 bytes leave the rest of the time zero, and extra bytes are ignored.
        std::memcpy(&v.val.filetime, bytes.data(), std::min(bytes.size(), sizeof v.val.filetime));
        break;
    default:  // BLOBs and streams
        v.val.blob.dwCount = static_cast<DWORD>(bytes.size());
        v.val.blob.lpb = const_cast<LPBYTE>(bytes.data());
        break;
    }
    return v;
}

// One object's transfer as the manager brackets it: Setup, the call, Reset.
template <class Call>
HRESULT Transfer(void* handler, BOOL read, DWORD record, Call call) {
    qb::MachineScope device(qb::Device());
    auto* h = static_cast<IReplObjHandler*>(handler);
    // The handler is null until Records has obtained one.
    if (!h) return E_UNEXPECTED;
    REPLSETUP setup{};
    setup.cbStruct = sizeof setup;
    setup.fRead = read;
    setup.oid = record;
    h->Setup(&setup);
    const HRESULT hr = call(h);
    // Reset runs with the same setup even when the call failed, so that Setup is always paired.
    h->Reset(&setup);
    return hr;
}

}  // namespace

std::string DeviceContacts::Start() {
    qb::MachineScope device(qb::Device());
    if (qb::InstallModule(qb::Device(), kProviderPath, qb::BuiltModulePath("Tessaril")) != S_OK ||
        qb::InstallModule(qb::Device(), kServicePath, qb::BuiltModulePath("TRnotif")) != S_OK)
        return "the device's modules could not be installed";
    // The service registers itself, so that the provider's first
    // InitObjType starts it.
    HMODULE service = LoadLibraryW(kServicePath);
    // The service is loaded here only to call its registration export, and is freed before the
    // result is checked so that both outcomes unload it.
    if (!service) return "TRnotif: " + qb::LastLoaderError();
    auto registerService = reinterpret_cast<HRESULT (*)()>(GetProcAddress(service, "DllRegisterServer"));
    const HRESULT hr = registerService ? registerService() : E_FAIL;
    FreeLibrary(service);
    if (hr != S_OK) return "TRnotif did not register";
    module_ = LoadLibraryW(kProviderPath);
    if (!module_) return "Tessaril: " + qb::LastLoaderError();
    initObjType_ = reinterpret_cast<void*>(GetProcAddress(module_, "InitObjType"));
    findObjects_ = reinterpret_cast<void*>(GetProcAddress(module_, "FindObjects"));
    if (!initObjType_ || !findObjects_) return "Tessaril lacks its exports";
    return {};
}

void DeviceContacts::Stop() {
    qb::MachineScope device(qb::Device());
    // The handler's code lives in the module, so it is released first, then the type is ended, and
    // only then is the module freed. Clearing each member lets the destructor call Stop again
    // after an explicit call.
    if (handler_) static_cast<IReplObjHandler*>(handler_)->Release();
    handler_ = nullptr;
    if (initObjType_) reinterpret_cast<PFN_INITOBJTYPE>(initObjType_)(nullptr, nullptr, 0);
    initObjType_ = findObjects_ = nullptr;
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    qb::StopDeviceServices();
}

DWORD DeviceContacts::AddContact(const Props& props) {
    // Sized in full beforehand: the values point into these strings, and growing the vector could
    // move short texts held inside the string objects.
    std::vector<std::u16string> texts(props.size());
    std::vector<CEPROPVAL> values;
    for (const auto& [prop, bytes] : props) values.push_back(Value(prop, bytes, &texts[values.size()]));
    CEOID oid = 0;
    return qb::poom::CreateItem(olFolderContacts, values.data(), static_cast<WORD>(values.size()), &oid) == S_OK
               ? oid
               : 0;
}

DeviceContacts::Props DeviceContacts::ReadContact(DWORD oid, const std::vector<DWORD>& props) const {
    Props out;
    for (DWORD prop : props) {
        Bytes bytes;
        if (qb::poom::ReadItemProp(oid, prop, &bytes) == S_OK) out[prop] = bytes;
    }
    return out;
}

std::vector<DWORD> DeviceContacts::Records() {
    qb::MachineScope device(qb::Device());
    std::vector<DWORD> records;
    // The type is initialized once; later calls reuse the handler.
    if (!handler_) {
        IReplObjHandler* h = nullptr;
        if (!reinterpret_cast<PFN_INITOBJTYPE>(initObjType_)(const_cast<LPWSTR>(u"Address"), &h, kPartner) || !h)
            return records;
        handler_ = h;
    }
    // The service builds its databases (one record per contact already
    // there) before its window answers.
    if (!trntest::WaitServiceStarted()) return records;
    FINDOBJINFO info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.szObjType, u"Address", sizeof u"Address");
    const auto find = reinterpret_cast<PFN_FINDOBJECTS>(findObjects_);
    if (FAILED(find(&info))) return records;
    // The list holds the unchanged records first and the changed ones after them: 2 unchanged and
    // 1 changed give 3 entries. It is copied before the second call, which tells the provider that
    // the manager is done with the list.
    records.assign(info.poid, info.poid + info.cUnChg + info.cChg);
    info.uFlags = FO_DONE_ONE_VOL;
    find(&info);
    return records;
}

HRESULT DeviceContacts::GetPacket(DWORD record, Bytes* packet) {
    packet->clear();
    return Transfer(handler_, TRUE, record, [&](IReplObjHandler* h) {
        LPBYTE data = nullptr;
        DWORD cb = 0;
        const HRESULT hr = h->GetPacket(&data, &cb, 4096);
        // Copied inside the call, because the buffer belongs to the handler and Reset follows.
        if (data) packet->assign(data, data + cb);
        return hr;
    });
}

HRESULT DeviceContacts::SetPacket(DWORD record, const Bytes& packet) {
    return Transfer(handler_, FALSE, record, [&](IReplObjHandler* h) {
        return h->SetPacket(const_cast<LPBYTE>(packet.data()), static_cast<DWORD>(packet.size()));
    });
}
