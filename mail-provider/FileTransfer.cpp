#include "FileTransfer.h"

#include "ConvertFile.h"

#include <AnsiString.h>
#include <AutoHandle.h>

#include <desktop/rapifiles.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using CAutoFile = CAutoHandleT<HANDLE, CloseHandle, -1>;  // INVALID_HANDLE_VALUE
using CAutoDeviceFile = CAutoHandleT<HANDLE, CeCloseHandle, -1>;

// Writes all of cb bytes to a device file, taking short writes as they come;
// a write that fails or moves nothing ends it. True when every byte went.
bool WriteAllToDevice(HANDLE hFile, const BYTE* pb, DWORD cb) {
    while (cb > 0) {
        DWORD written = 0;
        if (!CeWriteFile(hFile, pb, cb, &written, nullptr) || written == 0 || written > cb) return false;
        pb += written;
        cb -= written;
    }
    return true;
}

// The device path of a bare name in the device's temporary folder; false
// when the folder cannot be told.
bool DeviceTempPathOf(LPCWSTR lpszName, WCHAR (&szPath)[MAIL_NAME_CHARS]) {
    if (!GetDeviceTempPath(szPath)) return false;
    return PathAppendW(szPath, lpszName) != FALSE;
}

// Widens an 8-bit name with the ANSI code page into a zeroed buffer of
// MAIL_NAME_CHARS units (at most 259 characters).
void WidenName(LPCSTR lpszName, LPWSTR lpszOut) {
    std::memset(lpszOut, 0, MAIL_NAME_CHARS * sizeof(WCHAR));
    if (lpszName && *lpszName) MultiByteToWideChar(CP_ACP, 0, lpszName, -1, lpszOut, MAIL_NAME_CHARS - 1);
    lpszOut[MAIL_NAME_CHARS - 1] = 0;
}

void CopyName(const std::u16string& name, LPWSTR lpszOut) {
    std::memset(lpszOut, 0, MAIL_NAME_CHARS * sizeof(WCHAR));
    const size_t n = name.size() < MAIL_NAME_CHARS - 1 ? name.size() : MAIL_NAME_CHARS - 1;
    std::memcpy(lpszOut, name.data(), n * sizeof(WCHAR));
}

bool IsInvalidNameChar(WCHAR c) {
    return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

std::u16string Lower(std::u16string text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// A file a failed copy left on the device holds part of a message that no
// one will take: it goes.
void DropDeviceFile(LPCWSTR lpszDevicePath) { CeDeleteFile(lpszDevicePath); }

}  // namespace

std::u16string CMailNameSet::Claim(const std::u16string& name, bool (*exists)(const std::u16string&, void*),
                                   void* context) {
    auto taken = [&](const std::u16string& candidate) {
        return m_taken.count(Lower(candidate)) != 0 || (exists && exists(candidate, context));
    };
    std::u16string answer = name;
    if (taken(answer)) {
        const size_t dot = name.rfind(u'.');
        const std::u16string stem = dot != std::u16string::npos && dot > 0 ? name.substr(0, dot) : name;
        const std::u16string ext = dot != std::u16string::npos && dot > 0 ? name.substr(dot) : std::u16string();
        for (unsigned n = 2;; ++n) {
            std::u16string number;
            for (unsigned v = n; v; v /= 10) number.insert(number.begin(), static_cast<char16_t>(u'0' + v % 10));
            answer = stem + u" (" + number + u")" + ext;
            if (!taken(answer)) break;
        }
    }
    m_taken.insert(Lower(answer));
    return answer;
}

std::u16string MakeBareFileName(const std::u16string& name, const std::u16string& fallback) {
    std::u16string bare = name;
    const size_t sep = bare.find_last_of(u"\\/");
    if (sep != std::u16string::npos) bare.erase(0, sep + 1);
    if (bare.size() >= 2 && bare[1] == u':') bare.erase(0, 2);
    for (char16_t& c : bare)
        if (IsInvalidNameChar(c)) c = u'_';
    while (!bare.empty() && (bare.back() == u'.' || bare.back() == u' ')) bare.pop_back();
    return bare.empty() ? fallback : bare;
}

bool GetDeviceTempPath(WCHAR (&szPath)[MAIL_NAME_CHARS]) {
    std::memset(szPath, 0, sizeof szPath);
    const DWORD cch = CeGetTempPath(MAIL_NAME_CHARS, szPath);
    return cch > 0 && cch < MAIL_NAME_CHARS;
}

bool IsDeviceTempFile(LPCWSTR lpszDevicePath) {
    WCHAR szTemp[MAIL_NAME_CHARS];
    if (!lpszDevicePath || !GetDeviceTempPath(szTemp)) return false;
    std::u16string temp = szTemp;
    if (temp.empty() || temp.back() != u'\\') temp += u'\\';
    const std::u16string path = lpszDevicePath;
    if (path.size() <= temp.size() || Lower(path.substr(0, temp.size())) != Lower(temp)) return false;
    const std::u16string rest = path.substr(temp.size());
    return MakeBareFileName(rest, std::u16string()) == rest;
}

DWORD CopyFileFromDevice(LPCSTR lpszLocalPath, LPCWSTR lpszDevicePath) {
    if (!IsDeviceTempFile(lpszDevicePath)) return 0;
    CAutoDeviceFile hDevice(
        CeCreateFile(lpszDevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hDevice.Get() == INVALID_HANDLE_VALUE) return 0;
    ULONGLONG total = 0;
    bool ok = true;
    {
        CAutoFile hLocal(CreateFileA(lpszLocalPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
        if (hLocal.Get() == INVALID_HANDLE_VALUE) return 0;
        std::unique_ptr<BYTE[]> buffer(new BYTE[MAIL_COPY_CHUNK]);
        for (;;) {
            DWORD read = 0;
            if (!CeReadFile(hDevice, buffer.get(), MAIL_COPY_CHUNK, &read, nullptr)) {
                ok = false;
                break;
            }
            if (read == 0) break;
            // Only what was read is written.
            DWORD written = 0;
            if (read > MAIL_COPY_CHUNK || !WriteFile(hLocal, buffer.get(), read, &written, nullptr) || written != read) {
                ok = false;
                break;
            }
            total += read;
        }
    }
    const DWORD size = CeGetFileSize(hDevice, nullptr);
    if (!ok || size == INVALID_FILE_SIZE || total != size || size == 0) {
        DeleteFileA(lpszLocalPath);
        return 0;
    }
    return size;
}

DWORD CopyFileToDevice(LPCSTR lpszLocalPath, LPCWSTR lpszDevicePath) {
    CAutoFile hLocal(
        CreateFileA(lpszLocalPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hLocal.Get() == INVALID_HANDLE_VALUE) return 0;
    const DWORD size = GetFileSize(hLocal, nullptr);
    ULONGLONG total = 0;
    bool ok = true;
    {
        CAutoDeviceFile hDevice(
            CeCreateFile(lpszDevicePath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (hDevice.Get() == INVALID_HANDLE_VALUE) return 0;
        std::unique_ptr<BYTE[]> buffer(new BYTE[MAIL_COPY_CHUNK]);
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(hLocal, buffer.get(), MAIL_COPY_CHUNK, &read, nullptr)) {
                ok = false;
                break;
            }
            if (read == 0) break;
            if (read > MAIL_COPY_CHUNK || !WriteAllToDevice(hDevice, buffer.get(), read)) {
                ok = false;
                break;
            }
            total += read;
        }
    }
    if (!ok || size == INVALID_FILE_SIZE || total != size || size == 0) {
        DropDeviceFile(lpszDevicePath);
        return 0;
    }
    return size;
}

DWORD WriteMemoryToDevice(const BYTE* pbData, DWORD cbData, LPCWSTR lpszDevicePath) {
    bool ok = true;
    DWORD done = 0;
    {
        CAutoDeviceFile hDevice(
            CeCreateFile(lpszDevicePath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (hDevice.Get() == INVALID_HANDLE_VALUE) return 0;
        while (done < cbData) {
            const DWORD chunk = cbData - done < MAIL_COPY_CHUNK ? cbData - done : MAIL_COPY_CHUNK;
            DWORD written = 0;
            // A write that moves nothing would never finish: it fails the copy.
            if (!CeWriteFile(hDevice, pbData + done, chunk, &written, nullptr) || written == 0 || written > chunk) {
                ok = false;
                break;
            }
            done += written;
        }
    }
    if (!ok || done == 0) {
        DropDeviceFile(lpszDevicePath);
        return 0;
    }
    return done;
}

DWORD WriteStreamToDevice(IStream* pStream, DWORD cbLimit, LPCSTR lpszFileName, LPWSTR lpszOutName) {
    WidenName(lpszFileName, lpszOutName);
    WCHAR szPath[MAIL_NAME_CHARS];
    if (!pStream || !DeviceTempPathOf(lpszOutName, szPath)) return 0;
    bool ok = true;
    DWORD done = 0;
    {
        CAutoDeviceFile hDevice(
            CeCreateFile(szPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (hDevice.Get() == INVALID_HANDLE_VALUE) return 0;
        LARGE_INTEGER start = {};
        pStream->Seek(start, STREAM_SEEK_SET, nullptr);
        BYTE buffer[MAIL_STREAM_CHUNK];
        while (done < cbLimit) {
            const DWORD want = cbLimit - done < MAIL_STREAM_CHUNK ? cbLimit - done : MAIL_STREAM_CHUNK;
            ULONG read = 0;
            const HRESULT hr = pStream->Read(buffer, want, &read);
            if (FAILED(hr) || read == 0) break;
            if (read > want || !WriteAllToDevice(hDevice, buffer, read)) {
                ok = false;
                break;
            }
            done += read;
            if (read < want) break;  // the stream has no more
        }
    }
    if (!ok || done == 0) {
        DropDeviceFile(szPath);
        return 0;
    }
    return done;
}

DWORD WriteTextToDevice(LPCSTR lpszText, DWORD cch, LPCSTR lpszFileName, LPWSTR lpszOutName) {
    WidenName(lpszFileName, lpszOutName);
    WCHAR szPath[MAIL_NAME_CHARS];
    if (!lpszText || cch >= 0x7FFFFFFF / 2 || !DeviceTempPathOf(lpszOutName, szPath)) return 0;
    std::vector<WCHAR> text(static_cast<size_t>(cch) + 1, 0);
    if (cch) MultiByteToWideChar(CP_ACP, 0, lpszText, static_cast<int>(cch), text.data(), static_cast<int>(cch) + 1);
    text[cch] = 0;
    return WriteMemoryToDevice(reinterpret_cast<const BYTE*>(text.data()), 2 * cch + 2, szPath);
}

DWORD PushAttachmentToDevice(IReplNotify* pNotify, LPCSTR lpszLocalPath, LPWSTR lpszDevicePath, LPWSTR lpszName,
                             CMailNameSet* pNames) {
    std::vector<std::string> files;
    if (ConvertFile(pNotify, lpszLocalPath, files, CONVERT_TO_DEVICE) == 0) return 0;

    WCHAR szWide[MAIL_NAME_CHARS];
    WidenName(PathFindFileNameA(files.front().c_str()), szWide);
    std::u16string name = MakeBareFileName(szWide, u"attachment.dat");
    if (pNames) name = pNames->Claim(name);
    CopyName(name, lpszName);

    DWORD copied = 0;
    WCHAR szPath[MAIL_NAME_CHARS];
    std::memset(lpszDevicePath, 0, MAIL_NAME_CHARS * sizeof(WCHAR));
    if (DeviceTempPathOf(lpszName, szPath)) {
        std::memcpy(lpszDevicePath, szPath, sizeof szPath);
        copied = CopyFileToDevice(files.front().c_str(), szPath);
    }
    // The produced files held the attachment only for this copy.
    for (const std::string& file : files) DeleteFileA(file.c_str());
    return copied;
}

// ---- HTML to text ----------------------------------------------------------------------

namespace {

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
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, keyword, n) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The HTML as UTF-8 bytes: after the byte-order mark, or converted from
// UTF-16. False when there is nothing to read.
bool HtmlAsUtf8(const BYTE* pbData, DWORD cbData, std::string& text) {
    if (cbData >= 3 && pbData[0] == 0xEF && pbData[1] == 0xBB && pbData[2] == 0xBF) {
        text.assign(reinterpret_cast<const char*>(pbData) + 3, cbData - 3);
        return true;
    }
    const DWORD units = cbData / 2;
    if (units == 0) return false;
    std::vector<WCHAR> wide(units);
    std::memcpy(wide.data(), pbData, static_cast<size_t>(units) * 2);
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
                    case kEndDiv: inDiv = false; break;
                    case kBreak:
                        out[o++] = '\r';
                        out[o++] = '\n';
                        break;
                    case kBody: inBody = true; break;
                    case kDiv: inDiv = true; break;
                    case kCommentOpen: inComment = true; break;
                    case kCommentClose:
                        inComment = false;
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
        if (bodyEnded && !inTag) break;
    }
    out[o] = 0;
    return out;
}

char* Utf8ToAnsi(LPCSTR lpszUtf8) {
    if (!lpszUtf8 || !*lpszUtf8) return nullptr;
    const int units = MultiByteToWideChar(CP_UTF8, 0, lpszUtf8, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    std::vector<WCHAR> wide(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, lpszUtf8, -1, wide.data(), units);
    return ToAnsiString(wide.data(), nullptr, -1);
}
