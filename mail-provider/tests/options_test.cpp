// The mail options record in the partnership key, and the options dialog
// driven through scripted user actions.
#include "MailFixture.h"

#include <MailOptions.h>

#include <oequib_mail.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <qb/world.h>

#include <map>

namespace {

using Values = std::map<std::u16string, DWORD>;

// These tests reach the same options by two routes: the registry values written and read directly
// with Store and Stored, and the dialog run through a store object. Setting up by one route and
// checking by the other keeps the code under test from confirming its own work.
class OptionsTest : public MailTest {
protected:
    // The caller closes the returned key. A failed open is recorded as a test failure, but the
    // test goes on.
    HKEY OpenPartnership() {
        HKEY hKey = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, PartnershipKey().c_str(), 0, KEY_ALL_ACCESS, &hKey), ERROR_SUCCESS);
        return hKey;
    }
    // The options sit in a subkey, while LoadMailOptions and SaveMailOptions are handed the
    // partnership key above it.
    static std::u16string OptionsKey() { return PartnershipKey() + u"\\VX.WinCE.OE.4"; }
    // Deletes the whole subkey first, so a value not in the map is really absent, and Store({})
    // leaves the state of a new partnership. The result of the delete is ignored because the
    // subkey may not exist yet.
    static void Store(const Values& values) {
        RegDeleteTreeW(HKEY_CURRENT_USER, OptionsKey().c_str());
        for (const auto& [name, value] : values)
            ASSERT_EQ(qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, OptionsKey(), name, value), ERROR_SUCCESS);
    }
    // The values under the subkey; empty when it is missing.
    static Values Stored() {
        Values values;
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, OptionsKey().c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) return values;
        // Only these five names are looked up, so any other value under the subkey goes unnoticed
        // by the comparisons.
        for (const char16_t* name : {u"Options", u"BodyLimit", u"Days", u"SizeLimit", u"MaxLines"}) {
            // Both are set again for each name, because RegQueryValueExW replaces cb with the size
            // it found. A value longer than four bytes fails the query and is left out of the map.
            DWORD value = 0, cb = sizeof value;
            if (RegQueryValueExW(hKey, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&value), &cb) == ERROR_SUCCESS)
                values[name] = value;
        }
        RegCloseKey(hKey);
        return values;
    }
    static MAILOPTIONS Defaults() {
        MAILOPTIONS o;
        InitMailOptions(&o);
        return o;
    }

    // Runs the options dialog outside a session with the given user actions.
    HRESULT RunDialog(std::vector<qb::ui::Action> actions) {
        // The store is made on the first run and used again by later runs in the same test. A test
        // that needs the dialog and other calls to act on one store sets m_pDialogStore
        // beforehand.
        IReplStore2* pStore = m_pDialogStore ? m_pDialogStore : (m_pDialogStore = NewStore());
        // The actions must be queued before the dialog opens, since ShowOptionsDialog returns only
        // once it has closed. Each list therefore has to end with a click that closes it.
        qb::ui::PushActions(std::move(actions));
        return pStore->ShowOptionsDialog(m_hOwner, const_cast<LPSTR>("Message"), m_pNotify);
    }
    IReplStore2* m_pDialogStore = nullptr;
};

// Reads the state of the dialog's controls mid-run.
struct DialogState {
    // The initial -1 equals CB_ERR, the answer of CB_GETCURSEL when nothing is selected, so a
    // capture that never ran cannot pass for a valid choice.
    LRESULT age = -1, format = -1, bodySize = -1;
    bool formatEnabled = false, limitEnabled = false, sizeEnabled = false;
    bool attach = false, limit = false;
    std::u16string size, heading, description;
};

// Returns an action that fills the state when the script reaches it, so its place in the list
// decides which moment is seen. Only the pointer is kept: the state has to outlive the RunDialog
// call.
qb::ui::Action Capture(DialogState* state) {
    return qb::ui::Inspect([state](HWND hDlg) {
        state->age = SendDlgItemMessageW(hDlg, IDC_MAILOPT_AGE, CB_GETCURSEL, 0, 0);
        state->format = SendDlgItemMessageW(hDlg, IDC_MAILOPT_FORMAT, CB_GETCURSEL, 0, 0);
        state->bodySize = SendDlgItemMessageW(hDlg, IDC_MAILOPT_BODYSIZE, CB_GETCURSEL, 0, 0);
        state->formatEnabled = IsWindowEnabled(GetDlgItem(hDlg, IDC_MAILOPT_FORMAT));
        state->limitEnabled = IsWindowEnabled(GetDlgItem(hDlg, IDC_MAILOPT_LIMIT));
        state->sizeEnabled = IsWindowEnabled(GetDlgItem(hDlg, IDC_MAILOPT_SIZELIMIT));
        state->attach = IsDlgButtonChecked(hDlg, IDC_MAILOPT_ATTACH) == BST_CHECKED;
        state->limit = IsDlgButtonChecked(hDlg, IDC_MAILOPT_LIMIT) == BST_CHECKED;
        WCHAR text[512] = {};
        GetDlgItemTextW(hDlg, IDC_MAILOPT_SIZELIMIT, text, 512);
        state->size = text;
        GetDlgItemTextW(hDlg, IDC_MAILOPT_HEADING, text, 512);
        state->heading = text;
        GetDlgItemTextW(hDlg, IDC_MAILOPT_DESCRIPTION, text, 512);
        state->description = text;
    });
}

}  // namespace

TEST_F(OptionsTest, LoadTakesWhatIsStoredAndHonoursTheOldLineLimit) {
    struct Row {
        const char* name;
        Values stored;
        MAILOPTIONS expected;
    };
    // The expected members are Options, BodyLimit, Days and SizeLimit, in that order. The old line
    // limit counts 256 to a line: 20 lines give 5120, and 4 lines give 1024, which is also the
    // default. A stored BodyLimit overrides it even when it is 0.
    const Row rows[] = {
        {"new partnership", {}, {0x80, 1024, 3, 20}},
        {"every value", {{u"Options", 0x28}, {u"BodyLimit", 0}, {u"Days", 7}, {u"SizeLimit", 100}}, {0x28, 0, 7, 100}},
        {"old line limit alone", {{u"MaxLines", 4}}, {0x80, 1024, 3, 20}},
        {"old line limit of 20", {{u"MaxLines", 20}}, {0x80, 5120, 3, 20}},
        {"body limit wins over lines", {{u"MaxLines", 4}, {u"BodyLimit", 0}}, {0x80, 0, 3, 20}},
        {"some values", {{u"Days", 0}}, {0x80, 1024, 0, 20}},
    };
    // One handle serves all rows although Store deletes the options subkey each time, because it
    // refers to the partnership key above.
    HKEY hKey = OpenPartnership();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Store(row.stored);
        // Starting from the defaults for each row keeps values loaded for one row out of the next.
        MAILOPTIONS o = Defaults();
        EXPECT_EQ(LoadMailOptions(&o, hKey), S_OK);
        EXPECT_FALSE(MailOptionsDiffer(&o, &row.expected))
            << o.Options << " " << o.BodyLimit << " " << o.Days << " " << o.SizeLimit;
    }
    MAILOPTIONS o = Defaults();
    EXPECT_EQ(LoadMailOptions(&o, nullptr), E_FAIL);
    EXPECT_EQ(SaveMailOptions(&o, nullptr), E_FAIL);

    // Saving writes the four values and leaves the old line limit alone.
    Store({{u"MaxLines", 4}});
    o = {0x08, 512, 14, 9999};
    EXPECT_EQ(SaveMailOptions(&o, hKey), S_OK);
    // MaxLines may stay behind because the BodyLimit now stored next to it takes precedence at the
    // next load.
    EXPECT_EQ(Stored(),
              (Values{{u"Options", 0x08}, {u"BodyLimit", 512}, {u"Days", 14}, {u"SizeLimit", 9999}, {u"MaxLines", 4}}));
    RegCloseKey(hKey);
}

TEST_F(OptionsTest, LimitsAreComputedIn64Bits) {
    MAILOPTIONS o = Defaults();
    // In 32 bits the product 4194304 * 1024 would wrap to 0, a limit that holds back everything.
    o.SizeLimit = 4194304;  // 4 GB in KB: 2^32 bytes
    EXPECT_EQ(MailSizeLimitBytes(&o), 0x100000000ULL);
    o.SizeLimit = 0xFFFFFFFF;
    EXPECT_EQ(MailSizeLimitBytes(&o), 0xFFFFFFFFULL * 1024);

    // A day in the 100-nanosecond units of FILETIME: 86400 seconds times 10,000,000.
    const ULONGLONG day = 864000000000ULL;
    const ULONGLONG now = 150000 * day + day / 2;  // noon of a day some 410 years after the epoch
    struct Row {
        DWORD days;
        ULONGLONG cutoff;
    };
    // The cutoff falls on a midnight: at noon of day 150000, one day back gives 149999 * day,
    // without the half day. Zero days means no cutoff, and an age reaching back to the epoch or
    // beyond gives 0 instead of a negative result. For 21350400 days the product just exceeds 2^64
    // and would wrap to a small number, giving a false cutoff close to now.
    const Row rows[] = {{0, 0}, {1, 149999 * day}, {150000, 0}, {150001, 0}, {21350400, 0}, {0xFFFFFFFF, 0}};
    for (const Row& row : rows) {
        o.Days = row.days;
        EXPECT_EQ(MailAgeCutoff(&o, now), row.cutoff) << row.days;
    }
}

TEST_F(OptionsTest, DialogShowsTheOptionsAndSavesOnlyWhatChanged) {
    SetDeviceOs(5, 2);
    // In Options, 0x08 stands for the attachment box, 0x20 for the size limit box and 0x80 for the
    // second format, so 0xA8 has all three set.
    Store({{u"Days", 5}, {u"BodyLimit", 512}, {u"Options", 0xA8}, {u"SizeLimit", 64}});
    DialogState shown;
    EXPECT_EQ(RunDialog({Capture(&shown), qb::ui::Click(IDOK)}), S_OK);
    EXPECT_EQ(shown.age, 1) << "a stored age that is not an item shows one day";
    EXPECT_EQ(shown.format, 1);
    EXPECT_TRUE(shown.formatEnabled);
    EXPECT_EQ(shown.bodySize, 2);
    EXPECT_TRUE(shown.attach && shown.limit && shown.limitEnabled && shown.sizeEnabled);
    EXPECT_EQ(shown.size, u"64");
    EXPECT_EQ(qb::ToUtf8(shown.heading), ResourceText(1014) + " Synchronization Settings");
    EXPECT_NE(qb::ToUtf8(shown.description).find("\"Quillbridge\""), std::string::npos)
        << "a device without an account name shows the product name";
    // The user changed nothing, yet Days goes from 5 to 1: the dialog could not show 5, and OK
    // saves what is on screen.
    EXPECT_EQ(Stored(), (Values{{u"Options", 0xA8}, {u"BodyLimit", 512}, {u"Days", 1}, {u"SizeLimit", 64}}));

    // OK without a change writes nothing.
    RegDeleteTreeW(HKEY_CURRENT_USER, OptionsKey().c_str());
    EXPECT_EQ(RunDialog({qb::ui::Click(IDOK)}), S_OK);
    EXPECT_EQ(Stored(), Values{});

    // Cancel keeps everything as it was, whatever was changed on screen.
    EXPECT_EQ(RunDialog({qb::ui::SelectCombo(IDC_MAILOPT_AGE, 5), qb::ui::Click(IDCANCEL)}), SYNC_E_CANCELLED);
    EXPECT_EQ(Stored(), Values{});

    // A new choice is saved.
    EXPECT_EQ(RunDialog({qb::ui::SelectCombo(IDC_MAILOPT_AGE, 5), qb::ui::SelectCombo(IDC_MAILOPT_BODYSIZE, 4),
                         qb::ui::SelectCombo(IDC_MAILOPT_FORMAT, 0), qb::ui::Check(IDC_MAILOPT_ATTACH),
                         qb::ui::Click(IDOK)}),
              S_OK);
    // All four values are written, even the untouched size limit. It is the default 20 and not the
    // earlier 64, since the options are read again for each dialog. Age item 5 is 30 days, and
    // body size item 4 is 0xFFFFFFFF.
    EXPECT_EQ(Stored(), (Values{{u"Options", 0x08}, {u"BodyLimit", 0xFFFFFFFF}, {u"Days", 30}, {u"SizeLimit", 20}}));
}

TEST_F(OptionsTest, DialogRefusesASizeLimitOutsideOneTo9999) {
    struct Row {
        const char* name;
        std::u16string typed;  // put into the edit as the user would
        bool accepted;
    };
    const Row rows[] = {
        {"zero", u"0", false}, {"not a number", u"ab", false}, {"five digits", u"10000", false},
        {"empty", u"", false}, {"the largest", u"9999", true},  {"one", u"1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The message boxes and script errors are checked for each row, so the script state has to
        // start afresh.
        qb::ui::ResetScript();
        Store({});
        // The edit takes four characters from the keyboard; a longer text
        // can still arrive (pasted, or set by another program).
        auto type = qb::ui::Inspect([&](HWND hDlg) { SetDlgItemTextW(hDlg, IDC_MAILOPT_SIZELIMIT, row.typed.c_str()); });
        // The order matters: the limit box is enabled only while attachments are checked, and the
        // size edit depends on both.
        std::vector<qb::ui::Action> actions = {qb::ui::Check(IDC_MAILOPT_ATTACH), qb::ui::Check(IDC_MAILOPT_LIMIT),
                                               type, qb::ui::Click(IDOK)};
        // After a refusal something still has to close the dialog. An accepted size has already
        // closed it, so a Cancel there would have no dialog to act on.
        if (!row.accepted) actions.push_back(qb::ui::Click(IDCANCEL));  // the dialog stayed open
        const HRESULT hr = RunDialog(std::move(actions));
        const auto boxes = qb::ui::MessageBoxes();
        if (row.accepted) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(Stored()[u"SizeLimit"], std::stoul(qb::ToUtf8(row.typed)));
            // The default 0x80 plus 0x08 and 0x20 for the two boxes checked.
            EXPECT_EQ(Stored()[u"Options"], 0xA8u);
        } else {
            EXPECT_EQ(hr, SYNC_E_CANCELLED);
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(qb::ToUtf8(boxes[0].text), ResourceText(IDS_MAIL_BAD_SIZE_LIMIT));
            EXPECT_EQ(boxes[0].caption, u"Quillbridge");
            EXPECT_EQ(Stored(), Values{});
        }
        EXPECT_TRUE(qb::ui::ScriptErrors().empty());
    }
}

TEST_F(OptionsTest, DialogDependentControlsAndTheOlderDevice) {
    SetDeviceOs(5, 1);
    ASSERT_EQ(qb::RegSetString(qb::Device(), HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Inbox\\Svc\\Tessaril",
                               u"FriendlyName", u"Work Mail"),
              ERROR_SUCCESS);
    Store({{u"Options", 0xA8}, {u"SizeLimit", 30}});
    DialogState shown, unchecked;
    // The two captures stand on either side of the uncheck, so they show one dialog before and
    // after it.
    EXPECT_EQ(RunDialog({Capture(&shown), qb::ui::Check(IDC_MAILOPT_ATTACH, false), Capture(&unchecked),
                         qb::ui::Click(IDOK)}),
              S_OK);
    EXPECT_NE(qb::ToUtf8(shown.description).find("\"Work Mail\""), std::string::npos) << qb::ToUtf8(shown.description);
    EXPECT_EQ(shown.format, 0) << "a 5.1 device gets plain text";
    EXPECT_FALSE(shown.formatEnabled);
    EXPECT_TRUE(unchecked.limit) << "the size box keeps its check";
    EXPECT_FALSE(unchecked.limitEnabled);
    EXPECT_FALSE(unchecked.sizeEnabled);
    // All bits of 0xA8 are gone: 0x80 because the device gets plain text, 0x08 because attachments
    // are off, and 0x20 because the limit counts only with attachments, although its box is still
    // checked. The size of 30 is kept for later.
    EXPECT_EQ(Stored(), (Values{{u"Options", 0}, {u"BodyLimit", 1024}, {u"Days", 3}, {u"SizeLimit", 30}}));
}

TEST_F(OptionsTest, DialogUseMakesTheNextFolderCheckReportAChangeOnce) {
    IReplStore2* pStore = NewStore();
    // RunDialog must use the very store whose folder is checked, or the change would be noted on
    // another one.
    m_pDialogStore = pStore;
    ASSERT_EQ(Initialize(pStore), S_OK);
    HREPLFLD hFolder = OpenFolder(pStore);
    BOOL fChanged = FALSE;
    // This call uses up the flag of the newly opened folder, so that a TRUE further down can come
    // only from the dialog.
    pStore->IsFolderChanged(hFolder, &fChanged);  // the new folder's own flag
    Store({{u"Days", 7}});
    // Even a cancelled dialog makes the store read its options again and report a change.
    ASSERT_EQ(RunDialog({qb::ui::Click(IDCANCEL)}), SYNC_E_CANCELLED);
    EXPECT_EQ(pStore->IsFolderChanged(hFolder, &fChanged), S_OK);
    EXPECT_TRUE(fChanged);
    // The options were read again: a message eight days old is out now.
    SetClock(2026, 5, 10);
    // Seven days back from the 10th puts the cutoff on the 3rd, so a message of the 2nd is too
    // old.
    std::vector<BYTE> bytes = ItemBytes(1, m_inbox, MakeTime(2026, 5, 2), 0);
    HREPLITEM hItem = pStore->BytesToObject(bytes.data(), 26);
    Own(hItem);
    EXPECT_FALSE(pStore->IsItemReplicated(hFolder, hItem));
    // The earlier call that reported the change also cleared it, so the folder is not reported
    // again.
    EXPECT_EQ(pStore->IsFolderChanged(hFolder, &fChanged), S_OK);
    EXPECT_FALSE(fChanged);
}
