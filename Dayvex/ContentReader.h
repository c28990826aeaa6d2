// CContentReader: the calendar file's bytes, an encoding and a position. The
// manager reads the file into memory and the block parsers read content lines
// from it; "putting back" a byte or a line moves the position back.
#pragma once

#include "Bstr.h"
#include "CalendarData.h"
#include "PropertyLine.h"

#include <string>
#include <vector>

class CContentReader {
public:
    // The bytes are not copied and must outlive the reader.
    CContentReader(const BYTE* data, size_t size, LONG encoding = ENCODING_UTF8) noexcept
        : m_data(data), m_size(size), m_encoding(encoding) {}
    CContentReader(const CContentReader&) = delete;
    CContentReader& operator=(const CContentReader&) = delete;
    virtual ~CContentReader() = default;

    LONG Encoding() const noexcept { return m_encoding; }
    void SetEncoding(LONG encoding) noexcept { m_encoding = encoding; }
    size_t Position() const noexcept { return m_pos; }
    void Seek(size_t pos) noexcept { m_pos = pos < m_size ? pos : m_size; }
    bool AtEnd() const noexcept { return m_pos >= m_size; }
    const BYTE* Data() const noexcept { return m_data; }
    size_t Size() const noexcept { return m_size; }

    // One unfolded line in the reader's encoding, without its line break,
    // without control characters other than TAB and a lone CR (UTF-8), and
    // without leading blanks.
    // S_OK, or E_FAIL with an empty line (an empty line, or the end of the
    // file: AtEnd() tells them apart). Throws std::bad_alloc.
    HRESULT ReadLine(std::u16string& line);
    // Whether the line read last may hold a CR (a lone one, read as text).
    bool LineMayHoldCr() const noexcept { return m_mayHoldCr; }

    // Room for the lines a block keeps while it is read, and for the lines
    // of a block and of a component inside it, reused from block to block.
    std::vector<CPropertyLine>& KeptLines() noexcept { return m_kept; }
    std::u16string& BlockLine() noexcept { return m_blockLine; }
    std::u16string& ComponentLine() noexcept { return m_componentLine; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_pos = 0;
    LONG m_encoding;
    std::string m_bytes;  // the raw bytes of the UTF-8 line being read
    bool m_mayHoldCr = false;
    std::vector<CPropertyLine> m_kept;
    std::u16string m_blockLine, m_componentLine;
};
