// The HTML body of a message composed on the device turned into the note
// text of the mail the desktop sends.
#include <HtmlText.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::string Text(const std::string& html) {
    std::unique_ptr<char[]> text(HtmlToText(reinterpret_cast<const BYTE*>(html.data()), static_cast<DWORD>(html.size())));
    return text ? std::string(text.get()) : std::string("(null)");
}

TEST(HtmlToText, Table) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string html;
        std::string text;
    } const cases[] = {
        {"<html><body>a&amp;b<br>c</body></html>", "a&b\r\nc"},
        {"before<body>in</body>after", "in"},
        {"<body>x<!-- hidden -->y</body>", "xy"},
        {"<div>in a div</div><body>body</body>", "in a divbody"},
        {"<body>&#233;t&eacute;</body>", "#233;teacute;"},  // an unknown entity loses its "&"
        {"<body>&NBSP;&Quot;&lt;&gt;</body>", " \"<>"},
        {"<body><img alt=\"br\">x</body>", "\r\nx"},  // a "br" inside an attribute value too
        {"<BODY>one</P>two</BODY>", "one\r\ntwo"},
        {"<body><div class=x >t</div></body>", "t"},
        {"<body>caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC</body>", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        {"<body>unterminated", "unterminated"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(bom + c.html), c.text) << c.html;

    // Without the mark the data is UTF-16.
    const std::u16string wide = u"<body>\u00e9t\u00e9</body>";
    std::unique_ptr<char[]> text(HtmlToText(reinterpret_cast<const BYTE*>(wide.data()), static_cast<DWORD>(wide.size() * 2)));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(HtmlToText(reinterpret_cast<const BYTE*>("x"), 1), nullptr);  // no whole UTF-16 unit
}

}  // namespace
