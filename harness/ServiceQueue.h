// Waiting for what another thread's window was posted so far: the device's
// notification service learns of Pocket Outlook changes through messages
// posted to its window, and a sent message would overtake them (a thread
// runs what it is sent before its posted messages).
#pragma once

#include <win/types.h>

namespace qb::harness {

// Posts to `window` a WM_TIMER message carrying a timer procedure, which the
// window's thread calls from DispatchMessage once it reaches the message,
// after everything posted before it. True once that happened, false when
// the message could not be posted or did not run within `seconds` (the
// window went away, its thread is stuck).
bool WaitForPostedMessages(HWND window, int seconds);

// The same for the notification service's window ("_notif_TR") of the
// current machine; true when there is no such window (nothing to wait for).
bool WaitForNotificationService(int seconds);

}  // namespace qb::harness
