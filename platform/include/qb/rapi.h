// The remote API's file calls as the stand-in's module sees them, and what
// tests count.
#pragma once

#include <desktop/rapifiles.h>
#include <qb/modules.h>

#include <vector>

namespace qb::rapi {

// The file calls as exports of "rapi.dll" (the remote API module adds them
// to its own list).
QB_API std::vector<Export> FileExports();
// Sets the calling thread's remote error (CeGetLastError); kept by the
// remote API module.
QB_API void SetRemoteError(DWORD error);

// How many device file handles are open (tests check that copies close
// what they open).
QB_API size_t OpenRemoteFileCount();

}  // namespace qb::rapi

namespace qb {

// The connected device's screen resolution in dots per inch, which
// CeGetDesktopDeviceCaps answers (a setting of the device machine).
QB_API void SetDeviceScreenDpi(int x, int y);

}  // namespace qb
