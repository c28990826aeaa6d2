/*
 * Reduces an HTML document to its plain text in one forward pass. The bytes are first brought to
 * UTF-8, then a loop looks at the current byte while a few flags remember whether it lies in a
 * tag, a comment, the body or a div. Keywords are looked for only while in a tag, and they switch
 * those flags or write a line break. Other bytes reach the output only inside a body or div and
 * outside comments. The caller owns the returned buffer.
 */
#include "HtmlText.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Only the input is folded to lower case, so the keyword itself must be given in lower case. The
// end is checked before each byte is read, so a keyword cut off by the end of the data is no
// match.
bool StartsWithNoCase(const char* p, const char* end, const char* keyword) {
    for (; *keyword; ++p, ++keyword) {
        if (p >= end) return false;
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *keyword) return false;
    }
    return true;
}

bool StartsWith(const char* p, const char* end, const char* keyword) {
    const size_t n = std::strlen(keyword);
    // The length is compared first, so memcmp never reads past the end; p must not lie beyond end.
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, keyword, n) == 0;
}

// Bytes of 0x80 and above are never blank here, whatever the locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The HTML as UTF-8 bytes: after the byte-order mark, or converted from
// UTF-16. False when there is nothing to read.
bool HtmlAsUtf8(const BYTE* pbData, DWORD cbData, std::string& text) {
    // A mark with nothing after it still counts as readable: the text is empty, and HtmlToText
    // returns an empty string rather than NULL.
    if (cbData >= 3 && pbData[0] == 0xEF && pbData[1] == 0xBB && pbData[2] == 0xBF) {
        text.assign(reinterpret_cast<const char*>(pbData) + 3, cbData - 3);
        return true;
    }
    // An odd last byte is dropped: 7 bytes give 3 units, and a single byte gives none, which
    // counts as nothing to read.
    const DWORD units = cbData / 2;
    if (units == 0) return false;
    std::vector<WCHAR> wide(units);
    std::memcpy(wide.data(), pbData, static_cast<size_t>(units) * 2);
    // The first call only measures. The unit count is passed instead of -1, so no terminator is
    // needed in the data or counted in cb.
    const int cb = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (cb <= 0) return false;
    text.resize(static_cast<size_t>(cb));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), text.data(), cb, nullptr, nullptr);
    return true;
}

}  // namespace

char* HtmlToText(const BYTE* pbData, DWORD cbData) {
    std::string html;
    if (!pbData || !HtmlAsUtf8(pbData, cbData, html)) return nullptr;

    // The output never grows past the input: every rule consumes at least
    // as many bytes as it writes.
    char* out = new char[html.size() + 1];
    size_t o = 0;
    bool inTag = false, inComment = false, bodyEnded = false, inBody = false, inDiv = false;
    const char* p = html.data();
    const char* const end = p + html.size();

    struct Entity {
        const char* text;
        char value;
    };
    static const Entity kEntities[] = {{"&nbsp;", ' '}, {"&quot;", '"'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&lt;", '<'}};
    struct Keyword {
        const char* text;
        bool exactCase;
        int action;
    };
    enum { kEndBody, kEndDiv, kBreak, kBody, kDiv, kCommentOpen, kCommentClose };
    static const Keyword kKeywords[] = {
        {"/body", false, kEndBody}, {"!body", false, kEndBody}, {"/div", false, kEndDiv},
        {"/p", false, kBreak},      {"br", false, kBreak},      {"body", false, kBody},
        {"div", false, kDiv},       {"!--", true, kCommentOpen}, {"-->", true, kCommentClose},
    };

    while (p < end) {
        const char c = *p;
        const bool copying = (inBody || inDiv) && !inComment;
        if (c == '&') {
            bool matched = false;
            if (copying) {
                for (const Entity& e : kEntities) {
                    if (StartsWithNoCase(p, end, e.text)) {
                        out[o++] = e.value;
                        // The whole entity is stepped over, so nothing is decoded twice:
                        // "&amp;lt;" writes "&", then copies "lt;" as ordinary text.
                        p += std::strlen(e.text);
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched) ++p;  // an "&" that starts no entity is dropped
            continue;
        }
        if (c == '<' || c == '>') {
            // Inside a comment both signs are ignored, so inTag stays set from the opening "<".
            // That is what lets the keyword search below still find "-->".
            if (!inComment) inTag = c == '<';
        } else if (inTag) {
            // Blanks inside a tag are stepped over one by one, so that the
            // "<", ">" or "&" after them is seen by its own rule.
            if (!IsBlank(c)) {
                const Keyword* hit = nullptr;
                for (const Keyword& k : kKeywords) {
                    if (k.exactCase ? StartsWith(p, end, k.text) : StartsWithNoCase(p, end, k.text)) {
                        hit = &k;
                        break;
                    }
                }
                if (hit) {
                    switch (hit->action) {
                    case kEndBody:
                        inBody = false;
                        bodyEnded = true;
                        break;
                    // A flag, not a depth count. Within a body it changes nothing, as inBody alone
                    // keeps the copying on.
                    case kEndDiv: inDiv = false; break;
                    case kBreak:
                        // Two bytes written for the two of "/p" or "br", which keeps the output
                        // within the input's size.
                        out[o++] = '\r';
                        out[o++] = '\n';
                        break;
                    case kBody: inBody = true; break;
                    case kDiv: inDiv = true; break;
                    case kCommentOpen: inComment = true; break;
                    case kCommentClose:
                        inComment = false;
                        // The keyword takes in the closing ">", so the rule for ">" never sees it
                        // and the tag has to be ended here.
                        inTag = false;
                        break;
                    }
                    p += std::strlen(hit->text);
                    continue;
                }
            }
        } else if (copying) {
            // UTF-8 is copied byte by byte: no byte of a multi-byte sequence
            // is ASCII, so no rule ever splits a character.
            out[o++] = c;
        }
        ++p;
        // After the end of the body the loop runs on just until that tag is closed; whatever
        // follows is not looked at.
        if (bodyEnded && !inTag) break;
    }
    out[o] = 0;
    return out;
}
