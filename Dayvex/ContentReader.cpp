#include "ContentReader.h"

#include "IcsSyntax.h"
#include "TextCodec.h"

#include <cstring>

namespace {

bool IsBlank(BYTE b) { return b == ' ' || b == '\t'; }

// The first CR or LF of a run of bytes, or its end (the library's memchr:
// lines are scanned by machine word, not byte by byte).
size_t BreakIn(const BYTE* start, size_t avail) {
    const void* lf = std::memchr(start, '\n', avail);
    size_t end = lf ? static_cast<size_t>(static_cast<const BYTE*>(lf) - start) : avail;
    const void* cr = std::memchr(start, '\r', end);
    return cr ? static_cast<size_t>(static_cast<const BYTE*>(cr) - start) : end;
}

// UTF-8: bytes up to the line break are collected and converted as a whole,
// so that a fold inside a multi-byte sequence joins again. CR LF, and a lone
// LF, break the line; a break followed by one SPACE or TAB is a fold. A lone
// CR is text, together with the byte after it. A line that is one run (the
// usual case) is converted where it lies.
HRESULT ReadUtf8(const BYTE* data, size_t size, size_t& pos, std::string& bytes, std::u16string& line,
                 bool* controls) {
    bytes.clear();
    line.clear();
    const BYTE* single = nullptr;  // the line's only run, while it has one
    size_t singleLength = 0;
    auto add = [&](const BYTE* run, size_t n) {
        if (!single && bytes.empty()) {
            single = run;
            singleLength = n;
            return;
        }
        if (single) {
            bytes.assign(reinterpret_cast<const char*>(single), singleLength);
            single = nullptr;
        }
        bytes.append(reinterpret_cast<const char*>(run), n);
    };
    while (pos < size) {
        const BYTE* start = data + pos;
        size_t run = BreakIn(start, size - pos);
        if (run) add(start, run);
        pos += run;
        if (pos >= size) break;
        BYTE b = data[pos++];
        if (b == '\r') {
            if (pos < size && data[pos] != '\n') {
                add(data + pos - 1, 2);  // the CR and the byte after it
                ++pos;
                continue;
            }
            if (pos >= size) {
                add(data + pos - 1, 1);
                break;
            }
            ++pos;  // the LF of CR LF
        }
        // A line break: a blank after it folds, anything else is the next line.
        if (pos < size && IsBlank(data[pos])) {
            ++pos;
            continue;
        }
        break;
    }
    if (single) {
        *controls = AppendUtf8AsUtf16(reinterpret_cast<const char*>(single), singleLength, line);
        return S_OK;
    }
    if (bytes.empty()) return E_FAIL;
    *controls = AppendUtf8AsUtf16(bytes.data(), bytes.size(), line);
    return S_OK;
}

char16_t UnitAt(const BYTE* data, size_t pos) {
    return static_cast<char16_t>(data[pos] | (data[pos + 1] << 8));
}

// UTF-16LE: CR or LF end the text; the run of CR, LF, SPACE and TAB after it
// is a fold when it ends in a blank (the run is dropped), else the line ends.
HRESULT ReadUtf16(const BYTE* data, size_t size, size_t& pos, std::u16string& line) {
    line.clear();
    while (pos + 1 < size) {
        char16_t u = UnitAt(data, pos);
        pos += 2;
        if (u != u'\r' && u != u'\n') {
            line.push_back(u);
            continue;
        }
        char16_t last = u;
        bool folded = false;
        while (pos + 1 < size) {
            char16_t v = UnitAt(data, pos);
            if (v == u'\r' || v == u'\n' || v == u' ' || v == u'\t') {
                last = v;
                pos += 2;
                continue;
            }
            if (last == u' ' || last == u'\t') {
                line.push_back(v);
                pos += 2;
                folded = true;
            }
            break;
        }
        if (!folded) break;
    }
    if (pos + 1 >= size) pos = size;  // an odd last byte is ignored
    return line.empty() ? E_FAIL : S_OK;
}

}  // namespace

HRESULT CContentReader::ReadLine(std::u16string& line) {
    bool controls = true;  // a UTF-8 line says whether it may hold one
    HRESULT hr = m_encoding == ENCODING_UTF16LE ? ReadUtf16(m_data, m_size, m_pos, line)
                                                : ReadUtf8(m_data, m_size, m_pos, m_bytes, line, &controls);
    // Control characters (TAB aside) have no place in a content line, and the
    // writer never writes them: they are dropped here, so that what is read
    // is what will be written. A lone CR is the exception: it is text, as
    // the byte after it.
    if (controls) std::erase_if(line, [](char16_t u) { return IsControlUnit(u) && u != u'\r'; });
    m_mayHoldCr = controls && m_encoding != ENCODING_UTF16LE;
    // Nor can a content line begin with a blank (written back, it would
    // continue the line before it), nor with a CR, which is text only inside
    // a line (the writer drops it, and the blank after it would lead).
    size_t blanks = 0;
    while (blanks < line.size() && (line[blanks] == u' ' || line[blanks] == u'\t' || line[blanks] == u'\r')) ++blanks;
    if (blanks) line.erase(0, blanks);
    if (line.empty() && SUCCEEDED(hr)) hr = E_FAIL;
    return hr;
}
