// Searching the configuration manager's answers with XPath: whether the
// device's ActiveSync synchronizes mail itself (the sync-source query), and
// whether the device holds an e-mail account (the accounts query).
#pragma once

#include <win/types.h>

#include <string>

// The query document handed to the configuration manager.
extern const char16_t kSyncSourceQuery[];
// TRUE when `answer` (the manager's answer to kSyncSourceQuery) holds a
// sync source whose ActiveSync mail provider is enabled; FALSE when it does
// not, does not parse, or the DOM cannot be had. COM must be entered on the
// calling thread.
BOOL MailSyncEnabledInAnswer(LPCWSTR answer);

// The query of the device's e-mail accounts.
extern const char16_t kAccountsQuery[];
// S_OK when `answer` (the manager's answer to kAccountsQuery) holds the
// account `accountId` (an identifier without quotes), S_FALSE when it is a
// provisioning document without it, a failure when it cannot be read as one.
// COM must be entered on the calling thread.
HRESULT AccountInAnswer(LPCWSTR answer, const std::u16string& accountId);
