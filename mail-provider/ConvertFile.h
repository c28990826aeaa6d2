// Attachments pass through the file converters that the partnership
// registers per extension ("Filters" settings), in the direction they
// travel.
#pragma once

#include <desktop/replstore.h>
#include <win/windows.h>

#include <string>
#include <vector>

#define CONVERT_TO_DEVICE 0u    // "DefaultImport"
#define CONVERT_FROM_DEVICE 1u  // "DefaultExport"

// At most this many files are taken from one converter; one that keeps
// producing counts as failed.
constexpr UINT MAIL_MAX_CONVERTED_FILES = 64;

// Converts a file with the partnership's converter for its extension and
// direction. Answers the number of paths in `files`: the converted files; or
// 1 with the file's own path when nothing converts it (conversion off,
// no converter, "Binary Copy", a converter that failed); or 0 when the
// partnership key or the file is not available, or the converter produced
// nothing. A converter never writes over its source: a destination that
// would be the source itself gets a distinct name. Files a failed
// converter produced are deleted.
UINT ConvertFile(IReplNotify* pNotify, LPCSTR lpszPath, std::vector<std::string>& files, UINT uDirection);
