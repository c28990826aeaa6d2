// Files in the device's temporary folder: which names the desktop may use,
// and the copies between files and streams with their failures.
#include "TempFiles.h"
#include "tessaril_util.h"

#include <qb/faults.h>

namespace {

using namespace tstest;

// These tests never call MakeStore, so no message store exists here; names are only turned into
// paths and no file is written.
class TempFiles : public DeviceTest {};

TEST_F(TempFiles, OnlyBareNamesThatFitBecomePaths) {
    const std::u16string folder = TempFolder();
    // 259 counts the path's characters without its NUL. A folder of 6 characters, such as
    // "\Temp\", would leave 253 for the name; the cases try a name of exactly that room and one of
    // a character more.
    const size_t room = 259 - folder.size();  // characters a name may have
    struct Case {
        std::u16string name;
        bool ok;
    } cases[] = {
        {u"a.txt", true},
        {u"0000002a.body", true},
        {u"name with spaces (2).doc", true},
        {std::u16string(room, u'n'), true},
        {std::u16string(room + 1, u'n'), false},
        {u"", false},
        {u".", false},
        {u"..", false},
        {u"..\\Windows\\x.dll", false},
        {u"\\Windows\\x.dll", false},
        {u"sub/x.txt", false},
        {u"C:x.txt", false},
        {u"a.txt:stream", false},
        {u"a*.txt", false},
        {u"a\u0001.txt", false},
    };
    for (const Case& c : cases) {
        WCHAR path[TEMP_PATH_CHARS];
        HRESULT hr = MakeTempPath(c.name.c_str(), path);
        EXPECT_EQ(SUCCEEDED(hr), c.ok) << c.name.size();
        if (c.ok) {
            EXPECT_EQ(std::u16string(path), folder + c.name);
        } else {
            EXPECT_EQ(hr, E_INVALIDARG);
            // path is not initialised before the call, so this NUL is expected from MakeTempPath
            // itself: a refused name must leave an empty string, not half a path.
            EXPECT_EQ(path[0], 0);
        }
    }
}

// Each test gets a message that already has a body, held open for the whole test. Copy writes
// through that message, while Prop reads the stored property by entry id, so the checks see what
// was really committed.
class FileToStream : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        MakeStore();
        message_ = Message(inbox_, {});
        msg_ = OpenMessage(message_);
        ASSERT_NE(msg_, nullptr);
        SPropValue body{};
        body.ulPropTag = PR_BODY_W;
        // At 29 characters this is far longer than the three of "new", so a copy that failed to
        // cut the stream to the file's size would leave a tail and fail the exact comparison.
        body.Value.lpszW = const_cast<LPWSTR>(u"an older and much longer body");
        ASSERT_EQ(msg_->SetProps(1, &body, nullptr), S_OK);
    }
    void TearDown() override {
        // The message belongs to the session that the base TearDown logs off, so it must be
        // released first. It is null when SetUp stopped early.
        if (msg_) msg_->Release();
        DeviceTest::TearDown();
    }
    // Opens a new stream for each call and releases it before returning, so one test can copy
    // several times without a position left over from the last copy. With consumed null,
    // CopyFileToStream deletes the file itself.
    HRESULT Copy(const std::u16string& name, std::vector<std::u16string>* consumed = nullptr) {
        IStream* stream = nullptr;
        EXPECT_EQ(msg_->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, reinterpret_cast<IUnknown**>(&stream)),
                  S_OK);
        HRESULT hr = CopyFileToStream(name.c_str(), stream, consumed);
        stream->Release();
        return hr;
    }

    qb::mapi::EntryId message_;
    IMessage* msg_ = nullptr;
};

TEST_F(FileToStream, TheStreamHoldsExactlyTheFileWhichIsThenDeleted) {
    const std::vector<BYTE> text = Utf16Bytes(u"new", true);
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"b.txt"), text));
    EXPECT_EQ(Copy(u"b.txt"), S_OK);
    EXPECT_EQ(Prop(message_, PR_BODY_W), text);
    EXPECT_FALSE(DeviceFileExists(TempPath(u"b.txt")));

    // An empty file is empty content, not a failure.
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"empty.txt"), {}));
    EXPECT_EQ(Copy(u"empty.txt"), S_OK);
    EXPECT_TRUE(Prop(message_, PR_BODY_W).empty());
    EXPECT_FALSE(DeviceFileExists(TempPath(u"empty.txt")));

    // With a list of consumed files the caller deletes them later.
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"c.txt"), text));
    std::vector<std::u16string> consumed;
    EXPECT_EQ(Copy(u"c.txt", &consumed), S_OK);
    // The list holds the full path, not the bare name that was passed in, so the caller can delete
    // by it directly.
    EXPECT_EQ(consumed, std::vector<std::u16string>{TempPath(u"c.txt")});
    EXPECT_TRUE(DeviceFileExists(TempPath(u"c.txt")));
}

TEST_F(FileToStream, FailuresAreReportedAndTheFileStays) {
    const std::vector<BYTE> text = Utf16Bytes(u"new", true);
    const std::vector<BYTE> before = Prop(message_, PR_BODY_W);
    ASSERT_TRUE(WriteDeviceFile(TempPath(u"b.txt"), text));
    struct Case {
        const char* fault;
        DWORD error;
    } cases[] = {
        {"CreateFileMapping", ERROR_NOT_ENOUGH_MEMORY},
        {"MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY},
        {"IMAPIProp::CommitStream", static_cast<DWORD>(MAPI_E_NOT_ENOUGH_DISK)},
    };
    // One file serves all three cases, which works only because each failure must leave it in
    // place. The fault lasts for one pass of the loop.
    for (const Case& c : cases) {
        qb::ScopedFault fault(c.fault, c.error);
        EXPECT_TRUE(FAILED(Copy(u"b.txt"))) << c.fault;
        EXPECT_TRUE(DeviceFileExists(TempPath(u"b.txt"))) << c.fault;
        EXPECT_EQ(Prop(message_, PR_BODY_W), before) << c.fault;
    }

    HRESULT missing = Copy(u"missing.txt");
    EXPECT_TRUE(FAILED(missing));
    // FAILED alone cannot tell an absent file from an unreadable one; IsMissingFile must recognise
    // the code that the copy returns.
    EXPECT_TRUE(IsMissingFile(missing));

    // A hostile name reads and deletes nothing, not even a file it names.
    ASSERT_TRUE(WriteDeviceFile(u"\\keep.txt", text));
    // With a temporary folder directly under the root, this name would lead to the file just
    // written: "\Temp\..\keep.txt" is "\keep.txt".
    EXPECT_EQ(Copy(u"..\\keep.txt"), E_INVALIDARG);
    EXPECT_TRUE(DeviceFileExists(u"\\keep.txt"));
    EXPECT_EQ(Prop(message_, PR_BODY_W), before);
}

TEST_F(FileToStream, StreamToFileReportsFailuresAndLeavesNoPartialFile) {
    // 3000 bytes need more than one write, which the last fault below depends on. The values wrap
    // at 256, so byte 256 is 0 again.
    std::vector<BYTE> content(3000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<BYTE>(i);
    IStream* stream = SHCreateMemStream(content.data(), static_cast<UINT>(content.size()));
    ASSERT_NE(stream, nullptr);
    const BYTE mark[3] = {0xEF, 0xBB, 0xBF};
    const std::u16string path = TempPath(u"out.bin");
    ASSERT_EQ(WriteStreamToFile(stream, path.c_str(), mark, 3), S_OK);
    std::vector<BYTE> got, expected(mark, mark + 3);
    expected.insert(expected.end(), content.begin(), content.end());
    ASSERT_TRUE(ReadDeviceFile(path, &got));
    EXPECT_EQ(got, expected);

    {
        qb::ScopedFault fault("CreateFile", ERROR_DISK_FULL);
        // The copy above read the stream to its end. Without going back to the start, a further
        // copy would find nothing to read.
        LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(WriteStreamToFile(stream, TempPath(u"none.bin").c_str()), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        EXPECT_FALSE(DeviceFileExists(TempPath(u"none.bin")));
    }
    {
        // The 1 lets one write succeed, so a file with some content already exists when the disk
        // is full. That partial file must be gone afterwards.
        qb::ScopedFault fault("WriteFile", ERROR_DISK_FULL, 1);  // the second chunk fails
        LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(WriteStreamToFile(stream, TempPath(u"part.bin").c_str()), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        EXPECT_FALSE(DeviceFileExists(TempPath(u"part.bin")));
    }
    stream->Release();
}

}  // namespace
