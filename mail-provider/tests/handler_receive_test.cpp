// Device to desktop: the handler's SetPacket (messages to send, the device's
// state of messages it holds), the write Reset and DeleteObj, with the
// scripted device answering the sync-data requests through the manager's
// bridge.
#include "MailFixture.h"
#include "PacketBuilder.h"

#include <ManagerNotify.h>
#include <ScriptedDevice.h>

#include <MailFolder.h>
#include <MailHandler.h>
#include <MailItem.h>
#include <MailPacket.h>

#include <desktop/smapi.h>
#include <qb/faults.h>
#include <qb/mailstore.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>

#include <filesystem>
#include <set>

namespace {

using qb::harness::ScriptedAttachment;
using qb::harness::ScriptedDevice;
using qb::harness::ScriptedOutboxMessage;

// The fixture's notify, with sync-data requests carried to a device.
class CDeviceNotify : public CTestNotify {
public:
    CDeviceNotify(HWND hOwner, qb::harness::DeviceSide* pDevice) : CTestNotify(hOwner), m_pDevice(pDevice) {}
    // The base class sees every query first. For QDC_SYNC_DATA its result is then dropped and the
    // bridge's result goes back to the caller, while other codes keep the base's answer.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override {
        const HRESULT hr = CTestNotify::QueryDevice(uCode, ppvData);
        if (uCode != QDC_SYNC_DATA) return hr;
        return qb::harness::SyncDataBridge(*m_pDevice, reinterpret_cast<SDREQUESTA*>(ppvData));
    }

private:
    // Borrowed, never freed here. It points at the fixture's own m_device, which must outlive this
    // notify.
    qb::harness::DeviceSide* m_pDevice;
};

// Each test sends packets through Write or SendOutbox, then checks the handler's answer against
// three places: the mail store, the folder's device states and the requests the scripted device
// recorded. Everything runs as the desktop except the blocks that open a MachineScope for the
// device.
class HandlerReceiveTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        // The base SetUp has already made a plain notify. It is swapped before the store is
        // created and initialised, so that nothing set up below can keep a pointer to the deleted
        // one.
        delete m_pNotify;
        m_pNotify = new CDeviceNotify(m_hOwner, &m_device);
        // Every message counts, however old.
        ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, PartnershipKey() + u"\\VX.WinCE.OE.4", u"Days", 0),
                  ERROR_SUCCESS);
        m_pStore = NewStore();
        ASSERT_EQ(Initialize(m_pStore), S_OK);
        m_hFolder = OpenFolder(m_pStore);
        // back() needs a filled list, so this must come after the store is initialised and the
        // folder opened.
        m_pHandler = static_cast<IReplObjHandler*>(m_handlers.back());
        m_sent = m_mail.SpecialFolder(FOLDER_SENT);
    }

    // One write: Setup, SetPacket, Reset. hItem: the existing item, or NULL
    // for a new object; afterwards the item the handler left in the setup.
    HRESULT Write(const std::vector<BYTE>& packet, HREPLITEM* phItem) {
        REPLSETUP setup = {};
        setup.cbStruct = sizeof setup;
        setup.fRead = FALSE;
        // RSF_NEW_OBJECT goes with a NULL item and no flag with an existing one, so the caller
        // chooses the case only by what *phItem holds on entry.
        setup.dwFlags = *phItem ? 0 : RSF_NEW_OBJECT;
        setup.hFolder = m_hFolder;
        setup.hItem = *phItem;
        m_pHandler->Setup(&setup);
        // SetPacket takes a writable buffer. The copy keeps the caller's packet unchanged whatever
        // the handler does to the bytes.
        std::vector<BYTE> copy = packet;
        const HRESULT hr = m_pHandler->SetPacket(copy.data(), static_cast<DWORD>(copy.size()));
        // Reset runs even when SetPacket failed, and on the same setup, because the item is read
        // back from that structure afterwards. The answer returned is still SetPacket's.
        m_pHandler->Reset(&setup);
        // Only a handle that differs from the one passed in is handed to Own. An existing item
        // left in place, or a NULL that stayed NULL, is not registered again.
        if (setup.hItem != *phItem) Own(setup.hItem);
        *phItem = setup.hItem;
        return hr;
    }

    // Sends the device's one Outbox message through SetPacket.
    HRESULT SendOutbox(const ScriptedOutboxMessage& message) {
        m_device.AddOutboxMessage(message);
        std::vector<qb::harness::DeviceChange> changes;
        {
            // Collecting the changes is the device's work, so it runs with the device as the
            // current machine. The scope closes before Write, which has to run as the desktop.
            qb::MachineScope device(qb::Device());
            changes = m_device.TakeChanges();
        }
        // EXPECT rather than ASSERT, since the fatal macros work only in functions returning void.
        EXPECT_EQ(changes.size(), 1u);
        HREPLITEM hItem = nullptr;
        const HRESULT hr = Write(changes.back().packet, &hItem);
        // The device is told the handler's answer for this change, which closes the exchange
        // before a test looks at what is left on either side.
        m_device.ChangeResult(changes.back(), hr);
        return hr;
    }

    // The sent message's note text and attachment names, as Simple MAPI reads them.
    void ReadSent(std::string* note, std::vector<std::string>* files) {
        // Exactly one message may be in Sent Items. A test that sends twice has to remove the
        // first message before reading the second.
        const std::vector<qb::MailMessageInfo> sent = m_mail.Messages(m_sent);
        ASSERT_EQ(sent.size(), 1u);
        HMODULE lib = LoadLibraryW(QB_SIMPLE_MAPI_PATH);
        auto logon = reinterpret_cast<LPMAPILOGON>(GetProcAddress(lib, "MAPILogon"));
        auto logoff = reinterpret_cast<LPMAPILOGOFF>(GetProcAddress(lib, "MAPILogoff"));
        auto read = reinterpret_cast<LPMAPIREADMAIL>(GetProcAddress(lib, "MAPIReadMail"));
        auto free = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(lib, "MAPIFreeBuffer"));
        LHANDLE session = 0;
        ASSERT_EQ(logon(0, nullptr, nullptr, 0, 0, &session), SUCCESS_SUCCESS);
        lpMapiMessage message = nullptr;
        std::string id = std::to_string(sent[0].id);
        // The store's numeric id in decimal form serves as the Simple MAPI message id. MAPI_PEEK
        // leaves the message's read mark alone. Attachments are not suppressed, so the call writes
        // them out as temporary files.
        ASSERT_EQ(read(session, 0, id.data(), MAPI_PEEK, 0, &message), SUCCESS_SUCCESS);
        *note = message->lpszNoteText ? message->lpszNoteText : "";
        // Names are appended to the caller's list, which is not cleared here, so a second call
        // needs an emptied vector.
        for (ULONG i = 0; i < message->nFileCount; ++i) {
            files->push_back(message->lpFiles[i].lpszFileName ? message->lpFiles[i].lpszFileName : "");
            // The caller of MAPIReadMail owns the files it wrote. Left behind, they would break
            // the later check that the desktop's temporary folder is empty.
            DeleteFileA(message->lpFiles[i].lpszPathName);
        }
        // The message must be released while the library is still loaded, because the freeing
        // function lives in it.
        free(message);
        logoff(session, 0, 0, 0);
        FreeLibrary(lib);
    }

    // The device writes each fetched attachment under a name of its own
    // ("fetch" and the attachment number), whatever the record names.
    void FetchUnderOwnNames() {
        // For attachment number 2 this gives the temporary path followed by "fetch2". With the
        // device's path independent of the record's name, a hostile name can only take effect
        // where the desktop uses it.
        m_device.SetAttachmentPath([](const ATTACHRECORD& r) {
            return ScriptedDevice::TempPath() + u"fetch" + qb::ToUtf16(std::to_string(r.dwNumber));
        });
    }

    static bool DeviceFileExists(const std::u16string& path) {
        // The same path could exist on both machines, so the scope makes the lookup go to the
        // device's tree.
        qb::MachineScope device(qb::Device());
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    ScriptedDevice m_device;
    IReplStore2* m_pStore = nullptr;
    HREPLFLD m_hFolder = nullptr;
    IReplObjHandler* m_pHandler = nullptr;
    FOLDERID m_sent = 0;
};

TEST_F(HandlerReceiveTest, TheFolderAndStateDecideTheAnswer) {
    const MESSAGEID id = AddMessage(m_inbox, "held on both sides", MakeTime(2024, 5, 10));
    std::vector<HREPLITEM> items = Enumerate(m_pStore, m_hFolder);
    ASSERT_EQ(items.size(), 1u);
    CMailFolder* pFolder = CMailFolder::FromHandle(m_hFolder);
    // Four bytes, which is the count expected in the filed state below.
    const std::vector<BYTE> entryId = {'E', 'I', 'D', 1};
    struct Case {
        const char* what;
        bool existing;
        DWORD folder;  // 0: no marker
        DWORD status;
        HRESULT answer;
        // Whether a device state is found for the enumerated item after the write. In the table an
        // Inbox message gets one only when its status asks for something, while Deleted Items gets
        // one with status 0.
        bool filed;
        bool deletedNotice;
    } const cases[] = {
        {"new, device Inbox", false, MAIL_FOLDER_INBOX, 0, SYNC_E_ITEM_NOT_KEPT, false, false},
        {"new, Sent Items", false, MAIL_FOLDER_SENT, 0, SYNC_E_KIND_REFUSED, false, false},
        {"new, no special folder", false, 0, 0, SYNC_E_KIND_REFUSED, false, false},
        {"existing, Inbox, nothing asked", true, MAIL_FOLDER_INBOX, 0, S_OK, false, false},
        {"existing, Inbox, whole message asked", true, MAIL_FOLDER_INBOX, 0x1000, S_OK, true, false},
        {"existing, Inbox, attachments asked", true, MAIL_FOLDER_INBOX, 0x200000, S_OK, true, false},
        {"existing, Deleted Items", true, MAIL_FOLDER_DELETED, 0, SYNC_E_ITEM_NOT_KEPT, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketBuilder packet;
        if (c.folder) packet.Marker(c.folder);
        packet.U32(PR_MESSAGE_FLAGS, 0x11).U32(PR_MSG_STATUS, c.status).Block(PR_ENTRYID, entryId);
        HREPLITEM hItem = c.existing ? items[0] : nullptr;
        // The notify keeps its items across the whole loop, so each case compares against the
        // count before its own write.
        const size_t notices = m_pNotify->m_items.size();
        EXPECT_EQ(Write(packet.Bytes(), &hItem), c.answer);
        if (c.answer == S_OK) {
            ASSERT_NE(hItem, nullptr);
            EXPECT_NE(hItem, items[0]);  // a new item for the manager
            EXPECT_EQ(CMailItem::FromHandle(hItem)->GetMessageId(), id);
        }
        // The lookup uses the enumerated item even though a successful write hands back a
        // different one. Both stand for the same message id.
        const MAILDEVICESTATE* pState = pFolder->FindDeviceState(CMailItem::FromHandle(items[0]));
        EXPECT_EQ(pState != nullptr, c.filed);
        if (pState) {
            EXPECT_EQ(pState->dwFolderTag, c.folder);
            EXPECT_EQ(pState->dwStatus, c.status);
            EXPECT_EQ(pState->entryId.Count(), 4u);
        }
        EXPECT_EQ(m_pNotify->m_items.size() - notices, c.deletedNotice ? 1u : 0u);
        if (c.deletedNotice) {
            EXPECT_EQ(m_pNotify->m_items.back().code, RNC_DELETED);
        }
        // Clears what this case may have filed, so that a state found in the next case can only
        // come from that case.
        pFolder->RemoveDeviceState(CMailItem::FromHandle(items[0]));
    }
    // Checked once after the loop: none of the seven cases may ask the device for data or send
    // mail.
    EXPECT_TRUE(m_pNotify->m_requests.empty());
    EXPECT_TRUE(m_mail.Messages(m_sent).empty());
}

TEST_F(HandlerReceiveTest, NamesFromTheDeviceStayInTheTemporaryFolders) {
    // Fixes the code page that the expected note depends on, since the bytes below hold only for
    // 1252.
    qb::Desktop().SetAnsiCodePage(1252);
    ScriptedOutboxMessage message;
    message.subject = u"names";
    message.sender = u"me@device.example";
    message.to = u"bob@example.com";
    message.html = true;
    message.body = "<html><body>Caf\xC3\xA9 &amp; cr\xC3\xA8me</body></html>";
    message.attachments = {{u"..\\..\\Windows\\evil.txt", "evil", false},
                           {u"same.txt", "first", false},
                           {u"same.txt", "second", false},
                           {u"C:", "nothing left", false}};
    FetchUnderOwnNames();
    EXPECT_EQ(SendOutbox(message), SYNC_E_ITEM_NOT_KEPT);

    std::string note;
    std::vector<std::string> files;
    ReadSent(&note, &files);
    // The UTF-8 pair C3 A9 becomes the single byte E9, C3 A8 becomes E8, and the entity turns into
    // a plain ampersand.
    EXPECT_EQ(note, "Caf\xE9 & cr\xE8me");  // converted to the ANSI code page whole
    // Four attachments from the device plus the HTML body, which travels as a file of its own at
    // the end.
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0], "evil.txt");
    EXPECT_EQ(files[1], "same.txt");
    // A repeated name gets its counter before the extension, so the second "same.txt" neither
    // replaces the first nor loses its type.
    EXPECT_EQ(files[2], "same (2).txt");
    // Nothing usable remains of "C:", so the name is built from the attachment's number, here 4.
    EXPECT_EQ(files[3], "attachment4.dat");
    EXPECT_EQ(files[4].substr(files[4].size() - 5), ".html");
    EXPECT_EQ(GetFileAttributesA("C:\\Windows\\evil.txt"), INVALID_FILE_ATTRIBUTES);
    // The fetched copies must be gone from the device once the message was sent, one for each of
    // the four attachments.
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(DeviceFileExists(u"\\Temp\\fetch" + qb::ToUtf16(std::to_string(i))));
}

// Every file of a machine's tree (host paths), but its temporary folder and
// the mail store.
std::set<std::string> MachineFiles(qb::Machine& machine, const std::string& skip) {
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(machine.Root())) {
        const std::string path = e.path().string();
        // Directories are not listed, and a path is left out when it contains skip anywhere. The
        // sorted set lets two snapshots be compared directly.
        if (e.is_regular_file() && path.find(skip) == std::string::npos) files.insert(path);
    }
    return files;
}

TEST_F(HandlerReceiveTest, HostileNamesFromTheDeviceBecomeBareNamesInTheTemporaryFolder) {
    std::string desktopTemp, deviceTemp;
    {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        ASSERT_TRUE(qb::Desktop().HostPathA(temp, &desktopTemp));
        ASSERT_TRUE(qb::Device().HostPath(ScriptedDevice::TempPath(), &deviceTemp));
    }
    std::string store;
    ASSERT_TRUE(qb::Desktop().HostPath(m_mail.Folder(), &store));
    // Taken before anything is sent. The store is left out because sending legitimately changes
    // files there.
    const auto before = MachineFiles(qb::Desktop(), store);
    // 250 letters and a four-character extension, 254 characters in all, well above the 150
    // allowed for the sent name below.
    const std::u16string longName = std::u16string(250, u'n') + u".txt";
    // The first two rows both reduce to "x", so the second gets a counter. Each control character
    // becomes an underscore, and the row ending in ".." leaves no name, so its number 5 is used.
    struct Case {
        std::u16string name;
        std::string prefix, suffix;  // of the name the attachment is sent under
    } const cases[] = {
        {u"..\\x", "x", ""},
        {u"C:\\Windows\\x", "x (2)", ""},
        {u"\\\\srv\\share", "share", ""},
        {u"a\x01\x1f" u"b.txt", "a__b.txt", ""},
        {u"\\Windows\\..\\..", "attachment5.dat", ""},
        {longName, "nnnnnnnnnn", ".txt"},  // cut so that its local path fits
    };
    ScriptedOutboxMessage message;
    message.subject = u"hostile";
    message.to = u"bob@example.com";
    message.body = "x";
    for (const Case& c : cases) message.attachments.push_back({c.name, "content", false});
    FetchUnderOwnNames();
    EXPECT_EQ(SendOutbox(message), SYNC_E_ITEM_NOT_KEPT);

    std::string note;
    std::vector<std::string> files;
    ReadSent(&note, &files);
    // The plain body adds no file of its own here, so the counts match exactly.
    ASSERT_EQ(files.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // An empty suffix matches any name, so those rows are checked by their beginning only.
        EXPECT_TRUE(files[i].starts_with(cases[i].prefix) && files[i].ends_with(cases[i].suffix)) << files[i];
        EXPECT_LE(files[i].size(), 150u);
    }
    EXPECT_EQ(MachineFiles(qb::Desktop(), store), before) << "a file was written outside the temporary folder";
    // Holds only because ReadSent has already deleted the files that MAPIReadMail wrote there.
    EXPECT_TRUE(std::filesystem::is_empty(desktopTemp));
    EXPECT_TRUE(std::filesystem::is_empty(deviceTemp));
}

TEST_F(HandlerReceiveTest, ADevicePathOutsideItsTemporaryFolderIsNeitherReadNorDeleted) {
    {
        qb::MachineScope device(qb::Device());
        CreateDirectoryW(u"\\Windows", nullptr);
        HANDLE h = CreateFileW(u"\\Windows\\secret.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    // Whatever attachment is asked for, the device answers with this one path outside its
    // temporary folder.
    m_device.SetAttachmentPath([](const ATTACHRECORD&) { return std::u16string(u"\\Windows\\secret.txt"); });
    ScriptedOutboxMessage message;
    message.subject = u"outside";
    message.to = u"bob@example.com";
    message.body = "text";
    message.attachments = {{u"secret.txt", "device secret", true}};
    // The answer is the same as for a complete send: the message goes out, only without the
    // refused attachment.
    EXPECT_EQ(SendOutbox(message), SYNC_E_ITEM_NOT_KEPT);
    EXPECT_TRUE(DeviceFileExists(u"\\Windows\\secret.txt"));
    std::string note;
    std::vector<std::string> files;
    ReadSent(&note, &files);
    EXPECT_TRUE(files.empty());
    // Makes room for the second send, as ReadSent insists on a single message in Sent Items.
    ASSERT_EQ(m_mail.Remove(m_mail.Messages(m_sent)[0].id), S_OK);

    // A body file named outside the temporary folder is not read either, and
    // stays where it is once the mail went.
    PacketBuilder packet;
    // Built by hand so that the body property can carry a file path of the test's choosing.
    packet.Marker(MAIL_FOLDER_OUTBOX)
        .Text(PR_SUBJECT_W, u"outside body")
        .Text(PR_DISPLAY_TO_W, u"bob@example.com")
        .Text(PR_BODY_W, u"\\Windows\\secret.txt")
        .U32(PR_MESSAGE_FLAGS, 0)
        .U32(PR_MSG_STATUS, 0);
    HREPLITEM hItem = nullptr;
    EXPECT_EQ(Write(packet.Bytes(), &hItem), SYNC_E_ITEM_NOT_KEPT);
    EXPECT_TRUE(DeviceFileExists(u"\\Windows\\secret.txt"));
    note.clear();
    files.clear();
    ReadSent(&note, &files);
    // The mail was sent, but with an empty note: neither the file's content nor its path reached
    // the recipient.
    EXPECT_EQ(note, "");
}

TEST_F(HandlerReceiveTest, ADeviceThatCannotOpenTheMessageStillGetsItsClose) {
    m_device.FailOpen(static_cast<HRESULT>(0x8004010F));
    ScriptedOutboxMessage message;
    message.subject = u"no open";
    message.to = u"bob@example.com";
    message.body = "Plain words";  // UTF-16 without a terminating NUL
    message.status = 0x1234;
    message.attachments = {{u"a.txt", "a", true}, {u"b.txt", "b", true}};
    EXPECT_EQ(SendOutbox(message), SYNC_E_ITEM_NOT_KEPT);
    // After the failed open no attachment is requested, although the message has two. The close
    // still follows.
    EXPECT_EQ(m_device.RequestCodes(), (std::vector<UINT>{SYNC_MSG_OPEN, SYNC_MSG_CLOSE}));
    const std::vector<BYTE> status = m_device.Requests().back().data;
    // The close carries the message's status 0x1234 as a four-byte little-endian value, hence 34
    // 12 00 00.
    EXPECT_EQ(status, (std::vector<BYTE>{0x34, 0x12, 0, 0}));
    std::string note;
    std::vector<std::string> files;
    ReadSent(&note, &files);
    // "Plain words" has 11 characters, so the twelfth must be the line end. A converter that took
    // the last character for a terminator would lose the "s".
    EXPECT_EQ(note.substr(0, 12), "Plain words\r");  // the last character stays
    EXPECT_TRUE(files.empty());
}

TEST_F(HandlerReceiveTest, WithoutTheTypeOnTheDeviceNoRequestGoes) {
    RegisterOnDevice(false);
    ScriptedOutboxMessage message;
    message.subject = u"no type";
    message.to = u"bob@example.com";
    message.body = "x";
    message.attachments = {{u"a.txt", "a", true}};
    EXPECT_EQ(SendOutbox(message), SYNC_E_ITEM_NOT_KEPT);
    // Not even an open or close is sent, yet the message itself still reaches Sent Items without
    // its attachment.
    EXPECT_TRUE(m_device.Requests().empty());
    EXPECT_EQ(m_mail.Messages(m_sent).size(), 1u);
}

TEST_F(HandlerReceiveTest, DeleteObjSucceedsOnlyWhenTheMessageIsGoneAndNeverDeletesTwice) {
    const MESSAGEID kept = AddMessage(m_inbox, "to delete", MakeTime(2024, 5, 10));
    const MESSAGEID other = AddMessage(m_inbox, "delete fails", MakeTime(2024, 5, 10));
    std::vector<HREPLITEM> items = Enumerate(m_pStore, m_hFolder);
    ASSERT_EQ(items.size(), 2u);
    // The order of enumeration is not relied on; the message id decides which handle is which.
    HREPLITEM hKept = CMailItem::FromHandle(items[0])->GetMessageId() == kept ? items[0] : items[1];
    HREPLITEM hOther = hKept == items[0] ? items[1] : items[0];
    // An empty state is enough: it gives DeleteObj something to remove, which the lookup after the
    // call confirms.
    CMailFolder::FromHandle(m_hFolder)->FileDeviceState(CMailItem::FromHandle(hKept), MAILDEVICESTATE{});

    REPLSETUP setup = {};
    setup.cbStruct = sizeof setup;
    setup.hFolder = m_hFolder;
    setup.hItem = hKept;
    EXPECT_EQ(m_pHandler->DeleteObj(&setup), S_OK);
    EXPECT_EQ(CMailFolder::FromHandle(m_hFolder)->FindDeviceState(CMailItem::FromHandle(hKept)), nullptr);
    qb::MailMessageInfo info;
    ASSERT_EQ(m_mail.GetInfo(kept, &info), S_OK);
    // Deleting moves the message to Deleted Items rather than erasing it, so its id can still be
    // looked up.
    EXPECT_EQ(info.folder, m_mail.SpecialFolder(FOLDER_DELETED));

    // Asked again (a session that ended before its answer was kept): the
    // move is done, and Deleted Items keep the message.
    EXPECT_EQ(m_pHandler->DeleteObj(&setup), S_OK);
    ASSERT_EQ(m_mail.GetInfo(kept, &info), S_OK);
    EXPECT_EQ(info.folder, m_mail.SpecialFolder(FOLDER_DELETED));
    // When Deleted Items cannot be looked into, nothing is deleted.
    {
        // The handler cannot tell here whether the message was already moved. It has to report
        // failure instead of deleting on a guess, and the message must still exist afterwards.
        qb::ScopedFault fault("GetMessageProps", static_cast<DWORD>(E_FAIL));
        EXPECT_TRUE(FAILED(m_pHandler->DeleteObj(&setup)));
    }
    ASSERT_EQ(m_mail.GetInfo(kept, &info), S_OK);

    ASSERT_EQ(m_mail.Remove(kept), S_OK);
    // A message that no longer exists anywhere counts as deleted, so repeating the request
    // succeeds.
    EXPECT_EQ(m_pHandler->DeleteObj(&setup), S_OK) << "already gone";

    setup.hItem = hOther;
    {
        // This time the delete call itself fails. The error must reach the caller, and the message
        // must still be in the Inbox.
        qb::ScopedFault fault("MAPIDeleteMail", MAPI_E_FAILURE);
        EXPECT_TRUE(FAILED(m_pHandler->DeleteObj(&setup)));
    }
    ASSERT_EQ(m_mail.GetInfo(other, &info), S_OK);
    EXPECT_EQ(info.folder, m_inbox);
}

}  // namespace
