// UpdateItem pushes what the device asked for (the body, the attachment
// contents) through the sync-data sequence and leaves no copy of the mail
// on the desktop.
#include "MailFixture.h"
#include "PacketBuilder.h"

#include <MailFolder.h>
#include <MailItem.h>
#include <MailPacket.h>

#include <desktop/rapifiles.h>
#include <qb/faults.h>
#include <qb/mailstore.h>
#include <qb/text.h>
#include <qb/world.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Goes through WriteAttachRecord, so the tests use the same byte layout that the provider reads.
// The kind is passed as a raw number, because the tests file kinds as the device would send them.
std::vector<BYTE> Record(DWORD kind, DWORD size, const std::u16string& name) {
    ATTACHRECORD record = {};
    record.dwKind = kind;
    record.dwSize = size;
    SetAttachRecordName(&record, name.c_str());
    std::vector<BYTE> bytes(ATTACH_RECORD_SIZE);
    WriteAttachRecord(record, bytes.data());
    return bytes;
}

ATTACHRECORD ReadRecord(const std::vector<BYTE>& bytes) {
    ATTACHRECORD record = {};
    // Data too short for a record gives an all-zero one, so a wrong request fails the field checks
    // instead of being read past its end.
    if (bytes.size() >= ATTACH_RECORD_SIZE) ReadAttachRecord(bytes.data(), &record);
    return record;
}

// The size of a file in the device's temporary folder; -1 when missing.
LONGLONG DeviceFileSize(const std::u16string& name) {
    WCHAR temp[MAX_PATH] = {};
    CeGetTempPath(MAX_PATH, temp);
    // The name is appended directly, which relies on the temporary path ending in a backslash.
    HANDLE h = CeCreateFile((std::u16string(temp) + name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const DWORD size = CeGetFileSize(h, nullptr);
    CeCloseHandle(h);
    // The unsigned size is widened to 64 bits, so no size can be mistaken for the -1 of a file
    // that is not there.
    return size;
}

// What the desktop's temporary folder holds.
std::set<std::string> DesktopTempEntries() {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    std::string host;
    std::set<std::string> entries;
    // A temporary folder that does not exist yet counts as empty, so a test can take its first
    // snapshot before anything has used the folder.
    if (!qb::Desktop().HostPathA(temp, &host) || !std::filesystem::exists(host)) return entries;
    // Directories are listed along with files, so a leftover empty subfolder also makes the before
    // and after sets differ.
    for (const auto& e : std::filesystem::recursive_directory_iterator(host)) entries.insert(e.path().string());
    return entries;
}

// Holds one message with two attachments and an item for it built from bytes. A test files a
// device record for that item, calls UpdateItem, and then reads m_pNotify->m_requests, where the
// fixture keeps what was sent to the device, in order.
class UpdateTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        SetClock(2026, 5, 10, 12);
        qb::MailFields fields;
        fields.from = {"Ann", "ann@example.com"};
        fields.to = {{"", "user@example.com"}};
        fields.subject = "Report";
        fields.text = "The report is attached.";
        // The two sizes differ, so a pushed record can be told from the other by size alone.
        fields.attachments = {{"report.txt", "text/plain", std::string(3000, 'r')},
                              {"figures.csv", "text/csv", std::string(100, 'f')}};
        qb::AddOptions options;
        options.received = MakeTime(2026, 5, 10);
        ASSERT_EQ(m_mail.AddMessage(m_inbox, fields, options, &m_id), S_OK);

        m_pStore = NewStore();
        ASSERT_EQ(Initialize(m_pStore), S_OK);
        m_hFolder = OpenFolder(m_pStore);
        std::vector<BYTE> bytes = ItemBytes(m_id, m_inbox, MakeTime(2026, 5, 10), 1);
        m_hItem = m_pStore->BytesToObject(bytes.data(), 26);
        Own(m_hItem);
    }
    // Files a device record straight into the folder, without a packet and its handler. The record
    // is tied to m_hItem, so UpdateItem must be called with that same item.
    void File(DWORD status, std::vector<std::vector<BYTE>> records) {
        MAILDEVICESTATE state;
        state.dwStatus = status;
        state.dwFolderTag = 0x81060102;
        // The first four bytes are the length, 4 in little-endian order, and the rest are the id
        // itself. The open request is expected to carry the id without that length.
        const BYTE entry[] = {4, 0, 0, 0, 0xE1, 0xE2, 0xE3, 0xE4};
        state.entryId = entry;
        for (const auto& r : records) {
            MAILATTACHRECORD raw;
            // The copy does not check the length, so a record must fit into raw. Record() gives
            // exactly ATTACH_RECORD_SIZE bytes.
            std::copy(r.begin(), r.end(), raw.begin());
            state.attachments.push_back(raw);
        }
        CMailFolder::FromHandle(m_hFolder)->FileDeviceState(CMailItem::FromHandle(m_hItem), std::move(state));
    }
    std::vector<UINT> Codes() const {
        std::vector<UINT> codes;
        for (const auto& r : m_pNotify->m_requests) codes.push_back(r.code);
        return codes;
    }

    MESSAGEID m_id = 0;
    IReplStore2* m_pStore = nullptr;
    HREPLFLD m_hFolder = nullptr;
    HREPLITEM m_hItem = nullptr;
};

}  // namespace

TEST_F(UpdateTest, TheWholeMessagePushesBodyAndEveryFileItHas) {
    const auto before = DesktopTempEntries();
    // The last record names a file the message does not have, so at most two of the three can be
    // served. All are of kind 32, which the attachments-only test does not push; here they go
    // because 0x1000 asks for the whole message.
    File(0x1000 | 0x100000 | 0x04000000,
         {Record(32, 3000, u"report.txt"), Record(32, 100, u"figures.csv"), Record(32, 5, u"lost.bin")});
    m_pStore->UpdateItem(m_hFolder, m_hItem, nullptr);

    // The order is the protocol: open, then the body, then the files in the order of the message,
    // then close. The close comes last because its status tells what was served.
    ASSERT_EQ(Codes(), (std::vector<UINT>{SYNC_MSG_OPEN, SYNC_MSG_PUT_CONTENT, SYNC_MSG_PUT_CONTENT,
                                          SYNC_MSG_PUT_CONTENT, SYNC_MSG_CLOSE}));
    for (const auto& r : m_pNotify->m_requests) {
        EXPECT_EQ(r.type, "Message");
        EXPECT_TRUE(r.fSet);
    }
    EXPECT_EQ(m_pNotify->m_requests[0].data, (std::vector<BYTE>{0xE1, 0xE2, 0xE3, 0xE4}));

    const std::string text = "The report is attached.";
    const ATTACHRECORD body = ReadRecord(m_pNotify->m_requests[1].data);
    EXPECT_EQ(body.dwKind, ATTACH_KIND_CONTENT);
    // The text has 23 characters, sent as UTF-16 with a closing NUL unit: 2 * 23 + 2 = 48 bytes.
    EXPECT_EQ(body.dwSize, 2 * text.size() + 2);
    // The body has no file name of its own, so it travels under the message id in decimal.
    EXPECT_EQ(std::u16string(body.szName), qb::ToUtf16(std::to_string(m_id)));
    EXPECT_EQ(DeviceFileSize(body.szName), static_cast<LONGLONG>(body.dwSize));

    const ATTACHRECORD first = ReadRecord(m_pNotify->m_requests[2].data);
    const ATTACHRECORD second = ReadRecord(m_pNotify->m_requests[3].data);
    EXPECT_EQ(first.dwKind, ATTACH_KIND_CONTENT);
    EXPECT_EQ(first.dwSize, 3000u);
    EXPECT_EQ(std::u16string(first.szName), u"report.txt");
    EXPECT_EQ(DeviceFileSize(first.szName), 3000);
    EXPECT_EQ(second.dwSize, 100u);
    EXPECT_EQ(std::u16string(second.szName), u"figures.csv");

    // Two of three records were served: "not every attachment" stays; the
    // body and attachment requests are answered.
    BYTE status[4];
    // The copy is not bounded, so the close request must carry no more than four bytes. Of the
    // filed 0x04101000, 0x04000000 comes back.
    std::copy(m_pNotify->m_requests[4].data.begin(), m_pNotify->m_requests[4].data.end(), status);
    EXPECT_EQ(ReadLE32(status), 0x04000000u);
    EXPECT_EQ(CMailFolder::FromHandle(m_hFolder)->FindDeviceState(CMailItem::FromHandle(m_hItem)), nullptr);
    EXPECT_EQ(DesktopTempEntries(), before) << "no copy of the mail stays on the desktop";
}

// The device asks for the whole of a message whose file is not whole: the
// write fails (the device keeps asking, and the next session tries again),
// the manager is told which message, the store which file, and nothing of
// it goes to the device. Put back whole, it goes whole.
TEST_F(UpdateTest, AWholeMessageWhoseFileIsNotWholeFailsNamedAndSendsNothing) {
    char name[16];
    // The store names a message file by its id in eight upper-case hex digits. With the extension
    // and the NUL that makes 13 characters, which fit the buffer.
    std::snprintf(name, sizeof name, "%08X.eml", m_id);
    std::string host;
    ASSERT_TRUE(qb::Desktop().HostPath(m_mail.Folder(), &host));
    const std::string path = host + "/Inbox/" + name;
    // The original bytes are kept because every damaged form is cut from them and the last part of
    // the test writes them back.
    const std::string whole = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_FALSE(whole.empty());
    // Truncating matters: without it a shorter content would leave the tail of the previous one in
    // the file.
    auto write = [&](const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; };

    std::vector<BYTE> records = Record(32, 3000, u"report.txt");
    const std::vector<BYTE> second = Record(32, 100, u"figures.csv");
    // Both records travel as one block, end to end, and the count of 2 in the packet must agree
    // with it.
    records.insert(records.end(), second.begin(), second.end());
    PacketBuilder packet;
    packet.Marker(MAIL_FOLDER_INBOX)
        .U32(PR_MESSAGE_FLAGS, 0x11)
        .U32(PR_MSG_STATUS, 0x1000 | 0x200000 | 0x04000000)
        .Block(PR_ENTRYID, {0xE1, 0xE2, 0xE3, 0xE4})
        .U32(PR_ATTACH_NUM, 2)
        .Block(PR_ATTACH_DATA_BIN, records);
    IReplObjHandler* pHandler = static_cast<IReplObjHandler*>(m_handlers.back());
    // Takes the path of a real session: Setup, SetPacket, Reset. The record reaches the folder
    // through the handler here, and not through File().
    auto setPacket = [&] {
        REPLSETUP setup = {};
        setup.cbStruct = sizeof setup;
        setup.hFolder = m_hFolder;
        setup.hItem = m_hItem;
        pHandler->Setup(&setup);
        std::vector<BYTE> bytes = packet.Bytes();
        const HRESULT hr = pHandler->SetPacket(bytes.data(), static_cast<DWORD>(bytes.size()));
        pHandler->Reset(&setup);
        // The handler may put another item into the setup. Such an item has to be owned here,
        // while m_hItem already is and must not be registered twice.
        if (setup.hItem != m_hItem) Own(setup.hItem);
        return hr;
    };

    // In the last case the hex escape ends at the g because g is no hex digit. A word starting
    // with a letter from a to f would be drawn into the escape.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {{"cut short", whole.substr(0, whole.size() / 2)},
                 {"emptied", ""},
                 {"head damaged", "\x01garbage" + whole.substr(9)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        // Cleared per case, so the comparison below sees the one line this case caused.
        m_pNotify->m_status.clear();
        EXPECT_EQ(setPacket(), SYNC_E_OBJECT_UNREADABLE);
        EXPECT_EQ(m_pNotify->m_status, (std::vector<std::string>{"the desktop's copy of \"Report\" cannot be read"}));
        EXPECT_EQ(CMailFolder::FromHandle(m_hFolder)->FindDeviceState(CMailItem::FromHandle(m_hItem)), nullptr);
        // The failed write filed no record, so UpdateItem finds nothing to serve and does not even
        // open the sync-data sequence.
        m_pStore->UpdateItem(m_hFolder, m_hItem, nullptr);
        EXPECT_TRUE(m_pNotify->m_requests.empty()) << "nothing went to the device";
        // Taking the notes also empties the list, which is why each case finds exactly one.
        const std::vector<std::string> notes = qb::TakeUnreadableMessageFiles(qb::Desktop());
        ASSERT_EQ(notes.size(), 1u);
        // Checks that the note starts with the path and leaves the wording of the damage open,
        // since it may differ between the cases.
        EXPECT_EQ(notes[0].rfind(path + " is ", 0), 0u) << notes[0];
    }
    std::filesystem::remove(path);
    EXPECT_EQ(setPacket(), SYNC_E_OBJECT_UNREADABLE) << "gone";
    EXPECT_EQ(qb::TakeUnreadableMessageFiles(qb::Desktop()), (std::vector<std::string>{path + " is missing"}));

    // A read that fails for another reason is no damage and names nothing:
    // no room for the attachment copies is this write's failure all the
    // same (the device asks again).
    write(whole);
    m_pNotify->m_status.clear();
    {
        // The fault lives to the end of this block, so the write after it reads the message
        // normally.
        qb::ScopedFault full("MAPIReadMail", MAPI_E_ATTACHMENT_WRITE_FAILURE);
        EXPECT_EQ(setPacket(), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    }
    EXPECT_TRUE(m_pNotify->m_status.empty());
    EXPECT_EQ(CMailFolder::FromHandle(m_hFolder)->FindDeviceState(CMailItem::FromHandle(m_hItem)), nullptr);

    // The same packet, handler and item now succeed: the earlier failures left nothing behind that
    // blocks a retry.
    EXPECT_EQ(setPacket(), S_OK);
    m_pStore->UpdateItem(m_hFolder, m_hItem, nullptr);
    ASSERT_EQ(Codes(), (std::vector<UINT>{SYNC_MSG_OPEN, SYNC_MSG_PUT_CONTENT, SYNC_MSG_PUT_CONTENT,
                                          SYNC_MSG_PUT_CONTENT, SYNC_MSG_CLOSE}));
    EXPECT_EQ(ReadRecord(m_pNotify->m_requests[2].data).dwSize, 3000u);
    EXPECT_EQ(ReadRecord(m_pNotify->m_requests[3].data).dwSize, 100u);
}

TEST_F(UpdateTest, AttachmentsAloneGoWhenTheDeviceMarkedThem) {
    const auto before = DesktopTempEntries();
    // The two kinds make the difference. With 0x200000 alone, the record of kind 82 is pushed and
    // the one of kind 32 is not, and no body goes because neither 0x1000 nor 0x100000 is set.
    File(0x200000 | 0x04000000, {Record(32, 3000, u"report.txt"), Record(82, 100, u"figures.csv")});
    m_pStore->UpdateItem(m_hFolder, m_hItem, nullptr);
    ASSERT_EQ(Codes(), (std::vector<UINT>{SYNC_MSG_OPEN, SYNC_MSG_PUT_CONTENT, SYNC_MSG_CLOSE}));
    EXPECT_EQ(std::u16string(ReadRecord(m_pNotify->m_requests[1].data).szName), u"figures.csv");
    BYTE status[4];
    std::copy(m_pNotify->m_requests[2].data.begin(), m_pNotify->m_requests[2].data.end(), status);
    EXPECT_EQ(ReadLE32(status), 0x04000000u) << "one of two sent";
    // -1 means the file was never created on the device, which an empty file would not show.
    EXPECT_EQ(DeviceFileSize(u"report.txt"), -1);
    EXPECT_EQ(DesktopTempEntries(), before) << "the copy that was not pushed is deleted too";
}
