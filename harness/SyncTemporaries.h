// The temporaries of a sync. A sync moves message bodies and attachments
// through the two machines' temporary folders: Simple MAPI's read folders
// with their attachment copies, the mail provider's local copies
// ("ATT*.tmp", "ATT*.html", fetched attachments), the body and attachment
// files pushed into the device's temporary folder and the attachment files
// the device writes for the desktop. Most go as the sync goes, but not all:
// the desktop pushes a message's body and attachments with every packet it
// sends, and the device takes them only for a new message; and a sync that
// is killed leaves whatever it was holding. Nothing would ever take them
// away.
//
// So each sync notes, before its sessions start, what the two temporary
// folders hold (a file beside the desktop manager's identities), and when it
// ends removes what has appeared there since, and then its note. A sync that
// finds a note finds that the one before was cut short, and removes that
// one's leftovers the same way before it begins. The body files the device
// provider writes for its Outbox messages ("%.8x.body") stay: the device
// keeps them for the desktop to fetch. What was there before a sync began is
// never touched. A world's temporary folders are used by synchronizations
// only, and a world holds one sync at a time (WorldLock.h), so nothing else
// can have put a file there meanwhile.
#pragma once

#include <win/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qb::harness {

class SyncTemporaries {
public:
    // Removes the leftovers of a sync of the open world that was cut short,
    // then notes what the temporary folders hold.
    SyncTemporaries();
    // The sync ended: what it left in the temporary folders goes, then its
    // note (which stays when something could not be removed, for the next
    // sync to try again).
    ~SyncTemporaries();
    SyncTemporaries(const SyncTemporaries&) = delete;
    SyncTemporaries& operator=(const SyncTemporaries&) = delete;

    // S_OK, or why the leftovers could not all be removed or the note not
    // be written (the sync goes on all the same: a leftover is only a file
    // too many).
    HRESULT Status() const { return status_; }
    // What was removed of a cut-short sync's leftovers, as
    // "desktop <name>" / "device <name>".
    const std::vector<std::string>& Removed() const { return removed_; }

    // What the temporary folders of the open world hold besides what the
    // device keeps, as "desktop <name>" / "device <name>": nothing once a
    // sync has run to its end.
    static std::vector<std::string> Present();
    // The note's file in the open world.
    static std::string NotePath();
    // A name the device keeps in its temporary folder: "%.8x.body".
    static bool DeviceKeeps(const std::string& name);

private:
    HRESULT status_ = S_OK;
    std::vector<std::string> removed_;
    std::map<std::string, std::set<std::string>> start_;  // side -> names held when the sync began
    bool noted_ = false;
};

}  // namespace qb::harness
