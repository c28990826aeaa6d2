// The sync-data requests of "Message" against a device message with a body
// and attachments, and the Message mutex they and the object handler hold.
#include "provider_util.h"
#include "shared/ChangeDbDefs.h"

#include <qb/faults.h>
#include <win/kernel.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using namespace tstest;


std::vector<BYTE> Record(DWORD kind, DWORD size, DWORD number, const std::u16string& name) {
    ATTACHRECORD r{};
    r.dwKind = kind;
    r.dwSize = size;
    r.dwNumber = number;
    SetAttachRecordName(&r, name.c_str());
    std::vector<BYTE> bytes(ATTACH_RECORD_SIZE);
    WriteAttachRecord(r, bytes.data());
    return bytes;
}

// Whether another thread could take the Message mutex right now (it
// releases it again at once).
bool MessageMutexIsFree() {
    bool free = false;
    std::thread other([&] {
        qb::MachineScope device(qb::Device());
        HANDLE m = CreateMutexW(nullptr, FALSE, CHGDB_MESSAGE_MUTEX);
        DWORD wait = WaitForSingleObject(m, 0);
        free = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (free) ReleaseMutex(m);
        CloseHandle(m);
    });
    other.join();
    return free;
}

class SyncData : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        MakeStore();
        message_ = Message(inbox_, {qb::props::Text(PR_SUBJECT_W, u"with files"), qb::props::Text(PR_BODY_W, u"cut bo"),
                                    qb::props::Long(PR_MSG_STATUS, 0x00101000)});
        for (const auto& [name, content] : {std::pair<const char16_t*, std::vector<BYTE>>{u"one.txt", {1, 1}},
                                            {u"two.bin", {2, 2, 2, 2}}}) {
            std::vector<BYTE> data = content;
            SPropValue v[3] = {qb::props::Text(PR_ATTACH_FILENAME_W, name),
                               qb::props::Long(PR_ATTACH_SIZE, static_cast<ULONG>(data.size())),
                               qb::props::Binary(PR_ATTACH_DATA_BIN, data)};
            ULONG num = 0;
            ASSERT_EQ(qb::mapi::AddAttachment(message_, v, 3, &num), S_OK);
        }
        ASSERT_NE(Init(u"Message"), nullptr);
    }
    HRESULT Send(BOOL set, UINT code, std::vector<BYTE>& data, UINT* cb = nullptr) {
        SDREQUEST r = Request(u"Message", set, code, data.empty() ? nullptr : data.data(),
                              cb ? *cb : static_cast<UINT>(data.size()));
        HRESULT hr = syncData_(&r);
        if (cb) *cb = r.cbData;
        return hr;
    }
    HRESULT Open(const qb::mapi::EntryId& id) {
        std::vector<BYTE> data = id;
        return Send(TRUE, SYNC_MSG_OPEN, data);
    }
    HRESULT Close(DWORD status) {
        std::vector<BYTE> data(4);
        WriteLE32(data.data(), status);
        return Send(TRUE, SYNC_MSG_CLOSE, data);
    }
    std::vector<BYTE> AttachContent(ULONG num) {
        IMessage* m = OpenMessage(message_);
        IAttach* a = nullptr;
        EXPECT_EQ(m->OpenAttach(num, nullptr, 0, &a), S_OK);
        SizedSPropTagArray(1, tags) = {1, {PR_ATTACH_DATA_BIN}};
        ULONG c = 0;
        LPSPropValue v = nullptr;
        a->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &c, &v);
        std::vector<BYTE> out;
        if (v[0].ulPropTag == PR_ATTACH_DATA_BIN) out.assign(v[0].Value.bin.lpb, v[0].Value.bin.lpb + v[0].Value.bin.cb);
        MAPIFreeBuffer(v);
        a->Release();
        m->Release();
        return out;
    }

    qb::mapi::EntryId message_;
};

TEST_F(SyncData, CodesOneToFiveWorkOnTheOpenMessageWhileTheMutexIsHeld) {
    // The size question of code 5 needs no open message.
    std::vector<BYTE> none;
    UINT cb = 0;
    EXPECT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, none, &cb), S_OK);
    EXPECT_EQ(cb, ATTACH_RECORD_SIZE);

    ASSERT_TRUE(MessageMutexIsFree());
    ASSERT_EQ(Open(message_), S_OK);
    EXPECT_FALSE(MessageMutexIsFree());

    // 4 then 5: attachment 2 is written to a file of the record's name.
    std::vector<BYTE> kept = Record(ATTACH_KIND_CONTENT, 4, 2, u"two.bin");
    EXPECT_EQ(Send(TRUE, SYNC_MSG_SET_ATTACHMENT, kept), S_OK);
    std::vector<BYTE> answer(ATTACH_RECORD_SIZE, 0xCC);
    cb = ATTACH_RECORD_SIZE;
    ASSERT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, answer, &cb), S_OK);
    ATTACHRECORD got;
    ReadAttachRecord(answer.data(), &got);
    EXPECT_EQ(got.dwKind, ATTACH_KIND_CONTENT);
    EXPECT_EQ(got.dwSize, 4u);
    EXPECT_EQ(got.dwNumber, 2u);
    EXPECT_EQ(std::u16string(got.szName), TempPath(u"two.bin"));
    std::vector<BYTE> file;
    ASSERT_TRUE(ReadDeviceFile(TempPath(u"two.bin"), &file));
    EXPECT_EQ(file, (std::vector<BYTE>{2, 2, 2, 2}));
    // The kept record keeps its own name: asking again works the same way.
    ASSERT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, answer, &cb), S_OK);

    // 3: the whole text body, then attachment 1's content; the files go.
    const std::vector<BYTE> body = Utf16Bytes(u"cut body, now whole", true);
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"body.txt"), body));
    std::vector<BYTE> put = Record(ATTACH_KIND_CONTENT, static_cast<DWORD>(body.size()), 0, u"body.txt");
    EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), S_OK);
    EXPECT_EQ(Prop(message_, PR_BODY_W), body);
    EXPECT_FALSE(DeviceFileExists(TempPath(u"body.txt")));
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"one.txt"), {9, 9, 9}));
    put = Record(ATTACH_KIND_CONTENT, 3, 1, u"one.txt");
    EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), S_OK);
    EXPECT_EQ(AttachContent(1), (std::vector<BYTE>{9, 9, 9}));
    // A record of kind 32 puts nothing and leaves its file.
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"one.txt"), {5}));
    put = Record(ATTACH_KIND_NAME, 1, 1, u"one.txt");
    EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), S_OK);
    EXPECT_TRUE(DeviceFileExists(TempPath(u"one.txt")));
    EXPECT_EQ(AttachContent(1), (std::vector<BYTE>{9, 9, 9}));

    // 2: the status, and the mutex is free again.
    EXPECT_EQ(Close(0), S_OK);
    EXPECT_EQ(Prop(message_, PR_MSG_STATUS), (std::vector<BYTE>{0, 0, 0, 0}));
    EXPECT_TRUE(MessageMutexIsFree());
    // Without an open message: E_FAIL, and still nothing held.
    EXPECT_EQ(Close(5), E_FAIL);
    EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), E_FAIL);
    EXPECT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, answer, &cb), E_FAIL);
    EXPECT_TRUE(MessageMutexIsFree());
}

TEST_F(SyncData, HostileNamesAndShortBuffersAreRefusedAndTouchNothing) {
    ASSERT_EQ(Open(message_), S_OK);
    const std::vector<BYTE> bodyBefore = Prop(message_, PR_BODY_W);
    ASSERT_TRUE(WriteDeviceFile(u"\\keep.txt", {4, 4}));
    for (const std::u16string& name : {std::u16string(u"..\\keep.txt"), std::u16string(u"\\keep.txt"),
                                       std::u16string(u"C:keep.txt"), std::u16string(259, u'k')}) {
        std::vector<BYTE> put = Record(ATTACH_KIND_CONTENT, 2, 0, name);
        EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), E_INVALIDARG);
        std::vector<BYTE> kept = Record(ATTACH_KIND_CONTENT, 2, 1, name);
        EXPECT_EQ(Send(TRUE, SYNC_MSG_SET_ATTACHMENT, kept), S_OK);
        std::vector<BYTE> answer(ATTACH_RECORD_SIZE, 0xCC);
        UINT cb = ATTACH_RECORD_SIZE;
        EXPECT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, answer, &cb), E_INVALIDARG);
        EXPECT_EQ(answer, std::vector<BYTE>(ATTACH_RECORD_SIZE, 0xCC));
    }
    std::vector<BYTE> keep;
    ASSERT_TRUE(ReadDeviceFile(u"\\keep.txt", &keep));
    EXPECT_EQ(keep, (std::vector<BYTE>{4, 4}));
    EXPECT_EQ(Prop(message_, PR_BODY_W), bodyBefore);

    struct Case {
        BOOL set;
        UINT code;
        UINT size;
    } cases[] = {
        {TRUE, SYNC_MSG_PUT_CONTENT, ATTACH_RECORD_SIZE - 1},
        {TRUE, SYNC_MSG_SET_ATTACHMENT, ATTACH_RECORD_SIZE - 1},
        {FALSE, SYNC_MSG_GET_ATTACHMENT, ATTACH_RECORD_SIZE - 1},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> data(c.size, 0xAB);
        UINT cb = c.size;
        EXPECT_EQ(Send(c.set, c.code, data, &cb), E_INVALIDARG) << c.code;
        EXPECT_EQ(cb, c.size) << c.code;
        EXPECT_EQ(data, std::vector<BYTE>(c.size, 0xAB)) << c.code;
    }
    EXPECT_FALSE(MessageMutexIsFree()) << "a refused record ends nothing";

    // A close too short for its status sets none, but it ends the desktop's
    // sequence all the same: the message is closed and the Message mutex
    // released, not held until some later request.
    const std::vector<BYTE> statusBefore = Prop(message_, PR_MSG_STATUS);
    std::vector<BYTE> shortStatus(3, 0xAB);
    UINT cb = 3;
    EXPECT_EQ(Send(TRUE, SYNC_MSG_CLOSE, shortStatus, &cb), E_INVALIDARG);
    EXPECT_EQ(Prop(message_, PR_MSG_STATUS), statusBefore);
    EXPECT_TRUE(MessageMutexIsFree());
    EXPECT_EQ(Close(0), E_FAIL) << "nothing is open any more";
}

TEST_F(SyncData, FileFailuresAreReportedNotAnsweredAsSuccess) {
    ASSERT_EQ(Open(message_), S_OK);
    std::vector<BYTE> kept = Record(ATTACH_KIND_CONTENT, 4, 2, u"two.bin");
    ASSERT_EQ(Send(TRUE, SYNC_MSG_SET_ATTACHMENT, kept), S_OK);
    std::vector<BYTE> answer(ATTACH_RECORD_SIZE, 0xCC);
    UINT cb = ATTACH_RECORD_SIZE;
    {
        qb::ScopedFault noFile("CreateFile", ERROR_DISK_FULL);
        EXPECT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, answer, &cb), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    }
    {
        qb::ScopedFault noWrite("WriteFile", ERROR_DISK_FULL);
        EXPECT_EQ(Send(FALSE, SYNC_MSG_GET_ATTACHMENT, answer, &cb), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    }
    EXPECT_FALSE(DeviceFileExists(TempPath(u"two.bin")));
    EXPECT_EQ(answer, std::vector<BYTE>(ATTACH_RECORD_SIZE, 0xCC));

    // Code 3: a failed commit keeps the file and the old content; an empty
    // file is empty content.
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"one.txt"), {9, 9, 9}));
    std::vector<BYTE> put = Record(ATTACH_KIND_CONTENT, 3, 1, u"one.txt");
    {
        qb::ScopedFault noCommit("IMAPIProp::CommitStream", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK));
        EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), MAPI_E_NOT_ENOUGH_DISK);
    }
    EXPECT_TRUE(DeviceFileExists(TempPath(u"one.txt")));
    EXPECT_EQ(AttachContent(1), (std::vector<BYTE>{1, 1}));
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"one.txt"), {}));
    EXPECT_EQ(Send(TRUE, SYNC_MSG_PUT_CONTENT, put), S_OK);
    EXPECT_TRUE(AttachContent(1).empty());
    EXPECT_FALSE(DeviceFileExists(TempPath(u"one.txt")));
    EXPECT_TRUE(FAILED(Send(TRUE, SYNC_MSG_PUT_CONTENT, put)));  // the file is gone now
    EXPECT_EQ(Close(0), S_OK);
}

TEST_F(SyncData, RepeatedOpensAndDroppedHandlersNeverLeaveTheMutexHeld) {
    const qb::mapi::EntryId second = Message(inbox_, {qb::props::Text(PR_SUBJECT_W, u"second")});
    // Two opens without a close: the first message is let go, the second
    // gets the status, and one close frees the mutex.
    ASSERT_EQ(Open(message_), S_OK);
    ASSERT_EQ(Open(second), S_OK);
    EXPECT_EQ(Close(0x42), S_OK);
    EXPECT_EQ(Prop(second, PR_MSG_STATUS), (std::vector<BYTE>{0x42, 0, 0, 0}));
    EXPECT_EQ(Prop(message_, PR_MSG_STATUS), (std::vector<BYTE>{0, 0x10, 0x10, 0}));
    EXPECT_TRUE(MessageMutexIsFree());

    // An open of something that cannot be opened holds the mutex until the
    // close all the same.
    std::vector<BYTE> junk = {1, 2, 3};
    EXPECT_TRUE(FAILED(Send(TRUE, SYNC_MSG_OPEN, junk)));
    EXPECT_FALSE(MessageMutexIsFree());
    EXPECT_EQ(Close(0), E_FAIL);
    EXPECT_TRUE(MessageMutexIsFree());

    // The object handler: two write setups hold it once; a handler released
    // between its write setup and reset lets it go.
    IReplObjHandler* h = Init(u"Message");
    ASSERT_NE(h, nullptr);
    REPLSETUP write{};
    write.cbStruct = sizeof write;
    EXPECT_EQ(h->Setup(&write), S_OK);
    EXPECT_EQ(h->Setup(&write), S_OK);
    EXPECT_FALSE(MessageMutexIsFree());
    EXPECT_EQ(h->Reset(&write), S_OK);
    EXPECT_TRUE(MessageMutexIsFree());
    h->AddRef();
    EXPECT_EQ(h->Setup(&write), S_OK);
    EXPECT_FALSE(MessageMutexIsFree());
    handlers_.erase(std::find(handlers_.begin(), handlers_.end(), h));
    h->Release();
    h->Release();
    EXPECT_TRUE(MessageMutexIsFree());

    // Termination with an open message lets go of both.
    ASSERT_EQ(Open(message_), S_OK);
    EXPECT_FALSE(MessageMutexIsFree());
    EXPECT_TRUE(initObjType_(nullptr, nullptr, 0));
    EXPECT_TRUE(MessageMutexIsFree());
}

}  // namespace
