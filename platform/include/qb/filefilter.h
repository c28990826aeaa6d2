// File conversion settings and the test converter classes, for tests and
// the harness.
#pragma once

#include <desktop/filefilter.h>

#include <string>
#include <vector>

namespace qb {

// ---- Settings (tests, harness) -------------------------------------------------------------

// "EnableConversion" under the partnership's "Filters" key.
QB_API HRESULT SetFileConversionEnabled(DWORD deviceId, bool enabled);
// The converters of one extension (".txt"); an empty text leaves that value
// out (a missing value means no conversion that way).
QB_API HRESULT SetFileFilter(DWORD deviceId, const std::u16string& extension, const std::u16string& importConverter,
                             const std::u16string& exportConverter);
// A converter class's "NewExtension" ("rtf"; empty: the value is left out).
QB_API HRESULT RegisterFileFilterClass(REFCLSID clsid, const std::u16string& newExtension);
// "{...}" text of a class identifier.
QB_API std::u16string ClsidText(REFCLSID clsid);

// ---- The test converter ----------------------------------------------------------------------
// Served in-process (CoCreateInstance finds it without registry entries),
// one class per behaviour. Each reads its source through the site as a
// stream and writes an RTF-like copy of it ("{\rtf1\ansi " + the text with
// "\", "{", "}" escaped and line ends as "\par" + "}").
enum class TestConverterMode {
    Convert,        // one destination, then "no more items" (the low 16 bits of the answer)
    TwoFiles,       // two destinations (the second "<name>-2.<extension>", given back in the
                    // destination record), then "no more items"
    Nothing,        // answers "no more items" at once
    Fail,           // writes a destination, keeps it, then answers E_FAIL with ERROR_WRITE_FAULT
    NoMoreAsError,  // one destination, then E_FAIL with *error ERROR_NO_MORE_ITEMS
    ToSource,       // writes its output to the source's own path
    Compound,       // opens its source as a compound document and fails with the site's answer
    Endless,        // answers S_OK to every call with a new destination "<name>-<n>.<extension>"
};
QB_API CLSID TestConverterClsid(TestConverterMode mode);

// What the test converters were called with, in order.
struct TestConverterCall {
    TestConverterMode mode;
    int conversion;
    BOOL import;
    std::string source;       // szFullpath of the source record
    std::string destination;  // szFullpath of the destination record as the caller gave it
    HRESULT result;
};
QB_API std::vector<TestConverterCall> TestConverterCalls();
QB_API void ClearTestConverterCalls();

}  // namespace qb
