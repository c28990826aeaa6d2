// One address-book file: its entries and their values in SQLite, the
// identifiers of its objects, and its changes told to the advise sinks
// through the desktop's notification thread. Every WABOpen of one file on one
// machine shares one Book; it closes its file when the last object that uses
// it goes.
#pragma once

#include "desktop/wab_records.h"

#include <qb/sqlite.h>
#include <qb/world.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::wab {

// What an identifier names.
enum class Kind { Root, Pab, MailUserTemplate, DistListTemplate, Entry };

struct Ref {
    Kind kind = Kind::Root;
    LONGLONG entry = 0;  // Entry: its record number
    ULONG type = 0;      // PR_OBJECT_TYPE of the object
};

// Kept values of one object by property id.
using PropMap = std::map<WORD, StoredValue>;
// Pending changes of an entry by property id (nullopt: delete).
using Changes = std::map<WORD, std::optional<StoredValue>>;

class Book {
public:
    Book(Machine& machine, std::string hostPath, ULONGLONG serial);
    ~Book();
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;

    // Opens the file, making it only when it is not there. A file that is
    // there but empty, damaged or of another kind is refused:
    // MAPI_E_CORRUPT_STORE (MAPI_E_NOT_ENOUGH_DISK, MAPI_E_NO_ACCESS when it
    // cannot be made or opened), with the reason noted on the machine.
    HRESULT Open();
    Machine& Owner() const { return machine_; }

    // ---- Identifiers ----
    // The opaque identifier of a container or a template.
    std::vector<BYTE> IdOf(Kind kind) const;
    // MAPI_E_INVALID_ENTRYID for bytes of no identifier form,
    // MAPI_E_NOT_FOUND for an entry that does not exist (any more).
    HRESULT Resolve(ULONG cb, const BYTE* id, Ref* out);
    // Both name the same object (each must resolve).
    HRESULT Compare(ULONG cb1, const BYTE* id1, ULONG cb2, const BYTE* id2, bool* same);

    // ---- Entries ----
    // Record numbers of every entry, in the order they were created.
    std::vector<LONGLONG> Entries();
    // The kept values of an entry with its computed ones (PR_ENTRYID,
    // PR_OBJECT_TYPE); MAPI_E_NOT_FOUND when it is gone. Records that are
    // not well-formed are left out.
    HRESULT Read(LONGLONG entry, PropMap* values);
    // The values of a container (PR_ENTRYID, PR_OBJECT_TYPE,
    // PR_DISPLAY_NAME, the templates).
    PropMap ContainerValues(Kind kind) const;
    // Stores the changes in one transaction and stamps the entry. *entry 0
    // creates an entry of `type` and receives its record number.
    // MAPI_E_OBJECT_DELETED when the entry is gone.
    HRESULT Save(LONGLONG* entry, ULONG type, const Changes& changes);
    // Deletes the entries in one transaction; *deleted counts those that
    // still existed.
    HRESULT Delete(const std::vector<LONGLONG>& entries, size_t* deleted);
    // The first entry (in creation order) whose display name equals the
    // text without regard to case; 0 when none does.
    LONGLONG FindByDisplayName(const std::u16string& name);

    // ---- Notifications ----
    ULONG Advise(const Ref& on, ULONG mask, IMAPIAdviseSink* sink);
    bool Unadvise(ULONG connection);

private:
    struct EntryRow {
        std::string guid;
        ULONG type = 0;
    };
    bool Row(LONGLONG entry, EntryRow* row);
    std::vector<BYTE> EntryId(LONGLONG entry, const EntryRow& row, const PropMap& values) const;
    LONGLONG FindByGuid(const std::string& guid);
    void Notify(ULONG event, LONGLONG entry, ULONG type, std::vector<BYTE> id);

    Machine& machine_;
    const std::string hostPath_;
    const ULONGLONG serial_;
    std::recursive_mutex mutex_;
    sql::Database db_;
};

// The book of a desktop path of the current machine, shared with every
// other user of that file; MAPI_E_NOT_FOUND when its folder does not exist,
// else Book::Open's failure.
HRESULT OpenBook(const std::u16string& windowsPath, std::shared_ptr<Book>* out);

}  // namespace qb::wab
