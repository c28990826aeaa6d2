// The device Messaging application's transports: a transport is a library
// registered under HKEY_LOCAL_MACHINE "Software\Microsoft\Inbox\Svc\<name>"
// ("Name": the name the application passes to the factory, "DLL": the
// library, "FriendlyName": the account's name as the user sees it,
// subkey "MsgClasses": the message classes it carries). The application
// loads the library, calls its OneStopFactory export for the name and talks
// to the object through the transport interface below; the object is
// initialised with the account's message store (the store whose transport
// name is the transport's).
#pragma once

#include <device/mapi.h>

// The application's callback object. A transport keeps a reference to it
// while it holds it; nothing of it is called here.
struct IMailSyncCallBack : IUnknown {
protected:
    ~IMailSyncCallBack() = default;
};

// The transport interface: sixteen slots, the first three IUnknown's. Only
// Initialize and GetCapability take arguments a transport uses; the others
// take none here.
struct IMailSyncHandler : IUnknown {
    // 3: the account's callback, profile (account) name and message store.
    STDMETHOD(Initialize)(IMailSyncCallBack* callback, LPCWSTR profile, IMsgStore* store) PURE;
    STDMETHOD(ShutDown)() PURE;   // 4
    STDMETHOD(Install)() PURE;    // 5
    STDMETHOD(UnInstall)() PURE;  // 6
    // 7: the value of a named capability is written into value->Value;
    // MAPI_E_NOT_FOUND for a capability the transport does not know.
    STDMETHOD(GetCapability)(LPCWSTR name, SPropValue* value) PURE;
    STDMETHOD(DecodeEvent)() PURE;         // 8
    STDMETHOD(Connect)() PURE;             // 9
    STDMETHOD(Disconnect)() PURE;          // 10
    STDMETHOD(GetFolderHierarchy)() PURE;  // 11
    STDMETHOD(CreateFolder)() PURE;        // 12
    STDMETHOD(DeleteFolder)() PURE;        // 13
    STDMETHOD(RenameFolder)() PURE;        // 14
    STDMETHOD(FolderOptions)() PURE;       // 15

protected:
    ~IMailSyncHandler() = default;
};

// The transport library's factory export "OneStopFactory".
using PFN_ONESTOPFACTORY = HRESULT (*)(LPCWSTR transportName, IMailSyncHandler** handler);

// The capabilities the application asks a transport about, in its order.
#define MAILSYNC_CAP_MSGCLASSDEF u"SyncMsgClassDef"
