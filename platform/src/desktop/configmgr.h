// The configuration manager's one entry for both ways a document reaches it
// (the desktop's remote call and the device's own DMProcessConfigXML).
#pragma once

#include <win/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// A test's responder answers first (desktop/rapi.h); otherwise the manager
// processes the document. *answer is the result document, or nullopt when
// the call gives none.
HRESULT AnswerDeviceConfig(std::u16string_view document, DWORD flags, std::optional<std::u16string>* answer);

}  // namespace qb
