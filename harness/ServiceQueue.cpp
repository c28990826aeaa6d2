/*
 * Looks the window up by title, whatever its class, before waiting on its queue.
 */
#include "ServiceQueue.h"

#include <qb/window.h>

namespace qb::harness {

bool WaitForNotificationService(int seconds) {
    HWND service = FindWindowW(nullptr, u"_notif_TR");
    return !service || qb::WaitForPostedMessages(service, seconds);
}

}  // namespace qb::harness
