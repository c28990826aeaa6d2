// Bodies and attachment contents travel as files in the device's temporary
// folder, written and read by the desktop over the remote API; packets and
// sync-data requests carry only their names.
//
// Every operation reports failure as a 0 byte count (or NULL text); a copy
// ends at the first failed open, read or write, and a write that moves no
// byte is a failed write. Copies move MAIL_COPY_CHUNK bytes at a time
// (MAIL_STREAM_CHUNK from a body stream), so a large attachment is never
// held in memory whole.
//
// Names and paths that come from the device never lead outside the
// temporary folders: a name is reduced to a bare file name
// (MakeBareFileName) before it is joined to a folder, and a device path is
// read or deleted only when it names a file directly inside the device's
// temporary folder (IsDeviceTempFile).
#pragma once

#include <desktop/replstore.h>
#include <win/stream.h>
#include <win/windows.h>

#include <set>
#include <string>

constexpr DWORD MAIL_COPY_CHUNK = 65472;   // 0xFFC0: file copies and memory blocks
constexpr DWORD MAIL_STREAM_CHUNK = 4096;  // reads from a body stream
constexpr UINT MAIL_NAME_CHARS = 260;      // out-name and path buffers (UTF-16 units)

// The names already given to files of one message, compared without case,
// so that two attachments of the same name do not overwrite each other.
class CMailNameSet {
public:
    // The name itself when it is not taken yet, else "name (2).ext",
    // "name (3).ext", ...; the answer is taken from then on. `exists`, when
    // given, also counts a name as taken (a file already in the folder).
    std::u16string Claim(const std::u16string& name, bool (*exists)(const std::u16string&, void*) = nullptr,
                         void* context = nullptr);

private:
    std::set<std::u16string> m_taken;  // lower-cased
};

// Reduces a name from the other end to a bare file name: the part after the
// last "\" or "/", without a drive ("C:"), without characters a file name
// cannot hold (control characters and <>:"|?* become "_"), without trailing
// dots and blanks, never "." or "..", at most maxChars characters (a longer
// name loses the end of its stem and keeps its extension). When nothing
// usable is left, the fallback (a generated name) is answered instead.
std::u16string MakeBareFileName(const std::u16string& name, const std::u16string& fallback,
                                size_t maxChars = MAIL_NAME_CHARS - 1);

// The device's temporary folder with its trailing backslash; false when the
// remote API cannot tell it.
bool GetDeviceTempPath(WCHAR (&szPath)[MAIL_NAME_CHARS]);
// Whether a device path names a file directly inside the device's temporary
// folder (compared without case; no "." or ".." component, no further
// folder).
bool IsDeviceTempFile(LPCWSTR lpszDevicePath);

// Deletes a file of the device's temporary folder named by its bare name.
void DeleteDeviceTempFile(LPCWSTR lpszName);

// Device file -> new local file. The device file's size when every byte was
// copied; 0 on any failure and for an empty file.
DWORD CopyFileFromDevice(LPCSTR lpszLocalPath, LPCWSTR lpszDevicePath);
// Local file -> new device file. The local file's size when every byte was
// copied; 0 on any failure and for an empty file.
DWORD CopyFileToDevice(LPCSTR lpszLocalPath, LPCWSTR lpszDevicePath);
// cbData bytes -> new device file. The bytes written when all were, else 0.
DWORD WriteMemoryToDevice(const BYTE* pbData, DWORD cbData, LPCWSTR lpszDevicePath);
// At most cbLimit bytes from the start of a stream -> the device file named
// lpszFileName in the device's temporary folder. The bare name (widened)
// goes to lpszOutName (MAIL_NAME_CHARS). The bytes written, else 0 (an empty
// stream gives 0).
DWORD WriteStreamToDevice(IStream* pStream, DWORD cbLimit, LPCSTR lpszFileName, LPWSTR lpszOutName);
// The first cch 8-bit characters, widened, followed by a NUL unit -> the
// device file named lpszFileName: 2 x cch + 2 bytes. Answers the bytes
// written, else 0.
DWORD WriteTextToDevice(LPCSTR lpszText, DWORD cch, LPCSTR lpszFileName, LPWSTR lpszOutName);
// Converts a local attachment for the device ("DefaultImport") and copies
// the first produced file into the device's temporary folder under its own
// name (made unique within the message through pNames when given). Every
// produced file is deleted from the desktop afterwards (without a
// conversion that is the attachment's file itself). The device path and the
// name go to the out buffers (MAIL_NAME_CHARS). The bytes copied, else 0.
DWORD PushAttachmentToDevice(IReplNotify* pNotify, LPCSTR lpszLocalPath, LPWSTR lpszDevicePath, LPWSTR lpszName,
                             CMailNameSet* pNames = nullptr);
