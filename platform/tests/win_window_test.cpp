// The headless window engine: windows, messages, queues across threads,
// timers, controls and fonts.
#include <qb/text.h>
#include <qb/window.h>
#include <qb/world.h>
#include <win/base.h>
#include <win/kernel.h>
#include <win/module.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests for a headless window system: creation and destruction order, message queues, calls
// between threads, standard controls, fonts and icons. Window procedures append to a shared log or
// to a list of notifications, and each test compares that record with the order the platform is
// known for. The log is locked because windows on worker threads write to it too. Tests that use
// other threads wait for the worker's window handle before sending to it, and end the worker by
// closing or destroying that window.
std::mutex gLogLock;
std::vector<std::string> gLog;

void Log(std::string s) {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.push_back(std::move(s));
}

// Returns the entries and empties the log under one lock, so no entry from another thread is lost
// between the two steps. Tests also call it just to discard what came before.
std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> lock(gLogLock);
    auto out = gLog;
    gLog.clear();
    return out;
}

std::string Text(HWND h) {
    WCHAR buf[256];
    GetWindowTextW(h, buf, 256);
    return qb::ToUtf8(buf);
}

// Logs the life-cycle messages with the window's text (set at creation).
LRESULT CALLBACK LoggingProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_NCCREATE:
        // The name is read from the creation data because the window has no text yet;
        // DefWindowProcW stores it while handling this same message, after the switch.
        Log("nccreate " + qb::ToUtf8(qb::WView(reinterpret_cast<CREATESTRUCTW*>(l)->lpszName)));
        break;
    case WM_CREATE:
        Log("create " + Text(h));
        // -1 from WM_CREATE makes CreateWindowExW destroy the window and return null. Other
        // windows return 0 and creation goes on.
        return Text(h) == "refuse" ? -1 : 0;
    case WM_DESTROY:
        Log("destroy " + Text(h));
        break;
    case WM_NCDESTROY:
        Log("ncdestroy " + Text(h));
        break;
    case WM_APP:
        return static_cast<LRESULT>(w + static_cast<WPARAM>(l));
    case WM_APP + 1:
        // Returns the id of the thread that runs the procedure, so a sender can tell where its
        // message was handled.
        return static_cast<LRESULT>(GetCurrentThreadId());
    default:
        break;
    }
    return DefWindowProcW(h, msg, w, l);
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        TakeLog();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = LoggingProc;
        // Room for two 8-byte values, at offsets 0 and 8.
        wc.cbWndExtra = 16;
        wc.lpszClassName = u"QbTestWindow";
        wc.style = CS_GLOBALCLASS;
        RegisterClassExW(&wc);  // once per machine; later calls fail harmlessly
    }
    HWND Make(const char16_t* text, HWND parent = nullptr, int id = 0, DWORD style = 0) {
        // WS_CHILD is added just for a real parent, since HWND_MESSAGE asks for a message-only
        // window instead. For a child, the menu argument carries the control id.
        return CreateWindowExW(0, u"QbTestWindow", text, style | (parent && parent != HWND_MESSAGE ? WS_CHILD : 0), 0,
                               0, 100, 50, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr,
                               nullptr);
    }
};

TEST_F(Window, CreationAndDestructionFollowThePlatformsOrder) {
    HWND top = Make(u"top");
    HWND a = Make(u"a", top, 10);
    HWND b = Make(u"b", a, 11);
    ASSERT_TRUE(top && a && b);
    EXPECT_EQ(GetParent(b), a);
    EXPECT_EQ(GetDlgItem(top, 10), a);
    EXPECT_EQ(GetDlgItem(top, 11), nullptr) << "only direct children are dialog items";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    EXPECT_EQ(GetDlgCtrlID(b), 11);
    EXPECT_TRUE(IsChild(top, b));
    // Drops the creation entries, so that the comparison below sees the destruction alone.
    TakeLog();

    EXPECT_TRUE(DestroyWindow(top));
    // WM_DESTROY goes from parent to child while the children still exist, and WM_NCDESTROY comes
    // back from the innermost child outwards.
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"destroy top", "destroy a", "destroy b", "ncdestroy b",
                                                   "ncdestroy a", "ncdestroy top"}));
    EXPECT_FALSE(IsWindow(top));
    EXPECT_FALSE(IsWindow(b));
    EXPECT_FALSE(DestroyWindow(top));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Window, RefusedCreationStillRunsTheDestructionHandler) {
    EXPECT_EQ(Make(u"refuse"), nullptr);
    // The window had already received WM_NCCREATE, so a refusal in WM_CREATE still brings both
    // destruction messages, where a procedure can free what it set up.
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{"nccreate refuse", "create refuse", "destroy refuse", "ncdestroy refuse"}));
}

TEST_F(Window, ChildStyleNeedsAParentAndClassesMustExist) {
    EXPECT_EQ(CreateWindowExW(0, u"QbTestWindow", u"x", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TLW_WITH_WSCHILD));
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(Window, LongsTextPropertiesAndSubclassing) {
    HWND h = Make(u"first");
    SetWindowLongPtrW(h, GWLP_USERDATA, 1234);
    EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 1234);
    SetWindowLongPtrW(h, 8, 77);
    EXPECT_EQ(GetWindowLongPtrW(h, 8), 77);
    // An 8-byte value at offset 9 would end at 17, beyond the 16 extra bytes.
    EXPECT_EQ(GetWindowLongPtrW(h, 9), 0) << "past the extra bytes";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));

    EXPECT_TRUE(SetWindowTextW(h, u"second"));
    EXPECT_EQ(Text(h), "second");
    EXPECT_EQ(GetWindowTextLengthW(h), 6);
    char narrow[4];
    // Four characters of buffer hold three of text plus the terminator.
    EXPECT_EQ(GetWindowTextA(h, narrow, 4), 3);
    EXPECT_STREQ(narrow, "sec");

    int marker = 0;
    EXPECT_TRUE(SetPropW(h, u"Thing", &marker));
    // Property names are matched without regard to case, and the value is the very pointer that
    // was stored.
    EXPECT_EQ(GetPropW(h, u"THING"), &marker);
    EXPECT_EQ(RemovePropW(h, u"thing"), &marker);
    EXPECT_EQ(GetPropW(h, u"thing"), nullptr);

    // Static because the new procedure must convert to a plain function pointer, and a lambda that
    // captures cannot do that.
    static WNDPROC previous;
    previous = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(+[](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_APP) return 10 * CallWindowProcW(previous, w, m, wp, lp);
            return CallWindowProcW(previous, w, m, wp, lp);
        })));
    EXPECT_EQ(previous, &LoggingProc);
    // The old procedure returns 2 + 3 = 5 and the new one multiplies it by 10.
    EXPECT_EQ(SendMessageW(h, WM_APP, 2, 3), 50);
    DestroyWindow(h);
}

TEST_F(Window, PostedMessagesTimersAndQuit) {
    HWND h = Make(u"q");
    MSG m;
    // Empties the queue first, so that the checks below meet their own messages only.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    ASSERT_TRUE(PostMessageW(h, WM_APP, 1, 2));
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 5, 7, 0));
    // PM_NOREMOVE leaves the message in the queue, so the GetMessageW that follows gets the same
    // one.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP));
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.hwnd, h);
    EXPECT_EQ(DispatchMessageW(&m), 3);
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    // A message posted to a thread belongs to no window, and a loop that just dispatches would
    // lose it.
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP + 5));

    EXPECT_TRUE(SetTimer(h, 9, 10, nullptr));
    // Nothing else is queued, so this blocks until the timer's 10 milliseconds have passed.
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(m.wParam, 9u);
    EXPECT_TRUE(KillTimer(h, 9));
    EXPECT_FALSE(KillTimer(h, 9));

    // The quit is requested first but delivered last: it is held back until the posted messages
    // have been taken, and then GetMessageW returns 0 with the exit code in wParam.
    PostQuitMessage(4);
    PostMessageW(h, WM_APP, 0, 0);
    ASSERT_TRUE(GetMessageW(&m, nullptr, 0, 0)) << "other messages come before the quit";
    EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 4u);
    DestroyWindow(h);
}

// A worker thread owns a hidden window and pumps; the main thread sends to
// it, and destroys it from outside, as the notification service does.
TEST_F(Window, AnotherThreadsWindowRunsOnItsOwnThread) {
    std::atomic<HWND> window{nullptr};
    std::atomic<DWORD> workerId{0};
    std::atomic<int> loopResult{-1};
    qb::Machine* device = &qb::Device();
    std::thread worker([&] {
        qb::MachineScope scope(*device);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpszClassName = u"QbHidden";
        wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            if (msg == WM_DESTROY) PostQuitMessage(0);
            // Answers 1 on the desktop and 2 elsewhere, so the reply shows which machine is
            // current while the procedure runs.
            if (msg == WM_APP) return qb::Current().IsDesktop() ? 1 : 2;
            return LoggingProc(h, msg, w, l);
        };
        RegisterClassExW(&wc);
        // Stored before the window handle: the main thread waits for the handle, so by then the id
        // is set.
        workerId = GetCurrentThreadId();
        window =
            CreateWindowExW(0, u"QbHidden", u"hidden", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        MSG m;
        int n = 0;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            DispatchMessageW(&m);
            ++n;
        }
        loopResult = static_cast<int>(m.wParam);
    });
    while (!window) std::this_thread::yield();
    HWND h = window;
    EXPECT_EQ(static_cast<DWORD>(SendMessageW(h, WM_APP + 1, 0, 0)), workerId.load());
    EXPECT_EQ(SendMessageW(h, WM_APP, 0, 0), 2) << "the window runs on its own machine";
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, u"qbhidden", nullptr), nullptr)
        << "the desktop does not see the device's windows";
    {
        qb::MachineScope scope(qb::Device());
        EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, u"qbhidden", nullptr), h);
    }
    TakeLog();
    // The destruction runs on the worker, whose WM_DESTROY handler posts the quit that ends its
    // loop. Without that quit the join below would hang.
    EXPECT_TRUE(DestroyWindow(h));
    worker.join();
    EXPECT_EQ(loopResult.load(), 0);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"destroy hidden", "ncdestroy hidden"}));
    // The worker has ended, so its id no longer names a thread with a queue.
    EXPECT_FALSE(PostThreadMessageW(workerId, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST_F(Window, WindowsOfAnEndedThreadAreGone) {
    HWND h = nullptr;
    std::thread([&] { h = Make(u"orphan"); }).join();
    // The thread was joined before this check, and its end took the window along. A send to the
    // dead handle gives 0, where a live window would have answered 1 + 1 = 2.
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(SendMessageW(h, WM_APP, 1, 1), 0);
}

TEST_F(Window, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    // Static so that the worker's window procedure, a lambda without captures, can reach it.
    static HWND mine;
    mine = Make(u"main");
    std::atomic<HWND> theirs{nullptr};
    std::thread other([&] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpszClassName = u"QbPingPong";
        wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
            // Asks the main thread's window while the main thread waits on us.
            if (msg == WM_APP) return SendMessageW(mine, WM_APP, 20, 1);
            if (msg == WM_DESTROY) PostQuitMessage(0);
            return DefWindowProcW(h, msg, w, l);
        };
        RegisterClassExW(&wc);
        theirs = CreateWindowExW(0, u"QbPingPong", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    });
    while (!theirs) std::this_thread::yield();
    // While the main thread waits for this reply it must handle the worker's send to its own
    // window. That gives 20 + 1 = 21, which the worker passes back as its answer.
    EXPECT_EQ(SendMessageW(theirs, WM_APP, 0, 0), 21);
    // DefWindowProcW answers WM_CLOSE by destroying the window, which posts the quit and lets the
    // worker finish.
    PostMessageW(theirs, WM_CLOSE, 0, 0);
    other.join();
    DestroyWindow(mine);
}

struct Notes {
    std::vector<std::pair<int, int>> commands;  // (id, code)
};
Notes gNotes;

LRESULT CALLBACK ParentProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // The low word of wParam is the control id and the high word the notification code.
    if (msg == WM_COMMAND) gNotes.commands.emplace_back(LOWORD(w), HIWORD(w));
    return DefWindowProcW(h, msg, w, l);
}

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = ParentProc;
        wc.lpszClassName = u"QbParent";
        RegisterClassExW(&wc);
        parent = CreateWindowExW(0, u"QbParent", u"", WS_VISIBLE, 0, 0, 300, 300, nullptr, nullptr, nullptr, nullptr);
        // Cleared for each test, since the tests compare the complete list of notifications.
        gNotes = {};
    }
    // Destroying the parent destroys the controls created under it.
    void TearDown() override { DestroyWindow(parent); }
    HWND Child(const char16_t* cls, DWORD style, int id, const char16_t* text = u"") {
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 80, 20, parent,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    }
    HWND parent = nullptr;
};

TEST_F(Controls, ButtonsClickCheckAndNotify) {
    HWND check = Child(u"BUTTON", BS_AUTOCHECKBOX, 1);
    // WS_GROUP starts a group that runs until the next control with that style, so radio buttons 2
    // and 3 exclude each other and 4 stands apart.
    HWND r1 = Child(u"button", BS_AUTORADIOBUTTON | WS_GROUP, 2);
    HWND r2 = Child(u"button", BS_AUTORADIOBUTTON, 3);
    HWND other = Child(u"button", BS_AUTORADIOBUTTON | WS_GROUP, 4);
    // Setting the check directly sends no notification, which is why id 4 is absent from the list
    // at the end.
    SendMessageW(other, BM_SETCHECK, BST_CHECKED, 0);

    SendMessageW(check, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(parent, 1), static_cast<UINT>(BST_CHECKED));
    SendMessageW(check, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(parent, 1), static_cast<UINT>(BST_UNCHECKED));

    SendMessageW(r1, BM_CLICK, 0, 0);
    SendMessageW(r2, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(parent, 2), 0u);
    EXPECT_EQ(IsDlgButtonChecked(parent, 3), 1u);
    EXPECT_EQ(IsDlgButtonChecked(parent, 4), 1u) << "another group is left alone";

    EnableWindow(check, FALSE);
    SendMessageW(check, BM_CLICK, 0, 0);
    EXPECT_EQ(IsDlgButtonChecked(parent, 1), 0u) << "a disabled button ignores clicks";
    EXPECT_EQ(gNotes.commands,
              (std::vector<std::pair<int, int>>{{1, BN_CLICKED}, {1, BN_CLICKED}, {2, BN_CLICKED}, {3, BN_CLICKED}}));
}

TEST_F(Controls, EditTypingKeepsTheLimitAndDigitsOnly) {
    HWND edit = Child(u"Edit", ES_NUMBER, 5);
    SendMessageW(edit, EM_LIMITTEXT, 4, 0);
    // The letter is dropped by ES_NUMBER, 1 to 4 fill the limit, and the 5 is refused with the
    // single EN_MAXTEXT counted below.
    for (char16_t c : std::u16string(u"12a345")) SendMessageW(edit, WM_CHAR, c, 1);
    EXPECT_EQ(Text(edit), "1234");
    SendMessageW(edit, WM_CHAR, VK_BACK, 1);
    EXPECT_EQ(Text(edit), "123");
    // 0 to -1 selects the whole text, so the next character replaces it.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, WM_CHAR, u'9', 1);
    EXPECT_EQ(Text(edit), "9");
    SetWindowTextW(edit, u"too long for the limit");  // a program may set any text
    EXPECT_EQ(Text(edit), "too long for the limit");
    BOOL ok = FALSE;
    SetDlgItemInt(parent, 5, 42, FALSE);
    EXPECT_EQ(GetDlgItemInt(parent, 5, &ok, FALSE), 42u);
    EXPECT_TRUE(ok);
    // Characters after the number make the whole conversion fail.
    SetDlgItemTextW(parent, 5, u"4x");
    GetDlgItemInt(parent, 5, &ok, FALSE);
    EXPECT_FALSE(ok);
    int changes = 0, maxes = 0;
    for (auto& [id, code] : gNotes.commands) {
        changes += code == EN_CHANGE;
        maxes += code == EN_MAXTEXT;
    }
    EXPECT_EQ(changes, 9);  // four typed digits, a backspace, a replace, three programmatic texts
    EXPECT_EQ(maxes, 1);
}

TEST_F(Controls, ComboAndListBoxesKeepItemsDataAndSelection) {
    for (const char16_t* cls : {u"ComboBox", u"ListBox"}) {
        // The two controls differ in their message numbers but must behave alike, so one body
        // tests both.
        bool combo = cls[0] == u'C';
        HWND h = Child(cls, combo ? CBS_DROPDOWNLIST | CBS_SORT : LBS_SORT, 7);
        UINT add = combo ? CB_ADDSTRING : LB_ADDSTRING, count = combo ? CB_GETCOUNT : LB_GETCOUNT;
        UINT setcur = combo ? CB_SETCURSEL : LB_SETCURSEL, getcur = combo ? CB_GETCURSEL : LB_GETCURSEL;
        UINT setdata = combo ? CB_SETITEMDATA : LB_SETITEMDATA, getdata = combo ? CB_GETITEMDATA : LB_GETITEMDATA;
        UINT text = combo ? CB_GETLBTEXT : LB_GETTEXT;
        EXPECT_EQ(SendMessageW(h, add, 0, reinterpret_cast<LPARAM>(u"pear")), 0);
        EXPECT_EQ(SendMessageW(h, add, 0, reinterpret_cast<LPARAM>(u"Apple")), 0) << "sorted without case";
        // Adding returns the index where the item landed. The order is now Apple, fig, pear, which
        // the indexes below rely on.
        EXPECT_EQ(SendMessageW(h, add, 0, reinterpret_cast<LPARAM>(u"fig")), 1);
        EXPECT_EQ(SendMessageW(h, count, 0, 0), 3);
        SendMessageW(h, setdata, 2, 0xFFFFFFFF);
        // Item data keeps its full width: this value must stay distinct from the -1 that reports
        // an error.
        EXPECT_EQ(SendMessageW(h, getdata, 2, 0), 0xFFFFFFFF);
        EXPECT_EQ(SendMessageW(h, getdata, 3, 0), -1);
        EXPECT_EQ(SendMessageW(h, setcur, 1, 0), 1);
        EXPECT_EQ(SendMessageW(h, getcur, 0, 0), 1);
        WCHAR buf[16];
        EXPECT_EQ(SendMessageW(h, text, 1, reinterpret_cast<LPARAM>(buf)), 3);
        EXPECT_EQ(qb::ToUtf8(buf), "fig");
        if (combo) {
            EXPECT_EQ(Text(h), "fig") << "a drop-down list shows its selection";
            char narrow[8];
            EXPECT_EQ(SendMessageA(h, CB_GETLBTEXT, 2, reinterpret_cast<LPARAM>(narrow)), 4);
            EXPECT_STREQ(narrow, "pear");
        }
        // A start index of -1 searches from the first item, and an exact match still ignores case.
        EXPECT_EQ(SendMessageW(h, combo ? CB_FINDSTRINGEXACT : LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                               reinterpret_cast<LPARAM>(u"PEAR")),
                  2);
        EXPECT_EQ(SendMessageW(h, setcur, 9, 0), -1);
        EXPECT_EQ(SendMessageW(h, getcur, 0, 0), -1) << "an index out of range clears the selection";
        SendMessageW(h, combo ? CB_RESETCONTENT : LB_RESETCONTENT, 0, 0);
        EXPECT_EQ(SendMessageW(h, count, 0, 0), 0);
        DestroyWindow(h);
    }
}

TEST_F(Controls, FocusNotifiesTheParent) {
    HWND edit = Child(u"Edit", 0, 21);
    HWND list = Child(u"ListBox", 0, 22);
    SetFocus(edit);
    SetFocus(list);
    SetFocus(nullptr);
    // The control that loses the focus notifies before the one that gains it, and focusing nothing
    // still notifies the last holder.
    EXPECT_EQ(gNotes.commands, (std::vector<std::pair<int, int>>{
                                   {21, EN_SETFOCUS}, {21, EN_KILLFOCUS}, {22, LBN_SETFOCUS}, {22, LBN_KILLFOCUS}}));
}

TEST(Gdi, FontsAreHandlesToTheirLogFont) {
    // Fonts may already be alive from elsewhere, so the test compares with this count instead of a
    // fixed number.
    size_t live = qb::LiveFontCount();
    LOGFONTW lf{};
    GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(lf), &lf);
    lf.lfWeight = FW_BOLD;
    HFONT bold = CreateFontIndirectW(&lf);
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(qb::LiveFontCount(), live + 1);
    LOGFONTA back{};
    // The return value is the number of bytes written, here the size of the ANSI structure even
    // though the font was created from the wide one.
    EXPECT_EQ(GetObjectA(bold, sizeof(back), &back), static_cast<int>(sizeof(LOGFONTA)));
    EXPECT_EQ(back.lfWeight, FW_BOLD);
    EXPECT_STREQ(back.lfFaceName, "Shell Dlg");
    EXPECT_TRUE(DeleteObject(bold));
    EXPECT_FALSE(DeleteObject(bold));
    // Reports success without deleting anything, as the unchanged count below confirms.
    EXPECT_TRUE(DeleteObject(GetStockObject(SYSTEM_FONT))) << "stock objects are never deleted";
    EXPECT_EQ(qb::LiveFontCount(), live);
}

TEST(Gdi, StockIconsAreSharedAndModuleIconsMustExist) {
    HICON a = LoadIconW(nullptr, IDI_ERROR);
    EXPECT_NE(a, nullptr);
    // Loading the same stock icon again gives the same handle, so callers do not own it and need
    // not destroy it.
    EXPECT_EQ(LoadIconW(nullptr, IDI_ERROR), a);
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(5)), nullptr);
    EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)), nullptr);
}

}  // namespace
