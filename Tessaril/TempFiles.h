// Bodies and attachment contents travel as files in the device's temporary
// folder: the desktop writes files there and names them in packets and
// sync-data requests; the device writes the body and attachment files the
// desktop fetches.
//
// Names that come from the desktop never lead outside that folder: a name
// must be a bare file name (no folder, drive or stream separator, not "." or
// "..", no character a file name cannot hold), and the whole path must fit
// in 259 characters. Anything else is refused (E_INVALIDARG) and nothing is
// read, written or deleted for it.
#pragma once

#include <win/stream.h>
#include <win/types.h>

#include <string>
#include <vector>

// A path holds at most this many characters and its NUL.
constexpr UINT TEMP_PATH_CHARS = 260;

bool IsBareFileName(LPCWSTR name);

// The device's temporary folder, a "\" when it lacks one, then the name.
// E_INVALIDARG for a name that is not bare or a path that would not fit.
HRESULT MakeTempPath(LPCWSTR name, WCHAR (&path)[TEMP_PATH_CHARS]);

// Puts the whole content of the named file in the temporary folder into the
// stream (which then holds exactly those bytes; an empty file is empty
// content) and commits it. On success the file has served: it is deleted,
// or, with `consumed`, its path is added there for the caller to delete once
// everything it belongs to is stored. On failure the file stays.
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) (or PATH_NOT_FOUND) for a missing
// file, E_INVALIDARG for a refused name, else the failure of the mapping,
// the write or the commit.
HRESULT CopyFileToStream(LPCWSTR name, IStream* pStream, std::vector<std::u16string>* consumed = nullptr);

// Whether CopyFileToStream found nothing to copy: the file is missing or
// its name was refused.
bool IsMissingFile(HRESULT hr);

// Writes `prefix` and then the stream's content, read 1,024 bytes at a time
// until a read brings fewer, into a new file at `path`. A file that cannot
// be created, a failed read or a failed write is reported, and a partly
// written file is deleted.
HRESULT WriteStreamToFile(IStream* pStream, LPCWSTR path, const BYTE* prefix = nullptr, DWORD cbPrefix = 0);
