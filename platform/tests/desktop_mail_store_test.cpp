// The desktop mail store: persistence, ids, folders, the namespace and folder
// interfaces, streaming enumeration, notifications and their lifetimes.
#include "desktop_mail_test_world.h"
#include "store_files_testutil.h"

#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/storerefusals.h>
#include <win/registry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

namespace {

using MailStoreTest = MailWorldTest;

// Collects the ids in the order the folder hands them out. The start id is inclusive, so passing
// an id that exists returns it first, and a state mask of 0 filters nothing. Fast properties carry
// no subject text, so the loop has nothing to free between steps.
std::vector<MESSAGEID> EnumerateIds(IStoreFolder* folder, DWORD stateMask = 0, MESSAGEID first = MESSAGEID_FIRST) {
    std::vector<MESSAGEID> ids;
    MESSAGEPROPS props{};
    props.cbSize = sizeof props;
    HENUMSTORE e = nullptr;
    HRESULT hr = folder->GetFirstMessage(MSGPROPS_FAST, stateMask, first, &props, &e);
    while (hr == S_OK) {
        ids.push_back(props.dwMessageId);
        hr = folder->GetNextMessage(e, MSGPROPS_FAST, &props);
    }
    // S_FALSE is the normal end. Any other code that stopped the loop, such as a failed step
    // halfway, would otherwise pass for a short list.
    EXPECT_EQ(hr, S_FALSE);
    // A folder with no match gives no handle, and closing a null one would be an error of its own.
    if (e) {
        EXPECT_EQ(folder->GetMessageClose(e), S_OK);
    }
    return ids;
}

TEST_F(MailStoreTest, MessagesFoldersAndStateSurviveReopeningTheWorld) {
    FOLDERID projects = 0;
    ASSERT_EQ(store_.CreateFolder(inbox_, "Projects", &projects), S_OK);
    MESSAGEID a = Add(inbox_, "first");
    MESSAGEID b = Add(projects, "second", true, {{"plan.txt", "text/plain", "the plan"}});
    ASSERT_EQ(store_.SetRead(a, true), S_OK);
    // The receive time is noted before the restart, since it has to come back from the index
    // unchanged and not be set anew on opening.
    ULONGLONG received = 0;
    {
        qb::MailMessageInfo info;
        ASSERT_EQ(store_.GetInfo(b, &info), S_OK);
        received = Value(info.received);
    }

    // The old store object is let go before the world reopens, so that what is read below comes
    // from the files and not from state still held in memory.
    store_ = qb::DesktopMailStore();
    ASSERT_EQ(world_.Reopen(), S_OK);
    ASSERT_EQ(qb::DesktopMailStore::Open("", &store_), S_OK);  // found through the registry's identity
    EXPECT_EQ(store_.Identity(), kIdentity);

    auto folders = store_.Folders();
    ASSERT_EQ(folders.size(), 6u);  // five special folders and Projects
    EXPECT_EQ(folders.back().name, "Projects");
    EXPECT_EQ(folders.back().parent, inbox_);
    auto inbox = store_.Messages(inbox_);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].id, a);
    EXPECT_EQ(inbox[0].state & MSG_UNREAD, 0u);
    auto inProjects = store_.Messages(projects);
    ASSERT_EQ(inProjects.size(), 1u);
    EXPECT_EQ(inProjects[0].subject, "second");
    // An exact comparison, not a mask test: the second message was never marked read, so both bits
    // must have been kept and no others may appear.
    EXPECT_EQ(inProjects[0].state, MSG_UNREAD | MSG_HASATTACHMENTS);
    EXPECT_EQ(Value(inProjects[0].received), received);
    std::string eml;
    ASSERT_EQ(store_.GetSource(b, &eml), S_OK);
    EXPECT_NE(eml.find("plan.txt"), std::string::npos);

    // New ids continue after the old ones.
    EXPECT_GT(Add(inbox_, "third"), b);

    // The files lie in a tree that follows the folders.
    std::string host;
    ASSERT_TRUE(qb::Desktop().HostPath(store_.Folder(), &host));
    EXPECT_TRUE(std::filesystem::exists(host + "/store.db"));
    EXPECT_TRUE(std::filesystem::is_directory(host + "/Inbox/Projects"));
    // One entry in total: the message file. Its attachment plan.txt lives inside that file's
    // source and not beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host + "/Inbox/Projects"),
                            std::filesystem::directory_iterator()),
              1);
}

// A kill between the index's commit and the unlink of a removed or moved
// message's file, or between an added message's file and its commit, must
// not leave a file on disk for ever: the next open removes what the index
// does not hold, and nothing it does.
TEST_F(MailStoreTest, FilesAKillLeftBehindGoAtTheNextOpen) {
    FOLDERID projects = 0;
    ASSERT_EQ(store_.CreateFolder(inbox_, "Projects", &projects), S_OK);
    MESSAGEID removed = Add(inbox_, "removed");
    MESSAGEID moved = Add(inbox_, "moved");
    MESSAGEID kept = Add(inbox_, "kept");
    std::string host;
    ASSERT_TRUE(qb::Desktop().HostPath(store_.Folder(), &host));
    // Builds a message file's path from its id as eight upper-case hex digits, so id 0x1F becomes
    // 0000001F.eml. That is 12 characters and a terminator, which fits the 16-byte buffer.
    auto file = [&](const char* dir, MESSAGEID id) {
        char name[16];
        std::snprintf(name, sizeof name, "%08X.eml", id);
        return host + "/" + dir + "/" + name;
    };
    {
        // The fault has to cover two unlinks, one from Remove and one from Move. Both calls still
        // return S_OK, because the change counts once the index holds it; the file that stays
        // behind is only a leftover.
        qb::ScopedFault killedBeforeUnlink("DeleteMessageFile", ERROR_ACCESS_DENIED, 0, 2);
        ASSERT_EQ(store_.Remove(removed), S_OK);
        ASSERT_EQ(store_.Move(moved, projects), S_OK);
    }
    // These checks make sure the leftovers really exist. Without them the test would also pass if
    // the fault had never fired and nothing needed sweeping up.
    ASSERT_TRUE(std::filesystem::exists(file("Inbox", removed)));
    ASSERT_TRUE(std::filesystem::exists(file("Inbox", moved)));
    // The copy takes the name of the next id to be given out, just as an add would leave it when
    // stopped before its commit.
    std::filesystem::copy_file(file("Inbox", kept), file("Inbox", kept + 1));  // written, never committed

    store_ = qb::DesktopMailStore();
    ASSERT_EQ(world_.Reopen(), S_OK);
    ASSERT_EQ(qb::DesktopMailStore::Open(kIdentity, &store_), S_OK);
    // Lists regular files only, because Inbox also holds the Projects directory, which is no
    // leftover.
    auto names = [](const std::string& dir) {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file()) found.insert(entry.path().filename().string());
        return found;
    };
    auto base = [&](MESSAGEID id) { return std::filesystem::path(file("Inbox", id)).filename().string(); };
    EXPECT_EQ(names(host + "/Inbox"), std::set<std::string>{base(kept)});
    // A moved message keeps its id and so its file name. The same name was swept from Inbox and
    // must stay here, which shows that the sweep goes by folder as well as by id.
    EXPECT_EQ(names(host + "/Inbox/Projects"), std::set<std::string>{base(moved)});
    std::string eml;
    EXPECT_EQ(store_.GetSource(moved, &eml), S_OK);
    EXPECT_EQ(store_.GetSource(kept, &eml), S_OK);
    // The stray file used up no id: the index alone decides the next one, and the file name is
    // free again for this message.
    EXPECT_EQ(Add(inbox_, "next"), kept + 1);
}

// An index that is there but cannot be read is refused, with its file
// named to the machine's refusals, and left as it was; neither opening nor
// installing again makes a new, empty store over it (the provider would take
// the Inbox for emptied). Only an index that is not there is made, and only
// by an installation.
TEST_F(MailStoreTest, AnIndexThatCannotBeReadIsRefusedAndLeftAsItWas) {
    Add(inbox_, "kept");
    std::string host;
    ASSERT_TRUE(qb::Desktop().HostPath(store_.Folder(), &host));
    // The sound copy lies beside the store's folder and not in it, so opening the store has no
    // stray file to deal with.
    const std::string index = host + "/store.db", sound = host + "/../sound.db";
    store_ = qb::DesktopMailStore();
    ASSERT_EQ(world_.Reopen(), S_OK);
    std::filesystem::copy_file(index, sound);
    for (const storefiles::Spoil& spoil : storefiles::kSpoils) {
        SCOPED_TRACE(spoil.name);
        // Each kind of damage starts from the sound index, so that one spoil does not build on the
        // one before it.
        std::filesystem::copy_file(sound, index, std::filesystem::copy_options::overwrite_existing);
        spoil.apply(index);
        // The size after spoiling is the mark to compare with: a repair or a fresh index written
        // over the file would most likely change it.
        const auto size = std::filesystem::file_size(index);
        qb::MailClientSetup setup;
        setup.identity = kIdentity;
        // Open is tried first and Install second on the same damaged file. Install is the call
        // that may create an index, so it has to tell a damaged one from one that is absent.
        for (bool install : {false, true}) {
            const HRESULT hr = install ? qb::DesktopMailStore::Install(setup, &store_)
                                       : qb::DesktopMailStore::Open(kIdentity, &store_);
            EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_INVALID)) << install;
            // Taking the refusals also empties the list, so exactly one is expected in each round,
            // not a growing number.
            auto refusals = qb::TakeStoreRefusals(qb::Desktop());
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_NE(refusals[0].find(index), std::string::npos) << refusals[0];
            EXPECT_NE(refusals[0].find(spoil.says), std::string::npos) << refusals[0];
            EXPECT_EQ(std::filesystem::file_size(index), size);
        }
    }
    // With the sound bytes back the message is there again, so the refused attempts have harmed
    // nothing else in the store.
    std::filesystem::copy_file(sound, index, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(qb::DesktopMailStore::Open(kIdentity, &store_), S_OK);
    EXPECT_EQ(store_.Messages(inbox_).size(), 1u);

    // Without its index the store cannot be read (its messages may still be
    // in the folders): refused with the file named, until an installation
    // makes a new one.
    store_ = qb::DesktopMailStore();
    ASSERT_EQ(world_.Reopen(), S_OK);
    std::filesystem::remove(index);
    // An absent index has its own error, ERROR_FILE_NOT_FOUND, where a damaged one gives
    // ERROR_FILE_INVALID. A caller can tell from it whether installing would help.
    EXPECT_EQ(qb::DesktopMailStore::Open(kIdentity, &store_), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    auto missing = qb::TakeStoreRefusals(qb::Desktop());
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find(index), std::string::npos) << missing[0];
    qb::MailClientSetup setup;
    setup.identity = kIdentity;
    ASSERT_EQ(qb::DesktopMailStore::Install(setup, &store_), S_OK);
    // A new index starts with the five special folders.
    EXPECT_EQ(store_.Folders().size(), 5u);
    EXPECT_TRUE(qb::TakeStoreRefusals(qb::Desktop()).empty());
}

// Compared as signed numbers, 0x80000000 would be negative and sort before 0x7FFFFFFF. The two
// messages added here sit on either side of that boundary, so a signed comparison anywhere in the
// enumeration would swap or lose one.
TEST_F(MailStoreTest, IdsAtAndAbove0x80000000AreOrdinaryIdsInUnsignedOrder) {
    EXPECT_EQ(store_.SetNextMessageId(0x7FFFFFFF), S_OK);
    EXPECT_EQ(store_.SetNextMessageId(5), E_INVALIDARG);  // never backwards
    MESSAGEID low = Add(inbox_, "low");
    MESSAGEID high = Add(inbox_, "high");
    EXPECT_EQ(low, 0x7FFFFFFFu);
    EXPECT_EQ(high, 0x80000000u);

    Com<IStoreNamespace> ns;
    ASSERT_EQ(OpenNamespace(&ns), S_OK);
    Com<IStoreFolder> inbox;
    ASSERT_EQ(ns->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);
    EXPECT_EQ(EnumerateIds(inbox.get()), (std::vector<MESSAGEID>{low, high}));
    // Starting at the high id must skip the low one and still include the start itself.
    EXPECT_EQ(EnumerateIds(inbox.get(), 0, high), (std::vector<MESSAGEID>{high}));
    MESSAGEPROPS props{};
    props.cbSize = sizeof props;
    ASSERT_EQ(inbox->GetMessageProps(high, 0, &props), S_OK);
    EXPECT_STREQ(props.pszSubject, "high");
    // Options of 0 ask for the texts as well, and those belong to the caller until this call
    // releases them.
    inbox->FreeMessageProps(&props);

    // The last id the store gives out is 0xFFFFFFFE; 0xFFFFFFFF never is one.
    EXPECT_EQ(store_.SetNextMessageId(0xFFFFFFFF), E_INVALIDARG);
    // The counter may jump ahead but not back. After this last id is used the next would be
    // 0xFFFFFFFF, so the add further down fails with ERROR_DATABASE_FULL instead of wrapping round
    // to low ids. The notification test reads that same value as a change to a whole folder.
    ASSERT_EQ(store_.SetNextMessageId(0xFFFFFFFE), S_OK);
    EXPECT_EQ(Add(inbox_, "last"), 0xFFFFFFFEu);
    qb::MailFields f;
    f.subject = "one too many";
    MESSAGEID id = 0;
    EXPECT_EQ(store_.AddMessage(inbox_, f, {}, &id), HRESULT_FROM_WIN32(ERROR_DATABASE_FULL));
}

TEST_F(MailStoreTest, NamespaceWalksFoldersAndFindsEveryInboxInWalkOrder) {
    FOLDERID projects = 0, archive = 0, accountInbox = 0, deep = 0;
    ASSERT_EQ(store_.CreateFolder(inbox_, "Projects", &projects), S_OK);
    ASSERT_EQ(store_.CreateFolder(FOLDERID_ROOT, "Archive", &archive), S_OK);
    ASSERT_EQ(store_.CreateFolder(archive, "Account", &deep), S_OK);
    // A second folder of the Inbox type, two levels down, so that a walk which stops at the top
    // level or at the first match would miss it. Its name may repeat, since names need to be
    // unique only under one parent.
    ASSERT_EQ(store_.CreateFolder(deep, "Inbox", &accountInbox, FOLDER_INBOX), S_OK);
    // Names are compared without regard to case, so this one collides with Projects.
    EXPECT_EQ(store_.CreateFolder(inbox_, "projects", nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(store_.CreateFolder(inbox_, "", nullptr), E_INVALIDARG);
    FOLDERID odd = 0;
    ASSERT_EQ(store_.CreateFolder(inbox_, "a/b:c..", &odd), S_OK);  // named freely, stored under a safe folder name
    Add(projects, "in projects");
    Add(inbox_, "unread");
    Add(inbox_, "read", false);

    Com<IStoreNamespace> ns;
    ASSERT_EQ(OpenNamespace(&ns), S_OK);
    // Depth first, the store's order, as a caller collecting Inbox folders walks it.
    std::vector<FOLDERID> inboxes;
    std::vector<std::string> names;
    // The walk calls itself while its own enumeration is still open, so each level needs its own
    // handle and its own record. A shared record would be overwritten by the children before the
    // parent moves on.
    std::function<void(FOLDERID)> walk = [&](FOLDERID parent) {
        FOLDERPROPS props{};
        props.cbSize = sizeof props;
        HENUMSTORE e = nullptr;
        HRESULT hr = ns->GetFirstSubFolder(parent, &props, &e);
        while (hr == S_OK) {
            names.push_back(props.szName);
            if (props.sfType == FOLDER_INBOX) inboxes.push_back(props.dwFolderId);
            walk(props.dwFolderId);
            hr = ns->GetNextSubFolder(e, &props);
        }
        EXPECT_TRUE(hr == S_FALSE) << std::hex << hr;
        // A folder without children returns S_FALSE at once and leaves the handle null, so there
        // is nothing to close.
        if (e) ns->GetSubFolderClose(e);
    };
    walk(FOLDERID_ROOT);
    EXPECT_EQ(inboxes, (std::vector<FOLDERID>{inbox_, accountInbox}));
    EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Projects", "a/b:c..", "Outbox", "Sent Items", "Deleted Items",
                                               "Drafts", "Archive", "Account", "Inbox"}));

    Com<IStoreFolder> inbox;
    ASSERT_EQ(ns->OpenFolder(inbox_, 0, inbox.Out()), S_OK);
    FOLDERPROPS props{};
    props.cbSize = sizeof props;
    ASSERT_EQ(inbox->GetFolderProps(0, &props), S_OK);
    EXPECT_EQ(props.dwFolderId, inbox_);
    EXPECT_EQ(props.sfType, FOLDER_INBOX);
    EXPECT_EQ(props.cSubFolders, 2u);
    // Counts the folder's own messages: the one in Projects is left out, which leaves one unread
    // and one read.
    EXPECT_EQ(props.cMessage, 2u);
    EXPECT_EQ(props.cUnread, 1u);
    EXPECT_STREQ(props.szName, "Inbox");
    // The size field tells the callee which record the caller has, and a size that does not match
    // is refused.
    props.cbSize = 12;
    EXPECT_EQ(inbox->GetFolderProps(0, &props), E_INVALIDARG);

    Com<IStoreFolder> none;
    EXPECT_EQ(ns->OpenFolder(999, 0, none.Out()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    // The root serves as a parent to enumerate from, but it cannot be opened as a folder itself.
    EXPECT_EQ(ns->OpenFolder(FOLDERID_ROOT, 0, none.Out()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_FALSE(none);
    props.cbSize = sizeof props;
    // The handle starts as a non-null value, so that the check below proves the call wrote null
    // and did not just leave the variable alone.
    HENUMSTORE e = reinterpret_cast<HENUMSTORE>(1);
    EXPECT_EQ(ns->GetFirstSubFolder(projects, &props, &e), S_FALSE);  // no sub-folders
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(ns->GetSubFolderClose(nullptr), E_INVALIDARG);
}

TEST_F(MailStoreTest, NamespaceNeedsTheCurrentIdentitysStore) {
    Com<IStoreNamespace> ns;
    // The object is created directly here, without initializing it, to reach the state in which
    // folder calls must answer E_UNEXPECTED.
    ASSERT_EQ(CoCreateInstance(CLSID_StoreNamespace, nullptr, CLSCTX_INPROC_SERVER, IID_IStoreNamespace, ns.OutVoid()),
              S_OK);
    Com<IStoreFolder> folder;
    EXPECT_EQ(ns->OpenSpecialFolder(FOLDER_INBOX, 0, folder.Out()), E_UNEXPECTED);  // not initialized

    // Well-formed GUID text, but no store was made under it, so the failure comes from the lookup
    // and not from the check of the text.
    ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_CURRENT_USER, u"Identities", u"Default user ID",
                               u"{00000000-0000-4000-8000-000000000001}"),
              ERROR_SUCCESS);
    EXPECT_EQ(ns->Initialize(nullptr, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));  // no store for it
    // An identity is a folder name: anything but GUID text is refused.
    ASSERT_EQ(qb::RegSetString(qb::Desktop(), HKEY_CURRENT_USER, u"Identities", u"Default user ID", u"..\\..\\x"),
              ERROR_SUCCESS);
    EXPECT_EQ(ns->Initialize(nullptr, 0), E_INVALIDARG);
    ASSERT_EQ(qb::RegDeleteTreeOf(qb::Desktop(), HKEY_CURRENT_USER, u"Identities"), ERROR_SUCCESS);
    EXPECT_EQ(ns->Initialize(nullptr, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // Without the fault this call would fail with ERROR_FILE_NOT_FOUND, as it did just above, so
    // E_FAIL shows that the fault is what answers.
    qb::InjectFault("StoreNamespace", E_FAIL);
    EXPECT_EQ(ns->Initialize(nullptr, 0), E_FAIL);
}

TEST_F(MailStoreTest, EnumerationStreamsEveryMessageWithItsProperties) {
    qb::GenerateOptions options;
    options.newest = Ft(133000000000000000ULL);
    options.attachmentEvery = 7;
    MESSAGEID first = 0;
    ASSERT_EQ(store_.Generate(inbox_, 300, options, &first), S_OK);  // more than one index batch
    FOLDERID other = store_.SpecialFolder(FOLDER_DRAFT);
    // The draft takes the id right after the 300 generated ones, first + 300. Enumerating Inbox
    // must step over it, though it lies between two Inbox ids once another message is added.
    MESSAGEID elsewhere = Add(other, "a draft");
    // Marks offsets 0, 3, 6 up to 297 as read: 100 messages read and 200 left unread. The loop
    // below checks the same pattern with n % 3.
    for (MESSAGEID id = first; id < first + 300; id += 3) ASSERT_EQ(store_.SetRead(id, true), S_OK);

    Com<IStoreNamespace> ns;
    ASSERT_EQ(OpenNamespace(&ns), S_OK);
    Com<IStoreFolder> inbox;
    ASSERT_EQ(ns->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);

    MESSAGEPROPS props{};
    props.cbSize = sizeof props;
    HENUMSTORE e = nullptr;
    size_t n = 0, withAttachments = 0;
    ULONGLONG previous = 0;
    HRESULT hr = inbox->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &e);
    // The loop stops after 300 records even if more follow, so the record fetched last is still in
    // props, not yet freed, when the checks after the loop look at it.
    while (hr == S_OK && n < 300) {
        EXPECT_EQ(props.dwMessageId, first + n);
        EXPECT_EQ(props.dwFolderId, inbox_);
        EXPECT_EQ((props.dwState & MSG_UNREAD) != 0, n % 3 != 0);
        EXPECT_GT(Value(props.ftReceived), previous);  // generated one spacing apart, oldest first
        previous = Value(props.ftReceived);
        ASSERT_NE(props.pszSubject, nullptr);
        EXPECT_NE(std::string(props.pszSubject).find("#" + std::to_string(n + 1)), std::string::npos);
        EXPECT_STREQ(props.pszDisplayTo, "Desktop User <user@example.com>");
        EXPECT_GT(props.cbMessage, 600u);
        if (props.dwState & MSG_HASATTACHMENTS) ++withAttachments;
        inbox->FreeMessageProps(&props);
        // Freeing also clears the pointer, so the record can be reused for the next step without a
        // stale text in it.
        EXPECT_EQ(props.pszSubject, nullptr);
        ++n;
        // Added halfway through the walk. Its id is above every generated one, so an enumeration
        // that reads on by id meets it at the end, while one that took a snapshot at the start
        // would not.
        if (n == 150) Add(inbox_, "added behind the cursor");
        hr = inbox->GetNextMessage(e, 0, &props);
    }
    ASSERT_EQ(hr, S_OK);  // the message added behind the cursor comes last
    EXPECT_EQ(props.dwMessageId, elsewhere + 1);
    inbox->FreeMessageProps(&props);
    EXPECT_EQ(inbox->GetNextMessage(e, 0, &props), S_FALSE);
    EXPECT_EQ(n, 300u);
    // Every seventh message has an attachment: 300 / 7 rounds down to 42.
    EXPECT_EQ(withAttachments, 300u / 7);
    EXPECT_EQ(previous, 133000000000000000ULL);
    EXPECT_EQ(inbox->GetMessageClose(e), S_OK);
    // A closed handle is recognised as such: closing it again or stepping with it returns an
    // error.
    EXPECT_EQ(inbox->GetMessageClose(e), E_INVALIDARG);
    EXPECT_EQ(inbox->GetNextMessage(e, 0, &props), E_INVALIDARG);

    EXPECT_EQ(EnumerateIds(inbox.get(), MSG_UNREAD).size(), 201u);  // 200 generated unread + the added one
    // Folder calls see their own folder only.
    EXPECT_EQ(inbox->GetMessageProps(elsewhere, 0, &props), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    props.cbSize = sizeof props - 4;  // a record of another size
    EXPECT_EQ(inbox->GetMessageProps(first, 0, &props), E_INVALIDARG);
    props.cbSize = sizeof props;
    ASSERT_EQ(inbox->GetMessageProps(first, MSGPROPS_FAST, &props), S_OK);
    EXPECT_EQ(props.pszSubject, nullptr);  // fast: no texts

    Com<IStoreFolder> drafts;
    ASSERT_EQ(ns->OpenFolder(other, 0, drafts.Out()), S_OK);
    EXPECT_EQ(EnumerateIds(drafts.get()), (std::vector<MESSAGEID>{elsewhere}));
    Com<IStoreFolder> sent;
    ASSERT_EQ(ns->OpenSpecialFolder(FOLDER_SENT, 0, sent.Out()), S_OK);
    e = reinterpret_cast<HENUMSTORE>(1);
    EXPECT_EQ(sent->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &e), S_FALSE);
    EXPECT_EQ(e, nullptr);
}

TEST_F(MailStoreTest, GeneratedFoldersAreWholeAndReadBackInBatches) {
    qb::GenerateOptions options;
    options.attachmentEvery = 10;
    options.unread = false;
    MESSAGEID first = 0;
    ASSERT_EQ(store_.Generate(inbox_, 2000, options, &first), S_OK);
    EXPECT_EQ(store_.MessageCount(inbox_), 2000u);
    size_t seen = 0, attachments = 0;
    MESSAGEID expected = first;
    EXPECT_EQ(store_.ForEachMessage(inbox_,
                                    [&](const qb::MailMessageInfo& m) {
                                        EXPECT_EQ(m.id, expected++);
                                        EXPECT_EQ(m.state & MSG_UNREAD, 0u);
                                        attachments += m.attachments;
                                        // The 1500th message is still counted before the callback
                                        // returns false, so seen ends at 1500 and not 1499.
                                        // Stopping early is reported as S_FALSE, and one message
                                        // in ten gives 150 attachments.
                                        return ++seen < 1500;  // a caller may stop early
                                    }),
              S_FALSE);
    EXPECT_EQ(seen, 1500u);
    EXPECT_EQ(attachments, 150u);
    // Every generated message is a real message file GMime reads back.
    std::string eml;
    // Offset 9 is the tenth message, the first to get an attachment, and the number in the
    // attachment's name is the message's place counted from 1.
    ASSERT_EQ(store_.GetSource(first + 9, &eml), S_OK);
    EXPECT_NE(eml.find("notes-10.txt"), std::string::npos);
    std::string host;
    ASSERT_TRUE(qb::Desktop().HostPath(store_.Folder(), &host));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host + "/Inbox"), std::filesystem::directory_iterator()),
              2000);
}

TEST_F(MailStoreTest, BytesThatAreNoMessageAreRefusedAndNothingIsStored) {
    MESSAGEID id = 0;
    // Empty input is turned down before anything is stored, which the count of 0 confirms.
    EXPECT_EQ(store_.AddMessage(inbox_, std::string_view(), {}, &id), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(store_.MessageCount(inbox_), 0u);
    EXPECT_EQ(store_.AddMessage(999, "Subject: x\r\n\r\nbody\r\n", {}, &id), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    ASSERT_EQ(store_.AddMessage(inbox_, "Subject: x\r\n\r\nbody\r\n", {}, &id), S_OK);
    EXPECT_EQ(store_.Messages(inbox_).at(0).subject, "x");
}

TEST_F(MailStoreTest, EachNamespaceCallCanBeMadeToFail) {
    MESSAGEID id = Add(inbox_, "x");
    Com<IStoreNamespace> ns;
    ASSERT_EQ(OpenNamespace(&ns), S_OK);
    Com<IStoreFolder> inbox;
    ASSERT_EQ(ns->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);
    FOLDERPROPS folderProps{};
    folderProps.cbSize = sizeof folderProps;
    MESSAGEPROPS props{};
    props.cbSize = sizeof props;
    HENUMSTORE folders = nullptr, messages = nullptr;
    // Both enumerations are opened before any fault is set, so that the two GetNext calls have
    // live handles and fail because of the fault alone.
    ASSERT_EQ(ns->GetFirstSubFolder(FOLDERID_ROOT, &folderProps, &folders), S_OK);
    ASSERT_EQ(inbox->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &messages), S_OK);
    inbox->FreeMessageProps(&props);
    // Each name is both the fault point and the call that must consult it, so a new interface call
    // is covered by adding a line here.
    const std::pair<const char*, std::function<HRESULT()>> calls[] = {
        {"OpenSpecialFolder", [&] { Com<IStoreFolder> f; return ns->OpenSpecialFolder(FOLDER_INBOX, 0, f.Out()); }},
        {"OpenFolder", [&] { Com<IStoreFolder> f; return ns->OpenFolder(inbox_, 0, f.Out()); }},
        {"GetFirstSubFolder", [&] { HENUMSTORE e; return ns->GetFirstSubFolder(FOLDERID_ROOT, &folderProps, &e); }},
        {"GetNextSubFolder", [&] { return ns->GetNextSubFolder(folders, &folderProps); }},
        {"GetFolderProps", [&] { return inbox->GetFolderProps(0, &folderProps); }},
        {"GetMessageProps", [&] { return inbox->GetMessageProps(id, 0, &props); }},
        {"GetFirstMessage", [&] { HENUMSTORE e; return inbox->GetFirstMessage(0, 0, MESSAGEID_FIRST, &props, &e); }},
        {"GetNextMessage", [&] { return inbox->GetNextMessage(messages, 0, &props); }},
        {"OpenMessage", [&] { Com<IUnknown> m; return inbox->OpenMessage(id, IID_IUnknown, m.OutVoid()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The fault ends with each round, so it cannot leak into the next call. The count of 1
        // shows that the call asks for its fault exactly once, which keeps faults set for a later
        // occurrence predictable.
        qb::ScopedFault fault(name, E_OUTOFMEMORY);
        EXPECT_EQ(call(), E_OUTOFMEMORY);
        EXPECT_EQ(qb::FaultChecks(name), 1);
    }
    // The failed steps have not spoilt the enumerations: both handles can still be closed.
    EXPECT_EQ(ns->GetSubFolderClose(folders), S_OK);
    EXPECT_EQ(inbox->GetMessageClose(messages), S_OK);
}

// ---- Notifications ----------------------------------------------------------------------

class MailNotifyTest : public MailWorldTest {
protected:
    // The world has to exist first, and the window before the registration, which needs its
    // handle.
    void SetUp() override {
        MailWorldTest::SetUp();
        window_ = std::make_unique<NoticeWindow>();
        OpenRegistered(FOLDER_INBOX, window_->hwnd(), &ns_, &inbox_folder_);
    }
    // The window goes first, while the store is still there to drop the ids kept for it, then the
    // folder, the namespace and last the world beneath them.
    void TearDown() override {
        window_.reset();
        inbox_folder_.Reset();
        ns_.Reset();
        MailWorldTest::TearDown();
    }
    Com<IStoreNamespace> ns_;
    // Held for the whole test, because a registration ends when the folder object that made it is
    // released.
    Com<IStoreFolder> inbox_folder_;
    std::unique_ptr<NoticeWindow> window_;
};

TEST_F(MailNotifyTest, EachChangePostsItsMessageWithThePayloadTheWindowExpects) {
    FOLDERID projects = 0;
    ASSERT_EQ(store_.CreateFolder(inbox_, "Projects", &projects), S_OK);
    NoticeWindow other;
    Com<IStoreFolder> projectsFolder;
    ASSERT_EQ(ns_->OpenFolder(projects, 0, projectsFolder.Out()), S_OK);
    ASSERT_EQ(projectsFolder->RegisterNotification(0, other.hwnd()), S_OK);
    // A repeated registration answers S_FALSE and adds nothing; otherwise each Inbox notice below
    // would arrive twice.
    EXPECT_EQ(inbox_folder_->RegisterNotification(0, window_->hwnd()), S_FALSE);  // once is enough

    // An id with its top bit set. If it were widened as a signed number where WPARAM has 64 bits,
    // it would arrive as 0xFFFFFFFF80000001 and fail the comparison with the plain id below.
    ASSERT_EQ(store_.SetNextMessageId(0x80000001), S_OK);
    MESSAGEID a = Add(inbox_, "a");
    MESSAGEID b = Add(inbox_, "b");
    ASSERT_EQ(store_.SetRead(a, true), S_OK);
    ASSERT_EQ(store_.SetRead(a, true), S_FALSE);  // no change, no message
    ASSERT_EQ(store_.SetRead(a, false), S_OK);
    ASSERT_EQ(store_.SetState(b, MSG_DELETED, MSG_DELETED), S_OK);  // other bits post nothing
    // Both messages are unread at this point, yet the window gets one notice for the folder and
    // not one for each message.
    ASSERT_EQ(store_.SetFolderRead(inbox_, true), S_OK);
    // A move looks like a deletion to the window on the old folder and like new mail to the one on
    // the new folder, with the same id in both.
    ASSERT_EQ(store_.Move(b, projects), S_OK);
    ASSERT_EQ(store_.Remove(a), S_OK);
    Add(store_.SpecialFolder(FOLDER_DRAFT), "elsewhere");  // nobody registered there

    auto seen = window_->Pump();
    std::vector<std::pair<UINT, MESSAGEID>> got;
    for (const Notice& n : seen) got.push_back({n.message, n.id});
    // The notices arrive in the order of the calls above. The repeated SetRead, the other state
    // bit and the draft leave no gap or extra entry.
    EXPECT_EQ(got, (std::vector<std::pair<UINT, MESSAGEID>>{{WM_STORE_NEWMSGS, a},
                                                            {WM_STORE_NEWMSGS, b},
                                                            {WM_STORE_MARKEDREAD, a},
                                                            {WM_STORE_MARKEDUNREAD, a},
                                                            {WM_STORE_MARKEDREAD, 0xFFFFFFFFu},
                                                            {WM_STORE_DELETEMSGS, b},
                                                            {WM_STORE_DELETEMSGS, a}}));
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].wParam, static_cast<WPARAM>(a));              // the id itself
    EXPECT_NE(seen[2].wParam, static_cast<WPARAM>(a));              // a pointer to it
    EXPECT_EQ(seen[4].wParam, STORE_WHOLE_FOLDER);                 // the whole folder
    EXPECT_EQ(seen[2].wParam, seen[3].wParam);                     // one cell per message id per window
    auto moved = other.Pump();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].message, static_cast<UINT>(WM_STORE_NEWMSGS));
    EXPECT_EQ(moved[0].id, b);
}

TEST_F(MailNotifyTest, PointedIdsLiveUntilTheirWindowIsGone) {
    MESSAGEID a = Add(inbox_, "a");
    MESSAGEID b = Add(inbox_, "b");
    // Empties the queue of the two new-mail notices, so that only the pointed ones are counted
    // below.
    window_->Pump();
    ASSERT_EQ(store_.Remove(a), S_OK);
    ASSERT_EQ(store_.SetRead(b, true), S_OK);
    // The window unregisters before it has handled the messages: the ids stay
    // readable (ASan would catch a freed cell).
    ASSERT_EQ(inbox_folder_->UnregisterNotification(0, window_->hwnd()), S_OK);
    EXPECT_EQ(inbox_folder_->UnregisterNotification(0, window_->hwnd()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_TRUE(store_.RegisteredWindows(inbox_).empty());
    // One cell for a and one for b. Unregistering stops further notices but must not free these,
    // because the messages still queued point at them.
    EXPECT_EQ(store_.LiveNotificationCells(), 2u);
    auto seen = window_->Pump();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, a);
    EXPECT_EQ(seen[1].id, b);
    Add(inbox_, "after");  // not registered any more
    EXPECT_TRUE(window_->Pump().empty());
    // Gone with the window.
    window_.reset();
    EXPECT_EQ(store_.LiveNotificationCells(), 0u);
}

TEST_F(MailNotifyTest, RegistrationsEndWithTheirFolderObjectOrTheirWindow) {
    NoticeWindow second;
    {
        Com<IStoreFolder> again;
        ASSERT_EQ(ns_->OpenSpecialFolder(FOLDER_INBOX, 0, again.Out()), S_OK);
        ASSERT_EQ(again->RegisterNotification(0, second.hwnd()), S_OK);
        EXPECT_EQ(store_.RegisteredWindows(inbox_).size(), 2u);
    }  // the folder object is released without unregistering
    EXPECT_EQ(store_.RegisteredWindows(inbox_), (std::vector<HWND>{window_->hwnd()}));

    // The handle is copied first, since it is used again after the window is destroyed, to show
    // that a dead window cannot be registered.
    HWND gone = window_->hwnd();
    DestroyWindow(gone);
    Add(inbox_, "to nobody");  // the post fails and the registration goes
    EXPECT_TRUE(store_.RegisteredWindows(inbox_).empty());
    EXPECT_EQ(inbox_folder_->RegisterNotification(0, gone), E_INVALIDARG);
    qb::InjectFault("RegisterNotification", E_OUTOFMEMORY);
    // The second window is still alive, so the error comes from the fault and not from the check
    // of the handle.
    EXPECT_EQ(inbox_folder_->RegisterNotification(0, second.hwnd()), E_OUTOFMEMORY);
}

}  // namespace
