// Property values as tests and the harness write them into the stand-ins'
// message stores and address book (one SPropValue serves both): each
// points at what it is given, which has to outlive the value's use.
#pragma once

#include <device/mapi.h>

#include <initializer_list>
#include <vector>

namespace qb::props {

inline SPropValue Text(ULONG tag, const char16_t* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<LPWSTR>(text);
    return v;
}
inline SPropValue Text(ULONG tag, const char* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<LPSTR>(text);
    return v;
}
inline SPropValue Long(ULONG tag, ULONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}
inline SPropValue Time(ULONG tag, FILETIME ft) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ft = ft;
    return v;
}
inline SPropValue Time(ULONG tag, ULONGLONG ft) {
    return Time(tag, FILETIME{static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)});
}
inline SPropValue Binary(ULONG tag, const std::vector<BYTE>& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = SBinary{static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return v;
}
// A list of 8-bit texts; `storage` holds the pointers the value points at.
inline SPropValue Texts(ULONG tag, std::vector<LPSTR>& storage, std::initializer_list<const char*> texts) {
    storage.clear();
    for (const char* t : texts) storage.push_back(const_cast<LPSTR>(t));
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.MVszA = SLPSTRArray{static_cast<ULONG>(storage.size()), storage.data()};
    return v;
}

}  // namespace qb::props
