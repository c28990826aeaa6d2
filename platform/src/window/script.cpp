// The headless user (qb/ui_script.h): queued actions performed on idle
// dialogs, answers for message boxes, and the records tests read (the
// shell's execute leaves its record here too). Message boxes are here
// because all they do is consult the script and leave a record.
#include "window/engine.h"

#include <device/commctrl.h>
#include <qb/faults.h>
#include <qb/strings.h>
#include <qb/text.h>
#include <qb/ui_script.h>
#include <win/base.h>
#include <win/strings.h>

#include <optional>

namespace qb::wnd {

namespace {

// One script per machine. The mutex guards every other field and is not recursive, so code holding
// it must not call RecordScriptError or a handler that may come back here.
struct ScriptState : MachineState {
    explicit ScriptState(Machine&) {}
    std::mutex m;
    std::deque<ui::Action> actions;
    std::function<bool(HWND)> handler;
    std::function<int(const ui::MessageBoxRecord&)> boxHandler;
    std::vector<ui::MessageBoxRecord> boxes;
    std::vector<ui::DialogRecord> runs;
    std::vector<ui::ShellRequest> shell;
    std::vector<std::string> errors;
};

ScriptState& Script() { return Current().State<ScriptState>(); }

// Names longer than 63 characters are cut to fit the buffer, and a failed lookup gives an empty
// string.
std::u16string ClassOf(HWND h) {
    WCHAR buf[64];
    return GetClassNameW(h, buf, 64) ? std::u16string(buf) : std::u16string();
}

bool ClassIs(HWND h, const char16_t* name) { return EqualsNoCase(ClassOf(h), name); }

// A user cannot operate a disabled or hidden control; Perform treats such an action as done
// without effect and records no error.
bool Accepts(HWND h) { return IsWindowEnabled(h) && IsWindowVisible(h); }

// A missing control is recorded here, so callers just return false.
HWND Item(HWND dialog, int id) {
    HWND h = GetDlgItem(dialog, id);
    if (!h) RecordScriptError("no control " + std::to_string(id) + " in the dialog");
    return h;
}

// Posted rather than sent, so that the key passes through the message loop, where dialog keys are
// handled. It goes to the focused control if that belongs to this dialog, otherwise to the dialog
// itself.
void PostKey(HWND dialog, WPARAM vk) {
    HWND target = GetFocus();
    if (!target || (target != dialog && !IsChild(dialog, target))) target = dialog;
    PostMessageW(target, WM_KEYDOWN, vk, 1);
}

// The order matters: AnswerMessageBox uses the default-button number of the style as an index into
// this list. The list is never empty, which the size() - 1 there relies on.
std::vector<int> ButtonsOf(UINT style) {
    switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
        return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
        return {IDOK};
    }
}

}  // namespace

// Takes at most one action per call. True means that an action was performed, even if Perform
// reported a failure; with the queue empty the handler's answer is returned, or false without a
// handler.
bool RunNextAction(HWND dialog) {
    ScriptState& s = Script();
    for (;;) {
        // The action is moved out under the lock and performed after it is released, because
        // performing it runs dialog code that may show a message box or queue more actions, and
        // both take the same lock.
        std::optional<ui::Action> next;
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (s.actions.empty()) break;
            next = std::move(s.actions.front());
            s.actions.pop_front();
        }
        // An answer reaching the front here was not used by a message box. It is dropped with an
        // error and the loop goes on, so it cannot hold up the actions behind it.
        if (next->kind == ui::ActionKind::Answer) {
            RecordScriptError("an answer was queued but no message box was shown");
            continue;
        }
        ui::Perform(dialog, *next);
        return true;
    }
    std::function<bool(HWND)> handler;
    {
        std::lock_guard<std::mutex> lock(s.m);
        // Copied so that the call happens without the lock and still works if the handler replaces
        // itself.
        handler = s.handler;
    }
    return handler && handler(dialog);
}

void RecordDialogRun(HWND dialog, INT_PTR result, bool unscripted) {
    std::u16string caption;
    // A dialog that is already destroyed is recorded with an empty caption. The window lock is
    // released before the script's mutex is taken, so the two are not held together here.
    if (IsWindow(dialog)) {
        std::lock_guard<std::recursive_mutex> lock(Lock());
        if (auto w = Find(dialog)) caption = w->text;
    }
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.runs.push_back(ui::DialogRecord{std::move(caption), result, unscripted});
}

void RecordScriptError(std::string what) {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.errors.push_back(std::move(what));
}

// The answer comes from a queued Answer at the front, else from the box handler, else from the
// default button. A scripted value that is not one of the box's buttons is recorded as an error
// and the default button stands.
int AnswerMessageBox(HWND owner, std::u16string text, std::u16string caption, UINT style) {
    ui::MessageBoxRecord box{owner, std::move(text), std::move(caption), style, 0};
    std::vector<int> buttons = ButtonsOf(style);
    // MB_DEFBUTTON2 is 0x100, which gives index 1: IDNO for MB_YESNO. With MB_OK the list has one
    // button, so the index is held at 0 and the answer is IDOK.
    size_t def = std::min<size_t>((style & MB_DEFMASK) >> 8, buttons.size() - 1);
    int answer = buttons[def];
    ScriptState& s = Script();
    std::optional<int> scripted;
    std::function<int(const ui::MessageBoxRecord&)> handler;
    {
        std::lock_guard<std::mutex> lock(s.m);
        // Only the front is looked at. An action of another kind stays queued for the next idle
        // dialog, and the handler is asked instead.
        if (!s.actions.empty() && s.actions.front().kind == ui::ActionKind::Answer) {
            scripted = s.actions.front().value;
            s.actions.pop_front();
        } else {
            handler = s.boxHandler;
        }
    }
    // Runs without the lock, so the handler may use the script functions. It sees the record with
    // answer still 0.
    if (!scripted && handler) scripted = handler(box);
    if (scripted) {
        if (std::find(buttons.begin(), buttons.end(), *scripted) != buttons.end())
            answer = *scripted;
        else
            RecordScriptError("answer " + std::to_string(*scripted) + " is not a button of the message box");
    }
    // The record is stored last, once the answer is known; a box shown from inside the handler is
    // therefore listed before this one.
    box.answer = answer;
    std::lock_guard<std::mutex> lock(s.m);
    s.boxes.push_back(std::move(box));
    return answer;
}

void RecordShellRequest(HWND owner, std::u16string verb, std::u16string file, std::u16string params, std::u16string dir,
                        int show) {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.shell.push_back(
        ui::ShellRequest{owner, std::move(verb), std::move(file), std::move(params), std::move(dir), show});
}

}  // namespace qb::wnd

namespace qb::ui {

using namespace qb::wnd;

void PushAction(Action action) {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.actions.push_back(std::move(action));
}

// One lock for the whole batch keeps its actions together when several threads queue.
void PushActions(std::vector<Action> actions) {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto& a : actions) s.actions.push_back(std::move(a));
}

// Consulted only when no action is queued; an empty function removes it.
void SetScriptHandler(std::function<bool(HWND dialog)> handler) {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.handler = std::move(handler);
}

void SetMessageBoxHandler(std::function<int(const MessageBoxRecord& box)> handler) {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.boxHandler = std::move(handler);
}

// Drops pending actions, both handlers and all records, so the next test starts from an empty
// script.
void ResetScript() {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    s.actions.clear();
    s.handler = nullptr;
    s.boxHandler = nullptr;
    s.boxes.clear();
    s.runs.clear();
    s.shell.clear();
    s.errors.clear();
}

// Counts unused answers too, so a test can check that its whole script was consumed.
size_t PendingActions() {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    return s.actions.size();
}

// False goes with a recorded script error for the listed kinds; true means the action was carried
// out, posted, or ignored because the control is disabled or hidden.
bool Perform(HWND dialog, const Action& a) {
    if (!IsWindow(dialog)) {
        RecordScriptError("action on a window that does not exist");
        return false;
    }
    switch (a.kind) {
    case ActionKind::Click: {
        HWND h = Item(dialog, a.id);
        if (!h) return false;
        if (!Accepts(h)) return true;
        if (ClassIs(h, u"Button")) {
            SendMessageW(h, BM_CLICK, 0, 0);
        } else {
            // Other controls get a left click in the middle of their client area: one of 80 x 20
            // is clicked at (40, 10).
            RECT r{};
            GetClientRect(h, &r);
            LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 2);
            SendMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, at);
            // The button-down message may have destroyed the control.
            if (IsWindow(h)) SendMessageW(h, WM_LBUTTONUP, 0, at);
        }
        return true;
    }
    case ActionKind::SetText: {
        HWND h = Item(dialog, a.id);
        if (!h) return false;
        if (!Accepts(h)) return true;
        if (ClassIs(h, u"ComboBox")) {
            // The low two style bits hold the combo box type; a drop-down list has both set and
            // has no edit field to type in.
            if ((GetWindowLongPtrW(h, GWL_STYLE) & 0x3) == CBS_DROPDOWNLIST) {
                RecordScriptError("text typed into a drop-down list " + std::to_string(a.id));
                return false;
            }
            SetWindowTextW(h, a.text.c_str());
            // Setting the text from code is not typing, so the notification the parent would get
            // from a user is sent by hand.
            NotifyParent(h, CBN_EDITCHANGE);
            return true;
        }
        if (!ClassIs(h, u"Edit")) {
            RecordScriptError("text typed into control " + std::to_string(a.id) + ", which is not an edit box");
            return false;
        }
        SetFocus(h);
        // Everything is selected, so the first typed character replaces the old text. Empty text
        // has no first character, so a backspace deletes the selection instead.
        SendMessageW(h, EM_SETSEL, 0, -1);
        if (a.text.empty()) SendMessageW(h, WM_CHAR, VK_BACK, 1);
        for (char16_t ch : a.text) {
            // The parent may close the dialog in answer to a change, which ends the typing.
            if (!IsWindow(h)) break;
            SendMessageW(h, WM_CHAR, ch, 1);
        }
        return true;
    }
    case ActionKind::Check: {
        HWND h = Item(dialog, a.id);
        if (!h) return false;
        if (!ClassIs(h, u"Button")) {
            RecordScriptError("control " + std::to_string(a.id) + " is not a button");
            return false;
        }
        if (!Accepts(h)) return true;
        // Each click moves a check box to its next state, so three clicks cover a three-state one.
        // Going from 2 to 1 reads 2, clicks to 0, reads 0, clicks to 1, and returns on the third
        // reading.
        for (int i = 0; i < 3 && IsWindow(h); ++i) {
            if (SendMessageW(h, BM_GETCHECK, 0, 0) == a.value) return true;
            SendMessageW(h, BM_CLICK, 0, 0);
        }
        if (IsWindow(h) && SendMessageW(h, BM_GETCHECK, 0, 0) == a.value) return true;
        RecordScriptError("button " + std::to_string(a.id) + " does not take that state when clicked");
        return false;
    }
    case ActionKind::SelectCombo:
    case ActionKind::SelectList: {
        bool combo = a.kind == ActionKind::SelectCombo;
        HWND h = Item(dialog, a.id);
        if (!h) return false;
        // SelectList serves both list boxes and list views; they differ in the messages used
        // below.
        bool listView = !combo && ClassIs(h, WC_LISTVIEWW);
        if (!listView && !ClassIs(h, combo ? u"ComboBox" : u"ListBox")) {
            RecordScriptError("control " + std::to_string(a.id) + " is not a " + (combo ? "combo box" : "list box"));
            return false;
        }
        if (!Accepts(h)) return true;
        LRESULT count = SendMessageW(h, combo ? CB_GETCOUNT : (listView ? LVM_GETITEMCOUNT : LB_GETCOUNT), 0, 0);
        // Checked first because a set-selection message with -1 would clear the selection instead
        // of failing.
        if (a.value < 0 || a.value >= count) {
            RecordScriptError("item " + std::to_string(a.value) + " of control " + std::to_string(a.id) +
                              " does not exist");
            return false;
        }
        if (listView) {
            // A tap on the row: it becomes the selected and focused item.
            LVITEMW item{};
            item.state = item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
            SendMessageW(h, LVM_SETITEMSTATE, static_cast<WPARAM>(a.value), reinterpret_cast<LPARAM>(&item));
            return true;
        }
        SendMessageW(h, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(a.value), 0);
        // Setting the selection by message does not notify the parent, so the notifications of a
        // user's choice are sent by hand. A list box sends them only if it has LBS_NOTIFY.
        if (combo) {
            NotifyParent(h, CBN_SELCHANGE);
            if (IsWindow(h)) NotifyParent(h, CBN_SELENDOK);
        } else if (GetWindowLongPtrW(h, GWL_STYLE) & LBS_NOTIFY) {
            NotifyParent(h, LBN_SELCHANGE);
        }
        return true;
    }
    case ActionKind::PressEnter:
        PostKey(dialog, VK_RETURN);
        return true;
    case ActionKind::PressEsc:
        PostKey(dialog, VK_ESCAPE);
        return true;
    case ActionKind::Close:
        // Posted, so the dialog closes from its own message loop after this call has returned.
        PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
        return true;
    case ActionKind::Inspect:
        if (a.inspect) a.inspect(dialog);
        return true;
    case ActionKind::Answer:
        RecordScriptError("an answer was performed but no message box was shown");
        return false;
    }
    return false;
}

// This and the readers below return copies taken under the lock, so a test can walk them while the
// dialogs keep running.
std::vector<MessageBoxRecord> MessageBoxes() {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    return s.boxes;
}

std::vector<DialogRecord> DialogRuns() {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    return s.runs;
}

std::vector<ShellRequest> ShellRequests() {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    return s.shell;
}

std::vector<std::string> ScriptErrors() {
    ScriptState& s = Script();
    std::lock_guard<std::mutex> lock(s.m);
    return s.errors;
}

}  // namespace qb::ui

using namespace qb::wnd;

extern "C" {

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    // A stale owner is recorded as no owner.
    if (owner && !IsWindow(owner)) owner = nullptr;
    return AnswerMessageBox(owner, std::u16string(qb::WView(text)),
                            caption ? std::u16string(qb::WView(caption)) : std::u16string(u"Error"), type);
}

// A null caption is passed on as null, not as an empty string, so that MessageBoxW puts its
// default caption in; null text becomes empty.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    UINT cp = qb::Current().AnsiCodePage();
    std::u16string t = text ? qb::AnsiToWide(text, cp) : std::u16string();
    std::u16string c = caption ? qb::AnsiToWide(caption, cp) : std::u16string();
    return MessageBoxW(owner, t.c_str(), caption ? c.c_str() : nullptr, type);
}

BOOL MessageBeep(UINT) { return TRUE; }

}  // extern "C"
