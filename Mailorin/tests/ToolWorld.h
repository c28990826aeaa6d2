// The account tool installed on a device and started as the shell starts
// it, on a thread of its own; scripts drive its dialogs.
#pragma once

#include "SetupWorld.h"

#include "TRres.h"

#include <device/aygshell.h>
#include <qb/devshell.h>
#include <qb/programs.h>
#include <win/kernel.h>

namespace tooltest {

using namespace setuptest;

constexpr const char16_t* kProgram = u"\\Program Files\\Quillbridge\\Mailorin.exe";

class ToolWorld : public SetupWorld {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetupWorld::SetUp());
        PlaceFiles();
        Install(kProgram, "Mailorin");
        tray_ = qb::devshell::CreateTray();
    }
    void TearDown() override {
        if (tray_) DestroyWindow(tray_);
        SetupWorld::TearDown();
    }

    // Runs the tool to its end; its exit code.
    static DWORD RunTool() {
        HANDLE program = qb::StartProgram(kProgram);
        EXPECT_NE(program, nullptr);
        if (!program) return 0xFFFFFFFF;
        return Finish(program);
    }
    static DWORD Finish(HANDLE program) {
        DWORD code = 0xFFFFFFFF;
        EXPECT_TRUE(qb::FinishProgram(program, 60000, &code));
        return code;
    }
    // The messages posted to the tray arrive when this thread pumps.
    std::vector<qb::devshell::TrayMessage> TrayMessages() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        return qb::devshell::TrayMessages();
    }
    // The account counts as configured with the store's entry identifier.
    static void SetSyncStore(const qb::mapi::EntryId& id) {
        ASSERT_EQ(qb::RegSetBinary(qb::Device(), HKEY_CURRENT_USER, kProductKey, u"TREntryID", id), ERROR_SUCCESS);
    }
    static std::u16string TextOf(HWND dialog, int id) {
        WCHAR text[256] = {};
        GetDlgItemTextW(dialog, id, text, 256);
        return text;
    }
    static RECT RectOf(HWND dialog, int id) {
        RECT r{};
        GetWindowRect(GetDlgItem(dialog, id), &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }

    HWND tray_ = nullptr;
};

}  // namespace tooltest
