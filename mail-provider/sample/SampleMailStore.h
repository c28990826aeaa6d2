// A sample Windows-Mail-like store for the demo: the mail client installed
// on the desktop with an Inbox of a few recent messages (plain and HTML
// bodies, attachments small and large, read and unread), one message older
// than the default age window, one marked deleted, a user folder and an
// account's own Inbox below the Inbox, and a sent message. Received times
// count back from the desktop's clock.
#pragma once

#include <desktop/mailstore.h>
#include <qb/mailstore.h>

#include <string>
#include <vector>

namespace qb::sample {

// What the sample holds, for the demo's table.
struct SampleMessage {
    MESSAGEID id = 0;
    FOLDERID folder = 0;
    std::string folderName;
    std::string subject;
    bool replicated = false;  // inside a 3-day window, not deleted, in a folder of the Inbox type
};

// Installs the mail client (a new identity) and fills its store.
HRESULT SeedSampleMailStore(DesktopMailStore* store, std::vector<SampleMessage>* messages);

}  // namespace qb::sample
