// Pocket Outlook's item store behind the object model: one SQLite file per
// device machine with every contact, appointment and task and their
// properties, the registry of application objects, and the posting of
// folder notifications to the other applications' windows.
#pragma once

#include <device/poom.h>
#include <qb/world.h>

#include "device/mapi_common.h"
#include "device/poom_recur.h"

#include <qb/sqlite.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

// One attendee of an appointment. The id names it within the object that
// holds it (it is not stored).
struct Recipient {
    std::u16string name;
    std::u16string address;
    ULONG id = 0;
};
using RecipientList = std::vector<Recipient>;

// An exception of a recurring appointment: the occurrence of one local day
// (yyyymmdd) deleted, or changed by the values put on it. A value of type 0
// is one removed from the occurrence.
struct OccurrenceException {
    LONG day = 0;
    bool deleted = false;
    PropMap props;
    bool ownRecipients = false;  // else the occurrence has the appointment's
    RecipientList recipients;
};

// An item as stored: its values and, for appointments, its attendees, its
// pattern and the pattern's exceptions (by day).
struct ItemData {
    int folder = 0;
    PropMap props;
    RecipientList recipients;
    std::optional<Pattern> pattern;
    std::vector<OccurrenceException> exceptions;
};

// What one Save of a stored item changes.
struct ItemChange {
    PropMap puts;
    std::set<WORD> deletes;
    std::optional<RecipientList> recipients;  // replaces the attendees
    bool dropPattern = false;                  // the pattern and its exceptions go, first
    std::optional<Pattern> pattern;            // then this pattern is stored (exceptions stay)
    bool Empty() const { return puts.empty() && deletes.empty() && !recipients && !dropPattern && !pattern; }
};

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
    // Opens the item store first: its failure when the file is refused.
    HRESULT Logon(ULONG app, HWND hwnd);
    void Logoff(ULONG app);
    bool LoggedOn(ULONG app);
    void SetFolderNotifications(ULONG app, int folder, DWORD flags);
    DWORD FolderNotifications(ULONG app, int folder);

    // Makes what was committed since the last flush survive a power loss
    // (qb::FlushDeviceStores).
    HRESULT Flush();

    // ---- Items; every change is stored atomically and notified ----
    HRESULT Load(CEOID oid, int* folder, PropMap* props);
    // The whole item, attendees, pattern and exceptions included.
    HRESULT Load(CEOID oid, ItemData* item);
    // Stores a new item (its values, attendees and pattern); notifies its
    // creation.
    HRESULT Insert(ULONG app, const ItemData& item, CEOID* oid);
    // Stores a change; notifies a change of the item.
    HRESULT Update(ULONG app, CEOID oid, const ItemChange& change);
    // Stores (or replaces) an exception of a recurring appointment and
    // notifies a change of the appointment. E_UNEXPECTED when the appointment
    // is not stored as recurring.
    HRESULT PutException(ULONG app, CEOID oid, const OccurrenceException& exception);
    HRESULT Remove(ULONG app, CEOID oid);
    // The folder's items in OID order.
    HRESULT List(int folder, std::vector<CEOID>* oids);

private:
    bool EnsureOpen();
    bool PutProps(CEOID oid, const PropMap& props);
    bool PutRecipients(CEOID oid, const RecipientList& recipients);
    bool PutPattern(CEOID oid, const Pattern& pattern);
    bool LoadCalendar(CEOID oid, ItemData* item);
    void Post(ULONG source, UINT msg, CEOID oid, int folder);

    struct App {
        bool loggedOn = false;
        HWND hwnd = nullptr;
        std::map<int, DWORD> notify;
    };

    Machine& machine_;
    std::recursive_mutex mutex_;
    qb::sql::Database db_;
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
