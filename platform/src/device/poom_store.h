// Pocket Outlook's item store behind the object model: one SQLite file per
// device machine with every contact, appointment and task and their
// properties, the registry of application objects, and the posting of
// folder notifications to the other applications' windows.
#pragma once

#include <device/poom.h>
#include <qb/world.h>

#include "device/mapi_common.h"

#include <qb/sqlite.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace qb::poomimpl {

// A property value as the store keeps it: its value type and bytes
// (integers little-endian, strings UTF-16LE without terminator).
struct PropValue {
    WORD type = 0;
    std::vector<BYTE> bytes;
};
// Keyed by property id (the high word of a CEPROPID).
using PropMap = std::map<WORD, PropValue>;

inline bool IsDefaultFolder(int folder) {
    return folder == olFolderContacts || folder == olFolderCalendar || folder == olFolderTasks;
}

class PoomStore : public MachineState {
public:
    explicit PoomStore(Machine& machine);
    ~PoomStore() override;

    static PoomStore& Current();

    // ---- Applications (0 is "another application" of the control surface) ----
    ULONG RegisterApp();
    void UnregisterApp(ULONG app);
    void Logon(ULONG app, HWND hwnd);
    void Logoff(ULONG app);
    bool LoggedOn(ULONG app);
    void SetFolderNotifications(ULONG app, int folder, DWORD flags);
    DWORD FolderNotifications(ULONG app, int folder);

    // ---- Items; every change is stored atomically and notified ----
    HRESULT Load(CEOID oid, int* folder, PropMap* props);
    HRESULT Insert(ULONG app, int folder, const PropMap& props, CEOID* oid);
    // Writes `puts` and removes `deletes`; notifies a change of the item.
    HRESULT Update(ULONG app, CEOID oid, const PropMap& puts, const std::set<WORD>& deletes);
    HRESULT Remove(ULONG app, CEOID oid);
    // The folder's items in OID order.
    HRESULT List(int folder, std::vector<CEOID>* oids);

private:
    bool EnsureOpen();
    bool PutProps(CEOID oid, const PropMap& props);
    void Post(ULONG source, UINT msg, CEOID oid, int folder);

    struct App {
        bool loggedOn = false;
        HWND hwnd = nullptr;
        std::map<int, DWORD> notify;
    };

    Machine& machine_;
    std::recursive_mutex mutex_;
    qb::sql::Database db_;
    bool openTried_ = false;
    ULONG nextApp_ = 1;
    std::map<ULONG, App> apps_;
    std::map<int, ULONGLONG> versions_;
    std::map<int, std::pair<ULONGLONG, std::vector<CEOID>>> lists_;
};

// Packs the listed properties into a CEPROPVAL buffer as IItem::GetProps
// hands it out; `find` gives a property's value or null.
template <class Find>
HRESULT PackProps(const CEPROPID* ids, WORD count, ULONG flags, CEPROPVAL** buffer, ULONG* size, HANDLE heap,
                  Find find);
HRESULT PackValues(const CEPROPID* ids, WORD count, const std::vector<const PropValue*>& values, ULONG flags,
                   CEPROPVAL** buffer, ULONG* size, HANDLE heap);
// Checks and converts one CEPROPVAL being put.
HRESULT ToPropValue(const CEPROPVAL& v, PropValue* out);

template <class Find>
HRESULT PackProps(const CEPROPID* ids, WORD count, ULONG flags, CEPROPVAL** buffer, ULONG* size, HANDLE heap,
                  Find find) {
    if (!ids || !buffer || !size) return E_INVALIDARG;
    std::vector<const PropValue*> values;
    for (WORD i = 0; i < count; ++i) values.push_back(find(ids[i]));
    return PackValues(ids, count, values, flags, buffer, size, heap);
}

}  // namespace qb::poomimpl
