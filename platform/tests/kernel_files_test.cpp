// Files: dispositions, positions, sharing, times, attributes, names,
// enumeration, temporary files and mappings.
#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/text.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/base.h>
#include <win/files.h>
#include <win/kernel.h>

#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// FILETIME counts steps of 100 ns from 1601, so a second is 10,000,000 of them.
constexpr ULONGLONG kJan2009 = 128752416000000000ULL;  // 2009-01-01 00:00 UTC
// 3600 seconds times 10,000,000 steps.
constexpr ULONGLONG kHour = 36000000000ULL;

// Each test runs in a world of its own.
class KernelFiles : public qb::WorldTest {
protected:
    void SetUp() override {
        // A failed base setup returns here, before anything is created in a world that is not
        // there.
        ASSERT_NO_FATAL_FAILURE(WorldTest::SetUp());
        CreateDirectoryW(u"C:\\work", nullptr);
    }
    // Makes the file or empties an old one. It shares nothing, so it fails while another handle
    // with read or write access is open on the file. A failed assertion leaves only this helper;
    // the test itself goes on.
    static void Write(const char16_t* path, const std::string& data) {
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << qb::ToUtf8(path);
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
        CloseHandle(h);
    }
    // Any failure to open reads as "<missing>", a sharing violation included, so writers must be
    // closed before this is called. At most 4096 bytes come back, enough for the short contents
    // used here.
    static std::string Read(const char16_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "<missing>";
        std::string out(4096, '\0');
        DWORD n = 0;
        ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
        CloseHandle(h);
        out.resize(n);
        return out;
    }
    static ULONGLONG Ticks(const FILETIME& ft) {
        // The high half is widened before the shift; shifting a 32-bit value by 32 would be
        // undefined.
        return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    }
};

TEST_F(KernelFiles, CreateDispositions) {
    struct Case {
        DWORD disposition;
        bool exists;
        bool ok;
        DWORD lastError;
        const char* content;  // afterwards
    };
    // Two rows succeed and still set an error: CREATE_ALWAYS and OPEN_ALWAYS report
    // ERROR_ALREADY_EXISTS when the file was there. That is how a caller tells an old file from a
    // new one. The other successes must set the error to 0.
    const Case cases[] = {
        {CREATE_NEW, false, true, 0, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, 0, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {OPEN_EXISTING, true, true, 0, "old"},
        {OPEN_ALWAYS, false, true, 0, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {TRUNCATE_EXISTING, true, true, 0, ""},
    };
    for (const Case& c : cases) {
        // Clears what the case before left. The result is ignored because there may be nothing to
        // delete.
        DeleteFileW(u"C:\\work\\f.txt");
        // Written in capitals and opened in small letters, so each case with an existing file also
        // needs names to match without regard to case.
        if (c.exists) Write(u"C:\\work\\F.TXT", "old");
        // A value that no row expects: a successful open that left the last error untouched would
        // show up as 12345 instead of 0.
        SetLastError(12345);
        HANDLE h = CreateFileW(u"C:\\work\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        // Taken at once, before the checks or CloseHandle can change it.
        DWORD error = GetLastError();
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.disposition << " " << c.exists;
        EXPECT_EQ(error, c.lastError) << c.disposition << " " << c.exists;
        // The handle shares nothing, so Read would answer "<missing>" if it were still open.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(Read(u"C:\\work\\f.txt"), c.content) << c.disposition << " " << c.exists;
    }
    // Paths the machine cannot hold, and names no file may have.
    struct Bad {
        const char16_t* path;
        DWORD error;
    };
    // The first path climbs above the root and the second names a server. A bad character is told
    // apart from a missing folder by its error, and an empty path counts as a path not found.
    for (const Bad& b : {Bad{u"C:\\..\\outside.txt", ERROR_PATH_NOT_FOUND}, Bad{u"\\\\server\\share\\x", ERROR_PATH_NOT_FOUND},
                         Bad{u"C:\\work\\a<b", ERROR_INVALID_NAME}, Bad{u"C:\\work\\*.txt", ERROR_INVALID_NAME},
                         Bad{u"C:\\nowhere\\x.txt", ERROR_PATH_NOT_FOUND}, Bad{u"", ERROR_PATH_NOT_FOUND}}) {
        EXPECT_EQ(CreateFileW(b.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), b.error) << qb::ToUtf8(b.path);
    }
    // A folder opens only with backup semantics.
    EXPECT_EQ(CreateFileW(u"C:\\work", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE dir = CreateFileW(u"C:\\work", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(dir, INVALID_HANDLE_VALUE);
    CloseHandle(dir);
}

TEST_F(KernelFiles, PositionsSizesAndDuplicatesShareThePosition) {
    HANDLE h = CreateFileA("C:\\work\\pos.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    // Four back from the end of ten bytes is 6.
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    char buf[8] = {};
    // The read starts at 6, where the other handle's seek left the position, and takes the bytes 6
    // and 7.
    ASSERT_TRUE(ReadFile(dup, buf, 2, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "67");
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 8u);  // the duplicate's read moved it
    // Cuts at the current position, 8, so the bytes "89" go.
    EXPECT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(GetFileSize(h, nullptr), 8u);
    // Reading at the end gives nothing and succeeds.
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 0u);

    // Nine back from the end of eight bytes would be -1.
    EXPECT_EQ(SetFilePointer(h, -9, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 8u);  // unchanged by the failed seek
    // A non-null high half makes the distance 64 bits wide: 1 in the high half and 5 in the low.
    // The call returns the low half of the new position and writes the high half back here.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 5, &high, FILE_BEGIN), 5u);  // 4 GiB + 5
    EXPECT_EQ(high, 1);
    LARGE_INTEGER to, at;
    to.QuadPart = 3;
    // The seek goes through the duplicate and brings the shared position back from beyond 4 GiB.
    // That far seek alone did not grow the file: the cut at 3 sets the size that the first handle
    // then reports.
    ASSERT_TRUE(SetFilePointerEx(dup, to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, 3);
    EXPECT_TRUE(SetEndOfFile(dup));
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 3);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(dup);
    CloseHandle(h);
    // A handle without write access may not write.
    HANDLE ro = CreateFileW(u"C:\\work\\pos.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(ro);
}

TEST_F(KernelFiles, ShareModesOfOpenHandles) {
    Write(u"C:\\work\\s.txt", "data");
    struct Case {
        DWORD access1, share1, access2, share2;
        bool ok;
    };
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    // Each open must allow the access the other has. R sharing SR and SW, then W sharing SR,
    // passes both ways; R sharing only SR refuses a writer, however much the writer shares. An
    // open with access 0 asks to read and write nothing, so it passes even beside a handle that
    // shares nothing.
    for (const Case& c : {Case{R, SR, R, SR, true}, Case{R, SR, W, SR | SW, false}, Case{R, SR | SW, W, SR, true},
                          Case{W, 0, R, SR | SW, false}, Case{R, 0, 0, 0, true}, Case{R | W, SR | SW, R | W, SR | SW, true}}) {
        HANDLE a = CreateFileW(u"C:\\work\\s.txt", c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        // Other letters, same file: sharing must be kept for the file and not for the spelling of
        // its name.
        HANDLE b = CreateFileW(u"C:\\work\\S.TXT", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.ok) << c.access1 << "/" << c.share1 << " " << c.access2 << "/" << c.share2;
        if (b == INVALID_HANDLE_VALUE)
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        else
            CloseHandle(b);
        CloseHandle(a);
    }
    // A truncating open that is refused leaves the data alone.
    HANDLE reader = CreateFileW(u"C:\\work\\s.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // CREATE_ALWAYS would empty the file, so the sharing check has to come before the truncation.
    // The read of "data" below proves that it did.
    EXPECT_EQ(CreateFileW(u"C:\\work\\s.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // An open file without FILE_SHARE_DELETE can be neither deleted nor replaced.
    EXPECT_FALSE(DeleteFileW(u"C:\\work\\s.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    Write(u"C:\\work\\other.txt", "other");
    // The refusal protects the target of the move: the reader holds s.txt, while nothing holds
    // other.txt.
    EXPECT_FALSE(MoveFileExW(u"C:\\work\\other.txt", u"C:\\work\\s.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(reader);
    EXPECT_EQ(Read(u"C:\\work\\s.txt"), "data");
    // The same call that was refused above now succeeds, so the open reader was the only obstacle.
    EXPECT_TRUE(DeleteFileW(u"C:\\work\\s.txt"));
}

TEST_F(KernelFiles, CreationTimesComeFromTheMachineClockAndLastWriteMovesOnEveryWrite) {
    qb::Machine& desktop = qb::Desktop();
    desktop.SetClock(kJan2009);
    Write(u"C:\\work\\store.wab", "abc");
    desktop.SetClock(kJan2009 + kHour);
    // TRUE means fail if the target exists, so the first copy works and the same call again does
    // not.
    ASSERT_TRUE(CopyFileW(u"C:\\work\\store.wab", u"C:\\work\\copy.wab", TRUE));
    EXPECT_FALSE(CopyFileW(u"C:\\work\\store.wab", u"C:\\work\\copy.wab", TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(u"C:\\work\\*.wab", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::pair<std::u16string, WIN32_FIND_DATAW>> seen;
    // The search fills the same structure again on each step, so every entry is copied before the
    // next call.
    do seen.emplace_back(fd.cFileName, fd);
    while (FindNextFileW(find, &fd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    FindClose(find);
    ASSERT_EQ(seen.size(), 2u);
    // The entries come sorted by name, which puts the copy first although it was made later.
    EXPECT_EQ(seen[0].first, u"copy.wab");
    // The copy is an hour younger than its source by creation time, yet shares its last write. A
    // copy's creation time can thus be later than its last write.
    EXPECT_EQ(Ticks(seen[0].second.ftCreationTime), kJan2009 + kHour);
    // The copy keeps the source's last write.
    EXPECT_EQ(Ticks(seen[0].second.ftLastWriteTime), Ticks(seen[1].second.ftLastWriteTime));
    EXPECT_EQ(seen[0].second.nFileSizeLow, 3u);
    EXPECT_EQ(seen[1].first, u"store.wab");
    EXPECT_EQ(Ticks(seen[1].second.ftCreationTime), kJan2009);
    // Written with FILE_ATTRIBUTE_NORMAL, but a new file gets the archive bit.
    EXPECT_EQ(seen[1].second.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));

    // Each write moves last-write forward, however close together they come.
    HANDLE h = CreateFileW(u"C:\\work\\store.wab", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME c1, w1, w2, w3;
    ASSERT_TRUE(GetFileTime(h, &c1, nullptr, &w1));
    DWORD n;
    WriteFile(h, "x", 1, &n, nullptr);
    GetFileTime(h, nullptr, nullptr, &w2);
    WriteFile(h, "y", 1, &n, nullptr);
    GetFileTime(h, nullptr, nullptr, &w3);
    // Both comparisons are strict: two writes within one tick of a clock must still give different
    // times, or a reader that watches last-write would miss the second.
    EXPECT_LT(Ticks(w1), Ticks(w2));
    EXPECT_LT(Ticks(w2), Ticks(w3));
    // Writing moves the last write only; the creation time stays.
    EXPECT_EQ(Ticks(c1), kJan2009);
    // Times set by hand stick, creation included.
    FILETIME set{0x12345678, 0x01C00000};
    // The null in the middle leaves the last access time alone.
    ASSERT_TRUE(SetFileTime(h, &set, nullptr, &set));
    CloseHandle(h);
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Asked by path after the handle was closed, so closing must not stamp the time of the earlier
    // writes over the one set by hand.
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\work\\STORE.wab", GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(data.ftCreationTime), Ticks(set));
    EXPECT_EQ(Ticks(data.ftLastWriteTime), Ticks(set));
    desktop.FollowHostClock();
}

TEST_F(KernelFiles, CreationTimesSurviveTheProcessAndFollowMoves) {
    qb::Desktop().SetClock(kJan2009);
    CreateDirectoryW(u"C:\\work\\sub", nullptr);
    Write(u"C:\\work\\sub\\a.txt", "a");
    ASSERT_EQ(world_.Reopen(), S_OK);  // a later run on the same world
    // Five hours on, so a creation time taken at the move would differ from the one expected.
    qb::Desktop().SetClock(kJan2009 + 5 * kHour);
    ASSERT_TRUE(MoveFileW(u"C:\\work\\sub", u"C:\\work\\moved"));
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Only the folder was named in the move, but the files inside must keep their times under the
    // new path too.
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\work\\moved\\a.txt", GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(data.ftCreationTime), kJan2009);
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\work\\moved", GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(data.ftCreationTime), kJan2009);
    EXPECT_EQ(data.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // A file put there by another program has no entry: it reports the host's times.
    std::string host;
    // Gives the host's own path, so that the file can be made with plain C calls that the
    // machine's file functions do not see.
    ASSERT_TRUE(qb::Desktop().HostPath(u"C:\\work\\moved\\host.txt", &host));
    FILE* f = fopen(host.c_str(), "w");
    fclose(f);
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\work\\moved\\host.txt", GetFileExInfoStandard, &data));
    // The host clock runs far past the machine's 2009 clock, so a later time shows where it came
    // from.
    EXPECT_GT(Ticks(data.ftCreationTime), kJan2009 + 5 * kHour);
}

TEST_F(KernelFiles, MoveFileExReplacesAtomicallyOnlyWhenAsked) {
    Write(u"C:\\work\\new.ics", "new");
    Write(u"C:\\work\\cal.ics", "old");
    EXPECT_FALSE(MoveFileExW(u"C:\\work\\new.ics", u"C:\\work\\cal.ics", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The target is spelled with other capitals and must still be found and replaced.
    EXPECT_TRUE(MoveFileExW(u"C:\\work\\new.ics", u"C:\\work\\CAL.ics", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(Read(u"C:\\work\\cal.ics"), "new");
    EXPECT_EQ(GetFileAttributesW(u"C:\\work\\new.ics"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A change of case only renames.
    EXPECT_TRUE(MoveFileW(u"C:\\work\\cal.ics", u"C:\\work\\Cal.ics"));
    WIN32_FIND_DATAW fd;
    // Looks the file up by its old spelling; the name handed back is the stored one, which shows
    // whether the rename took effect.
    HANDLE find = FindFirstFileW(u"C:\\work\\cal.ics", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(fd.cFileName), u"Cal.ics");
    FindClose(find);
    // The new name is the file system's name, whatever the ANSI code page.
    qb::Current().SetAnsiCodePage(1252);
    // The accented letter is one byte in code page 1252 and two in UTF-8. A name passed through
    // the code page on its way to the disk would not be the one the wide functions look for.
    Write(u"C:\\work\\R\u00e9sum\u00e9.txt", "cv");
    EXPECT_TRUE(MoveFileW(u"C:\\work\\R\u00e9sum\u00e9.txt", u"C:\\work\\r\u00e9sum\u00e9.txt"));
    find = FindFirstFileW(u"C:\\work\\r*.txt", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(fd.cFileName), u"r\u00e9sum\u00e9.txt");
    FindClose(find);
    EXPECT_EQ(Read(u"C:\\work\\r\u00e9sum\u00e9.txt"), "cv");
    // 65001 is UTF-8.
    qb::Current().SetAnsiCodePage(65001);
    // Putting a move off until the next start is refused as a bad parameter, and nothing is
    // scheduled.
    EXPECT_FALSE(MoveFileExW(u"C:\\work\\Cal.ics", u"C:\\work\\x.ics", MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(MoveFileW(u"C:\\work\\none", u"C:\\work\\x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelFiles, AttributesReadOnlyHiddenAndLinks) {
    Write(u"C:\\work\\ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\ro.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // Setting attributes replaces the whole set: the archive bit the file had from its creation is
    // gone.
    EXPECT_EQ(GetFileAttributesW(u"C:\\work\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(CreateFileW(u"C:\\work\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"C:\\work\\ro.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The copy carries the attributes.
    ASSERT_TRUE(CopyFileW(u"C:\\work\\ro.txt", u"C:\\work\\ro2.txt", FALSE));
    // A copy is a new file, so it has the archive bit on top of the two it took from the source.
    EXPECT_EQ(GetFileAttributesW(u"C:\\work\\ro2.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // The read-only bit has to go first, or the deletion below would be refused like the one
    // above. FILE_ATTRIBUTE_NORMAL stands for no attributes at all and is reported when none is
    // set.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(u"C:\\work\\ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(u"C:\\work\\ro.txt"));
    // DeleteFile works on files only; for a folder it answers with access denied, not with a
    // missing file.
    EXPECT_FALSE(DeleteFileW(u"C:\\work"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A symbolic link is a reparse point with its own times; opening it reaches the target.
    qb::Desktop().SetClock(kJan2009);
    Write(u"C:\\work\\target.ics", "BEGIN:VCALENDAR");
    std::string target, link;
    qb::Desktop().HostPath(u"C:\\work\\target.ics", &target);
    qb::Desktop().HostPath(u"C:\\work\\link.ics", &link);
    // The link is made on the host with the target's host path, and both ends lie inside the
    // machine.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\work\\link.ics", GetFileExInfoStandard, &data));
    // Asking by path describes the link itself, while the handle opened next describes the target.
    EXPECT_TRUE(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    HANDLE h = CreateFileW(u"C:\\work\\link.ics", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME written;
    GetFileTime(h, nullptr, nullptr, &written);
    ASSERT_TRUE(GetFileAttributesExW(u"C:\\work\\target.ics", GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(written), Ticks(data.ftLastWriteTime));
    // The 15 characters of the target's text; a size taken from the link would be the length of
    // its path.
    EXPECT_EQ(GetFileSize(h, nullptr), 15u);
    CloseHandle(h);
    qb::Desktop().FollowHostClock();
}

// A link whose target lies outside the machine (how an installed module sits
// in the tree) is read through, but a writer gets a file of its own in the
// link's place: the file outside stays as it was.
TEST_F(KernelFiles, WritersNeverReachOutsideTheMachineThroughALink) {
    const std::string outside = world_.Folder() + "/outside.bin";
    Write(u"C:\\work\\src.txt", "copied");
    enum How { Replace, Append, CopyOver, Truncate };
    struct Case {
        const char* name;
        How how;
        std::string expected;
    } cases[] = {
        {"CreateFile CREATE_ALWAYS", Replace, "new"},
        {"opened for writing, appended to", Append, "original+"},
        {"CopyFile over it", CopyOver, "copied"},
        {"TRUNCATE_EXISTING", Truncate, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Written anew for each case, so that damage from one case cannot hide or cause a
            // failure in the next.
            std::FILE* f = std::fopen(outside.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs("original", f);
            std::fclose(f);
        }
        // Puts the link back, since the case before left a file of its own at this path.
        ASSERT_EQ(qb::InstallModule(qb::Desktop(), u"C:\\work\\mod.dll", outside), S_OK);
        // Proves that the link works before it is written to; without this a broken link could
        // pass the Replace case.
        EXPECT_EQ(Read(u"C:\\work\\mod.dll"), "original");
        switch (c.how) {
        case Replace:
            Write(u"C:\\work\\mod.dll", "new");
            break;
        case Append: {
            // Opens without truncating, so the file that takes the link's place must start with
            // the outside file's bytes: "original" and then "+".
            HANDLE h = CreateFileW(u"C:\\work\\mod.dll", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            SetFilePointer(h, 0, nullptr, FILE_END);
            DWORD n = 0;
            EXPECT_TRUE(WriteFile(h, "+", 1, &n, nullptr));
            CloseHandle(h);
            break;
        }
        case CopyOver:
            EXPECT_TRUE(CopyFileW(u"C:\\work\\src.txt", u"C:\\work\\mod.dll", FALSE));
            break;
        case Truncate: {
            HANDLE h = CreateFileW(u"C:\\work\\mod.dll", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
            break;
        }
        }
        EXPECT_EQ(Read(u"C:\\work\\mod.dll"), c.expected);
        // Read with C calls on the host path, so the check does not depend on the code under test.
        // The buffer is longer than the eight expected bytes, so an appended byte would show as
        // well.
        std::FILE* f = std::fopen(outside.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buffer[32] = {};
        const size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        EXPECT_EQ(std::string(buffer, n), "original");
    }
}

TEST_F(KernelFiles, FoldersAndDeleteOnClose) {
    EXPECT_TRUE(CreateDirectoryA("C:\\work\\d", nullptr));
    // A folder differing only in case counts as the same folder.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\work\\D", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Only the last part of a path is created: a missing parent is an error and is not made along
    // the way.
    EXPECT_FALSE(CreateDirectoryW(u"C:\\missing\\d", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    Write(u"C:\\work\\d\\f", "x");
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\work\\d"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // A file is refused with an error of its own, different from the one for a folder that is not
    // empty.
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\work\\d\\f"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    // Sharing delete goes with this flag. The file keeps its name while the handle is open and
    // disappears when it is closed, as the two attribute checks show.
    HANDLE h = CreateFileW(u"C:\\work\\d\\f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(GetFileAttributesW(u"C:\\work\\d\\f"), INVALID_FILE_ATTRIBUTES);
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributesW(u"C:\\work\\d\\f"), INVALID_FILE_ATTRIBUTES);
    // Works now because the file is gone from the folder, where the same call failed before.
    EXPECT_TRUE(RemoveDirectoryW(u"C:\\work\\d"));
}

TEST_F(KernelFiles, WildcardsFollowThePlatformsRules) {
    CreateDirectoryW(u"C:\\work\\w", nullptr);
    // The names are chosen in near pairs: "ac" lacks the character that a?c needs, and the second
    // store name has seven digits where the pattern has eight question marks.
    for (const char16_t* name : {u"a.txt", u"B.TXT", u"abc", u"abc.txt", u"a.b.c", u"noext", u"readme.md", u"ac",
                                 u"store_16122026_051930_000.wab", u"store_1612202_051930_000.wab"})
        Write((std::u16string(u"C:\\work\\w\\") + name).c_str(), "");
    struct Case {
        const char16_t* pattern;
        const char* expected;  // names in order, joined by spaces; "" means no match
    };
    const Case cases[] = {
        {u"*.*", ". .. a.b.c a.txt abc abc.txt ac B.TXT noext readme.md store_16122026_051930_000.wab "
                 "store_1612202_051930_000.wab"},
        {u"*.txt", "a.txt abc.txt B.TXT"},
        {u"a?c", "abc"},
        {u"A?C.*", "abc abc.txt"},
        {u"*.", ". .. abc ac noext"},
        {u"?.txt", "a.txt B.TXT"},
        {u"a*", "a.b.c a.txt abc abc.txt ac"},
        {u"*.c", "a.b.c"},
        {u"abc.???", "abc abc.txt"},
        {u"STORE_????????_??????_???.wab", "store_16122026_051930_000.wab"},
        {u"readme.md", "readme.md"},
        {u"*.zip", ""},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAW fd;
        std::string got;
        HANDLE find = FindFirstFileW((std::u16string(u"C:\\work\\w\\") + c.pattern).c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do got += (got.empty() ? "" : " ") + qb::ToUtf8(fd.cFileName);
            while (FindNextFileW(find, &fd));
            FindClose(find);
        } else {
            // The folder exists and nothing matches; a missing folder, tried below, gives
            // ERROR_PATH_NOT_FOUND instead.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
        EXPECT_EQ(got, c.expected) << qb::ToUtf8(c.pattern);
    }
    WIN32_FIND_DATAA fa;
    EXPECT_EQ(FindFirstFileA("C:\\nowhere\\*", &fa), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    HANDLE find = FindFirstFileA("C:\\work\\w\\store_16122026*", &fa);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fa.cFileName, "store_16122026_051930_000.wab");
    // The short name takes the first six characters in capitals, then ~1 and three letters of
    // extension.
    EXPECT_STREQ(fa.cAlternateFileName, "STORE_~1.WAB");
    // The value 1 is no handle, so closing it must fail and leave the open search alone.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(1)));
    EXPECT_TRUE(FindClose(find));
    // The first FindClose ended the handle, so a second one is an error.
    EXPECT_FALSE(FindClose(find));
}

TEST_F(KernelFiles, TemporaryFolderAndNames) {
    WCHAR path[MAX_PATH];
    // On success the count leaves out the terminating null: 33 characters.
    EXPECT_EQ(GetTempPathW(MAX_PATH, path), 33u);
    EXPECT_EQ(std::u16string(path), u"C:\\Users\\user\\AppData\\Local\\Temp\\");
    EXPECT_EQ(GetFileAttributesW(path), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // When the buffer is too small the count includes the null, hence 34 and not 33.
    EXPECT_EQ(GetTempPathW(10, path), 34u);  // too small: the size needed
    char pathA[MAX_PATH];
    EXPECT_EQ(GetTempPathA(MAX_PATH, pathA), 33u);
    {
        // Makes the device the current machine until the block ends. It has no drive letters, so
        // its temporary path starts with a backslash.
        qb::MachineScope device(qb::Device());
        EXPECT_EQ(GetTempPathW(MAX_PATH, path), 6u);
        EXPECT_EQ(std::u16string(path), u"\\Temp\\");
    }

    std::set<std::string> names;
    for (int i = 0; i < 40; ++i) {
        char name[MAX_PATH];
        // Only three letters of the prefix are used, so "ATTACH" becomes "ATT". The number 0 asks
        // the call to choose one, and the number it returns is the one in the name, in capital
        // hexadecimal without padding.
        UINT n = GetTempFileNameA(pathA, "ATTACH", 0, name);
        ASSERT_NE(n, 0u);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", n);
        EXPECT_EQ(std::string(name), std::string(pathA) + "ATT" + hex + ".tmp");
        EXPECT_EQ(GetFileAttributesA(name), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));  // created, empty
        names.insert(name);
    }
    // The files stay in place during the loop, so each call has to step past the names already
    // taken; a repeat would make the set smaller.
    EXPECT_EQ(names.size(), 40u);
    WCHAR given[MAX_PATH];
    // Only the low 16 bits count: 0x1ABCD becomes 0xABCD.
    EXPECT_EQ(GetTempFileNameW(u"C:\\work", u"x", 0x1ABCD, given), 0xABCDu);
    EXPECT_EQ(std::u16string(given), u"C:\\work\\xABCD.tmp");
    EXPECT_EQ(GetFileAttributesW(given), INVALID_FILE_ATTRIBUTES);  // a given number creates nothing
    EXPECT_EQ(GetTempFileNameW(u"C:\\nowhere", u"x", 0, given), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(KernelFiles, FullPathNames) {
    struct Case {
        bool device;
        const char16_t* in;
        const char16_t* out;
        const char16_t* filePart;
    };
    // Relative paths start at the root: of C: on the desktop, of the whole tree on the device.
    // Dots are resolved in the text alone, and going above the root stays at the root. Slashes
    // turn into backslashes, but the drive letter keeps its case. A null `filePart` means that the
    // path ends in a separator and so names no file.
    const Case cases[] = {
        {false, u"a.txt", u"C:\\a.txt", u"a.txt"},
        {false, u"\\x\\..\\y\\.\\z.txt", u"C:\\y\\z.txt", u"z.txt"},
        {false, u"d:/one/two/../three", u"d:\\one\\three", u"three"},
        {false, u"C:\\dir\\", u"C:\\dir\\", nullptr},
        {false, u"C:\\..\\..", u"C:\\", nullptr},
        {true, u"Temp\\f", u"\\Temp\\f", u"f"},
    };
    for (const Case& c : cases) {
        // Chooses the machine for this case alone; the scope ends with the loop's turn.
        qb::MachineScope scope(c.device ? qb::Device() : qb::Desktop());
        WCHAR buf[MAX_PATH];
        LPWSTR part = nullptr;
        DWORD n = GetFullPathNameW(c.in, MAX_PATH, buf, &part);
        EXPECT_EQ(std::u16string(buf, n), c.out) << qb::ToUtf8(c.in);
        EXPECT_EQ(part ? std::u16string(part) : std::u16string(u"<none>"), c.filePart ? c.filePart : u"<none>");
    }

    // In code page 932 a double-byte character may end in 0x5C, the
    // separator's value ("\x95\x5C" is one character): the 8-bit form finds
    // the file part on character boundaries.
    qb::Desktop().SetAnsiCodePage(932);
    // A search by bytes would take the 0x5C for a separator: it would cut the first name to ".txt"
    // and find no file part at all in the second, which ends in that byte.
    for (const char* file : {"\x95\x5C.txt", "a\x95\x5C"}) {
        std::string in = std::string("C:\\work\\") + file;
        char buf[MAX_PATH];
        LPSTR part = nullptr;
        DWORD n = GetFullPathNameA(in.c_str(), MAX_PATH, buf, &part);
        EXPECT_EQ(std::string(buf, n), in);
        EXPECT_STREQ(part ? part : "<none>", file);
    }
}

TEST_F(KernelFiles, MappingsShareTheFileAndGuardTheirSize) {
    HANDLE f = CreateFileW(u"C:\\work\\map.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));  // empty file, size 0
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 70000, nullptr);  // grows the file
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetFileSize(f, nullptr), 70000u);
    // A view must start at a multiple of 65536, the allocation granularity, so 100 is refused.
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 100, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MAPPED_ALIGNMENT));
    // A length of 0 maps from the offset to the end, here all 70000 bytes.
    auto* whole = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(whole, nullptr);
    // 65536 is the first offset above zero that is allowed. The file was made larger than that so
    // that a second view has 4464 bytes to show.
    auto* tail = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 0));
    ASSERT_NE(tail, nullptr);
    CloseHandle(m);  // the views keep the mapping
    // Written through one view and read through the other without a flush, so both must show the
    // same memory.
    std::memcpy(whole + 65536, "mapped", 6);
    EXPECT_EQ(std::string(tail, 6), "mapped");
    EXPECT_TRUE(FlushViewOfFile(whole + 65536, 6));
    // Cutting the file under a view is refused; growing it is not.
    SetFilePointer(f, 10, nullptr, FILE_BEGIN);
    EXPECT_FALSE(SetEndOfFile(f));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_USER_MAPPED_FILE));
    char buf[6];
    DWORD n;
    SetFilePointer(f, 65536, nullptr, FILE_BEGIN);
    // The file handle has to see the bytes written through the view as well.
    ReadFile(f, buf, 6, &n, nullptr);
    EXPECT_EQ(std::string(buf, n), "mapped");
    EXPECT_TRUE(UnmapViewOfFile(whole));
    // The first call ended the view, so its address is no longer one that can be unmapped.
    EXPECT_FALSE(UnmapViewOfFile(whole));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    SetFilePointer(f, 10, nullptr, FILE_BEGIN);
    // The cut to 10 bytes that was refused above works once both views are gone.
    EXPECT_TRUE(SetEndOfFile(f));
    CloseHandle(f);

    // Named shared memory is one block for every library of the machine.
    HANDLE a = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Quill.Shared");
    // A second creation with the same name gives a usable handle to the first block and reports
    // the fact through the last error alone, which must be read before another call changes it.
    HANDLE b = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, u"Quill.Shared");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* va = static_cast<char*>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* vb = static_cast<char*>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 16));
    // With its null the text takes 7 bytes, inside the 16 that the second view covers.
    std::strcpy(va, "shared");
    EXPECT_STREQ(vb, "shared");
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(KernelFiles, InjectedFailures) {
    // While this object lives, CreateFile fails with the given error.
    qb::ScopedFault fault("CreateFile", ERROR_DISK_FULL);
    EXPECT_EQ(CreateFileW(u"C:\\work\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // The failure comes before anything is made: CREATE_ALWAYS has left no empty file behind.
    EXPECT_EQ(GetFileAttributesW(u"C:\\work\\f"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
