// Property values for the device's MAPI objects, as the device store tests
// and the device provider's tests write them.
#pragma once

#include <device/mapi.h>

#include <vector>

namespace devtest {

inline SPropValue MapiText(ULONG tag, const WCHAR* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<LPWSTR>(text);
    return v;
}
inline SPropValue MapiLong(ULONG tag, ULONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}
inline SPropValue MapiTime(ULONG tag, FILETIME ft) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ft = ft;
    return v;
}
// The value points into `bytes`, which must outlive it.
inline SPropValue MapiBinary(ULONG tag, std::vector<BYTE>& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin.cb = static_cast<ULONG>(bytes.size());
    v.Value.bin.lpb = bytes.data();
    return v;
}

}  // namespace devtest
