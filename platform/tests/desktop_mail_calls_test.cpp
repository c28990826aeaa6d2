// Desktop calls the mail provider makes beside the store: the mail program's
// icons and the current time as a FILETIME.
#include "desktop_mail_test_world.h"

#include <qb/icons.h>
#include <qb/registry.h>
#include <qb/strings.h>
#include <win/base.h>
#include <win/files.h>
#include <win/registry.h>
#include <win/strings.h>

namespace {

using MailCallsTest = MailWorldTest;

// Takes the path callers take: the default value of the App Paths key names the program, and its
// icons are then extracted by that path. Comparing the live icon count before and after shows that
// each handle given out was returned.
TEST_F(MailCallsTest, IconsComeFromTheProgramTheAppPathsKeyNames) {
    std::u16string program;
    ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_LOCAL_MACHINE,
                               u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msimn.exe", u"", &program),
              ERROR_SUCCESS);
    std::string path = qb::WideToAnsi(program);
    size_t before = qb::LiveIconCount();
    // Index -1 without output arrays asks for the number of icons.
    EXPECT_EQ(ExtractIconExA(path.c_str(), -1, nullptr, nullptr, 0), 1u);

    HICON large = nullptr, small = nullptr;
    // The call counts icons, not handles: it returns 1 although it makes a large and a small one.
    // Both belong to the caller, hence the count of `before + 2` until they are destroyed.
    ASSERT_EQ(ExtractIconExA(path.c_str(), 0, &large, &small, 1), 1u);
    EXPECT_TRUE(qb::IconIsLive(large));
    EXPECT_TRUE(qb::IconIsLive(small));
    EXPECT_NE(large, small);
    EXPECT_EQ(qb::LiveIconCount(), before + 2);
    EXPECT_TRUE(DestroyIcon(large));
    EXPECT_TRUE(DestroyIcon(small));
    EXPECT_EQ(qb::LiveIconCount(), before);

    HICON byId = nullptr;
    EXPECT_EQ(ExtractIconExA(path.c_str(), -1, &byId, nullptr, 1), 1u);  // resource id 1
    DestroyIcon(byId);
    EXPECT_EQ(ExtractIconExA(path.c_str(), 1, &large, nullptr, 1), 0u);  // only one icon
    EXPECT_EQ(ExtractIconExA(path.c_str(), -2, &large, nullptr, 1), 0u);

    // Files that are no module, or missing, have no icons.
    HANDLE f = CreateFileA("C:\\notes.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    EXPECT_EQ(ExtractIconExA("C:\\notes.txt", 0, &large, &small, 1), 0u);
    EXPECT_EQ(ExtractIconExA("C:\\missing.exe", 0, &large, &small, 1), 0u);
    qb::InjectFault("ExtractIconEx", ERROR_ACCESS_DENIED);
    EXPECT_EQ(ExtractIconExA(path.c_str(), 0, &large, &small, 1), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The failed extractions must not have left icons behind either.
    EXPECT_EQ(qb::LiveIconCount(), before);
}

TEST_F(MailCallsTest, CoFileTimeNowIsTheMachinesClock) {
    qb::Desktop().SetClock(133000000000000000ULL);
    FILETIME now{};
    ASSERT_EQ(CoFileTimeNow(&now), S_OK);
    // The value needs more than 32 bits, so both halves of the FILETIME have to be right. Exact
    // equality also needs the set clock to stand still between the two calls.
    EXPECT_EQ(Value(now), 133000000000000000ULL);
    EXPECT_EQ(CoFileTimeNow(nullptr), E_INVALIDARG);
}

}  // namespace
