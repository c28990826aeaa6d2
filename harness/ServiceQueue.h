// Waiting for the device's notification service: it learns of Pocket
// Outlook changes through messages posted to its window, so a manager waits
// until the window has run what was posted so far (qb::WaitForPostedMessages).
#pragma once

#include <win/types.h>

namespace qb::harness {

// Waits for the notification service's window ("_notif_TR") of the current
// machine to run what it was posted so far; true when there is no such
// window (nothing to wait for), false when it did not within `seconds`.
bool WaitForNotificationService(int seconds);

}  // namespace qb::harness
