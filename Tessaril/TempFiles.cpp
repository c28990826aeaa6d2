/*
 * Moves content between streams and files, and builds the paths for names in the temporary folder.
 * CopyFileToStream turns a name into a path with MakeTempPath, which first has IsBareFileName
 * check it, then maps the file and writes it to the stream in one call. WriteStreamToFile goes the
 * other way in chunks and takes a finished path, which it does not check. Small guard classes
 * close handles and views on every return, and delete a file that was not completed.
 */
#include "TempFiles.h"

#include <win/files.h>
#include <win/kernel.h>
#include <win/strings.h>

namespace {

constexpr DWORD kChunk = 1024;

HRESULT LastErrorHr() {
    DWORD e = GetLastError();
    // A last error of 0 would convert to S_OK and pass for success, hence E_FAIL.
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// Characters no file name holds.
bool IsNameCharacter(WCHAR c) {
    if (c < 0x20) return false;
    switch (c) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'/':
    case u'\\':
    case u'|':
    case u'?':
    case u'*':
        return false;
    default:
        return true;
    }
}

// Closes a file handle and, unless kept, deletes the file.
class CTempFile {
public:
    CTempFile(LPCWSTR path, HANDLE h) : m_path(path), m_h(h) {}
    ~CTempFile() {
        // The handle is closed first because the file was opened without sharing, and an open file
        // could not be deleted.
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
        if (!m_keep) DeleteFileW(m_path);
    }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    HANDLE Handle() const { return m_h; }
    void Keep() { m_keep = true; }

private:
    // The path is not copied, so the caller's string must outlive this object.
    LPCWSTR m_path;
    HANDLE m_h;
    bool m_keep = false;
};

bool WriteAll(HANDLE h, const BYTE* data, DWORD cb) {
    DWORD written = 0;
    // A short write counts as a failure even when WriteFile itself succeeds.
    return WriteFile(h, data, cb, &written, nullptr) && written == cb;
}

// The read-only view of a whole file, unmapped and closed on destruction.
class CFileView {
public:
    ~CFileView() {
        if (m_view) UnmapViewOfFile(m_view);
        if (m_mapping) CloseHandle(m_mapping);
    }
    HRESULT Map(HANDLE file) {
        m_mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!m_mapping) return LastErrorHr();
        m_view = MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0);
        // When the view fails, the mapping stays in its member and the destructor closes it.
        return m_view ? S_OK : LastErrorHr();
    }
    const BYTE* Bytes() const { return static_cast<const BYTE*>(m_view); }

private:
    HANDLE m_mapping = nullptr;
    LPVOID m_view = nullptr;
};

}  // namespace

bool IsBareFileName(LPCWSTR name) {
    if (!name || !name[0]) return false;
    // Only "." and ".." are refused here: ".txt" and "..a" pass this test.
    if (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))) return false;
    for (LPCWSTR p = name; *p; ++p)
        if (!IsNameCharacter(*p)) return false;
    return true;
}

HRESULT MakeTempPath(LPCWSTR name, WCHAR (&path)[TEMP_PATH_CHARS]) {
    path[0] = 0;
    if (!IsBareFileName(name)) return E_INVALIDARG;
    DWORD n = GetTempPathW(TEMP_PATH_CHARS, path);
    // GetTempPathW returns the length without the NUL, or the size it needs when the buffer is too
    // small, so a value of 260 or more means that no path was stored.
    if (n == 0 || n >= TEMP_PATH_CHARS) {
        path[0] = 0;
        return E_FAIL;
    }
    if (path[n - 1] != u'\\') {
        if (n + 1 >= TEMP_PATH_CHARS) return E_INVALIDARG;
        path[n++] = u'\\';
        path[n] = 0;
    }
    const size_t len = static_cast<size_t>(lstrlenW(name));
    // Room is kept for the NUL: after a folder of 6 characters a name of 253 gives 259 and fits,
    // while one of 254 is refused.
    if (n + len >= TEMP_PATH_CHARS) {
        path[0] = 0;
        return E_INVALIDARG;
    }
    lstrcpynW(path + n, name, static_cast<int>(TEMP_PATH_CHARS - n));
    return S_OK;
}

bool IsMissingFile(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
           hr == E_INVALIDARG;
}

HRESULT CopyFileToStream(LPCWSTR name, IStream* pStream, std::vector<std::u16string>* consumed) {
    WCHAR path[TEMP_PATH_CHARS];
    HRESULT hr = MakeTempPath(name, path);
    if (FAILED(hr)) return hr;
    if (!pStream) return E_INVALIDARG;
    HANDLE file = CreateFileForMappingW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LastErrorHr();

    DWORD high = 0;
    // INVALID_FILE_SIZE can also be the low half of a real size, so only the last error tells them
    // apart, and a stale one must be cleared first.
    SetLastError(0);
    const DWORD size = GetFileSize(file, &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != 0) {
        hr = LastErrorHr();
    } else if (high != 0) {
        hr = E_OUTOFMEMORY;  // more than a stream of this platform holds
    } else {
        ULARGE_INTEGER newSize{};
        newSize.QuadPart = size;
        // Setting the size drops any longer content the stream had, and the seek makes the write
        // start at its beginning.
        hr = pStream->SetSize(newSize);
        LARGE_INTEGER start{};
        if (SUCCEEDED(hr)) hr = pStream->Seek(start, STREAM_SEEK_SET, nullptr);
        // An empty file is empty content: there is nothing to map.
        if (SUCCEEDED(hr) && size != 0) {
            CFileView view;
            hr = view.Map(file);
            ULONG written = 0;
            if (SUCCEEDED(hr)) hr = pStream->Write(view.Bytes(), size, &written);
            if (SUCCEEDED(hr) && written != size) hr = STG_E_MEDIUMFULL;
        }
        if (SUCCEEDED(hr)) hr = pStream->Commit(0);
    }
    // The view is gone by now, and the file must be closed before DeleteFileW because it was
    // opened without sharing.
    CloseHandle(file);
    if (FAILED(hr)) return hr;
    if (consumed)
        consumed->emplace_back(path);
    else
        DeleteFileW(path);
    return S_OK;
}

HRESULT WriteStreamToFile(IStream* pStream, LPCWSTR path, const BYTE* prefix, DWORD cbPrefix) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorHr();
    CTempFile file(path, h);
    if (cbPrefix && !WriteAll(h, prefix, cbPrefix)) return LastErrorHr();
    BYTE chunk[kChunk];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = pStream->Read(chunk, kChunk, &got);
        if (FAILED(hr)) return hr;
        if (got && !WriteAll(h, chunk, got)) return LastErrorHr();
        // A short read ends the content: 2,500 bytes arrive as 1,024, 1,024 and 452, while exactly
        // 2,048 take a third read that brings 0.
        if (got < kChunk) break;
    }
    // Reached only when everything is written; each earlier return leaves the file to be deleted
    // by the destructor.
    file.Keep();
    return S_OK;
}
