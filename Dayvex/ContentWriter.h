// CContentWriter: the UTF-8 bytes of a calendar file being written. Without
// a sink the whole text gathers here; with one (the manager's file), the text
// goes to the sink a block at a time as it grows, so that a large calendar is
// never in memory twice over.
#pragma once

#include <win/windows.h>

#include <functional>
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
    // Where a content line is put together before it joins the text, kept
    // from line to line.
    static constexpr size_t kLineBuffer = 1024;
    char* LineBuffer() noexcept { return m_line; }

    // Takes the text gathered so far; S_OK, or the failure that stops the
    // write.
    using Sink = std::function<HRESULT(const BYTE* data, size_t size)>;
    void SetSink(Sink sink) { m_sink = std::move(sink); }
    bool HasSink() const noexcept { return static_cast<bool>(m_sink); }
    // With a sink: hands it the text gathered (all of it, or once a block
    // is full) and empties the buffer. The first failure is returned from
    // then on, and nothing more is handed over. Without one: S_OK.
    HRESULT Drain(bool all) {
        if (!m_sink || FAILED(m_failure)) return m_failure;
        if (m_bytes.empty() || (!all && m_bytes.size() < kBlock)) return S_OK;
        m_failure = m_sink(Data(), Size());
        m_bytes.clear();
        return m_failure;
    }
    static constexpr size_t kBlock = 256 * 1024;

private:
    std::string m_bytes;
    char m_line[kLineBuffer];
    Sink m_sink;
    HRESULT m_failure = S_OK;
};
