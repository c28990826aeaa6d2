// The test provider (QbTestProvider, built with the provider framework's
// tests) made ready on the desktop: installed, registered, enabled in a
// partnership, and its memos seeded. Used by qbsim's demo and the harness
// tests.
#pragma once

#include "Partnership.h"

#include <win/types.h>

#include <string>

namespace qb::harness {

// Installs QbTestProvider.so and its resource library under "C:\Program
// Files\Quillbridge Test", runs its DllRegisterServer and enables its object
// type ("Memo") in the partnership.
HRESULT InstallTestProvider(const Partnership& partnership);
// Creates or rewrites a memo (its stamp goes up).
HRESULT SetTestMemo(DWORD id, const std::string& text);
HRESULT DeleteTestMemo(DWORD id);
// The test store's identifier (what its GetStoreInfo reports).
HRESULT SetTestStoreId(const std::string& id);

extern const char* const kTestObjectType;

}  // namespace qb::harness
