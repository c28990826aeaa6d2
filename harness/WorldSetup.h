// A world of qbsim: one folder with a desktop and a device in partnership,
// both sides installed the way a user's machines have them.
//
//   desktop  the mail client with its store and the address book; the mail
//            and contacts providers with the utility library and the
//            resource library, registered with COM and in the partnership
//            of the connected device ("Message" and "Address" enabled; mail
//            options: attachments under 20 KB, HTML bodies, every message of
//            the Inbox folders); the packet keeper standing in for the
//            calendar provider, "Dayvex" enabled (keeper/DayvexKeeper.h)
//   device   the Messaging application with ActiveSync's account and "keep
//            sent items" on; the partnership's record with the desktop's
//            DataSourceID (and the device's own contacts synchronization
//            off); then the product's CAB package through the installer and
//            the setup library: the libraries in \Windows and the account
//            tool in "\Program Files\Quillbridge", the product key's
//            "Version", the self-registration of the notification service,
//            the transport and the device provider, the account and its
//            synchronized message store (transport "Tessaril"), whose entry
//            identifier the notification service records as "TREntryID" at
//            its first start
//
// The folder holds a file "qbsim-world" naming the partnership, the product
// version and the build that made the world, and whether the sample data
// was seeded; a folder without it is not a world. The machines' libraries
// are links to that build's modules (build/<preset>/modules), so a world
// opens only with the build that made it: another build's libraries would
// run against this build's platform library, and a build that is gone
// leaves the links pointing at nothing. A world is changed by one process
// at a time (WorldLock.h): making it, and opening it for changes, hold its
// lock until the world is closed again.
#pragma once

#include "WorldLock.h"

#include <qb/cabinstall.h>
#include <win/types.h>

#include <functional>
#include <string>

namespace qb::harness {

struct SimWorld {
    std::string folder;
    DWORD deviceId = 0x00C0FFEE;
    UINT partnerBit = 1;
    bool seeded = false;  // the sample data was written (MarkSeeded)
};

// The product's CAB package: what the installer puts on the device (and
// takes away again when the device side is removed).
cab::Package QuillbridgePackage();

struct CreateOptions {
    // Hears when another process holds the folder and this one waits for it.
    WaitNotice waiting;
    // Called once the folder is found fit (missing, or an empty folder) and
    // held, before anything is installed.
    std::function<void()> installing;
};

// Makes a world in `folder` (which must be missing or empty), leaving it
// closed. A file, a folder holding anything, a world already there are
// refused before anything is written; an installation that fails leaves
// the folder empty again. Failures come with a sentence in *error.
HRESULT CreateSimWorld(const std::string& folder, std::string* error, const CreateOptions& options = {});

struct OpenOptions {
    // Change: the world itself is opened and booted, its lock held until
    // CloseSimWorld. Read: the world is copied, under the shared lock, into
    // a private temporary folder, and the copy is opened without booting
    // the device: nothing of the world is written (the stand-ins' stores
    // open their files for writing, and a world's folder may be read-only),
    // and a sync may start as soon as the copy is made.
    WorldAccess access = WorldAccess::Change;
    WaitNotice waiting;
    // A command's own test of the world, made under its lock before anything
    // is opened or written: a failure refuses the world with its sentence.
    std::function<HRESULT(const SimWorld& world, std::string* error)> accept;
};

// Opens a world made by CreateSimWorld: the device is connected, its shell
// ready and its services started, the notification service watching (a
// boot). *error explains a refusal in one sentence, with advice that works:
// a folder that does not exist or is not a world, a damaged world, a world
// of another build or of one that is gone.
HRESULT OpenSimWorld(const std::string& folder, SimWorld* world, std::string* error, const OpenOptions& options = {});
// Installs the device side of the world in `folder` again, as a user does
// whose device lost it: removed through the CAB installer when it is there,
// then installed as CreateSimWorld installs it (the device's ActiveSync
// store and settings kept where they are). A device whose registry hive is
// missing starts its registry anew first (qb::StartRegistryAnew); a damaged
// one is refused as by OpenSimWorld. The device's stores are kept; what
// they hold is paired again by the next sync. The world is left closed.
// `options.installing` is called once the world is found and held.
HRESULT ReinstallDevice(const std::string& folder, std::string* error, const CreateOptions& options = {});
// Notes in the open world's marker that the sample data was written.
HRESULT MarkSeeded(SimWorld* world, std::string* error);
// The product version and the build (its folder) this program belongs to:
// what a world's marker records.
std::string ProductVersion();
std::string ThisBuild();
// The device settled (SettleDevice), its services stopped, the device
// disconnected, the world closed and its lock given up; a world opened for
// reading is closed and its copy removed.
void CloseSimWorld();

// Waits until the device's notification service has taken every change
// made on the device so far: the Pocket Outlook notifications posted to its
// window (a message posted after them has run, WaitForNotificationService),
// and the message store's notifications, which the device delivers to all
// sinks through one queue in order (a sink of the harness hears of a mark
// it makes after them once they have run). A service stopped before that
// would lose them. False when the device did not answer within `seconds`.
bool SettleDevice(int seconds = 60);

}  // namespace qb::harness
