// A second start of the account tool while it runs: the running one comes
// to the front (its open dialog, when it has one over the start dialog) and
// the second ends at once. Two program threads: labelled tsan.
#include "ToolWorld.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace tooltest;

class SecondInstance : public ToolWorld {
protected:
    // Runs the first instance until `front` says which of its dialogs is in
    // front; the test starts a second instance meanwhile.
    void CheckSecondStart(bool inChooser) {
        std::atomic<HWND> waiting{nullptr};
        std::atomic<bool> release{false};
        // The first instance waits in its dialog while the second starts.
        qb::ui::SetScriptHandler([&](HWND dialog) {
            waiting = dialog;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            qb::ui::SetScriptHandler(nullptr);
            qb::ui::Perform(dialog, qb::devshell::MenuCommand(IDM_CLOSE));
            return true;
        });
        if (inChooser) qb::ui::PushAction(qb::devshell::MenuCommand(IDM_CONFIGURE));
        HANDLE first = qb::StartProgram(kProgram);
        ASSERT_NE(first, nullptr);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!waiting && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        HWND open = waiting;
        ASSERT_NE(open, nullptr);
        HWND start = FindWindowW(u"Dialog", u"Quillbridge");
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start == open, !inChooser);

        SetForegroundWindow(tray_);
        EXPECT_EQ(RunTool(), 0u) << "the second instance ends at once";
        EXPECT_EQ(GetForegroundWindow(), open);

        release = true;
        EXPECT_EQ(Finish(first), 0u);
        auto runs = qb::ui::DialogRuns();
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().caption, u"Quillbridge") << "only the first instance ran a start dialog";
    }
};

TEST_F(SecondInstance, BringsTheStartDialogForward) { CheckSecondStart(false); }

TEST_F(SecondInstance, BringsTheOpenChooserForward) {
    MakeStores("oAoooooooo");
    SetMailSync(true);
    CheckSecondStart(true);
}

}  // namespace
