/*
 * Checks the framework's string, registry, blob and handle helpers one by one against the
 * simulated desktop. Where a call may refuse, the destination is first filled with "untouched", so
 * the checks can tell a result from a buffer that was left alone. The resource tests share the
 * module's resource instance, which SetUp fills and TearDown empties and frees. The handle test
 * counts closes in a file-level counter, so its statements have to run in the order written.
 */
#include "FrameworkFixture.h"

#include <qb/registry.h>

#include <AnsiString.h>
#include <AutoHandle.h>
#include <EntryIdBlob.h>
#include <RegistryString.h>
#include <ResourceStrings.h>

#include <cstring>
#include <memory>

namespace {

// The resource library loaded as the module's resource instance.
class ResourceTest : public FrameworkTest {
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown, so the tests can
    // rely on a loaded library.
    void SetUp() override {
        FrameworkTest::SetUp();
        LoadResourceLibrary();
        ASSERT_NE(g_Module.GetResourceInstance(), nullptr);
    }
    void TearDown() override {
        // SetResourceInstance hands back the previous handle, so one expression both takes the
        // library from the module and frees it, before the base fixture is torn down.
        FreeLibrary(g_Module.SetResourceInstance(nullptr));
        FrameworkTest::TearDown();
    }
};

// The text repeats the ten digits, so its first twelve characters run past one period and its last
// ten, from offset 590, start at 0 again. A cut at some fixed buffer size would show in the length
// of 600. An id without a string gives an empty text, not a failure.
TEST_F(ResourceTest, LoadResourceStringWhateverItsLength) {
    const std::string text = LoadResourceString(IDS_TEST_LONG);
    ASSERT_EQ(text.size(), 600u);
    EXPECT_EQ(text.substr(0, 12), "012345678901");
    EXPECT_EQ(text.substr(590), "0123456789");
    EXPECT_EQ(LoadResourceString(IDS_TEST_DISPLAY_NAME), "Test Memos");
    EXPECT_EQ(LoadResourceString(4242), "");
}

TEST_F(ResourceTest, FormatResourceAndMessageStrings) {
    std::string out = "untouched";
    FormatResourceString(out, IDS_TEST_TEMPLATE, "3", "C:\\desk %1");
    EXPECT_EQ(out, "3 memos in C:\\desk %1");  // inserts are not expanded again
    // An unknown template id, and a null template below, leave the caller's text as it was instead
    // of clearing it.
    out = "untouched";
    FormatResourceString(out, 4242, "x");
    EXPECT_EQ(out, "untouched");
    FormatMessageToString(out, nullptr, "x");
    EXPECT_EQ(out, "untouched");
    // Inserts go by number, not by position: %2 comes first in the template and takes "b".
    FormatMessageToString(out, "%2-%1", "a", "b");
    EXPECT_EQ(out, "b-a");
}

TEST(FormatString, GrowsUntilTheTextFits) {
    // 600 characters and the NUL need 601 bytes. The sizes tried are 4, 260, 516 and 772, so the
    // fourth is the first that fits.
    const std::string long600(600, 'x');
    std::string out = "untouched";
    FormatString(out, "%s", long600.c_str());  // 4 bytes first, then 256 more each time
    EXPECT_EQ(out, long600);
    // The destination still holds the 600 characters here, so this also shows that a new result
    // replaces the old text and is not appended to it.
    FormatString(out, "%d-%s-%u", -5, "mid", 7u);
    EXPECT_EQ(out, "-5-mid-7");
    // An empty result counts as nothing to store, just like a null format, so a caller can't clear
    // a string this way.
    out = "untouched";
    FormatString(out, "");
    EXPECT_EQ(out, "untouched");
    FormatString(out, nullptr);
    EXPECT_EQ(out, "untouched");
}

TEST_F(FrameworkTest, ReadRegistryStringTypesAndSizes) {
    qb::Machine& d = qb::Desktop();
    const std::u16string key = u"Software\\Test\\Strings";
    ASSERT_EQ(qb::RegSetString(d, HKEY_CURRENT_USER, key, u"plain", u"C:\\Mail\\client.dll"), ERROR_SUCCESS);
    ASSERT_EQ(qb::RegSetString(d, HKEY_CURRENT_USER, key, u"expand", u"\"%SystemRoot%\\msimn.exe\"", REG_EXPAND_SZ),
              ERROR_SUCCESS);
    // The destination has MAX_PATH, 260, characters. 259 and the NUL just fill it, while the 260
    // of the next value need 261.
    ASSERT_EQ(qb::RegSetString(d, HKEY_CURRENT_USER, key, u"fits", std::u16string(259, u'a')), ERROR_SUCCESS);
    ASSERT_EQ(qb::RegSetString(d, HKEY_CURRENT_USER, key, u"long", std::u16string(260, u'a')), ERROR_SUCCESS);
    // Too long in both forms: 12 + 255 = 267 characters as stored, and 10 + 255 = 265 once the
    // variable has become C:\Windows.
    ASSERT_EQ(qb::RegSetString(d, HKEY_CURRENT_USER, key, u"longexpand", u"%SystemRoot%" + std::u16string(255, u'a'),
                               REG_EXPAND_SZ),
              ERROR_SUCCESS);
    ASSERT_EQ(qb::RegSetDword(d, HKEY_CURRENT_USER, key, u"number", 5), ERROR_SUCCESS);
    HKEY strings = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Strings", 0, KEY_ALL_ACCESS, &strings), ERROR_SUCCESS);
    // Written through the raw call with a count of 2, so the stored data has no NUL and the reader
    // has to end the text itself.
    ASSERT_EQ(RegSetValueExA(strings, "unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>("ab"), 2), ERROR_SUCCESS);
    RegCloseKey(strings);

    struct Case {
        const char* subkey;
        const char* value;
        HRESULT hr;
        std::string text;  // what the destination holds afterwards
    } cases[] = {
        {"Software\\Test\\Strings", "plain", S_OK, "C:\\Mail\\client.dll"},
        {"Software\\Test\\Strings", "expand", S_OK, "C:\\Windows\\msimn.exe"},  // expanded, quotes gone
        {"Software\\Test\\Strings", "fits", S_OK, std::string(259, 'a')},
        {"Software\\Test\\Strings", "long", HRESULT_FROM_WIN32(ERROR_MORE_DATA), "untouched"},
        {"Software\\Test\\Strings", "longexpand", HRESULT_FROM_WIN32(ERROR_MORE_DATA), "untouched"},
        {"Software\\Test\\Strings", "number", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "untouched"},
        {"Software\\Test\\Strings", "unterminated", S_OK, "ab"},
        {"Software\\Test\\Strings", "missing", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "untouched"},
        {"Software\\Test\\Missing", "plain", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        char dest[MAX_PATH];
        // Refilled for each case, so text left by the case before can't pass for an untouched
        // destination.
        std::strcpy(dest, "untouched");
        EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, c.subkey, c.value, dest, MAX_PATH), c.hr);
        EXPECT_EQ(std::string(dest), c.text);
    }

    // Without a subkey the root itself is read.
    HKEY opened = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Test\\Strings", 0, KEY_READ, &opened), ERROR_SUCCESS);
    char dest[MAX_PATH] = {};
    EXPECT_EQ(ReadRegistryString(opened, nullptr, "plain", dest, MAX_PATH), S_OK);
    EXPECT_STREQ(dest, "C:\\Mail\\client.dll");
    RegCloseKey(opened);
}

// The returned array belongs to the caller and is freed with delete[], hence the unique_ptr of an
// array. The size counts the NUL, so "abc" gives 4. A null result still reports a size: 1 for an
// empty text taken whole, where only the NUL is left, and 0 when nothing was counted or there was
// no text.
TEST_F(FrameworkTest, ToAnsiString) {
    struct Case {
        const char* name;
        const char16_t* text;
        int cch;
        const char* expected;  // NULL: no text
        UINT size;
    } cases[] = {
        {"whole text", u"abc", -1, "abc", 4},
        {"empty whole text", u"", -1, nullptr, 1},
        {"one character counted", u"x", 1, "x", 2},
        {"counted prefix keeps its last character", u"abcdef", 3, "abc", 4},
        {"nothing counted", u"abc", 0, nullptr, 0},
        {"non-ASCII in UTF-8", u"d\u00e9j\u00e0", -1, "d\xc3\xa9j\xc3\xa0", 7},
        {"no text", nullptr, -1, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, so a size of 0 has to have been written by the call.
        UINT size = 0xDEAD;
        std::unique_ptr<char[]> text(ToAnsiString(c.text, &size, c.cch));
        if (c.expected) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text.get(), c.expected);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        EXPECT_EQ(size, c.size);
    }
    // The size pointer is optional.
    std::unique_ptr<char[]> unsized(ToAnsiString(u"ok", nullptr, 2));
    EXPECT_STREQ(unsized.get(), "ok");

    // Switched only after the table, whose non-ASCII row expects UTF-8: there the two accented
    // letters take two bytes each, 6 + NUL = 7. In code page 1252 they take one each, 4 + NUL = 5.
    qb::Desktop().SetAnsiCodePage(1252);
    UINT size = 0;
    std::unique_ptr<char[]> latin(ToAnsiString(u"d\u00e9j\u00e0", &size, -1));
    EXPECT_STREQ(latin.get(), "d\xe9j\xe0");
    EXPECT_EQ(size, 5u);
}

TEST(EntryIdBlob, CopiesAssignsAndFrees) {
    // A raw block as it sits in a packet: count, then bytes, not aligned.
    BYTE packet[12] = {0xFF, 3, 0, 0, 0, 'a', 'b', 'c'};
    // A new holder has no block, yet its count can be asked for and is 0.
    CEntryIdBlob blob;
    EXPECT_TRUE(blob.IsEmpty());
    EXPECT_EQ(blob.Count(), 0u);
    // The block starts at offset 1: the count 3 in bytes 1 to 4, then "abc" in bytes 5 to 7. The
    // leading 0xFF only pushes it off alignment.
    blob = packet + 1;
    ASSERT_FALSE(blob.IsEmpty());
    EXPECT_EQ(blob.Count(), 3u);
    EXPECT_EQ(std::memcmp(blob.Bytes(), "abc", 3), 0);
    EXPECT_NE(blob.GetBlock(), packet + 1);  // a copy

    CEntryIdBlob copy(blob);
    EXPECT_EQ(copy.Count(), 3u);
    // Each holder has a block of its own, so the destruction of one can't take the bytes from
    // another.
    EXPECT_NE(copy.GetBlock(), blob.GetBlock());
    CEntryIdBlob assigned;
    assigned = copy;
    assigned = assigned;  // self-assignment keeps the block
    EXPECT_EQ(std::memcmp(assigned.Bytes(), "abc", 3), 0);

    // A block that says "no bytes" is still a block. IsEmpty tells whether there is a block, not
    // whether its count is 0.
    BYTE empty[4] = {0, 0, 0, 0};
    assigned = empty;
    EXPECT_FALSE(assigned.IsEmpty());
    EXPECT_EQ(assigned.Count(), 0u);

    blob = static_cast<const BYTE*>(nullptr);  // frees and leaves the holder empty
    EXPECT_TRUE(blob.IsEmpty());
    CEntryIdBlob fromEmpty(blob);
    EXPECT_TRUE(fromEmpty.IsEmpty());
}

// The close function is a template argument and can't carry state, so the count lives here, and a
// test that uses it has to reset it first.
int g_closed = 0;
// Doesn't touch the handle, which lets the test use made-up values such as 8 and 9.
BOOL CloseCounted(HANDLE) {
    ++g_closed;
    return TRUE;
}

TEST(AutoHandle, ClosesUnlessInvalid) {
    using CNullHandle = CAutoHandleT<HANDLE, CloseCounted, 0>;
    using CFileHandle = CAutoHandleT<HANDLE, CloseCounted, -1>;
    // The last template argument is the value that means "no handle", 0 for one kind and -1 for
    // the other. A holder with that value closes nothing when it goes, so of the three holders
    // below only the last adds to the count.
    g_closed = 0;
    { CNullHandle empty; EXPECT_FALSE(empty.IsValid()); }
    { CFileHandle empty; EXPECT_EQ(empty.Get(), INVALID_HANDLE_VALUE); }
    { CFileHandle zero(nullptr); }  // NULL is a valid value for this kind
    EXPECT_EQ(g_closed, 1);
    {
        CNullHandle h(reinterpret_cast<HANDLE>(8));
        // Attach drops 8 without closing it, so the end of the scope closes 9 alone and the count
        // goes from 1 to 2.
        h.Attach(reinterpret_cast<HANDLE>(9));  // the first one is not closed
        EXPECT_EQ(h.Get(), reinterpret_cast<HANDLE>(9));
    }
    EXPECT_EQ(g_closed, 2);
    {
        CFileHandle h;
        *h.Receive() = reinterpret_cast<HANDLE>(8);
        h.Reset(reinterpret_cast<HANDLE>(9));  // closes 8
        EXPECT_EQ(g_closed, 3);
        EXPECT_TRUE(h.CloseNow());  // closes 9 and empties the holder
        EXPECT_EQ(g_closed, 4);
        EXPECT_FALSE(h.IsValid());
    }
    // CloseNow had emptied the holder, so its destructor didn't close 9 a second time.
    EXPECT_EQ(g_closed, 4);
}

}  // namespace
