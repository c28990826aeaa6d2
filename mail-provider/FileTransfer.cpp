/*
 * Moves message bodies and attachments between local files, memory or streams and files on the
 * device, and makes the names they travel under. Each copy opens its target, moves the data in
 * chunks, closes the target and then judges the result, deleting the target if the copy failed or
 * moved nothing. The name helpers come first in that path: a name is reduced to a bare one, made
 * unique within its message, and joined to the device's temporary folder. PushAttachmentToDevice
 * runs the whole chain, from conversion to removal of the local files.
 */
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
        // A count above cb is refused because the subtraction below would wrap round and the loop
        // would run past the buffer. A short write is fine: 1000 of 4096 bytes leaves 3096 for the
        // next pass.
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
    // PathAppendW fails when the joined path would exceed MAX_PATH, and the callers then write
    // nothing.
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
    // At most 259 units are copied, so the zeroed last unit always ends the name.
    const size_t n = name.size() < MAIL_NAME_CHARS - 1 ? name.size() : MAIL_NAME_CHARS - 1;
    std::memcpy(lpszOut, name.data(), n * sizeof(WCHAR));
}

bool IsInvalidNameChar(WCHAR c) {
    // Backslash and slash are not listed, since MakeBareFileName has cut everything up to the last
    // of them before it asks.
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

// The answer keeps its own case while the set holds the lowered form, so "Photo.JPG" after
// "photo.jpg" becomes "Photo (2).JPG". The exists callback is asked just for names the set does
// not hold.
std::u16string CMailNameSet::Claim(const std::u16string& name, bool (*exists)(const std::u16string&, void*),
                                   void* context) {
    auto taken = [&](const std::u16string& candidate) {
        return m_taken.count(Lower(candidate)) != 0 || (exists && exists(candidate, context));
    };
    std::u16string answer = name;
    if (taken(answer)) {
        const size_t dot = name.rfind(u'.');
        // A leading dot does not start an extension: a second ".cfg" becomes ".cfg (2)".
        const std::u16string stem = dot != std::u16string::npos && dot > 0 ? name.substr(0, dot) : name;
        const std::u16string ext = dot != std::u16string::npos && dot > 0 ? name.substr(dot) : std::u16string();
        for (unsigned n = 2;; ++n) {
            std::u16string number;
            // Digits come lowest first and each goes in at the front, so 12 is built as "2", then
            // "12".
            for (unsigned v = n; v; v /= 10) number.insert(number.begin(), static_cast<char16_t>(u'0' + v % 10));
            answer = stem + u" (" + number + u")" + ext;
            if (!taken(answer)) break;
        }
    }
    m_taken.insert(Lower(answer));
    return answer;
}

// The order of the steps matters: folder and drive are cut before characters are replaced, or the
// colon of "C:" would become "_" and the drive letter would stay. "C:a?.txt. " gives "a_.txt",
// while ".." is trimmed to nothing and yields the fallback, which is answered unchecked.
std::u16string MakeBareFileName(const std::u16string& name, const std::u16string& fallback, size_t maxChars) {
    std::u16string bare = name;
    const size_t sep = bare.find_last_of(u"\\/");
    if (sep != std::u16string::npos) bare.erase(0, sep + 1);
    if (bare.size() >= 2 && bare[1] == u':') bare.erase(0, 2);
    for (char16_t& c : bare)
        if (IsInvalidNameChar(c)) c = u'_';
    auto trimEnd = [](std::u16string& text) {
        while (!text.empty() && (text.back() == u'.' || text.back() == u' ')) text.pop_back();
    };
    trimEnd(bare);
    if (bare.size() > maxChars) {
        const size_t dot = bare.rfind(u'.');
        std::u16string ext = dot != std::u16string::npos && dot > 0 ? bare.substr(dot) : std::u16string();
        // An extension longer than half the limit (over 129 units of 259) is dropped, so that it
        // cannot crowd out the stem.
        if (ext.size() > maxChars / 2) ext.clear();
        // With a limit of 259 and ".txt", the stem keeps 255 units.
        std::u16string stem = bare.substr(0, maxChars - ext.size());
        // A character made of two units is not cut in two.
        if (!stem.empty() && stem.back() >= 0xD800 && stem.back() <= 0xDBFF) stem.pop_back();
        // The cut may have left a dot or blank at the end of the stem, so it is trimmed again. If
        // no stem remains, the extension is not used alone and the fallback is answered.
        trimEnd(stem);
        bare = stem.empty() ? std::u16string() : stem + ext;
    }
    return bare.empty() ? fallback : bare;
}

bool GetDeviceTempPath(WCHAR (&szPath)[MAIL_NAME_CHARS]) {
    std::memset(szPath, 0, sizeof szPath);
    const DWORD cch = CeGetTempPath(MAIL_NAME_CHARS, szPath);
    // A length that reaches the buffer's size means the path did not fit.
    return cch > 0 && cch < MAIL_NAME_CHARS;
}

bool IsDeviceTempFile(LPCWSTR lpszDevicePath) {
    WCHAR szTemp[MAIL_NAME_CHARS];
    if (!lpszDevicePath || !GetDeviceTempPath(szTemp)) return false;
    std::u16string temp = szTemp;
    // The closing backslash keeps a folder "\Temp" from matching a path such as
    // "\Temporary\a.txt".
    if (temp.empty() || temp.back() != u'\\') temp += u'\\';
    const std::u16string path = lpszDevicePath;
    // A path no longer than the prefix names the folder itself or something outside it.
    if (path.size() <= temp.size() || Lower(path.substr(0, temp.size())) != Lower(temp)) return false;
    const std::u16string rest = path.substr(temp.size());
    // The rest must pass through MakeBareFileName unchanged. "sub\a.txt" comes back as "a.txt" and
    // ".." as empty, so both are refused; the empty fallback can never equal the rest, which has
    // at least one unit here.
    return MakeBareFileName(rest, std::u16string()) == rest;
}

void DeleteDeviceTempFile(LPCWSTR lpszName) {
    WCHAR szPath[MAIL_NAME_CHARS];
    if (DeviceTempPathOf(lpszName, szPath)) DropDeviceFile(szPath);
}

DWORD CopyFileFromDevice(LPCSTR lpszLocalPath, LPCWSTR lpszDevicePath) {
    // The check comes before either file is opened, so a refused path leaves an existing local
    // file untouched.
    if (!IsDeviceTempFile(lpszDevicePath)) return 0;
    CAutoDeviceFile hDevice(
        CeCreateFile(lpszDevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (hDevice.Get() == INVALID_HANDLE_VALUE) return 0;
    ULONGLONG total = 0;
    bool ok = true;
    {
        // The inner scope closes the local file before the check below, because DeleteFileA could
        // not remove it while this unshared handle was open.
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
            // A read that succeeds with no bytes is the end of the file.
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
    // The size is compared with a 64-bit total, so a file of 4 GiB and 10 bytes, whose low size
    // reads 10, fails instead of passing for a short one.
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
        // This handle lives in the inner scope so that the device file is closed before
        // DropDeviceFile may have to delete it.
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
    // An empty source also ends here: its new device file is removed and 0 is answered, as for a
    // failure.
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
            // 100000 bytes go as 65472 and then 34528. After a short write the next pass goes on
            // from done, so the chunks need not line up.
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
    // With cbData 0 the loop never runs, and the empty file just created is removed again.
    if (!ok || done == 0) {
        DropDeviceFile(lpszDevicePath);
        return 0;
    }
    return done;
}

DWORD WriteStreamToDevice(IStream* pStream, DWORD cbLimit, LPCSTR lpszFileName, LPWSTR lpszOutName) {
    // The out name is filled before anything can fail, so the caller has it even when 0 is
    // answered.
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
        // Copying starts at the beginning, wherever an earlier reader left the stream's position.
        pStream->Seek(start, STREAM_SEEK_SET, nullptr);
        BYTE buffer[MAIL_STREAM_CHUNK];
        while (done < cbLimit) {
            // A limit of 10000 is read as 4096, 4096 and 1808 bytes, so the limit is never passed.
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
    // The bound on cch keeps both the int casts and the byte count 2 * cch + 2 from overflowing.
    if (!lpszText || cch >= 0x7FFFFFFF / 2 || !DeviceTempPathOf(lpszOutName, szPath)) return 0;
    std::vector<WCHAR> text(static_cast<size_t>(cch) + 1, 0);
    // MultiByteToWideChar treats a zero length as an error, so empty text skips it and goes out as
    // the NUL unit alone, 2 bytes. Where two bytes make one character, fewer than cch units are
    // filled and the rest stay zero, but the byte count still follows cch: 5 gives 12.
    if (cch) MultiByteToWideChar(CP_ACP, 0, lpszText, static_cast<int>(cch), text.data(), static_cast<int>(cch) + 1);
    text[cch] = 0;
    return WriteMemoryToDevice(reinterpret_cast<const BYTE*>(text.data()), 2 * cch + 2, szPath);
}

DWORD PushAttachmentToDevice(IReplNotify* pNotify, LPCSTR lpszLocalPath, LPWSTR lpszDevicePath, LPWSTR lpszName,
                             CMailNameSet* pNames) {
    std::vector<std::string> files;
    // Leaving here skips the deletion below, so the attachment's file stays when ConvertFile
    // answers 0.
    if (ConvertFile(pNotify, lpszLocalPath, files, CONVERT_TO_DEVICE) == 0) return 0;

    WCHAR szWide[MAIL_NAME_CHARS];
    // The name comes from the first produced file, not from lpszLocalPath, so it carries the
    // extension the converter gave.
    WidenName(PathFindFileNameA(files.front().c_str()), szWide);
    std::u16string name = MakeBareFileName(szWide, u"attachment.dat");
    if (pNames) name = pNames->Claim(name);
    CopyName(name, lpszName);

    DWORD copied = 0;
    WCHAR szPath[MAIL_NAME_CHARS];
    // The path is cleared first and stays empty if the temporary folder cannot be told. Once set,
    // it remains even when the copy then fails, so the count, not the path, tells success.
    std::memset(lpszDevicePath, 0, MAIL_NAME_CHARS * sizeof(WCHAR));
    if (DeviceTempPathOf(lpszName, szPath)) {
        std::memcpy(lpszDevicePath, szPath, sizeof szPath);
        copied = CopyFileToDevice(files.front().c_str(), szPath);
    }
    // The produced files held the attachment only for this copy.
    for (const std::string& file : files) DeleteFileA(file.c_str());
    return copied;
}
