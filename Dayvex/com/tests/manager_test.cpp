// The calendar manager: names, loading, the settings check, CommitChanges
// and the reload of a changed file.
#include "DayvexTestSupport.h"

#include <qb/faults.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

namespace dayvextest {
namespace {

const char kCalendar[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nX-WR-CALNAME:Home\r\n"
    "BEGIN:VEVENT\r\nUID:one\r\nSUMMARY:Lunch\r\nDTSTART:20090512T120000Z\r\nDTEND:20090512T130000Z\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VTODO\r\nUID:two\r\nSUMMARY:Taxes\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

using DayvexManagerTest = DayvexTest;

TEST_F(DayvexManagerTest, CalendarNamesMustBeOnePlainFileName) {
    const std::u16string tooLong(300, u'a');
    const char16_t* bad[] = {u"", u"a\\b", u"a/b", u"C:x", u".", u"..", u"..\\Settings", u"a\x01b", u"a\nb",
                             u"x\"] | //VCalendar[Name=\"'Home'", u"a*b", tooLong.c_str()};
    for (const char16_t* name : bad) EXPECT_EQ(Initialize(name), E_INVALIDARG) << qb::ToUtf8(name);
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    BSTR file = nullptr;
    ASSERT_EQ(manager_->get_FileName(&file), S_OK);
    std::u16string f(file);
    SysFreeString(file);
    EXPECT_EQ(f, folder_ + u"\\Home.ics");
    EXPECT_EQ(manager_->get_FileName(nullptr), E_INVALIDARG);
    // A refused name leaves the calendar as it was.
    EXPECT_EQ(Initialize(u"..\\Home"), E_INVALIDARG);
    ASSERT_EQ(manager_->get_FileName(&file), S_OK);
    EXPECT_EQ(std::u16string(file), f);
    SysFreeString(file);
    ASSERT_EQ(Initialize(u"Home.old"), S_OK);
    ASSERT_EQ(manager_->get_FileName(&file), S_OK);
    EXPECT_EQ(std::u16string(file), folder_ + u"\\Home.old");
    SysFreeString(file);
}

TEST_F(DayvexManagerTest, AMissingFileIsCreatedWithTheDefaultHeader) {
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    EXPECT_EQ(Count(), 0);
    EXPECT_FALSE(Modified());
    EXPECT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(std::filesystem::exists(CalendarHost(u"Home")));
    ASSERT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK);
    EXPECT_EQ(ReadCalendar(u"Home"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Microsoft Corporation//Windows Calendar 1.0//EN\r\n"
              "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\nEND:VCALENDAR\r\n");
    // The server's own write is no change from outside; no temporary file stays.
    EXPECT_FALSE(Modified());
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(HostPath(folder_))) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // Settings.xml and Home.ics
}

TEST_F(DayvexManagerTest, LoadsByByteOrderMarkAndWritesUtf8) {
    struct Case {
        std::string prefix;
        bool loads;
    };
    std::string utf16;
    for (char c : std::string(kCalendar)) {
        utf16 += c;
        utf16 += '\0';
    }
    const Case cases[] = {{"", true}, {"\xEF\xBB\xBF", true}, {"\xFF\xFE", true}, {"\xFE\xFF", false}, {"\xEF\x41", false}};
    for (const Case& c : cases) {
        std::string body = c.prefix == "\xFF\xFE" ? c.prefix + utf16 : c.prefix + kCalendar;
        WriteCalendar(u"Home", body);
        ASSERT_EQ(Initialize(u"Home"), S_OK);
        EXPECT_EQ(Count(), c.loads ? 2 : 0);
        HRESULT hr = manager_->CommitChanges(VARIANT_TRUE);
        if (c.loads) {
            ASSERT_EQ(hr, S_OK);
            std::string written = ReadCalendar(u"Home");
            EXPECT_EQ(written.rfind("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n", 0), 0u) << written;
            EXPECT_NE(written.find("X-WR-CALNAME:Home\r\n"), std::string::npos);
        } else {
            // What could not be read as a calendar is never overwritten.
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(ReadCalendar(u"Home"), body);
        }
    }
}

TEST_F(DayvexManagerTest, AValidCalendarWithoutItemsStaysWritable) {
    WriteCalendar(u"Home", "BEGIN:VCALENDAR\r\nVERSION;X=1:2.0\r\nX-WR-CALNAME:Home\r\nEND:VCALENDAR\r\n");
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    IDayvexItem* item = New(DAYVEX_ITEM_APPOINTMENT);
    ASSERT_EQ(Put(item, u"SUMMARY", Text(u"New")), S_OK);
    ASSERT_EQ(item->Save(), S_OK);
    item->Release();
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    std::string written = ReadCalendar(u"Home");
    EXPECT_NE(written.find("VERSION:2.0\r\n"), std::string::npos);
    EXPECT_NE(written.find("SUMMARY:New\r\n"), std::string::npos);
}

TEST_F(DayvexManagerTest, SettingsDecideWhatMayBeWritten) {
    // Listed: writable; with a quote inside the single-quoted name too.
    for (const char16_t* name : {u"Home", u"O'Brien"}) {
        ASSERT_EQ(Initialize(name), S_OK);
        EXPECT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK) << qb::ToUtf8(name);
    }
    // Not listed: loads, but is never written. A name that tries to widen the
    // query is only ever compared as text.
    for (const char16_t* name : {u"Elsewhere", u"Home' or 'a'='a", u"Home' or Name='Work"}) {
        ASSERT_EQ(Initialize(name), S_OK) << qb::ToUtf8(name);
        EXPECT_EQ(manager_->CommitChanges(VARIANT_TRUE), E_FAIL) << qb::ToUtf8(name);
    }
    // Subscribed: read-only, nothing is written and the changes count as handled.
    WriteCalendar(u"Holidays", kCalendar);
    ASSERT_EQ(Initialize(u"Holidays"), S_OK);
    IDayvexItem* item = Open(u"one");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->Delete(), S_OK);
    item->Release();
    EXPECT_TRUE(Modified());
    EXPECT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_FALSE);
    EXPECT_FALSE(Modified());
    EXPECT_EQ(ReadCalendar(u"Holidays"), kCalendar);
    // A new calendar on the same manager is writable again.
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    EXPECT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK);
    // A missing settings file is no failure.
    std::filesystem::remove(HostPath(folder_ + u"\\Settings.xml"));
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    EXPECT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK);
}

TEST_F(DayvexManagerTest, AFailedCommitKeepsTheOldFileAndStaysModified) {
    WriteCalendar(u"Home", kCalendar);
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    IDayvexItem* item = Open(u"one");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(Put(item, u"SUMMARY", Text(u"Dinner")), S_OK);
    ASSERT_EQ(item->Save(), S_OK);
    item->Release();
    int reached = 0;
    for (const char* call : {"CreateFile", "WriteFile", "FlushFileBuffers", "GetFileTime", "MoveFileEx"}) {
        qb::ScopedFault fault(call, ERROR_DISK_FULL);
        HRESULT hr = manager_->CommitChanges(VARIANT_FALSE);
        if (qb::FaultChecks(call) == 0) continue;  // the call was not reached
        ++reached;
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL)) << call;
        EXPECT_TRUE(Modified()) << call;
        EXPECT_EQ(ReadCalendar(u"Home"), kCalendar) << call;
        size_t files = 0;
        for (auto& e : std::filesystem::directory_iterator(HostPath(folder_))) files += e.is_regular_file();
        EXPECT_EQ(files, 2u) << call;
    }
    EXPECT_GE(reached, 5);
    ASSERT_EQ(manager_->CommitChanges(VARIANT_FALSE), S_OK);
    EXPECT_NE(ReadCalendar(u"Home").find("SUMMARY:Dinner"), std::string::npos);
    EXPECT_FALSE(Modified());
}

// A commit killed before its rename leaves its temporary beside the calendar
// (here: a rename that fails and a removal that cannot happen). The next load
// or commit of that calendar removes it, and nothing that is not its own.
TEST_F(DayvexManagerTest, TemporariesOfAKilledCommitGoWithTheNextLoadOrCommit) {
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(HostPath(folder_))) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto leaveTemporary = [&](const char16_t* calendar) {
        ASSERT_EQ(Initialize(calendar), S_OK);
        qb::ScopedFault rename("MoveFileEx", ERROR_DISK_FULL);
        qb::ScopedFault removal("DeleteFile", ERROR_ACCESS_DENIED);
        EXPECT_EQ(manager_->CommitChanges(VARIANT_TRUE), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
    };
    WriteCalendar(u"Home", kCalendar);
    for (const char* other : {"dvx1A2B.tmp", "dvxFFFFFFFF-0001.tmp", "Home.ics.tmp", "notes.tmp"})
        WriteHostFile(HostPath(folder_) + "/" + other, "not ours");
    leaveTemporary(u"Home");
    leaveTemporary(u"Work");
    const std::vector<std::string> before = names();
    ASSERT_EQ(before.size(), 8u);  // Settings, Home.ics, the four others and the two temporaries
    // Loading Home removes Home's temporary, and only that one.
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    std::vector<std::string> after = names();
    ASSERT_EQ(after.size(), 7u);
    std::vector<std::string> gone;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].rfind("dvx", 0), 0u);
    // Work's goes with Work's next commit.
    ASSERT_EQ(Initialize(u"Work"), S_OK);
    ASSERT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK);
    EXPECT_EQ(ReadCalendar(u"Work").rfind("BEGIN:VCALENDAR", 0), 0u);
    after = names();
    EXPECT_EQ(after, (std::vector<std::string>{"Home.ics", "Home.ics.tmp", "Settings.xml", "Work.ics", "dvx1A2B.tmp",
                                               "dvxFFFFFFFF-0001.tmp", "notes.tmp"}));
}

TEST_F(DayvexManagerTest, ACalendarThatIsALinkIsWrittenThroughToItsTarget) {
    std::string target = HostPath(u"C:\\Shared\\home-target.ics");
    WriteHostFile(target, kCalendar);
    std::filesystem::create_symlink(target, CalendarHost(u"Home"));
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    EXPECT_EQ(Count(), 2);
    ASSERT_EQ(manager_->CommitChanges(VARIANT_TRUE), S_OK);
    EXPECT_TRUE(std::filesystem::is_symlink(CalendarHost(u"Home")));
    EXPECT_NE(ReadHostFile(target).find("X-WR-CALNAME:Home"), std::string::npos);
    EXPECT_NE(ReadHostFile(target), kCalendar);  // rewritten (folded, header order)
    EXPECT_FALSE(Modified());
}

TEST_F(DayvexManagerTest, ReloadsAChangedFileOnlyWhileNoCollectionLives) {
    WriteCalendar(u"Home", kCalendar);
    ASSERT_EQ(Initialize(u"Home"), S_OK);
    EXPECT_FALSE(Modified());
    IDayvexCollection* c = nullptr;
    ASSERT_EQ(manager_->GetCollection(&c), S_OK);
    qb::Desktop().AdvanceClock(10000000);
    std::string changed(kCalendar);
    changed.replace(changed.find("Lunch"), 5, "Brunch");
    {
        // Written through the platform so that the file's time moves on.
        HANDLE h = CreateFileW((folder_ + u"\\Home.ics").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written;
        WriteFile(h, changed.data(), static_cast<DWORD>(changed.size()), &written, nullptr);
        CloseHandle(h);
    }
    EXPECT_FALSE(Modified());  // a collection lives: no reload
    LONG n = 0;
    c->GetCount(&n);
    EXPECT_EQ(n, 2);
    c->Release();
    EXPECT_TRUE(Modified());  // reloaded
    IDayvexItem* item = Open(u"one");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(GetText(item, u"SUMMARY"), u"Brunch");
    item->Release();
    EXPECT_FALSE(Modified());  // nothing changed since
}

}  // namespace
}  // namespace dayvextest
