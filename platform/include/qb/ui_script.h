// Scripts for the headless user: what a test (or the harness) has the user
// do in dialogs and answer in message boxes, and the records of what the
// system showed.
//
// Each machine has one script: a queue of actions plus optional handlers.
// The functions act on the calling thread's current machine (a dialog or a
// message box uses the script of the machine its thread runs on).
//
// - A modal dialog loop (DialogBoxParam, CDialogImpl::DoModal) that has no
//   message left to handle takes the next action from the queue and performs
//   it on its dialog, through the same messages the user's input would make.
//   With the queue empty it calls the dialog handler; when there is none, or
//   it answers false, the dialog is cancelled: the engine sends it IDCANCEL
//   (as the Esc key would) and, when that does not end it, ends it with
//   IDCANCEL itself. Such a run is recorded with `unscripted` set.
// - A message box takes an Answer action when one is at the head of the
//   queue, else asks the message-box handler, else answers the style's
//   default button. Every box is recorded.
// - An action the engine cannot perform (no such control, an Answer with no
//   message box shown, an answer that is not one of the box's buttons, an
//   index out of range) is dropped and recorded as a script error.
// A disabled or hidden control ignores clicks and input, as on the screen.
#pragma once

#include <win/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qb::ui {

enum class ActionKind {
    Click,        // BM_CLICK on a button; mouse down/up on any other control
    SetText,      // focus the edit, select all and type the text (limit and ES_NUMBER apply)
    Check,        // click a check box or radio button until its state is `value` (BST_*)
    SelectCombo,  // choose item `value` of a combo box (CBN_SELCHANGE to the dialog)
    SelectList,   // choose item `value` of a list box (LBN_SELCHANGE with LBS_NOTIFY) or a list view
    PressEnter,   // Enter key to the focused control (the dialog manager picks the default button)
    PressEsc,     // Esc key to the focused control
    Close,        // the close box: WM_SYSCOMMAND SC_CLOSE to the dialog
    Inspect,      // runs `inspect` on the dialog (tests read the dialog's state mid-run)
    Answer,       // answers the next message box with `value` (IDOK, IDYES, ...)
};

struct Action {
    ActionKind kind = ActionKind::Click;
    int id = 0;          // control id
    int value = 0;       // index, check state or answer
    std::u16string text;
    std::function<void(HWND dialog)> inspect;
};

inline Action Click(int id) { return Action{ActionKind::Click, id, 0, {}, {}}; }
inline Action SetText(int id, std::u16string text) { return Action{ActionKind::SetText, id, 0, std::move(text), {}}; }
inline Action Check(int id, bool checked = true) { return Action{ActionKind::Check, id, checked ? 1 : 0, {}, {}}; }
inline Action SelectCombo(int id, int index) { return Action{ActionKind::SelectCombo, id, index, {}, {}}; }
inline Action SelectList(int id, int index) { return Action{ActionKind::SelectList, id, index, {}, {}}; }
inline Action PressEnter() { return Action{ActionKind::PressEnter, 0, 0, {}, {}}; }
inline Action PressEsc() { return Action{ActionKind::PressEsc, 0, 0, {}, {}}; }
inline Action Close() { return Action{ActionKind::Close, 0, 0, {}, {}}; }
inline Action Inspect(std::function<void(HWND dialog)> fn) { return Action{ActionKind::Inspect, 0, 0, {}, std::move(fn)}; }
inline Action Answer(int button) { return Action{ActionKind::Answer, 0, button, {}, {}}; }

// Appends actions to the current machine's queue.
QB_API void PushAction(Action action);
QB_API void PushActions(std::vector<Action> actions);
// Called on the dialog's thread when the queue is empty; it may perform
// actions itself (Perform) and answers whether it did anything.
QB_API void SetScriptHandler(std::function<bool(HWND dialog)> handler);
// Called for a message box when no Answer is queued; answers the button.
struct MessageBoxRecord;
QB_API void SetMessageBoxHandler(std::function<int(const MessageBoxRecord& box)> handler);
// Empties the queue, drops both handlers and every record of this machine.
QB_API void ResetScript();
// Actions still queued.
QB_API size_t PendingActions();

// Performs one action on a dialog now (modeless dialogs, handlers). False
// when it could not be performed (recorded as a script error).
QB_API bool Perform(HWND dialog, const Action& action);

// ---- Records ----------------------------------------------------------------------
struct MessageBoxRecord {
    HWND owner;
    std::u16string text;
    std::u16string caption;
    UINT style;
    int answer;
};
QB_API std::vector<MessageBoxRecord> MessageBoxes();

struct DialogRecord {
    std::u16string caption;  // the dialog's text when its modal loop ended
    INT_PTR result;          // what DialogBoxParam answered
    bool unscripted;         // the script ran out and the engine cancelled it
};
QB_API std::vector<DialogRecord> DialogRuns();

struct ShellRequest {
    HWND owner;
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    int show;
};
QB_API std::vector<ShellRequest> ShellRequests();

QB_API std::vector<std::string> ScriptErrors();

}  // namespace qb::ui
