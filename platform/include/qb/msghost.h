// The device's Messaging application as tests drive it: it opens one
// account's transport the way the application does when it lists the
// account, and records each call it makes.
//
// OpenTransport(name), on the device:
//   1. reads HKEY_LOCAL_MACHINE "Software\Microsoft\Inbox\Svc\<name>"
//      ("DLL", "Name", "FriendlyName"), loads "DLL" and finds OneStopFactory;
//   2. the factory for "Name"; QueryInterface (IUnknown), AddRef, Release;
//   3. Initialize with the host's callback, "FriendlyName" and the message
//      store whose transport name is <name> (NULL when there is none);
//   4. GetCapability for "SyncMsgClassDef", "ClearAll", "EmptyDeleteItem",
//      "EditProperties", "EmptyFolderOptions", "MgmtFolder", "Sync",
//      "SyncOnDockEvent", "Connect" and one name no transport knows;
//   5. every other slot, 4 to 15 in order;
//   6. its last Release; then the library is unloaded.
// A step that cannot be made ends the session with its failure.
#pragma once

#include <win/types.h>

#include <string>
#include <vector>

namespace qb::msghost {

struct SlotCall {
    int slot;            // -1: the factory
    std::u16string arg;  // the capability asked, the name given to the factory
    HRESULT result;      // for AddRef and Release: the count answered
};

struct Session {
    std::vector<SlotCall> calls;
    std::u16string messageClass;               // what "SyncMsgClassDef" answered
    std::vector<std::u16string> offCapabilities;  // capabilities answered with the value 0
    bool storeGiven = false;                   // a store was passed to Initialize
    // References the transport still holds after its last Release.
    LONG callbackRefsLeft = 0;
    LONG storeRefsLeft = 0;
};

QB_API HRESULT OpenTransport(const std::u16string& name, Session* session);

}  // namespace qb::msghost
