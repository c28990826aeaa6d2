/*
 * Fills a freshly installed desktop mail client with a fixed table of messages and tells the
 * caller what was stored. The seeding function installs the client, takes the Inbox and the sent
 * folder from it, creates two nested folders, and then turns each table row into mail fields and
 * options for the store. Received times are worked out backwards from the desktop's clock, so a
 * message keeps its age whatever that clock shows. The first failing store call ends the run with
 * its own error code, and messages added before it stay in the store and in the list.
 */
#include "SampleMailStore.h"

#include <qb/mailstore.h>
#include <qb/world.h>

namespace qb::sample {

namespace {

// FILETIME counts in units of 100 ns, so an hour is 3,600 s times 10,000,000 units.
constexpr LONGLONG kHour = 36000000000LL;

// The subtraction is done in 64 bits and the result split afterwards: the first cast keeps the low
// 32 bits, the shift gives the high ones. For 2 hours it takes off 72,000,000,000 units. The clock
// must be later than the span, since the unsigned difference would wrap.
FILETIME HoursAgo(LONGLONG hours) {
    const ULONGLONG t = Desktop().NowFileTime() - static_cast<ULONGLONG>(hours * kHour);
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// One row of the table. A null text or html means that the message has no such body.
struct Seed {
    const char* folder;  // "Inbox", "Projects", "Account Inbox", "Sent Items"
    const char* from;
    const char* fromAddress;
    const char* subject;
    LONGLONG hoursAgo;
    bool unread;
    bool deleted;
    const char* text;
    const char* html;
    std::vector<MailAttachment> attachments;
};

}  // namespace

HRESULT SeedSampleMailStore(DesktopMailStore* store, std::vector<SampleMessage>* messages) {
    // Both pointers are checked before anything is installed, so a bad call leaves the desktop
    // untouched.
    if (!store || !messages) return E_POINTER;
    messages->clear();
    MailClientSetup setup;
    setup.identityName = "Main Identity";
    setup.accountName = "Dana Whitfield";
    setup.accountAddress = "dana@corvanta.example";
    HRESULT hr = DesktopMailStore::Install(setup, store);
    if (FAILED(hr)) return hr;

    const FOLDERID inbox = store->SpecialFolder(FOLDER_INBOX);
    const FOLDERID sent = store->SpecialFolder(FOLDER_SENT);
    FOLDERID projects = 0, account = 0;
    if (FAILED(hr = store->CreateFolder(inbox, "Projects", &projects))) return hr;
    // This folder goes below Projects, so it needs the id from the call before. The extra
    // FOLDER_INBOX argument is what sets it apart from the plain user folder.
    if (FAILED(hr = store->CreateFolder(projects, "Account Inbox", &account, FOLDER_INBOX))) return hr;

    const std::string report(30 * 1024, 'r');
    const std::vector<Seed> seeds = {
        {"Inbox", "Ann Lee", "ann@example.com", "Lunch on Friday?", 2, true, false,
         "Shall we try the new place on Friday at noon?", nullptr, {}},
        {"Inbox", "Build Server", "builds@example.com", "Nightly build passed", 5, false, false, nullptr,
         "<html><body><p>All <b>412</b> tests passed.</p><p>See the report &amp; logs.</p></body></html>", {}},
        {"Inbox", "Ben Ortiz", "ben@example.com", "Quarterly figures", 20, true, false,
         "The figures are attached; the full report is the large file.",
         nullptr,
         {{"figures.csv", "text/csv", "quarter,revenue\nQ1,120\nQ2,135\n"},
          {"report.pdf", "application/pdf", report}}},
        {"Inbox", "Carla Nunez", "carla@example.com", "Photos from the trip", 30, false, false,
         "Two of the photos.", nullptr,
         {{"harbour.jpg", "image/jpeg", std::string(8 * 1024, 'j')}, {"harbour.jpg", "image/jpeg", std::string(4 * 1024, 'k')}}},
        {"Inbox", "Old Newsletter", "news@example.com", "Last month's news", 24 * 30, false, false,
         "Older than the age window.", nullptr, {}},
        {"Inbox", "Spam Sender", "offers@example.com", "You won!", 1, true, true, "Marked deleted.", nullptr, {}},
        {"Projects", "Dana Whitfield", "dana@corvanta.example", "Project notes", 3, false, false,
         "In a user folder: not synchronized.", nullptr, {}},
        {"Account Inbox", "Evan Park", "evan@work.example", "Meeting moved to 3 pm", 4, true, false,
         "The 2 pm meeting is now at 3 pm.", nullptr, {}},
        {"Sent Items", "Dana Whitfield", "dana@corvanta.example", "Re: Lunch on Friday?", 1, false, false,
         "Friday works.", nullptr, {}},
    };
    for (const Seed& seed : seeds) {
        const std::string name = seed.folder;
        // The name is matched in order and whatever is left falls to the sent folder, so a
        // misspelt folder name in a row would land there without an error.
        const FOLDERID folder = name == "Inbox" ? inbox : name == "Projects" ? projects : name == "Account Inbox" ? account : sent;
        MailFields fields;
        fields.from = {seed.from, seed.fromAddress};
        fields.to = {{"Dana Whitfield", "dana@corvanta.example"}};
        fields.subject = seed.subject;
        // A null pointer must not be assigned to a string, so an absent body is skipped and the
        // field keeps its default.
        if (seed.text) fields.text = seed.text;
        if (seed.html) fields.html = seed.html;
        fields.attachments = seed.attachments;
        AddOptions options;
        options.unread = seed.unread;
        options.received = HoursAgo(seed.hoursAgo);
        MESSAGEID id = 0;
        if (FAILED(hr = store->AddMessage(folder, fields, options, &id))) return hr;
        // The deleted mark needs the message's id, which exists only once the message has been
        // added.
        if (seed.deleted && FAILED(hr = store->SetState(id, MSG_DELETED, MSG_DELETED))) return hr;
        const bool inboxType = folder == inbox || folder == account;
        // Five of the nine rows come out true. The photos at 30 hours pass, the newsletter at 24 *
        // 30 = 720 hours does not, and the spam row fails on its deleted mark although it is 1
        // hour old. No row lies between 48 and 72 hours, so the shorter limit here agrees with the
        // 3-day window.
        messages->push_back({id, folder, name, seed.subject, inboxType && !seed.deleted && seed.hoursAgo < 48});
    }
    return S_OK;
}

}  // namespace qb::sample
