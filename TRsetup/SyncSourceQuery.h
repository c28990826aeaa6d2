// Whether the device's ActiveSync synchronizes mail itself: the answer of
// the configuration manager to the sync-source query, searched with XPath.
#pragma once

#include <win/types.h>

// The query document handed to the configuration manager.
extern const char16_t kSyncSourceQuery[];
// TRUE when `answer` (the manager's answer to kSyncSourceQuery) holds a
// sync source whose ActiveSync mail provider is enabled; FALSE when it does
// not, does not parse, or the DOM cannot be had. COM must be entered on the
// calling thread.
BOOL MailSyncEnabledInAnswer(LPCWSTR answer);
