// The MIME message face: the text bodies as streams of transfer-decoded bytes
// in the message's own charset.
#include "desktop_mail_test_world.h"

#include <desktop/mime.h>
#include <qb/mailstore.h>
#include <win/stream.h>

namespace {


// Learns the size by seeking to the end, then goes back to the start, since a read from the end
// would give nothing. An empty stream is not read at all. The result is trimmed to the bytes
// really read, so a short read shows up as a mismatch.
std::string ReadAll(IStream* s) {
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    EXPECT_EQ(s->Seek(zero, STREAM_SEEK_END, &end), S_OK);
    EXPECT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
    std::string out(end.QuadPart, '\0');
    ULONG read = 0;
    if (!out.empty()) {
        EXPECT_EQ(s->Read(out.data(), static_cast<ULONG>(out.size()), &read), S_OK);
    }
    out.resize(read);
    return out;
}

// Builds a nested message: a multipart/mixed around a multipart/alternative with the plain and the
// HTML body, followed by an attached HTML page. The attachment is the trap, being text/html too
// but not the body. The line break before a boundary belongs to the boundary, so the plain body is
// "plain text" without one.
std::string Message(const std::string& contentType, const std::string& encoding, const std::string& body) {
    return "From: Ann <ann@example.org>\r\nTo: user@example.com\r\nSubject: body test\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
           "--inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain text\r\n"
           "--inner\r\nContent-Type: " + contentType + "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" +
           body + "\r\n--inner--\r\n"
           "--outer\r\nContent-Type: text/html; name=\"page.html\"\r\nContent-Disposition: attachment; filename=\"page.html\"\r\n\r\n"
           "<p>an attached page, not the body</p>\r\n--outer--\r\n";
}

// Goes the way a caller does: Open files a raw message in the Inbox and opens it through the
// store's namespace and folder, not straight from the store.
class MimeBodies : public MailWorldTest {
protected:
    HRESULT Open(const std::string& eml, Com<IMimeMessage>* message) {
        MESSAGEID id = 0;
        HRESULT hr = store_.AddMessage(inbox_, eml, {}, &id);
        if (FAILED(hr)) return hr;
        // The namespace is opened on first use and kept, so a test can call Open repeatedly. It is
        // also there for tests that go on using `ns_` afterwards.
        if (!ns_ && FAILED(hr = OpenNamespace(&ns_))) return hr;
        Com<IStoreFolder> inbox;
        if (FAILED(hr = ns_->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()))) return hr;
        return inbox->OpenMessage(id, IID_IMimeMessage, message->OutVoid());
    }
    void TearDown() override {
        // Released before the base fixture takes down the store behind it.
        ns_.Reset();
        MailWorldTest::TearDown();
    }
    Com<IStoreNamespace> ns_;
};

TEST_F(MimeBodies, HtmlBodyIsTransferDecodedAndLeftInItsCharset) {
    struct Case {
        const char* name;
        std::string contentType, encoding, body, expected;
    };
    // Expected values are raw bytes in the message's charset: u-umlaut is C3 BC in the UTF-8 case,
    // and e-acute stays E9 in the Latin-1 case. The first literal is split after \x9F because the
    // following "e" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"utf-8 in base64", "text/html; charset=utf-8", "base64", "PHA+R3LDvMOfZTwvcD4=", "<p>Gr\xC3\xBC\xC3\x9F" "e</p>"},
        {"latin-1 in quoted-printable", "text/html; charset=iso-8859-1", "quoted-printable", "<b>=E9t=E9</b>",
         "<b>\xE9t\xE9</b>"},
        {"soft line breaks go", "text/html; charset=us-ascii", "quoted-printable", "<i>long=\r\nline</i>",
         "<i>longline</i>"},
        {"8bit windows-1252 as it stands", "text/html; charset=windows-1252", "8bit", "<p>\x80 5</p>", "<p>\x80 5</p>"},
        {"shift_jis in base64", "text/html; charset=shift_jis", "base64", "PHA+k/qWe4zqPC9wPg==",
         "<p>\x93\xFA\x96\x7B\x8C\xEA</p>"},
        {"no charset", "text/html", "7bit", "<p>plain ascii</p>", "<p>plain ascii</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Com<IMimeMessage> message;
        ASSERT_EQ(Open(Message(c.contentType, c.encoding, c.body), &message), S_OK);
        Com<IStream> stream;
        HBODY body = nullptr;
        ASSERT_EQ(message->GetTextBody(TXT_HTML, IET_DECODED, stream.Out(), &body), S_OK);
        EXPECT_NE(body, nullptr);
        EXPECT_EQ(ReadAll(stream.get()), c.expected);
        Com<IStream> plain;
        // The body handle is optional, so null is passed here. Reading the plain part as well
        // shows that the HTML part's encoding does not affect its sibling.
        ASSERT_EQ(message->GetTextBody(TXT_PLAIN, IET_DECODED, plain.Out(), nullptr), S_OK);
        EXPECT_EQ(ReadAll(plain.get()), "plain text");
    }
}

TEST_F(MimeBodies, MissingBodiesAndBadRequestsAreErrors) {
    Com<IMimeMessage> textOnly;
    ASSERT_EQ(Open("Subject: t\r\nContent-Type: text/plain\r\n\r\nonly text\r\n", &textOnly), S_OK);
    Com<IStream> stream;
    EXPECT_EQ(textOnly->GetTextBody(TXT_HTML, IET_DECODED, stream.Out(), nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    // A failed request leaves the output empty, so a caller can test the pointer as well as the
    // result.
    EXPECT_FALSE(stream);
    EXPECT_EQ(textOnly->GetTextBody(TXT_PLAIN, 3, stream.Out(), nullptr), E_INVALIDARG);
    EXPECT_EQ(textOnly->GetTextBody(7, IET_DECODED, stream.Out(), nullptr), E_INVALIDARG);
    EXPECT_EQ(textOnly->GetTextBody(TXT_PLAIN, IET_DECODED, nullptr, nullptr), E_POINTER);
    qb::InjectFault("GetTextBody", E_OUTOFMEMORY);
    EXPECT_EQ(textOnly->GetTextBody(TXT_PLAIN, IET_DECODED, stream.Out(), nullptr), E_OUTOFMEMORY);
    Com<IUnknown> other;
    EXPECT_EQ(textOnly->QueryInterface(IID_IStream, other.OutVoid()), E_NOINTERFACE);

    // A message of another folder does not open from the Inbox.
    MESSAGEID draft = Add(store_.SpecialFolder(FOLDER_DRAFT), "draft");
    Com<IStoreFolder> inbox;
    ASSERT_EQ(ns_->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);
    Com<IMimeMessage> message;
    EXPECT_EQ(inbox->OpenMessage(draft, IID_IMimeMessage, message.OutVoid()), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    // The same call with the same id gave "not found" a moment ago, so E_FAIL now shows that the
    // fault is taken before the lookup.
    qb::InjectFault("OpenMessage", E_FAIL);
    EXPECT_EQ(inbox->OpenMessage(draft, IID_IMimeMessage, message.OutVoid()), E_FAIL);
}

// Fields go in as UTF-8 and are converted when the message is written; GetTextBody does not
// convert back. The e-acute enters as C3 A9 and comes out as E9. A charset that cannot be
// converted to is refused when the message is added.
TEST_F(MimeBodies, HtmlWrittenInAnotherCharsetComesBackInIt) {
    qb::MailFields f;
    f.subject = "latin";
    f.html = "<p>caf\xC3\xA9</p>";  // UTF-8 in, ISO-8859-1 in the message
    f.htmlCharset = "iso-8859-1";
    MESSAGEID id = 0;
    ASSERT_EQ(store_.AddMessage(inbox_, f, {}, &id), S_OK);
    ASSERT_EQ(OpenNamespace(&ns_), S_OK);
    Com<IStoreFolder> inbox;
    ASSERT_EQ(ns_->OpenSpecialFolder(FOLDER_INBOX, 0, inbox.Out()), S_OK);
    Com<IMimeMessage> message;
    ASSERT_EQ(inbox->OpenMessage(id, IID_IMimeMessage, message.OutVoid()), S_OK);
    Com<IStream> stream;
    ASSERT_EQ(message->GetTextBody(TXT_HTML, IET_DECODED, stream.Out(), nullptr), S_OK);
    EXPECT_EQ(ReadAll(stream.get()), "<p>caf\xE9</p>");
    f.htmlCharset = "no-such-charset";
    EXPECT_EQ(store_.AddMessage(inbox_, f, {}, &id), E_INVALIDARG);
}

}  // namespace
