// CContentWriter: the UTF-8 bytes of a calendar file being written. The
// manager writes the finished buffer to the file in one go, so that every
// write and the flush can be checked.
#pragma once

#include <win/windows.h>

#include <string>

class CContentWriter {
public:
    CContentWriter() = default;
    CContentWriter(const CContentWriter&) = delete;
    CContentWriter& operator=(const CContentWriter&) = delete;
    virtual ~CContentWriter() = default;

    const std::string& Bytes() const noexcept { return m_bytes; }
    const BYTE* Data() const noexcept { return reinterpret_cast<const BYTE*>(m_bytes.data()); }
    size_t Size() const noexcept { return m_bytes.size(); }
    void Clear() noexcept { m_bytes.clear(); }
    std::string& Buffer() noexcept { return m_bytes; }
    // A line being built, kept between lines so that its memory is reused.
    std::u16string& Scratch() noexcept { return m_line; }

private:
    std::string m_bytes;
    std::u16string m_line;
};
