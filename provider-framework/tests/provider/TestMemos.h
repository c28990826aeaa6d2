// The test provider's data: memos kept as registry keys of the desktop
// (layout in TestProviderIds.h).
#pragma once

#include <win/windows.h>

#include <string>
#include <vector>

struct MemoRecord {
    DWORD dwStamp = 0;
    DWORD dwHidden = 0;
    std::string strText;
};

// False when the memo does not exist.
bool ReadMemo(DWORD dwId, MemoRecord* pMemo);
// The ids of every memo, ascending (keys whose names are not ids are skipped).
std::vector<DWORD> ListMemoIds();
// Creates or rewrites a memo; its stamp goes up by one.
HRESULT WriteMemo(DWORD dwId, LPCSTR lpszText, DWORD* pdwStamp);
HRESULT DeleteMemo(DWORD dwId);
// One more than the highest id.
DWORD NextMemoId();
