// What the two managers know of the stores behind an object type: where
// their files lie on each machine, the identity each file carries for its
// life (qb::sql::ReadStoreIdentity), and which of the stores' refusals of
// their files concern a type's session.
//
//   "Message"  desktop: the mail store of the mail client's current identity
//              (its index store.db); device: the message store (mapi.db)
//   "Address"  desktop: the address book file; device: Pocket Outlook (pim.db)
//   "Dayvex"   desktop: the calendar stand-in's items; device: Pocket Outlook
//   every type: the device's change volume "\tessaril.vol", the registry
//              hives, the managers' own stores
//
// A store that refused its file notes why on its machine
// (qb/storerefusals.h). The managers take the reasons from both machines
// onto one board for the synchronization; each type's session is told the
// reasons that name one of its own files, or no file of any type (a volume,
// a hive, a store the harness does not place), once; a reason noted again
// is told again. The board is emptied when the synchronization ends.
#pragma once

#include "IdentityStore.h"

#include <string>
#include <vector>

namespace qb::harness {

// A store's identity as the harness finds it, read without changing it.
struct StoreIdentity {
    Bytes identity;        // empty when the store is missing or cannot be read
    bool missing = false;  // no store there: whoever opens it next makes a new one
    // Whether it is another store than the one whose identity was recorded:
    // one made anew, or one that is gone. A store that is there but cannot
    // be read tells nothing (its stand-in refuses it, and that stops the
    // session), nor does one of which nothing was recorded.
    bool DiffersFrom(const Bytes& recorded) const {
        return !recorded.empty() && (missing || (!identity.empty() && identity != recorded));
    }
};

// The identity of a store file at a host path.
StoreIdentity FileIdentity(const std::string& file);

// A store's anchor under a name (Anchor.h), as the harness finds it: an SQLite
// store file keeps its anchors beside its tables (qb::sql::WriteStoreAnchor),
// the calendar stand-in's items in a value of their key ("Anchor <name>").
struct StoreMark {
    bool present = false;   // the store is there
    bool readable = false;  // and its anchors could be read
    Bytes anchor;           // empty: none written under the name
};
StoreMark ReadFileMark(const std::string& file, const std::string& name);
// S_FALSE when the store is not there (nothing to mark); E_FAIL with the
// reason, naming the file, in *error.
HRESULT WriteFileMark(const std::string& file, const std::string& name, const Bytes& anchor, std::string* error);
// The desktop store behind a type's provider (DesktopStoreIdentity).
StoreMark ReadDesktopStoreMark(const std::string& type, const std::string& name);
HRESULT WriteDesktopStoreMark(const std::string& type, const std::string& name, const Bytes& anchor,
                              std::string* error);

// The identity of the desktop store behind a type's provider; nothing (not
// missing, no identity) when the harness does not know where it lies.
// *where names the store for a person.
StoreIdentity DesktopStoreIdentity(const std::string& type, std::string* where);

// Device: the host paths of Pocket Outlook's and the message store's files
// and of the change volume.
std::string PimStoreFile();
std::string MessageStoreFile();
std::string ChangeVolumeFile();

// The reasons of both machines' stores that concern `type` and that its
// sessions were not told yet, oldest first.
std::vector<std::string> TakeStoreRefusalsFor(const std::string& type);
// The synchronization is over: the board is emptied.
void SettleStoreRefusals();
// Whether a reason concerns a type's session (see above).
bool RefusalConcerns(const std::string& reason, const std::string& type);

}  // namespace qb::harness
