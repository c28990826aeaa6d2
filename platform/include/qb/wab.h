// The address book's control surface (tests, harness): its installation on
// the desktop and the counters that show what callers left open. Contacts
// are read and changed through WABOpen itself (desktop/wab.h), as another
// application on the desktop would.
#pragma once

#include <win/types.h>

#include <cstddef>
#include <string>

// Where the installation puts the address-book library, the address-book
// program (which holds one icon) and the user's address book.
#define QB_WAB_LIBRARY_PATH u"C:\\Windows\\System32\\wab32.dll"
#define QB_WAB_PROGRAM_PATH u"C:\\Windows\\System32\\wab.exe"
#define QB_WAB_FILE_PATH u"C:\\Users\\user\\AppData\\Roaming\\Microsoft\\Address Book\\user.wab"

namespace qb {

struct AddressBookSetup {
    // The address book file (a desktop path); made empty when missing.
    std::u16string file = QB_WAB_FILE_PATH;
    // Seeds HKLM "Software\Microsoft\WAB\DLLPath" (QB_WAB_LIBRARY_PATH),
    // HKCU "Software\Microsoft\WAB\WAB4\Wab File Name" (the file) and HKLM
    // App Paths "wab.exe" (QB_WAB_PROGRAM_PATH).
    bool seedRegistry = true;
};

// Installs the address book on the desktop: the file's folder, the file and
// (as asked) the registry entries.
QB_API HRESULT InstallAddressBook(const AddressBookSetup& setup = {});

namespace wab {
// Buffers handed out by IWABObject (and by the address book through it) and
// not yet freed with FreeBuffer.
QB_API size_t LiveBuffers();
// Address-book objects (WAB objects, address books, containers, entries,
// tables) not yet released.
QB_API size_t LiveObjects();
}  // namespace wab

}  // namespace qb
