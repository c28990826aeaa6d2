// Simple MAPI of the desktop mail client, loaded from the path the client's
// registration names: logon, read with attachment files, send into Sent
// Items, delete, and the failures callers rely on.
#include "desktop_mail_test_world.h"

#include <desktop/mime.h>
#include <desktop/smapi.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/registry.h>
#include <qb/smapi.h>
#include <win/files.h>
#include <win/module.h>
#include <win/registry.h>
#include <win/shell.h>
#include <win/stream.h>
#include <win/strings.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// Ids with the top bit set come out negative: 0x80000005 becomes "-2147483643".
std::string Id(MESSAGEID id) { return std::to_string(static_cast<int>(id)); }  // "%d", as callers pass it

// Calls Simple MAPI through function pointers taken from the loaded library, as an outside program
// would. Inside the tests `read`, `send` and `remove` are therefore these members, not the C
// functions of the same names. Each test starts with one open session in `session_`.
class SimpleMapiTest : public MailWorldTest {
protected:
    void SetUp() override {
        MailWorldTest::SetUp();
        // As a caller does: the library named by the client's "DLLPath".
        std::u16string path;
        ASSERT_EQ(qb::RegGetString(qb::Desktop(), HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail\\Windows Mail",
                                   u"DLLPath", &path),
                  ERROR_SUCCESS);
        module_ = LoadLibraryW(path.c_str());
        ASSERT_NE(module_, nullptr);
        logon = reinterpret_cast<LPMAPILOGON>(GetProcAddress(module_, "MAPILogon"));
        logoff = reinterpret_cast<LPMAPILOGOFF>(GetProcAddress(module_, "MAPILogoff"));
        read = reinterpret_cast<LPMAPIREADMAIL>(GetProcAddress(module_, "MAPIReadMail"));
        freeBuffer = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(module_, "MAPIFreeBuffer"));
        send = reinterpret_cast<LPMAPISENDMAIL>(GetProcAddress(module_, "MAPISendMail"));
        remove = reinterpret_cast<LPMAPIDELETEMAIL>(GetProcAddress(module_, "MAPIDeleteMail"));
        // Checked before the first call, because a missing export leaves a null pointer that logon
        // or a later test would call.
        ASSERT_TRUE(logon && logoff && read && freeBuffer && send && remove);
        ASSERT_EQ(logon(0, nullptr, nullptr, 0, 0, &session_), SUCCESS_SUCCESS);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, so the session may still be 0. Logging off comes
        // before FreeLibrary, since the function pointers lead into the library. A test whose
        // session is already gone sets `session_` to 0.
        if (session_) logoff(session_, 0, 0, 0);
        FreeLibrary(module_);
        MailWorldTest::TearDown();
    }

    // Reads without marking the message read, unless other flags are given. The id is copied into
    // a string because the call takes a non-const char pointer. The caller hands the result to
    // `freeBuffer`; after a failure it is null.
    lpMapiMessage Read(MESSAGEID id, FLAGS flags = MAPI_PEEK) {
        lpMapiMessage m = nullptr;
        std::string text = Id(id);
        EXPECT_EQ(read(session_, 0, text.data(), flags, 0, &m), SUCCESS_SUCCESS);
        return m;
    }

    HMODULE module_ = nullptr;
    LHANDLE session_ = 0;
    LPMAPILOGON logon = nullptr;
    LPMAPILOGOFF logoff = nullptr;
    LPMAPIREADMAIL read = nullptr;
    LPMAPIFREEBUFFER freeBuffer = nullptr;
    LPMAPISENDMAIL send = nullptr;
    LPMAPIDELETEMAIL remove = nullptr;
};

// Reads one message three times (peeking, for real, envelope only) and checks after each step what
// changed in the store and what the Inbox's window was told.
TEST_F(SimpleMapiTest, ReadGivesTheEnvelopeTheBodyAndMarksReadUnlessPeeking) {
    qb::MailFields f;
    f.from = {"Ann Smith", "ann@example.org"};
    f.to = {{"Bob", "bob@example.org"}, {"", "carl@example.org"}};
    f.cc = {{"Dora", "dora@example.org"}};
    f.bcc = {{"", "eve@example.org"}};
    f.subject = "Quarterly numbers";
    f.text = "line one\nline two\n";
    f.html = "<p>html</p>";
    // Forces an id with the top bit set, so its signed and unsigned text differ and both forms can
    // be tried.
    ASSERT_EQ(store_.SetNextMessageId(0x80000005), S_OK);
    MESSAGEID id = 0;
    ASSERT_EQ(store_.AddMessage(inbox_, f, {}, &id), S_OK);
    // The window is registered after the message was added, so the notices counted below can come
    // from the reads alone.
    NoticeWindow window;
    Com<IStoreNamespace> ns;
    Com<IStoreFolder> inbox;
    OpenRegistered(FOLDER_INBOX, window.hwnd(), &ns, &inbox);

    lpMapiMessage m = Read(id);  // "-2147483643"
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->lpszSubject, "Quarterly numbers");
    // The text went in with bare line feeds; the note text has CR LF.
    EXPECT_STREQ(m->lpszNoteText, "line one\r\nline two\r\n");
    EXPECT_EQ(m->flFlags, MAPI_UNREAD);
    // The received date has the form YYYY/MM/DD HH:MM, which is 16 characters.
    EXPECT_EQ(std::strlen(m->lpszDateReceived), 16u);
    EXPECT_STREQ(m->lpOriginator->lpszName, "Ann Smith");
    EXPECT_STREQ(m->lpOriginator->lpszAddress, "ann@example.org");
    ASSERT_EQ(m->nRecipCount, 4u);
    const std::pair<ULONG, const char*> recipients[] = {
        {MAPI_TO, "bob@example.org"}, {MAPI_TO, "carl@example.org"}, {MAPI_CC, "dora@example.org"}, {MAPI_BCC, "eve@example.org"}};
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(m->lpRecips[i].ulRecipClass, recipients[i].first);
        EXPECT_STREQ(m->lpRecips[i].lpszAddress, recipients[i].second);
    }
    EXPECT_STREQ(m->lpRecips[0].lpszName, "Bob");
    EXPECT_EQ(m->nFileCount, 0u);
    EXPECT_EQ(freeBuffer(m), SUCCESS_SUCCESS);
    // The library knows which buffers are live, so freeing one a second time is reported as a
    // failure.
    EXPECT_EQ(freeBuffer(m), MAPI_E_FAILURE);
    EXPECT_TRUE(window.Pump().empty());  // peeking changes nothing

    // The unsigned form of the id reads the same message; a read without
    // MAPI_PEEK marks it read and the store tells the Inbox's windows.
    lpMapiMessage again = nullptr;
    // Here the id is "2147483653", the same 32 bits as the negative form read above.
    std::string unsignedText = std::to_string(id);
    ASSERT_EQ(read(session_, 0, unsignedText.data(), 0, 0, &again), SUCCESS_SUCCESS);
    EXPECT_EQ(again->flFlags, MAPI_UNREAD);  // as it was when read
    freeBuffer(again);
    qb::MailMessageInfo info;
    ASSERT_EQ(store_.GetInfo(id, &info), S_OK);
    EXPECT_EQ(info.state & MSG_UNREAD, 0u);
    auto seen = window.Pump();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_STORE_MARKEDREAD));
    EXPECT_EQ(seen[0].id, id);

    lpMapiMessage envelope = Read(id, MAPI_PEEK | MAPI_ENVELOPE_ONLY);
    EXPECT_EQ(envelope->lpszNoteText, nullptr);
    // The read before this one cleared the unread state, so the flag is gone now.
    EXPECT_EQ(envelope->flFlags, 0u);
    freeBuffer(envelope);
    // All three messages were freed; a count above zero would mean that a read keeps memory its
    // caller cannot free.
    EXPECT_EQ(qb::SimpleMapiLiveBuffers(), 0u);
}

// Messages from outside, read as a mail reader shows them: a sender without
// an address keeps its name (the sender text of such a message is then
// "Name" <>), raw 8-bit headers are read in the message's charset or the
// desktop's ANSI code page, and a body typed "text" alone is the body.
TEST_F(SimpleMapiTest, OutsideMessagesReadAsAMailReaderShowsThem) {
    struct Case {
        const char* name;
        UINT acp;  // the desktop's ANSI code page
        std::string eml;
        const char* fromName;
        const char* fromAddress;
        std::vector<std::pair<const char*, const char*>> to;  // name, address
        const char* subject;  // in the ANSI code page, as Simple MAPI gives it
        const char* text;
        ULONG files;
    };
    const std::string plain = "Content-Type: text/plain; charset=us-ascii\r\n\r\nbody\r\n";
    // The expected strings are in the case's ANSI code page. The Cyrillic subject is windows-1251
    // in the file and UTF-8 in the result. In "Utf8SubjectStaysUtf8" the bytes C3 A9 are read as
    // UTF-8 although the message names ISO-8859-1, then given out as E9 in code page 1252. The
    // multipart body lacks a final line break because that break belongs to the boundary.
    const Case cases[] = {
        {"NullSender", CP_UTF8, "From: \"Mail Delivery System\" <>\r\nTo: user@example.com\r\nSubject: Undelivered\r\n" + plain,
         "Mail Delivery System", "", {{"", "user@example.com"}}, "Undelivered", "body\r\n", 0},
        {"NullMailboxAmongRecipients", CP_UTF8,
         "From: ann@example.org\r\nTo: \"A\" <a@example.org>, \"No One\" < >, c@example.org\r\nSubject: s\r\n" + plain,
         "", "ann@example.org", {{"A", "a@example.org"}, {"No One", ""}, {"", "c@example.org"}}, "s", "body\r\n", 0},
        {"SubjectInTheMessagesCharset", CP_UTF8,
         "From: a@example.org\r\nSubject: \xCF\xF0\xE8\xE2\xE5\xF2\r\n"
         "Content-Type: text/plain; charset=windows-1251\r\n\r\nbody\r\n",
         "", "a@example.org", {}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "body\r\n", 0},
        {"SubjectInTheAnsiCodePage", 1252, "From: a@example.org\r\nSubject: \x80 5 caf\xE9\r\n" + plain, "",
         "a@example.org", {}, "\x80 5 caf\xE9", "body\r\n", 0},
        {"Utf8SubjectStaysUtf8", 1252,
         "From: a@example.org\r\nSubject: caf\xC3\xA9\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nbody\r\n",
         "", "a@example.org", {}, "caf\xE9", "body\r\n", 0},
        {"BodyTypedTextAlone", CP_UTF8,
         "From: a@example.org\r\nSubject: t\r\nContent-Type: text; charset=iso-8859-1\r\n\r\ncaf\xE9\r\n", "",
         "a@example.org", {}, "t", "caf\xC3\xA9\r\n", 0},
        {"BodyTypedTextAloneInAMultipart", CP_UTF8,
         "From: a@example.org\r\nSubject: t\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text\r\n\r\nthe body\r\n--b\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\n%PDF\r\n--b--\r\n",
         "", "a@example.org", {}, "t", "the body", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case before the message is added, so that both filing and reading it happen
        // under the same code page.
        qb::Desktop().SetAnsiCodePage(c.acp);
        MESSAGEID id = 0;
        ASSERT_EQ(store_.AddMessage(inbox_, c.eml, {}, &id), S_OK);
        lpMapiMessage m = Read(id);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->lpOriginator->lpszName, c.fromName);
        EXPECT_STREQ(m->lpOriginator->lpszAddress, c.fromAddress);
        EXPECT_EQ(m->nRecipCount, c.to.size());
        // Bounded by both counts: a wrong recipient count is reported without stopping the test,
        // and the loop must not run past the shorter list.
        for (size_t i = 0; i < c.to.size() && i < m->nRecipCount; ++i) {
            EXPECT_STREQ(m->lpRecips[i].lpszName, c.to[i].first);
            EXPECT_STREQ(m->lpRecips[i].lpszAddress, c.to[i].second);
        }
        EXPECT_STREQ(m->lpszSubject, c.subject);
        EXPECT_STREQ(m->lpszNoteText, c.text);
        EXPECT_EQ(m->nFileCount, c.files);
        freeBuffer(m);
    }
    qb::Desktop().SetAnsiCodePage(CP_UTF8);
}

// Opening a message as a MIME message right after Simple MAPI read it gives
// the bodies its file holds: the same as a first open, and those of the file
// as it is now when it was written again meanwhile.
TEST_F(SimpleMapiTest, AMimeMessageOpenedAfterAReadHasTheBodiesOfItsFileAsItIs) {
    auto eml = [](const std::string& html) {
        return "From: a@example.org\r\nSubject: s\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
               "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xE9\r\n"
               "--b\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + html + "\r\n--b--\r\n";
    };
    // Returns the marker "(none)" when the body is missing, so that a missing body and an empty
    // one give different failures.
    auto body = [](IMimeMessage* m, DWORD type) {
        Com<IStream> stream;
        if (FAILED(m->GetTextBody(type, IET_DECODED, stream.Out(), nullptr))) return std::string("(none)");
        STATSTG st{};
        stream->Stat(&st, STATFLAG_NONAME);
        std::string out(st.cbSize.QuadPart, '\0');
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG read = 0;
        if (!out.empty()) stream->Read(out.data(), static_cast<ULONG>(out.size()), &read);
        out.resize(read);
        return out;
    };
    Com<IStoreNamespace> ns;
    Com<IStoreFolder> inbox;
    ASSERT_EQ(OpenNamespace(&ns), S_OK);
    ASSERT_EQ(ns->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);
    std::string folder;
    // Maps the store's desktop path to the real folder on the host, so the test can replace a
    // message file without the store knowing.
    ASSERT_TRUE(qb::Desktop().HostPath(store_.Folder(), &folder));

    enum class Before { Nothing, Read, EnvelopeRead, ReadThenRewritten };
    struct Case {
        const char* name;
        Before before;
    };
    const Case cases[] = {{"first open", Before::Nothing},
                          {"after a read", Before::Read},
                          {"after an envelope read", Before::EnvelopeRead},
                          {"after a read, the file written again", Before::ReadThenRewritten}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MESSAGEID id = 0;
        ASSERT_EQ(store_.AddMessage(inbox_, eml("<p>one</p>"), {}, &id), S_OK);
        std::string html = "<p>one</p>";
        if (c.before != Before::Nothing) {
            // An envelope read does not return the body, so it is tried separately: the later open
            // must not find a message without bodies because of it.
            lpMapiMessage m = Read(id, MAPI_PEEK | (c.before == Before::EnvelopeRead ? MAPI_ENVELOPE_ONLY : 0));
            ASSERT_NE(m, nullptr);
            freeBuffer(m);
        }
        if (c.before == Before::ReadThenRewritten) {
            char name[16];
            // Message files are named by the id in eight uppercase hex digits: id 26 is
            // "0000001A.eml". That is 12 characters and the terminator, which fits in 16.
            std::snprintf(name, sizeof name, "%08X.eml", id);
            std::string path;
            for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
                if (e.path().filename() == name) path = e.path().string();
            ASSERT_FALSE(path.empty());
            // Written whole and renamed into place, as the store writes a
            // message; the same size.
            html = "<p>two</p>";
            // The unnamed stream is destroyed at the end of this statement, which writes out and
            // closes the file before it is renamed.
            std::ofstream(path + ".new", std::ios::binary) << eml(html);
            std::filesystem::rename(path + ".new", path);
        }
        Com<IMimeMessage> mime;
        ASSERT_EQ(inbox->OpenMessage(id, IID_IMimeMessage, mime.OutVoid()), S_OK);
        EXPECT_EQ(body(mime.get(), TXT_HTML), html);
        // The plain body stays in ISO-8859-1, one byte E9, whatever conversion the earlier Simple
        // MAPI read made for its own result.
        EXPECT_EQ(body(mime.get(), TXT_PLAIN), "caf\xE9");
    }
}

// A message file that is not the whole message the index lists is never
// read as far as it goes: Simple MAPI's read and the MIME message refuse it,
// and the store notes the file and what is wrong with it.
TEST_F(SimpleMapiTest, AMessageFileThatIsNotWholeIsRefusedAndNoted) {
    std::string folder;
    ASSERT_TRUE(qb::Desktop().HostPath(store_.Folder(), &folder));
    Com<IStoreNamespace> ns;
    Com<IStoreFolder> inbox;
    ASSERT_EQ(OpenNamespace(&ns), S_OK);
    ASSERT_EQ(ns->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);
    // Each case pairs one way of damaging the file with the start of the note it must cause. The
    // last one keeps the size, so comparing sizes is not enough to find it.
    const struct {
        const char* name;
        std::function<void(const std::string& path)> damage;
        const char* noted;  // what the note says after the file's path
    } cases[] = {
        {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2); },
         " is cut short ("},
        {"emptied", [](const std::string& p) { std::filesystem::resize_file(p, 0); }, " is empty ("},
        {"gone", [](const std::string& p) { std::filesystem::remove(p); }, " is missing"},
        {"longer", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "tail"; }, " holds "},
        {"head damaged, same size",
         [](const std::string& p) {
             // Opening for both input and output keeps the existing content, so the write replaces
             // the first bytes and the length stays as it was.
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             // The length is given because the data starts with zero bytes: 3 zeros, 7 letters and
             // 2 high bytes are 12.
             f.write("\0\0\0garbage\xFF\xFE", 12);
         },
         " is damaged ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qb::MailFields fields;
        fields.from = {"Ben", "ben@example.com"};
        fields.subject = "Quarterly figures";
        fields.text = "The figures are attached.";
        // The attachment makes up nearly all of the file, so halving the file takes away mostly
        // attachment data. Even then the message is refused as a whole, not read without its
        // attachment.
        fields.attachments = {{"report.pdf", "application/pdf", std::string(30 * 1024, 'r')}};
        MESSAGEID id = 0;
        ASSERT_EQ(store_.AddMessage(inbox_, fields, {}, &id), S_OK);
        char name[16];
        std::snprintf(name, sizeof name, "%08X.eml", id);
        const std::string path = folder + "/Inbox/" + name;
        ASSERT_TRUE(std::filesystem::exists(path));
        lpMapiMessage m = nullptr;
        // The undamaged file must read first, and without a note; otherwise the refusals below
        // would prove nothing about the damage.
        ASSERT_EQ(read(session_, 0, Id(id).data(), MAPI_PEEK, 0, &m), SUCCESS_SUCCESS) << "whole, it reads";
        freeBuffer(m);
        EXPECT_TRUE(qb::TakeUnreadableMessageFiles(qb::Desktop()).empty());

        c.damage(path);
        // An envelope read would not return the missing parts, yet it is refused just like a full
        // read.
        for (FLAGS flags : {FLAGS{MAPI_PEEK}, FLAGS{MAPI_PEEK | MAPI_ENVELOPE_ONLY}}) {
            m = nullptr;
            EXPECT_EQ(read(session_, 0, Id(id).data(), flags, 0, &m), MAPI_E_FAILURE);
            EXPECT_EQ(m, nullptr);
        }
        Com<IMimeMessage> mime;
        EXPECT_TRUE(FAILED(inbox->OpenMessage(id, IID_IMimeMessage, mime.OutVoid())));
        const std::vector<std::string> notes = qb::TakeUnreadableMessageFiles(qb::Desktop());
        ASSERT_EQ(notes.size(), 1u) << "one note for the file, however often it is refused";
        // rfind with position 0 matches only at the start, so the note has to begin with the path
        // followed by the expected words.
        EXPECT_EQ(notes[0].rfind(path + c.noted, 0), 0u) << notes[0];
        EXPECT_TRUE(qb::TakeUnreadableMessageFiles(qb::Desktop()).empty()) << "taken";
    }
}

TEST_F(SimpleMapiTest, BadIdsAndSessionsAreRefused) {
    MESSAGEID id = Add(inbox_, "x");
    // The first three are not numbers as a whole. 4294967296 is one above the unsigned 32-bit
    // range and -2147483649 one below the signed range. The rest fit in 32 bits but name no
    // message; 4294967295 is the same id as -1.
    const char* texts[] = {"", "abc", "12x", "4294967296", "-2147483649", "0", "4294967295", "99999"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string t = text;
        // Starts from a bogus non-null pointer, so the test sees that a refused read sets the
        // output to null and does not merely leave it.
        lpMapiMessage m = reinterpret_cast<lpMapiMessage>(1);
        EXPECT_EQ(read(session_, 0, t.data(), MAPI_PEEK, 0, &m), MAPI_E_INVALID_MESSAGE);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(remove(session_, 0, t.data(), 0, 0), MAPI_E_INVALID_MESSAGE);
    }
    std::string t = Id(id);
    lpMapiMessage m = nullptr;
    EXPECT_EQ(read(0x1234, 0, t.data(), MAPI_PEEK, 0, &m), MAPI_E_INVALID_SESSION);
    // An unknown flag is refused, not ignored, even though session and id are good.
    EXPECT_EQ(read(session_, 0, t.data(), 0x4000, 0, &m), MAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(read(0, 0, t.data(), MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);  // session 0 logs on for the call
    freeBuffer(m);

    LHANDLE second = 0;
    ASSERT_EQ(logon(0, nullptr, nullptr, 0, 0, &second), SUCCESS_SUCCESS);
    // The two are the fixture's session and `second`. The session made for the call with session 0
    // is not among them, so it ended with that call.
    EXPECT_EQ(qb::SimpleMapiSessionCount(), 2u);
    EXPECT_EQ(logoff(second, 0, 0, 0), SUCCESS_SUCCESS);
    EXPECT_EQ(logoff(second, 0, 0, 0), MAPI_E_INVALID_SESSION);
    // Without the identities in the user's registry there is no account to log on to.
    ASSERT_EQ(qb::RegDeleteTreeOf(qb::Desktop(), HKEY_CURRENT_USER, u"Identities"), ERROR_SUCCESS);
    EXPECT_EQ(logon(0, nullptr, nullptr, 0, 0, &second), MAPI_E_LOGON_FAILURE);

    // Sessions end with their world.
    store_ = qb::DesktopMailStore();
    ASSERT_EQ(world_.Reopen(), S_OK);
    EXPECT_EQ(qb::SimpleMapiSessionCount(), 0u);
    EXPECT_EQ(read(session_, 0, t.data(), MAPI_PEEK, 0, &m), MAPI_E_INVALID_SESSION);
    // The session is already gone, and with 0 here TearDown does not log it off again.
    session_ = 0;
}

TEST_F(SimpleMapiTest, AttachmentsLandInFreshFilesNamedAfterThemAsBareNames) {
    struct Case {
        std::string given, expected;
    };
    // The rules at work: the name starts after the last slash, backslash or drive colon; each
    // forbidden or control character becomes one underscore; trailing dots go; a device name gets
    // an underscore in front. A part without a usable name is named by its place, counted from 1,
    // so index 9 is attachment10. Long names are cut before the extension: 146 + 4 = 150
    // characters. Names that differ only in case count as equal.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"..\\..\\Windows\\evil.dll", "evil.dll"},
        {"C:\\Windows\\System32\\drivers.sys", "drivers.sys"},
        {"/etc/passwd", "passwd"},
        {"C:boot.ini", "boot.ini"},
        {"a<b>c?d|e\"f*.txt", "a_b_c_d_e_f_.txt"},
        {"trailing dots...", "trailing dots"},
        {"CON.txt", "_CON.txt"},
        {"R\xC3\xA9sum\xC3\xA9.doc", "R\xC3\xA9sum\xC3\xA9.doc"},
        {"..", "attachment10.dat"},
        {"", "attachment11.txt"},
        {"same.txt", "same.txt"},
        {"SAME.txt", "SAME (2).txt"},
        {std::string(300, 'x') + ".txt", std::string(146, 'x') + ".txt"},
        {"\\\\srv\\share", "share"},
        {"tab\there\x01\x1f.txt", "tab_here__.txt"},
    };
    std::vector<qb::MailAttachment> attachments;
    // Index 10, the empty name, is the one given a text type. That is why its made-up name ends in
    // .txt while the one before it ends in .dat.
    for (size_t i = 0; i < std::size(cases); ++i)
        attachments.push_back({cases[i].given, i == 10 ? "text/plain" : "application/octet-stream",
                               "content " + std::to_string(i)});
    MESSAGEID id = Add(inbox_, "files", true, attachments);

    // The files are made through the file calls: they are created at the machine's time.
    constexpr ULONGLONG kCreated = 133000000000000000ULL;
    qb::Desktop().SetClock(kCreated);
    lpMapiMessage m = Read(id);
    // The clock is fixed just for the read that makes the files, then follows the host again.
    qb::Desktop().FollowHostClock();
    ASSERT_EQ(m->nFileCount, std::size(cases));
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string folder;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].given);
        std::string path = m->lpFiles[i].lpszPathName;
        EXPECT_EQ(std::string(PathFindFileNameA(path.c_str())), cases[i].expected);
        EXPECT_STREQ(m->lpFiles[i].lpszFileName, cases[i].expected.c_str());
        EXPECT_EQ(FileText(path), "content " + std::to_string(i));
        WIN32_FILE_ATTRIBUTE_DATA data{};
        ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ((ULONGLONG{data.ftCreationTime.dwHighDateTime} << 32) | data.ftCreationTime.dwLowDateTime, kCreated);
        std::string parent = path.substr(0, path.rfind('\\'));
        // GetTempPath ends its path with a backslash, so a match at the start means a folder below
        // the temporary folder and not a neighbour with a longer name.
        EXPECT_EQ(parent.rfind(temp, 0), 0u) << parent;  // inside the temporary folder
        if (folder.empty()) folder = parent;
        EXPECT_EQ(parent, folder);  // one folder per read
    }
    // Another read gets fresh files; the first read's files are untouched.
    lpMapiMessage second = Read(id);
    std::string other = second->lpFiles[0].lpszPathName;
    EXPECT_NE(other, std::string(m->lpFiles[0].lpszPathName));
    EXPECT_EQ(FileText(m->lpFiles[0].lpszPathName), "content 0");

    // The caller owns the files: freeing keeps a folder that still holds some,
    // and removes it once the caller took them all.
    for (ULONG i = 0; i < m->nFileCount; ++i) DeleteFileA(m->lpFiles[i].lpszPathName);
    EXPECT_EQ(freeBuffer(m), SUCCESS_SUCCESS);
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
    // Frees the second message while its files are still there: the memory goes, the files stay,
    // and the next line can still read one.
    EXPECT_EQ(freeBuffer(second), SUCCESS_SUCCESS);
    EXPECT_EQ(FileText(other), "content 0");

    lpMapiMessage none = Read(id, MAPI_PEEK | MAPI_SUPPRESS_ATTACH);
    // Without attachments both the count and the pointer are empty, although the message has 16 of
    // them.
    EXPECT_EQ(none->nFileCount, 0u);
    EXPECT_EQ(none->lpFiles, nullptr);
    freeBuffer(none);
}

// Thousands of parts of one name, among them a name a number would give
// and the same name in capitals: every file gets the first free number
// (the capitals and the number are names taken, whatever their case), and
// every file holds its own part.
TEST_F(SimpleMapiTest, ThousandsOfPartsOfOneNameGetTheFirstFreeNumbers) {
    constexpr int kParts = 3000;
    std::string eml =
        "From: ann@example.org\r\nTo: user@example.com\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    std::vector<std::string> given(kParts, "report.txt");
    // The name "report (3).txt" is taken by the second part itself, and the capitals in the third
    // take number 2. The fourth part therefore finds 2 and 3 used and gets 4.
    given[1] = "report (3).txt";
    given[2] = "REPORT.TXT";
    for (int i = 0; i < kParts; ++i)
        eml += "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" + given[i] +
               "\"\r\n\r\npart " + std::to_string(i) + "\r\n";
    eml += "--b--\r\n";
    MESSAGEID id = 0;
    ASSERT_EQ(store_.AddMessage(inbox_, eml, {}, &id), S_OK);

    lpMapiMessage m = Read(id);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->nFileCount, static_cast<ULONG>(kParts));
    // "report.txt", "report (3).txt", "REPORT (2).txt", then from 4 on.
    std::vector<std::string> expected = {"report.txt", "report (3).txt", "REPORT (2).txt"};
    // From here on each part's number is its index plus one, so the last part, index 2999, becomes
    // "report (3000).txt".
    for (int n = 4; expected.size() < kParts; ++n) expected.push_back("report (" + std::to_string(n) + ").txt");
    for (int i = 0; i < kParts; ++i) {
        SCOPED_TRACE(i);
        // ASSERT stops at the first wrong name; one shifted number would otherwise be reported for
        // each part after it.
        ASSERT_STREQ(m->lpFiles[i].lpszFileName, expected[i].c_str());
        ASSERT_EQ(std::string(PathFindFileNameA(m->lpFiles[i].lpszPathName)), expected[i]);
        // Names are checked for all parts, contents for a sample: the first three, whose names are
        // special, and one in 500 after that.
        if (i % 500 == 0 || i < 3) {
            EXPECT_EQ(FileText(m->lpFiles[i].lpszPathName), "part " + std::to_string(i));
        }
    }
    // The files are removed first, so that freeing the message can remove their folder too.
    for (ULONG i = 0; i < m->nFileCount; ++i) DeleteFileA(m->lpFiles[i].lpszPathName);
    EXPECT_EQ(freeBuffer(m), SUCCESS_SUCCESS);
}

// A To line of tens of thousands of recipients (display names with commas,
// a group, folded lines) reads as every recipient in order: the field is
// read a run at a time, and no run splits an address.
TEST_F(SimpleMapiTest, AVeryLongRecipientListReadsWhole) {
    constexpr int kTo = 40000;
    std::string eml = "From: \"Smith, Ann\" <ann@example.org>\r\nTo: ";
    // Each address sits on its own folded line, and its quoted name holds a comma. A reader that
    // splits at commas without minding the quotes would get the wrong number of recipients.
    for (int i = 0; i < kTo; ++i)
        eml += (i ? ",\r\n " : "") + std::string("\"Name ") + std::to_string(i) + ", Jr.\" <u" + std::to_string(i) +
               "@example.com>";
    // The group "Team" counts as its two members and not as a recipient of its own. The comma
    // inside the parentheses is part of a comment. With the last address that makes three.
    eml += "\r\nCc: Team: c1@example.com, (a, comment) c2@example.com;, last@example.com\r\nSubject: many\r\n\r\nbody\r\n";
    MESSAGEID id = 0;
    ASSERT_EQ(store_.AddMessage(inbox_, eml, {}, &id), S_OK);

    lpMapiMessage m = Read(id);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->lpOriginator->lpszName, "Smith, Ann");
    ASSERT_EQ(m->nRecipCount, static_cast<ULONG>(kTo + 3));
    for (int i = 0; i < kTo; ++i) {
        SCOPED_TRACE(i);
        // Recipients come in header order, To before Cc, so the index in the list is the number in
        // the name. The Cc entries start at `kTo`.
        ASSERT_EQ(m->lpRecips[i].ulRecipClass, static_cast<ULONG>(MAPI_TO));
        ASSERT_EQ(std::string(m->lpRecips[i].lpszName), "Name " + std::to_string(i) + ", Jr.");
        ASSERT_EQ(std::string(m->lpRecips[i].lpszAddress), "u" + std::to_string(i) + "@example.com");
    }
    const char* cc[] = {"c1@example.com", "c2@example.com", "last@example.com"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m->lpRecips[kTo + i].ulRecipClass, static_cast<ULONG>(MAPI_CC));
        EXPECT_STREQ(m->lpRecips[kTo + i].lpszAddress, cc[i]);
    }
    EXPECT_STREQ(m->lpszNoteText, "body\r\n");
    EXPECT_EQ(freeBuffer(m), SUCCESS_SUCCESS);

    // The index keeps the same list as display text.
    qb::MailMessageInfo info;
    ASSERT_EQ(store_.GetInfo(id, &info), S_OK);
    // The folds are gone in the index: entries are joined by a comma and one space. The next check
    // looks for the last entry, so a list cut off on the way is noticed.
    EXPECT_EQ(info.to.rfind("\"Name 0, Jr.\" <u0@example.com>, \"Name 1, Jr.\" <u1@example.com>, ", 0), 0u);
    EXPECT_NE(info.to.find(", \"Name 39999, Jr.\" <u39999@example.com>"), std::string::npos);
}

// Follows one mail through its whole life: sent from files, filed in Sent Items, announced to a
// window, read back, and then a second one with a conversation that is moved and removed.
TEST_F(SimpleMapiTest, SentMailIsARealMessageInSentItems) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string first = std::string(temp) + "ATT1.tmp", page = std::string(temp) + "ATT2.html";
    WriteText(first, "attached text");
    WriteText(page, "<p>hi</p>");
    NoticeWindow window;
    Com<IStoreNamespace> ns;
    Com<IStoreFolder> sentFolder;
    // The window watches Sent Items, not the Inbox, and is registered before sending, so the
    // single notice it gets is for the new message.
    OpenRegistered(FOLDER_SENT, window.hwnd(), &ns, &sentFolder);

    // The addresses come in the spellings callers use: the originator in angle brackets and the Cc
    // with an "SMTP:" prefix. Both are bare addresses when read back.
    std::string subject = "From the device", note = "Hello\r\nthere", origin = "<dev@device.example>";
    std::string to = "ann@example.org", cc = "SMTP:bob@example.org", bcc = "carl@example.org", fileName = "notes.txt";
    // The descriptors point into the strings above, so those must stay unchanged and alive until
    // `send` returns.
    MapiRecipDesc originator{0, MAPI_ORIG, nullptr, origin.data(), 0, nullptr};
    MapiRecipDesc recips[3] = {{0, MAPI_TO, nullptr, to.data(), 0, nullptr},
                               {0, MAPI_CC, nullptr, cc.data(), 0, nullptr},
                               {0, MAPI_BCC, nullptr, bcc.data(), 0, nullptr}};
    // The first file is sent under a name other than that of its path. The second gives no name
    // and takes the last part of its path, ATT2.html.
    MapiFileDesc files[2] = {{0, 0, 0, first.data(), fileName.data(), nullptr}, {0, 0, 0, page.data(), nullptr, nullptr}};
    MapiMessage message{};
    message.lpszSubject = subject.data();
    message.lpszNoteText = note.data();
    // The caller marks the message unread, but a sent mail is filed as read, as checked below.
    message.flFlags = MAPI_UNREAD | MAPI_SENT;
    message.lpOriginator = &originator;
    message.nRecipCount = 3;
    message.lpRecips = recips;
    message.nFileCount = 2;
    message.lpFiles = files;
    ASSERT_EQ(send(session_, 0, &message, 0, 0), SUCCESS_SUCCESS);

    FOLDERID sent = store_.SpecialFolder(FOLDER_SENT);
    auto inSent = store_.Messages(sent);
    ASSERT_EQ(inSent.size(), 1u);
    MESSAGEID id = inSent[0].id;
    EXPECT_EQ(inSent[0].state & MSG_UNREAD, 0u);
    auto seen = window.Pump();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, static_cast<UINT>(WM_STORE_NEWMSGS));
    EXPECT_EQ(seen[0].id, id);
    std::string eml;
    ASSERT_EQ(store_.GetSource(id, &eml), S_OK);
    EXPECT_NE(eml.find("From: dev@device.example"), std::string::npos) << eml;
    // The stored copy keeps the Bcc line, so the sender can later see who got the mail; the third
    // recipient read back below depends on it.
    EXPECT_NE(eml.find("Bcc: carl@example.org"), std::string::npos);
    EXPECT_NE(eml.find("\r\n"), std::string::npos);

    // GMime reads it back: the same envelope, body and attachments.
    lpMapiMessage m = Read(id);
    EXPECT_STREQ(m->lpszSubject, "From the device");
    EXPECT_STREQ(m->lpszNoteText, "Hello\r\nthere");
    EXPECT_STREQ(m->lpOriginator->lpszAddress, "dev@device.example");
    ASSERT_EQ(m->nRecipCount, 3u);
    EXPECT_STREQ(m->lpRecips[1].lpszAddress, "bob@example.org");
    EXPECT_EQ(m->lpRecips[2].ulRecipClass, MAPI_BCC);
    ASSERT_EQ(m->nFileCount, 2u);
    EXPECT_STREQ(m->lpFiles[0].lpszFileName, "notes.txt");
    EXPECT_EQ(FileText(m->lpFiles[0].lpszPathName), "attached text");
    EXPECT_STREQ(m->lpFiles[1].lpszFileName, "ATT2.html");
    EXPECT_EQ(FileText(m->lpFiles[1].lpszPathName), "<p>hi</p>");
    EXPECT_EQ(m->lpszConversationID, nullptr) << "sent without a conversation";
    freeBuffer(m);

    // Without an originator the identity's account sends it. A conversation
    // the sender names stays with the message in the index, read back with
    // it (the envelope alone too), and is never written into the mail.
    message.lpOriginator = nullptr;
    // The same structure is sent again with a few fields changed; recipients, subject and text
    // stay as they were.
    message.nFileCount = 0;
    std::string conversation = "Quillbridge device message 0102ABCD";
    message.lpszConversationID = conversation.data();
    ASSERT_EQ(send(session_, 0, &message, 0, 0), SUCCESS_SUCCESS);
    // Relies on the store listing the newest message last.
    MESSAGEID second = store_.Messages(sent).back().id;
    ASSERT_EQ(store_.GetSource(second, &eml), S_OK);
    EXPECT_NE(eml.find("user@example.com"), std::string::npos);
    // Searches the whole source for a piece of the conversation, so it would be found in a header
    // as well as in the text.
    EXPECT_EQ(eml.find("0102ABCD"), std::string::npos) << eml;
    for (FLAGS flags : {FLAGS{MAPI_PEEK}, FLAGS{MAPI_PEEK | MAPI_ENVELOPE_ONLY}}) {
        m = nullptr;
        ASSERT_EQ(read(session_, 0, Id(second).data(), flags, 0, &m), SUCCESS_SUCCESS);
        ASSERT_NE(m->lpszConversationID, nullptr);
        EXPECT_EQ(std::string(m->lpszConversationID), conversation);
        freeBuffer(m);
    }
    // A move keeps it (the message is the same); it does not hold up removal.
    FOLDERID deleted = store_.SpecialFolder(FOLDER_DELETED);
    ASSERT_EQ(store_.Move(second, deleted), S_OK);
    m = Read(second);
    EXPECT_STREQ(m->lpszConversationID, conversation.c_str());
    freeBuffer(m);
    ASSERT_EQ(store_.Remove(second), S_OK);
}

// Each step breaks one thing in the same message and mends it before the next, so each error has a
// single cause. The count of 0 afterwards covers all four failures.
TEST_F(SimpleMapiTest, SendFailuresStoreNothing) {
    FOLDERID sent = store_.SpecialFolder(FOLDER_SENT);
    std::string missing = "C:\\Temp\\no-such-file.txt", address = "ann@example.org";
    MapiRecipDesc to{0, MAPI_TO, nullptr, address.data(), 0, nullptr};
    MapiFileDesc file{0, 0, 0, missing.data(), nullptr, nullptr};
    MapiMessage message{};
    message.nRecipCount = 1;
    message.lpRecips = &to;
    message.nFileCount = 1;
    message.lpFiles = &file;
    EXPECT_EQ(send(session_, 0, &message, 0, 0), MAPI_E_ATTACHMENT_NOT_FOUND);
    // With the count at 0 the pointer to the missing file no longer matters, and the next error
    // can only come from the recipient.
    message.nFileCount = 0;
    to.ulRecipClass = 7;
    EXPECT_EQ(send(session_, 0, &message, 0, 0), MAPI_E_BAD_RECIPTYPE);
    to.ulRecipClass = MAPI_TO;
    to.lpszAddress = nullptr;
    // The recipient has neither an address nor a name, so there is nothing to resolve.
    EXPECT_EQ(send(session_, 0, &message, 0, 0), MAPI_E_UNKNOWN_RECIPIENT);
    EXPECT_EQ(send(session_, 0, nullptr, 0, 0), MAPI_E_FAILURE);
    EXPECT_EQ(store_.MessageCount(sent), 0u);
    // A mail without recipients is filed like any other (nothing is delivered).
    message.nRecipCount = 0;
    EXPECT_EQ(send(session_, 0, &message, 0, 0), SUCCESS_SUCCESS);
    EXPECT_EQ(store_.MessageCount(sent), 1u);
}

// Where the message lies decides what the same call does: from the Inbox it moves to Deleted Items
// and keeps its id; from there it is removed for good. A third call finds nothing and reports an
// invalid id.
TEST_F(SimpleMapiTest, DeleteMovesToDeletedItemsThenRemoves) {
    MESSAGEID id = Add(inbox_, "to delete");
    FOLDERID deleted = store_.SpecialFolder(FOLDER_DELETED);
    std::string text = Id(id);
    ASSERT_EQ(remove(session_, 0, text.data(), 0, 0), SUCCESS_SUCCESS);
    qb::MailMessageInfo info;
    ASSERT_EQ(store_.GetInfo(id, &info), S_OK);
    EXPECT_EQ(info.folder, deleted);
    ASSERT_EQ(remove(session_, 0, text.data(), 0, 0), SUCCESS_SUCCESS);
    EXPECT_EQ(store_.GetInfo(id, &info), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(remove(session_, 0, text.data(), 0, 0), MAPI_E_INVALID_MESSAGE);
}

// Sets a fault for each exported function in turn and checks that its code reaches the caller
// unchanged.
TEST_F(SimpleMapiTest, EachCallCanBeMadeToFail) {
    MESSAGEID id = Add(inbox_, "x");
    std::string text = Id(id);
    lpMapiMessage m = nullptr;
    LHANDLE s = 0;
    MapiMessage message{};
    qb::InjectFault("MAPILogon", MAPI_E_LOGON_FAILURE);
    EXPECT_EQ(logon(0, nullptr, nullptr, 0, 0, &s), MAPI_E_LOGON_FAILURE);
    qb::InjectFault("MAPIReadMail", MAPI_E_INSUFFICIENT_MEMORY);
    EXPECT_EQ(read(session_, 0, text.data(), MAPI_PEEK, 0, &m), MAPI_E_INSUFFICIENT_MEMORY);
    qb::InjectFault("MAPISendMail", MAPI_E_FAILURE);
    EXPECT_EQ(send(session_, 0, &message, 0, 0), MAPI_E_FAILURE);
    qb::InjectFault("MAPIDeleteMail", MAPI_E_FAILURE);
    EXPECT_EQ(remove(session_, 0, text.data(), 0, 0), MAPI_E_FAILURE);
    ASSERT_EQ(read(session_, 0, text.data(), MAPI_PEEK, 0, &m), SUCCESS_SUCCESS);
    qb::InjectFault("MAPIFreeBuffer", MAPI_E_FAILURE);
    // The fault is used up by one call and the buffer stays live, so the second attempt frees it
    // properly.
    EXPECT_EQ(freeBuffer(m), MAPI_E_FAILURE);
    EXPECT_EQ(freeBuffer(m), SUCCESS_SUCCESS);
    qb::InjectFault("MAPILogoff", MAPI_E_FAILURE);
    // The failed logoff leaves the session open. `session_` keeps its value, and TearDown logs it
    // off for real.
    EXPECT_EQ(logoff(session_, 0, 0, 0), MAPI_E_FAILURE);
    // The message is still in the Inbox, so the failed delete did not touch it.
    EXPECT_EQ(store_.MessageCount(inbox_), 1u);

    // A client whose library is missing cannot be loaded at all.
    qb::SetModuleMissing(u"mailsmapi.dll", true);
    // Loading fails even though the fixture already has the library loaded. The fault is cleared
    // right after, because the next test's SetUp loads the library again.
    EXPECT_EQ(LoadLibraryW(QB_SIMPLE_MAPI_PATH), nullptr);
    qb::ClearModuleFaults();
}

}  // namespace
