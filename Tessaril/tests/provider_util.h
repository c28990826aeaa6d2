// Tessaril.so installed on the device and loaded through the platform's
// loader, its exports called as the device's synchronization manager calls
// them (on the test thread, which plays the replication thread).
#pragma once

#include "tessaril_util.h"

#include <MessageSync.h>
#include <device/services.h>
#include <qb/modules.h>
#include <qb/services.h>
#include <win/module.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tstest {

// Another application on the device that hears of changes in some folders,
// the way the notification service does: each change notification is one
// message posted to its window.
class NotificationCounter {
public:
    explicit NotificationCounter(std::initializer_list<int> folders = {olFolderContacts});
    ~NotificationCounter();
    NotificationCounter(const NotificationCounter&) = delete;
    NotificationCounter& operator=(const NotificationCounter&) = delete;
    // The notifications posted since the last call.
    int Take();

private:
    HWND hwnd_ = nullptr;
    IPOutlookApp2* app_ = nullptr;
};

class ProviderTest : public DeviceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs and registers the notification service, so that InitObjType
    // starts it.
    void InstallService();
    // InitObjType for a type and partner; the object handler, which the
    // fixture releases at the end (NULL when the call answers FALSE).
    IReplObjHandler* Init(const char16_t* type, UINT partner = 1);
    // A zeroed record of the manager with the type's name and size.
    FINDOBJINFO FindInfo(const char16_t* type);
    OBJNOTIFY Notify(const char16_t* type, UINT flags, CEOID record);
    SDREQUEST Request(const char16_t* type, BOOL set, UINT code, void* data, UINT cb);

    // FindObjects for a type: the identifiers listed unchanged and changed;
    // the list is handed back to be freed.
    HRESULT Find(const char16_t* type, std::vector<CEOID>* unchanged, std::vector<CEOID>* changed);

    // One object's transfer: Setup, GetPacket or SetPacket, Reset. A write
    // of an object (oid not 0) carries `flags` (RSF_CONFLICT_OBJECT), a new
    // one RSF_NEW_OBJECT.
    HRESULT Read(IReplObjHandler* h, CEOID oid, std::vector<BYTE>* packet, DWORD recommend = 4096);
    HRESULT Write(IReplObjHandler* h, CEOID oid, const std::vector<BYTE>& packet, CEOID* newOid = nullptr,
                  DWORD flags = 0);
    HRESULT Delete(IReplObjHandler* h, CEOID oid);

    HMODULE module_ = nullptr;
    PFN_INITOBJTYPE initObjType_ = nullptr;
    PFN_FINDOBJECTS findObjects_ = nullptr;
    PFN_OBJECTNOTIFY objectNotify_ = nullptr;
    PFN_GETOBJTYPEINFO getObjTypeInfo_ = nullptr;
    PFN_REPORTSTATUS reportStatus_ = nullptr;
    PFN_SYNCDATA syncData_ = nullptr;
    std::vector<IReplObjHandler*> handlers_;
};

}  // namespace tstest
