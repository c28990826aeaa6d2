// The about box, driven through the script as a user would.
#include "Library.h"

#include <qb/faults.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/ui_script.h>
#include <qb/window.h>
#include <qb/world.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/window.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qb::ui;

constexpr int kLink = 1008;
// Expected as both label and target whenever the registry does not replace them.
constexpr const char16_t* kTemplateLink = u"https://www.corvanta.example/quillbridge";

std::u16string LinkText(HWND dialog) {
    WCHAR text[300];
    GetDlgItemTextW(dialog, kLink, text, 300);
    return text;
}

class AboutBox : public ::testing::Test {
protected:
    // Also called by hand between the cases of a table, so it must be repeatable. Deleting the
    // product key removes link values that an earlier case or test left behind.
    void SetUp() override {
        Cvwm();
        ResetScript();
        qb::MachineScope desktop(qb::Desktop());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge");
    }
    void TearDown() override {
        // Checked before the reset, so that script errors of the finished test are still there to
        // be seen.
        EXPECT_TRUE(ScriptErrors().empty());
        ResetScript();
        qb::ClearFaults();
    }
    static void SetLink(const char16_t* name, const char16_t* value) {
        qb::RegSetString(qb::Desktop(), HKEY_LOCAL_MACHINE, u"Software\\Corvanta\\Quillbridge", name, value);
    }
};

TEST_F(AboutBox, LinkLabelAndTargetFromTheRegistry) {
    struct Case {
        const char* what;
        const char16_t* visible;  // NULL: value absent
        const char16_t* open;
        std::u16string label;
        std::u16string target;
    };
    // A target counts only together with a non-empty label. In the third case the dialog finds no
    // "VisibleLink" and never reads "OpenLink", so label and target both stay the template's.
    const Case cases[] = {
        {"both set", u"Visit Corvanta", u"https://corvanta.example/q", u"Visit Corvanta",
         u"https://corvanta.example/q"},
        {"label only", u"Visit Corvanta", nullptr, u"Visit Corvanta", kTemplateLink},
        {"target without a label is not read", nullptr, u"https://elsewhere.example/", kTemplateLink, kTemplateLink},
        {"empty label counts as none", u"", u"https://elsewhere.example/", kTemplateLink, kTemplateLink},
        {"nothing set", nullptr, nullptr, kTemplateLink, kTemplateLink},
    };
    for (const Case& c : cases) {
        // The framework runs this once per test, not per case. Without it, "label only" would
        // still find the target stored by "both set".
        SetUp();
        if (c.visible) SetLink(u"VisibleLink", c.visible);
        if (c.open) SetLink(u"OpenLink", c.open);
        std::u16string label;
        // Queued beforehand because the call below blocks until the dialog ends. The label is read
        // while the window exists, the link click makes the shell request, and OK closes the
        // dialog.
        PushActions({Inspect([&](HWND dlg) { label = LinkText(dlg); }), Click(kLink), Click(IDOK)});
        // Nonzero is the result of FreeLibrary, so it shows that the resource module was loaded
        // and released, not how the dialog ended.
        EXPECT_NE(Cvwm().about(nullptr), 0) << c.what;
        EXPECT_EQ(label, c.label) << c.what;
        auto opens = ShellRequests();
        ASSERT_EQ(opens.size(), 1u) << c.what;
        EXPECT_EQ(opens[0].verb, u"open");
        EXPECT_EQ(opens[0].file, c.target) << c.what;
        ASSERT_EQ(DialogRuns().size(), 1u);
        EXPECT_EQ(DialogRuns()[0].result, IDOK);
        EXPECT_EQ(DialogRuns()[0].caption, u"About Quillbridge");
    }
}

// Esc arrives as the command IDCANCEL, for which the dialog has no handler, so it stays open and
// that case needs a click on OK to finish. The close box comes as a system command and ends the
// dialog with IDCANCEL.
TEST_F(AboutBox, TheCloseBoxAndOkEndItButEscDoesNot) {
    // Taken before the first dialog, so that the comparison after the loop covers all three runs.
    size_t fonts = qb::LiveFontCount();
    struct Case {
        std::vector<Action> actions;
        INT_PTR result;
    };
    for (const Case& c :
         {Case{{Close()}, IDCANCEL}, Case{{PressEnter()}, IDOK},
          Case{{PressEsc(), Inspect([](HWND dlg) { EXPECT_TRUE(IsWindowVisible(dlg)); }), Click(IDOK)}, IDOK}}) {
        ResetScript();
        PushActions(c.actions);
        EXPECT_NE(Cvwm().about(nullptr), 0);
        ASSERT_EQ(DialogRuns().size(), 1u);
        EXPECT_EQ(DialogRuns()[0].result, c.result);
        EXPECT_FALSE(DialogRuns()[0].unscripted);
    }
    EXPECT_EQ(qb::LiveFontCount(), fonts) << "the link's font and the template's font are gone";
}

TEST_F(AboutBox, ShownFromTheCallersResourceModule) {
    // Loading as a data file is enough, since only the dialog template is taken from it. It has to
    // stay loaded until the dialog has ended.
    HMODULE resources =
        LoadLibraryExW(u"C:\\Program Files\\Quillbridge\\oequib_res.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(resources, nullptr);
    HWND owner = CreateWindowExW(0, u"#32770", u"owner", WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    PushActions({Inspect([&](HWND dlg) { EXPECT_EQ(GetParent(dlg), owner); }), Click(IDOK)});
    // ShowAboutDialog returns 0 whatever happens, so the recorded run below is what proves that
    // the dialog appeared.
    EXPECT_EQ(Cvwm().showAboutDialog(owner, resources), 0);
    EXPECT_EQ(DialogRuns().size(), 1u);
    DestroyWindow(owner);
    FreeLibrary(resources);
}

TEST_F(AboutBox, NothingIsShownWithoutItsResourcesOrItsThunk) {
    {
        // The fault lasts only for this block, so the later checks fail for their own reasons.
        // qbAbout ignores the dialog's outcome and still returns the result of FreeLibrary.
        qb::ScopedFault fault("AtlThunkInit", ERROR_OUTOFMEMORY);
        EXPECT_NE(Cvwm().about(nullptr), 0) << "the library loaded; the dialog could not run";
    }
    EXPECT_TRUE(DialogRuns().empty());
    // Now the load itself fails and qbAbout returns 0 before it reaches the dialog. The module is
    // put back right after the call, so later tests can load it again.
    qb::SetModuleMissing(u"oequib_res.dll", true);
    EXPECT_EQ(Cvwm().about(nullptr), 0);
    qb::SetModuleMissing(u"oequib_res.dll", false);
    EXPECT_TRUE(DialogRuns().empty());
    EXPECT_EQ(Cvwm().showAboutDialog(nullptr, nullptr), 0) << "no template: nothing shown";
    EXPECT_TRUE(DialogRuns().empty());
}

}  // namespace
