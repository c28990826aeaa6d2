// Bodies and attachments moving between the desktop and the device's
// temporary folder over the remote API.
#include <FileTransfer.h>
#include <MailText.h>

#include <desktop/cesvc.h>
#include <desktop/rapifiles.h>
#include <qb/faults.h>
#include <qb/partnership.h>
#include <qb/rapi.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Moves files, memory, streams and text between a simulated desktop and a connected device, then
// checks the returned byte counts, the contents and how many remote calls were made. Device files
// are prepared and read back through the device's own file system, not through the transfer
// functions under test. Faults armed by call name make remote calls fail or fall short; they are
// shared state, so they are cleared after each test. The last tests cover file names and code
// pages.
class TransferTest : public qb::WorldTest {
protected:
    void SetUp() override {
        // A fatal failure in the base SetUp returns only from that function; the wrapper makes
        // this one stop as well.
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        qb::ConnectDevice(0x42);
        WCHAR temp[MAIL_NAME_CHARS];
        ASSERT_TRUE(GetDeviceTempPath(temp));  // the device makes its folder on first use
    }
    void TearDown() override {
        qb::ClearFaults();
        // Checked after every test, so a copy that ends early must close its remote file too.
        EXPECT_EQ(qb::rapi::OpenRemoteFileCount(), 0u);
        WorldTest::TearDown();
    }

    static void WriteLocal(const char* path, const std::string& bytes) {
        HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        // Empty content skips the write, but the file has been created by then; the empty file
        // cases rely on that.
        if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
    }
    static bool ReadDevice(const std::u16string& path, std::string* bytes) {
        // While this object lives, the ordinary file calls below act on the device's file system,
        // so no remote connection is needed.
        qb::MachineScope device(qb::Device());
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // A missing file is a normal answer here, used to prove that no partial file stayed. The
        // ASSERT macros could not be used anyway, as they need a function returning void.
        if (h == INVALID_HANDLE_VALUE) return false;
        bytes->assign(GetFileSize(h, nullptr), '\0');
        DWORD read = 0;
        if (!bytes->empty()) ReadFile(h, bytes->data(), static_cast<DWORD>(bytes->size()), &read, nullptr);
        CloseHandle(h);
        return true;
    }
    static void WriteDevice(const std::u16string& path, const std::string& bytes) {
        qb::MachineScope device(qb::Device());
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        if (!bytes.empty()) WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(h);
    }
    // How many remote writes a call makes (a fault armed far away counts the
    // checks without firing).
    template <class F>
    static int CountCalls(const char* call, F&& f) {
        qb::InjectFault(call, ERROR_WRITE_FAULT, 1000000, 1);
        f();
        const int n = qb::FaultChecks(call);
        qb::ClearFault(call);
        return n;
    }
};

TEST_F(TransferTest, FileCopiesMoveChunksOf65472Bytes) {
    std::string data(200000, '\0');
    // The pattern repeats every 256 bytes, and 65472 is not a multiple of 256: the four chunks
    // start at offsets 0, 192, 128 and 64 within it. A chunk repeated or written out of order
    // therefore shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    WriteLocal("C:\\big.bin", data);
    DWORD copied = 0;
    // 200000 bytes are three chunks of 65472 (196416) and a last one of 3584, so four writes.
    EXPECT_EQ(CountCalls("CeWriteFile", [&] { copied = CopyFileToDevice("C:\\big.bin", u"\\Temp\\big.bin"); }), 4);
    EXPECT_EQ(copied, 200000u);
    std::string back;
    ASSERT_TRUE(ReadDevice(u"\\Temp\\big.bin", &back));
    EXPECT_EQ(back, data);

    // Four reads with data, then the one that finds the end.
    EXPECT_EQ(CountCalls("CeReadFile", [&] { copied = CopyFileFromDevice("C:\\again.bin", u"\\Temp\\big.bin"); }), 5);
    EXPECT_EQ(copied, 200000u);
    // One byte more than a chunk, so the second write carries a single byte.
    EXPECT_EQ(CountCalls("CeWriteFile", [&] { copied = WriteMemoryToDevice(
                                                   reinterpret_cast<const BYTE*>(data.data()), 65473, u"\\Temp\\m"); }),
              2);
    EXPECT_EQ(copied, 65473u);
}

// A stream over a string, counting what is asked of it.
class CStringStream : public IStream {
public:
    explicit CStringStream(std::string data) : m_data(std::move(data)) {}
    virtual ~CStringStream() = default;
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The stream lives on the test's stack, so the reference count is a constant and Release never
    // deletes it.
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override {
        // Records the size asked for, not the size delivered, so the tests see how the caller
        // splits its limit.
        m_asked.push_back(cb);
        const ULONG n = static_cast<ULONG>(std::min<size_t>(cb, m_data.size() - m_pos));
        std::memcpy(pv, m_data.data() + m_pos, n);
        m_pos += n;
        *pcbRead = n;
        // S_FALSE marks a read that came up short. A request filled exactly returns S_OK even if
        // it took the last byte.
        return n < cb ? S_FALSE : S_OK;
    }
    STDMETHOD(Write)(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        m_pos = origin == STREAM_SEEK_END ? m_data.size() : static_cast<size_t>(move.QuadPart);
        if (pos) pos->QuadPart = m_pos;
        return S_OK;
    }
    STDMETHOD(SetSize)(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHOD(CopyTo)(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHOD(Commit)(DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Revert)() override { return E_NOTIMPL; }
    STDMETHOD(LockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(UnlockRegion)(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Stat)(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Clone)(IStream**) override { return E_NOTIMPL; }

    std::string m_data;
    size_t m_pos = 0;
    std::vector<ULONG> m_asked;
};

TEST_F(TransferTest, BodyStreamsMoveChunksOf4096BytesUpToTheLimit) {
    CStringStream stream(std::string(10000, 'h'));
    WCHAR name[MAIL_NAME_CHARS];
    // The limit, not the length of the stream, ends the copy: 4096 of 10000 bytes are taken with
    // one read.
    EXPECT_EQ(WriteStreamToDevice(&stream, 4096, "-5", name), 4096u);
    EXPECT_EQ(stream.m_asked, (std::vector<ULONG>{4096}));
    EXPECT_EQ(std::u16string(name), u"-5");
    std::string back;
    ASSERT_TRUE(ReadDevice(u"\\Temp\\-5", &back));
    EXPECT_EQ(back.size(), 4096u);

    stream.m_asked.clear();
    // The first call left the stream at 4096, with 5904 bytes to go. Getting all 10000 shows that
    // the function goes back to the start. The last request is cut to the rest of the limit, 10000
    // - 8192 = 1808, and no further read looks for the end.
    EXPECT_EQ(WriteStreamToDevice(&stream, 10000, "whole", name), 10000u);
    EXPECT_EQ(stream.m_asked, (std::vector<ULONG>{4096, 4096, 1808}));

    CStringStream empty("");
    EXPECT_EQ(WriteStreamToDevice(&empty, 100, "empty", name), 0u);
}

TEST_F(TransferTest, TextBodiesEndInANulUnit) {
    WCHAR name[MAIL_NAME_CHARS];
    // Five characters of the text and the NUL make six UTF-16 units, 12 bytes.
    EXPECT_EQ(WriteTextToDevice("Hello world", 5, "7", name), 12u);
    std::string back;
    ASSERT_TRUE(ReadDevice(u"\\Temp\\7", &back));
    // The length is given because the string would otherwise end at the first zero byte.
    EXPECT_EQ(back, std::string("H\0e\0l\0l\0o\0\0\0", 12));
}

TEST_F(TransferTest, FailuresEndTheCopyAndLeaveNoPartialFile) {
    // 150000 bytes need three writes (65472, 65472 and 19056), so a fault that lets one pass hits
    // a write in the middle of the file.
    WriteLocal("C:\\src.bin", std::string(150000, 's'));
    WriteLocal("C:\\empty.bin", "");
    WriteDevice(u"\\Temp\\empty.bin", "");
    struct Case {
        const char* what;
        const char* fault;
        // An error code for CeWriteFile; for CeWriteFile.Short, the number of bytes the write
        // reports.
        DWORD armed;
        int skip;
        bool reachable;  // whether the partial file can still be removed
    } const cases[] = {
        {"a failed second write", "CeWriteFile", ERROR_DISK_FULL, 1, true},
        {"a write that reports 0 bytes", "CeWriteFile.Short", 0, 0, true},
        {"the connection lost on the way", "CeDisconnect", 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qb::ConnectDevice(0x42);
        qb::InjectFault(c.fault, c.armed, c.skip, 1);
        EXPECT_EQ(CopyFileToDevice("C:\\src.bin", u"\\Temp\\part.bin"), 0u);
        qb::ClearFaults();
        // The connection may have been lost in this row, and the CeDeleteFile below needs one to
        // remove what stayed.
        qb::ConnectDevice(0x42);
        std::string back;
        // After a failed write the copy can still delete its file. Once the connection is gone it
        // cannot, so the partial file is expected to remain.
        EXPECT_EQ(ReadDevice(u"\\Temp\\part.bin", &back), !c.reachable) << "a partial file stayed";
        CeDeleteFile(u"\\Temp\\part.bin");
    }
    // Short writes are taken as they come: every byte arrives.
    qb::InjectFault("CeWriteFile.Short", 1000, 0, 3);
    // Three writes come up short before this copy is done. The full count is reached only if it
    // goes on from the bytes taken, not from the bytes offered.
    EXPECT_EQ(CopyFileToDevice("C:\\src.bin", u"\\Temp\\short.bin"), 150000u);
    qb::ClearFaults();
    // Empty files count as failed copies both ways.
    EXPECT_EQ(CopyFileToDevice("C:\\empty.bin", u"\\Temp\\e.bin"), 0u);
    EXPECT_EQ(CopyFileFromDevice("C:\\e.bin", u"\\Temp\\empty.bin"), 0u);
}

TEST_F(TransferTest, OnlyFilesDirectlyInTheDeviceTemporaryFolderAreRead) {
    WriteDevice(u"\\Temp\\ok.txt", "fine");
    {
        qb::MachineScope device(qb::Device());
        CreateDirectoryW(u"\\Temp\\sub", nullptr);
    }
    // This file and the next really exist, so their refusal below comes from the path and not from
    // a missing file.
    WriteDevice(u"\\Temp\\sub\\in.txt", "nested");
    WriteDevice(u"\\secret.txt", "private");
    struct Case {
        const char16_t* path;
        // Case does not matter, but a parent step, a subfolder, the bare folder, a dot, a drive
        // letter or forward slashes do.
        bool allowed;
    } const cases[] = {
        {u"\\Temp\\ok.txt", true},       {u"\\temp\\OK.TXT", true},         {u"\\secret.txt", false},
        {u"\\Temp\\..\\secret.txt", false}, {u"\\Temp\\sub\\in.txt", false}, {u"\\Temp\\", false},
        {u"\\Temp\\.", false},            {u"C:\\Temp\\ok.txt", false},      {u"\\Temp/../secret.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        EXPECT_EQ(IsDeviceTempFile(c.path), c.allowed);
        // The copy must apply the same rule as the predicate. A nonzero result means bytes
        // arrived, which works because ok.txt is not empty.
        EXPECT_EQ(CopyFileFromDevice("C:\\fetched.txt", c.path) != 0, c.allowed);
        DeleteFileA("C:\\fetched.txt");
    }
}

TEST(MailNames, DeviceNamesBecomeBareFileNames) {
    // Everything up to the last slash, backslash or colon is dropped, and a name with nothing
    // left, or only dots, becomes the fallback. One literal is split in two because a hex escape
    // would otherwise take in the letter b that follows.
    struct Case {
        std::u16string name;
        std::u16string bare;
    } const cases[] = {
        {u"report.pdf", u"report.pdf"},
        {u"..\\..\\Windows\\win.ini", u"win.ini"},
        {u"C:\\evil\\x.exe", u"x.exe"},
        {u"C:x.exe", u"x.exe"},
        {u"/etc/passwd", u"passwd"},
        {u"..", u"fallback.dat"},
        {u".", u"fallback.dat"},
        {u"dir\\", u"fallback.dat"},
        {u"a<b>c|d?.txt", u"a_b_c_d_.txt"},
        {u"name. . ", u"name"},
        {u"", u"fallback.dat"},
        {u"\\\\srv\\share", u"share"},
        {u"a\x01\x1f" u"b\x7f.txt", u"a__b\x7f.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(MakeBareFileName(c.name, u"fallback.dat"), c.bare);
    // Long names lose the end of their stem and keep their extension.
    struct Cut {
        std::u16string name;
        // Counted in UTF-16 units with the extension included: at 8, ".txt" takes four and leaves
        // four for the stem. The emoji takes two units, so at 3 only half of it would fit and it
        // goes entirely.
        size_t max;
        std::u16string bare;
    } const cuts[] = {
        {u"abcdefgh.txt", 8, u"abcd.txt"},
        {u"a.verylongext", 6, u"a.very"},          // an extension longer than half goes
        {u"ab\U0001F600cd", 3, u"ab"},             // no character is cut in two
        {u"ab. .x", 5, u"ab.x"},                   // no stem ends in a dot or blank
        {std::u16string(300, u'x'), 259, std::u16string(259, u'x')},
    };
    for (const Cut& c : cuts) EXPECT_EQ(MakeBareFileName(c.name, u"f", c.max), c.bare);

    CMailNameSet names;
    EXPECT_EQ(names.Claim(u"a.txt"), u"a.txt");
    // Names collide without regard to case, yet each keeps its own spelling. The next a.txt gets
    // (3), because "A (2).TXT" already holds (2) in any case.
    EXPECT_EQ(names.Claim(u"A.TXT"), u"A (2).TXT");
    EXPECT_EQ(names.Claim(u"a.txt"), u"a (3).txt");
    EXPECT_EQ(names.Claim(u"noext"), u"noext");
    EXPECT_EQ(names.Claim(u"noext"), u"noext (2)");
    EXPECT_EQ(names.Claim(u"b.txt"), u"b.txt");  // no collision: unchanged
}

TEST_F(TransferTest, TextCrossingCodePagesStaysIntact) {
    qb::Desktop().SetAnsiCodePage(1252);
    // The returned array belongs to the caller and is freed with delete[]. In code page 1252 the
    // two UTF-8 bytes C3 A9 become the single byte E9.
    std::unique_ptr<char[]> ansi(Utf8ToAnsi("caf\xC3\xA9"));
    ASSERT_NE(ansi, nullptr);
    EXPECT_EQ(std::string(ansi.get()), "caf\xE9");
}

}  // namespace
