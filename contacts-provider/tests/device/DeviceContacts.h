// The device end of a contact's trip, for the desktop provider's tests: the
// real device provider (Tessaril) and notification service (TRnotif)
// installed on the world's device and driven the way the device's
// synchronization manager drives them, for partner 1.
//
// It lives in a source file of its own: the device's replication records
// and object handler share their names with the desktop's, so no file may
// see both. Values cross in plain form: each contact property as the bytes
// Pocket Outlook stores (texts UTF-16LE without the terminator, times the 8
// bytes of a FILETIME, the picture's bytes).
#pragma once

#include <win/types.h>

#include <map>
#include <string>
#include <vector>

class DeviceContacts {
public:
    using Bytes = std::vector<BYTE>;
    using Props = std::map<DWORD, Bytes>;  // Pocket Outlook property -> stored bytes

    DeviceContacts() = default;
    ~DeviceContacts() { Stop(); }
    DeviceContacts(const DeviceContacts&) = delete;
    DeviceContacts& operator=(const DeviceContacts&) = delete;

    // Installs the provider and the service on the device, registers the
    // service and loads the provider. Empty when all went well, else what
    // failed.
    std::string Start();
    // Ends the provider's type (InitObjType with no type), unloads it and
    // stops the device's services.
    void Stop();

    // A contact made on the device by another application; its object id.
    DWORD AddContact(const Props& props);
    // The stored values of a contact for the properties asked (absent ones
    // are left out).
    Props ReadContact(DWORD oid, const std::vector<DWORD>& props) const;

    // InitObjType("Address") for partner 1, which starts the service, then
    // FindObjects once the service has built its databases: every record
    // listed, unchanged and changed. Empty when a step failed.
    std::vector<DWORD> Records();
    // One object's transfer through the type's object handler: Setup,
    // GetPacket or SetPacket, Reset.
    HRESULT GetPacket(DWORD record, Bytes* packet);
    HRESULT SetPacket(DWORD record, const Bytes& packet);

private:
    HMODULE module_ = nullptr;
    void* initObjType_ = nullptr;  // the provider's exports
    void* findObjects_ = nullptr;
    void* handler_ = nullptr;  // the "Address" object handler (IReplObjHandler)
};
