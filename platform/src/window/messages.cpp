// Message queues of the headless engine: one per thread, sent messages
// carried between threads, posted messages, timers, the default window
// procedure and the 8-bit message forms.
#include "window/engine.h"

#include <qb/strings.h>
#include <qb/text.h>
#include <win/base.h>
#include <win/kernel.h>
#include <win/strings.h>

#include <algorithm>

namespace qb::wnd {

// Gives each thread a message queue and moves messages between threads. MyQueueShared makes the
// queue on first use and enters it in a table by thread id, where senders find it. A message sent
// across threads becomes a SentItem that the owner runs while fetching messages or while waiting
// for a send of its own; a posted one waits in the list until NextMessage takes it. Each queue has
// its own mutex and windows are guarded by the engine's lock; CallProc and RunIncoming release
// these before running a window procedure, which may send again.
void DropThreadWindows(DWORD tid);

namespace {

using Clock = std::chrono::steady_clock;

struct Queues {
    std::mutex m;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> map;
};

Queues& QueueTable() {
    static Queues* q = new Queues;  // lives for the whole process
    return *q;
}

void Complete(const std::shared_ptr<SentItem>& item, LRESULT result, bool delivered);

// Ends a thread's queue when the thread ends: senders waiting on it get 0
// and its windows are dropped.
struct QueueHolder {
    // Shared, because senders and the table may still hold the queue when its thread ends. They
    // learn of the end from the alive flag.
    std::shared_ptr<ThreadQueue> q;
    ~QueueHolder() {
        if (!q) return;
        std::deque<std::shared_ptr<SentItem>> pending;
        {
            // Clearing the flag and taking the pending items happen under one lock. Senders test
            // the flag under the same lock, so none can add an item after the swap and wait for
            // ever.
            std::lock_guard<std::mutex> lock(q->m);
            q->alive = false;
            pending.swap(q->incoming);
        }
        // Runs outside the lock, as Complete takes the mutex of each sender's queue.
        for (auto& item : pending) Complete(item, 0, false);
        {
            std::lock_guard<std::mutex> lock(QueueTable().m);
            auto it = QueueTable().map.find(q->tid);
            // Thread ids can be reused, so the entry is removed only if it still is this queue and
            // not that of a newer thread.
            if (it != QueueTable().map.end() && it->second == q) QueueTable().map.erase(it);
        }
        DropThreadWindows(q->tid);
    }
};
thread_local QueueHolder tQueue;

void Complete(const std::shared_ptr<SentItem>& item, LRESULT result, bool delivered) {
    // A copy, because the woken sender resets item->sender; the queue must outlive the notify
    // below.
    auto sender = item->sender;
    {
        // The result is written under the sender's mutex, the one its wait uses to test done.
        // Otherwise the sender could test, miss the change and then sleep through the
        // notification.
        std::lock_guard<std::mutex> lock(sender->m);
        item->result = result;
        item->done = true;
        // An empty run function is the sign for "not delivered" that RunOnOwner reads after
        // waking.
        if (!delivered) item->run = nullptr;
    }
    sender->cv.notify_all();
}

bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
    // The filter value -1 lets through only messages without a window, while null lets through
    // those of every window.
    if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
        if (m.hwnd) return false;
    } else if (filter && m.hwnd != filter) {
        return false;
    }
    // Bounds of 0 and 0 mean no limit. Otherwise both ends count: 0x100 to 0x108 takes WM_CHAR
    // (0x102) but not WM_TIMER (0x113).
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

DWORD Now() { return GetTickCount(); }

// Takes (or looks at) the next message for the calling thread; waits when
// asked to. False only when not waiting and nothing is there.
bool NextMessage(MSG* out, HWND filter, UINT lo, UINT hi, bool remove, bool wait) {
    ThreadQueue& q = MyQueue();
    for (;;) {
        // Sent messages run before anything is fetched, and before the lock is taken, since
        // RunIncoming locks the same non-recursive mutex.
        RunIncoming(q);
        std::unique_lock<std::mutex> lock(q.m);
        // An item may have arrived between RunIncoming's return and this lock. Its notification is
        // already spent, so waiting now could leave its sender hanging.
        if (!q.incoming.empty()) continue;
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            if (!Matches(*it, filter, lo, hi)) continue;
            *out = *it;
            if (remove) q.posted.erase(it);
            return true;
        }
        // Quit comes after the posted messages, so those that pass the filter are delivered first.
        // The window filter does not hold it back, only the message range does.
        if (q.quit && (lo == 0 && hi == 0 ? true : (WM_QUIT >= lo && WM_QUIT <= hi))) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, Now(), POINT{0, 0}};
            if (remove) q.quit = false;
            return true;
        }
        auto now = Clock::now();
        Timer* due = nullptr;
        Clock::time_point next = Clock::time_point::max();
        // Timers come last and are never put in the posted list; a WM_TIMER is made up when one is
        // due. The timer longest overdue wins, and next keeps the earliest matching deadline for
        // the wait below.
        for (auto& t : q.timers) {
            MSG probe{t.hwnd, WM_TIMER, t.id, 0, 0, POINT{0, 0}};
            if (!Matches(probe, filter, lo, hi)) continue;
            if (t.due <= now && (!due || t.due < due->due)) due = &t;
            next = std::min(next, t.due);
        }
        if (due) {
            *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->fn), Now(), POINT{0, 0}};
            // The next tick counts from now, so missed ticks are not made up: with 100 ms, due at
            // 100 and fetched at 350, there is one message and the next is due at 450. A mere look
            // leaves the timer due.
            if (remove) due->due = now + std::chrono::milliseconds(due->elapse);
            return true;
        }
        if (!wait) return false;
        // The wait releases the lock. After it, for whatever reason it ended, the loop checks
        // everything again, so a spurious wake does no harm.
        if (next == Clock::time_point::max())
            q.cv.wait(lock);
        else
            q.cv.wait_until(lock, next);
    }
}

// Messages whose lParam is a string going in. SendMessageA widens it for these; one missing here
// would hand 8-bit text to a procedure expecting UTF-16. Texts coming out have their own cases
// there.
bool ApplyTextConversionIn(UINT msg) {
    switch (msg) {
    case WM_SETTEXT:
    case CB_ADDSTRING:
    case CB_INSERTSTRING:
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
    case CB_SELECTSTRING:
    case LB_ADDSTRING:
    case LB_INSERTSTRING:
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
    case LB_SELECTSTRING:
    case EM_REPLACESEL:
        return true;
    default:
        return false;
    }
}

UINT Acp() { return qb::Current().AnsiCodePage(); }

std::string Narrow(const std::u16string& s) { return qb::WideToAnsi(s, Acp()); }

LRESULT CopyAnsiOut(const std::u16string& text, size_t size, char* out) {
    if (!out || size == 0) return 0;
    // Cut whole characters until the 8-bit form fits the buffer.
    std::u16string part = text;
    std::string n = Narrow(part);
    // The size includes the terminator. With size 4 and three characters of two bytes each, 6 and
    // then 4 bytes exceed 3, so one character (2 bytes) is copied and 2 returned.
    while (n.size() > size - 1 && !part.empty()) {
        part.pop_back();
        // If the unit just removed was the low half of a surrogate pair, the high half goes too.
        if (!part.empty() && part.back() >= 0xD800 && part.back() <= 0xDBFF) part.pop_back();
        n = Narrow(part);
    }
    std::copy(n.begin(), n.end(), out);
    out[n.size()] = 0;
    return static_cast<LRESULT>(n.size());
}

// Queues a message for a thread; `error` when the thread has no live queue.
BOOL Post(const std::shared_ptr<ThreadQueue>& q, const MSG& msg, DWORD error) {
    if (!q) {
        SetLastError(error);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(q->m);
        // Tested under the lock that the ending thread uses to clear it: a caller may still hold
        // the queue of a thread that has ended.
        if (!q->alive) {
            SetLastError(error);
            return FALSE;
        }
        q->posted.push_back(msg);
    }
    q->cv.notify_all();
    return TRUE;
}

}  // namespace

ThreadQueue& MyQueue() { return *MyQueueShared(); }

std::shared_ptr<ThreadQueue> MyQueueShared() {
    if (!tQueue.q) {
        auto q = std::make_shared<ThreadQueue>();
        q->tid = GetCurrentThreadId();
        // Runs before tQueue.q is set, so LoadCursorW must not ask for this thread's queue, or the
        // two would call each other without end.
        q->cursor = LoadCursorW(nullptr, IDC_ARROW);
        {
            std::lock_guard<std::mutex> lock(QueueTable().m);
            QueueTable().map[q->tid] = q;
        }
        tQueue.q = q;
    }
    return tQueue.q;
}

// Null for a thread that has not used its queue yet or has ended. The caller shares ownership, so
// the queue stays valid even if its thread ends meanwhile, but alive must still be tested.
std::shared_ptr<ThreadQueue> QueueOf(DWORD tid) {
    std::lock_guard<std::mutex> lock(QueueTable().m);
    auto it = QueueTable().map.find(tid);
    return it == QueueTable().map.end() ? nullptr : it->second;
}

void Wake(ThreadQueue& q) { q.cv.notify_all(); }

// Must be called by the queue's own thread without q.m held. Each item is taken off before it
// runs, because its procedure may send a message, wait and enter this function again.
void RunIncoming(ThreadQueue& q) {
    for (;;) {
        std::shared_ptr<SentItem> item;
        {
            std::lock_guard<std::mutex> lock(q.m);
            if (q.incoming.empty()) return;
            item = q.incoming.front();
            q.incoming.pop_front();
        }
        // A counter and not a flag, since such nested runs each add one; InSendMessage reads it.
        ++q.inSend;
        LRESULT r = item->run ? item->run() : 0;
        --q.inSend;
        Complete(item, r, true);
    }
}

// Runs fn on the window's thread and waits for its result. A window of the calling thread, or one
// without a thread, gets a direct call. If the owner has no live queue, or ends before running the
// item, the answer is 0 and *delivered is false.
LRESULT RunOnOwner(const std::shared_ptr<Window>& w, std::function<LRESULT()> fn, bool* delivered) {
    if (delivered) *delivered = true;
    if (w->thread == 0 || w->thread == GetCurrentThreadId()) return fn();
    auto target = QueueOf(w->thread);
    auto me = MyQueueShared();
    auto item = std::make_shared<SentItem>();
    item->run = std::move(fn);
    item->sender = me;
    {
        if (!target) {
            if (delivered) *delivered = false;
            return 0;
        }
        std::lock_guard<std::mutex> lock(target->m);
        if (!target->alive) {
            if (delivered) *delivered = false;
            return 0;
        }
        target->incoming.push_back(item);
    }
    target->cv.notify_all();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(me->m);
            // The sender also wakes for messages sent to itself. If A sends to B and B's procedure
            // sends back to A, A runs that message here, B can finish, and then A's own item is
            // done; without it both would wait for ever.
            me->cv.wait(lock, [&] { return item->done || !me->incoming.empty(); });
            if (item->done) {
                if (delivered) *delivered = item->run != nullptr;
                item->sender.reset();
                return item->result;
            }
        }
        RunIncoming(*me);
    }
}

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    Machine* machine;
    {
        // Procedure and machine are copied under the lock, which is let go before the call. The
        // window is looked up by handle again, because it may have been destroyed while the
        // message was waiting.
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        proc = w->proc;
        machine = w->machine;
    }
    if (!proc) return 0;
    MachineScope scope(*machine);
    return proc(hwnd, msg, wParam, lParam);
}

}  // namespace qb::wnd

using namespace qb::wnd;

extern "C" {

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto w = FindOrFail(hwnd);
    if (!w) return 0;
    if (w->thread == 0 || w->thread == GetCurrentThreadId()) return CallProc(hwnd, msg, wParam, lParam);
    // The values are captured by copy, but lParam may point into the caller's memory. That stays
    // valid because the caller is blocked until the message has run.
    return RunOnOwner(w, [=] { return CallProc(hwnd, msg, wParam, lParam); });
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!FindOrFail(hwnd)) return 0;
    if (ApplyTextConversionIn(msg) && lParam) {
        // The widened copy lives until SendMessageW returns, so a receiver that keeps the text
        // must copy it.
        std::u16string wide = qb::AnsiToWide(reinterpret_cast<const char*>(lParam), Acp());
        return SendMessageW(hwnd, msg, wParam, reinterpret_cast<LPARAM>(wide.c_str()));
    }
    switch (msg) {
    case WM_GETTEXT: {
        int len = static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
        std::u16string buf(static_cast<size_t>(std::max(len, 0)) + 1, u'\0');
        LRESULT n = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        buf.resize(static_cast<size_t>(std::max<LRESULT>(n, 0)));
        return CopyAnsiOut(buf, wParam, reinterpret_cast<char*>(lParam));
    }
    case WM_GETTEXTLENGTH: {
        // The length in bytes can differ from that in UTF-16 units, so the text itself is fetched
        // and converted to be measured: three double-byte characters give 3 units but 6 bytes.
        int len = static_cast<int>(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0));
        std::u16string buf(static_cast<size_t>(std::max(len, 0)) + 1, u'\0');
        LRESULT n = SendMessageW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
        buf.resize(static_cast<size_t>(std::max<LRESULT>(n, 0)));
        return static_cast<LRESULT>(Narrow(buf).size());
    }
    case CB_GETLBTEXT:
    case LB_GETTEXT: {
        UINT lenMsg = msg == CB_GETLBTEXT ? CB_GETLBTEXTLEN : LB_GETTEXTLEN;
        LRESULT len = SendMessageW(hwnd, lenMsg, wParam, 0);
        // Negative answers such as LB_ERR are passed on as they are, before they could become a
        // huge buffer size.
        if (len < 0) return len;
        std::u16string buf(static_cast<size_t>(len) + 1, u'\0');
        LRESULT n = SendMessageW(hwnd, msg, wParam, reinterpret_cast<LPARAM>(buf.data()));
        if (n < 0) return n;
        buf.resize(static_cast<size_t>(n));
        std::string narrow = Narrow(buf);
        auto* out = reinterpret_cast<char*>(lParam);
        // The message carries no buffer size. The caller must provide room for the length the
        // 8-bit LB_GETTEXTLEN or CB_GETLBTEXTLEN gives, plus the terminator.
        if (out) {
            std::copy(narrow.begin(), narrow.end(), out);
            out[narrow.size()] = 0;
        }
        return static_cast<LRESULT>(narrow.size());
    }
    case CB_GETLBTEXTLEN:
    case LB_GETTEXTLEN: {
        LRESULT len = SendMessageW(hwnd, msg, wParam, 0);
        if (len < 0) return len;
        std::u16string buf(static_cast<size_t>(len) + 1, u'\0');
        LRESULT n = SendMessageW(hwnd, msg == CB_GETLBTEXTLEN ? CB_GETLBTEXT : LB_GETTEXT, wParam,
                                 reinterpret_cast<LPARAM>(buf.data()));
        if (n < 0) return n;
        buf.resize(static_cast<size_t>(n));
        return static_cast<LRESULT>(Narrow(buf).size());
    }
    default:
        return SendMessageW(hwnd, msg, wParam, lParam);
    }
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    return Post(QueueOf(threadId), MSG{nullptr, msg, wParam, lParam, GetTickCount(), POINT{0, 0}},
                ERROR_INVALID_THREAD_ID);
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
    auto w = FindOrFail(hwnd);
    if (!w) return FALSE;
    DWORD owner = w->thread;
    DWORD tid = owner ? owner : GetCurrentThreadId();
    // For the calling thread the queue is made if need be; for another thread it must already
    // exist.
    auto q = tid == GetCurrentThreadId() ? MyQueueShared() : QueueOf(tid);
    return Post(q, MSG{hwnd, msg, wParam, lParam, GetTickCount(), POINT{0, 0}}, ERROR_INVALID_WINDOW_HANDLE);
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!proc) return 0;
    return proc(hwnd, msg, wParam, lParam);
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // Only a real window handle is checked; null and -1 are filter values. The -1 answer is
    // neither TRUE nor FALSE, so callers must test for it apart from WM_QUIT's 0.
    if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) && !FindOrFail(hwnd)) return -1;
    NextMessage(msg, hwnd, filterMin, filterMax, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
    if (!msg) return FALSE;
    return NextMessage(msg, hwnd, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL WaitMessage() {
    MSG m;
    // Looks without removing, so the message that ended the wait is still there for the next
    // fetch. Sent messages are run meanwhile but do not end the wait.
    NextMessage(&m, nullptr, 0, 0, false, true);
    return TRUE;
}

BOOL TranslateMessage(const MSG* msg) {
    if (!msg || msg->message != WM_KEYDOWN) return FALSE;
    WCHAR ch = 0;
    switch (msg->wParam) {
    case VK_RETURN:
        ch = u'\r';
        break;
    case VK_ESCAPE:
        ch = 0x1B;
        break;
    case VK_BACK:
        ch = 0x08;
        break;
    case VK_TAB:
        ch = u'\t';
        break;
    case VK_SPACE:
        ch = u' ';
        break;
    default:
        return FALSE;
    }
    // WM_CHAR is posted, not sent, so it goes behind the messages already in the queue and arrives
    // after the key message has been dispatched.
    return PostMessageW(msg->hwnd, WM_CHAR, ch, msg->lParam);
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) return 0;
    // NextMessage puts a timer's callback in lParam. It is called directly, past the window
    // procedure, and so works for timers without a window.
    if (msg->message == WM_TIMER && msg->lParam) {
        auto fn = reinterpret_cast<TIMERPROC>(msg->lParam);
        fn(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (!msg->hwnd) return 0;
    return SendMessageW(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
    ThreadQueue& q = MyQueue();
    {
        std::lock_guard<std::mutex> lock(q.m);
        // Quit is a flag and not a posted message, so calling twice before it is fetched gives one
        // WM_QUIT with the later code.
        q.quit = true;
        q.quitCode = exitCode;
    }
    q.cv.notify_all();
}

// True only inside a message from another thread; a send within one thread calls the procedure
// directly and does not count.
BOOL InSendMessage() { return MyQueue().inSend > 0 ? TRUE : FALSE; }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC fn) {
    std::shared_ptr<ThreadQueue> q;
    if (hwnd) {
        auto w = FindOrFail(hwnd);
        if (!w) return 0;
        // The timer goes into the queue of the window's owner, so it fires there even when another
        // thread sets it.
        q = QueueOf(w->thread);
        if (!q) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    } else {
        q = MyQueueShared();
    }
    // Intervals below 10 ms are raised to 10. With 0 a timer would be due again at once.
    elapse = std::max<UINT>(elapse, 10);
    UINT_PTR answer;
    {
        std::lock_guard<std::mutex> lock(q->m);
        // Without a window the caller's id is ignored and a new one is given out, which KillTimer
        // needs later.
        if (!hwnd) id = q->nextTimerId++;
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(elapse);
        // Window and id together name a timer. Setting it again replaces interval and callback and
        // restarts the time, rather than adding a second one.
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
        if (it != q->timers.end()) {
            it->elapse = elapse;
            it->fn = fn;
            it->due = due;
        } else {
            q->timers.push_back(Timer{hwnd, id, elapse, fn, due});
        }
        // 0 would mean failure, so a window timer with id 0 answers 1. It is still stored, and
        // must be killed, under id 0.
        answer = hwnd && !id ? 1 : id;
    }
    // A thread asleep in NextMessage computed its deadline without this timer and must wake to
    // compute it again.
    q->cv.notify_all();
    return answer;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    std::shared_ptr<ThreadQueue> q;
    if (hwnd) {
        auto w = Find(hwnd);
        q = w ? QueueOf(w->thread) : nullptr;
    } else {
        q = MyQueueShared();
    }
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(q->m);
    auto it =
        std::find_if(q->timers.begin(), q->timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == q->timers.end()) return FALSE;
    q->timers.erase(it);
    // A WM_TIMER already queued for it stays out: timers are never posted.
    return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The lock is taken in the cases that touch the window and not here, so that WM_CLOSE and
    // WM_SYSCOMMAND call on without holding it.
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        // The name may be a resource id instead of a pointer; reading that as text would access a
        // bad address.
        if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
            std::lock_guard<std::recursive_mutex> lock(Lock());
            if (auto w = Find(hwnd)) w->text = qb::WView(cs->lpszName);
        }
        return TRUE;
    }
    case WM_SETTEXT: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        if (!w) return FALSE;
        w->text = TextIn(lParam);
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        return w ? CopyTextOut(w->text, wParam, lParam) : 0;
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETFONT: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        if (auto w = Find(hwnd)) w->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    }
    case WM_GETFONT: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        return w ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    case WM_SETICON: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        if (!w) return 0;
        HICON& slot = wParam == ICON_SMALL ? w->iconSmall : w->iconBig;
        // The previous handle goes back to the caller and is not destroyed here, so icons stay the
        // caller's to free.
        HICON old = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        auto w = Find(hwnd);
        if (!w) return 0;
        return reinterpret_cast<LRESULT>(wParam == ICON_SMALL ? w->iconSmall : w->iconBig);
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of the command are not part of it: 0xF063 counts as SC_CLOSE (0xF060).
        // WM_CLOSE is sent to the window, so its own procedure can handle or refuse it.
        if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hwnd, WM_CLOSE, 0, 0);
        return 0;
    default:
        return 0;
    }
}

}  // extern "C"
