// Record values as tests and the harness write them into the device's record
// databases and Pocket Outlook items: each points at what it is given, which
// has to outlive the value's use.
#pragma once

#include <device/cedb.h>

#include <string>
#include <vector>

namespace qb::recvals {

inline CEPROPVAL RecText(CEPROPID id, const char16_t* text) {
    CEPROPVAL v{};
    v.propid = id;
    v.val.lpwstr = const_cast<LPWSTR>(text);
    return v;
}
inline CEPROPVAL RecText(CEPROPID id, const std::u16string& text) { return RecText(id, text.c_str()); }
inline CEPROPVAL RecLong(CEPROPID id, ULONG value) {
    CEPROPVAL v{};
    v.propid = id;
    v.val.ulVal = value;
    return v;
}
inline CEPROPVAL RecTime(CEPROPID id, FILETIME ft) {
    CEPROPVAL v{};
    v.propid = id;
    v.val.filetime = ft;
    return v;
}
inline CEPROPVAL RecTime(CEPROPID id, ULONGLONG ft) {
    return RecTime(id, FILETIME{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)});
}
inline CEPROPVAL RecBlob(CEPROPID id, const std::vector<BYTE>& bytes) {
    CEPROPVAL v{};
    v.propid = id;
    v.val.blob.dwCount = static_cast<DWORD>(bytes.size());
    v.val.blob.lpb = const_cast<BYTE*>(bytes.data());
    return v;
}
// Deletes the property when written.
inline CEPROPVAL RecDeleted(CEPROPID id) {
    CEPROPVAL v{};
    v.propid = id;
    v.wFlags = CEDB_PROPDELETE;
    return v;
}

}  // namespace qb::recvals
