// MAPI memory and the conversions between SPropValue and stored values.
#include "device/mapi_engine.h"

#include <cstdlib>

namespace qb::devmapi {

using devstores::GetLE32;
using devstores::GetLE64;
using devstores::PutLE32;
using devstores::PutLE64;

// Turns SPropValue properties into plain byte strings for the store and back, and implements the
// MAPI allocator that the results live in. ToStored and ToPropValue mirror each other, so a change
// to one type's byte layout must be made in both. BuildPropArray allocates one buffer and attaches
// strings, binaries and GUIDs to it, so one MAPIFreeBuffer releases the whole array. Missing or
// too short values travel inside the array as PT_ERROR entries; building it fails outright only
// when an allocation does.
std::u16string ToU16(const std::vector<BYTE>& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return s;
}

// Writes the low byte first whatever the host's byte order, which is the order ToU16 reads: U+20AC
// becomes AC 20. No terminator is added.
std::vector<BYTE> FromU16(std::u16string_view s) {
    std::vector<BYTE> b;
    b.reserve(s.size() * 2);
    for (char16_t c : s) {
        b.push_back(static_cast<BYTE>(c & 0xFF));
        b.push_back(static_cast<BYTE>(c >> 8));
    }
    return b;
}

std::vector<ULONG> TagsOf(const SPropTagArray* tags) {
    std::vector<ULONG> out;
    if (tags) out.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    return out;
}

// Sets the tag and clears the bytes before any check, so `out` is changed even when the call
// fails. Numbers are written low byte first at a fixed width.
HRESULT ToStored(const SPropValue& v, StoredValue* out) {
    out->tag = v.ulPropTag;
    out->bytes.clear();
    if (PROP_ID(v.ulPropTag) == PROP_ID_NULL || PROP_ID(v.ulPropTag) == PROP_ID_INVALID)
        return MAPI_E_INVALID_PARAMETER;
    switch (PROP_TYPE(v.ulPropTag)) {
    case PT_I2:
        // Masking keeps the two's complement bits of negative values: -2 is FFFE and is stored as
        // FE FF.
        out->bytes = {static_cast<BYTE>(v.Value.i & 0xFF), static_cast<BYTE>((v.Value.i >> 8) & 0xFF)};
        return S_OK;
    case PT_BOOLEAN:
        out->bytes = {static_cast<BYTE>(v.Value.b ? 1 : 0), 0};
        return S_OK;
    case PT_LONG:
        PutLE32(out->bytes, v.Value.ul);
        return S_OK;
    case PT_R4: {
        DWORD d;
        // Copies the bit pattern instead of converting the number: 1.0 is kept as 3F800000 and not
        // as the integer 1.
        std::memcpy(&d, &v.Value.flt, 4);
        PutLE32(out->bytes, d);
        return S_OK;
    }
    case PT_DOUBLE:
    case PT_APPTIME: {
        ULONGLONG q;
        std::memcpy(&q, &v.Value.dbl, 8);
        PutLE64(out->bytes, q);
        return S_OK;
    }
    case PT_I8:
        PutLE64(out->bytes, static_cast<ULONGLONG>(v.Value.li.QuadPart));
        return S_OK;
    case PT_SYSTIME:
        PutLE32(out->bytes, v.Value.ft.dwLowDateTime);
        PutLE32(out->bytes, v.Value.ft.dwHighDateTime);
        return S_OK;
    case PT_STRING8:
        if (!v.Value.lpszA) return MAPI_E_INVALID_PARAMETER;
        // The terminator is left out and ToPropValue puts it back. An empty string is therefore
        // stored as no bytes at all.
        out->bytes.assign(v.Value.lpszA, v.Value.lpszA + std::strlen(v.Value.lpszA));
        return S_OK;
    case PT_UNICODE: {
        if (!v.Value.lpszW) return MAPI_E_INVALID_PARAMETER;
        std::u16string_view s(v.Value.lpszW);
        out->bytes = FromU16(s);
        return S_OK;
    }
    case PT_BINARY:
        if (v.Value.bin.cb && !v.Value.bin.lpb) return MAPI_E_INVALID_PARAMETER;
        if (v.Value.bin.cb) out->bytes.assign(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
        return S_OK;
    case PT_CLSID: {
        if (!v.Value.lpguid) return MAPI_E_INVALID_PARAMETER;
        const GUID& g = *v.Value.lpguid;
        // Written field by field, not as a copy of the struct: 4 + 2 + 2 + 8 gives the 16 bytes
        // that ToPropValue demands.
        PutLE32(out->bytes, g.Data1);
        out->bytes.push_back(static_cast<BYTE>(g.Data2 & 0xFF));
        out->bytes.push_back(static_cast<BYTE>(g.Data2 >> 8));
        out->bytes.push_back(static_cast<BYTE>(g.Data3 & 0xFF));
        out->bytes.push_back(static_cast<BYTE>(g.Data3 >> 8));
        out->bytes.insert(out->bytes.end(), g.Data4, g.Data4 + 8);
        return S_OK;
    }
    default:
        // Errors, nulls, objects, currency and multi-valued types are not
        // kept by the device store.
        return MAPI_E_INVALID_TYPE;
    }
}

namespace {
HRESULT More(void* parent, size_t cb, void** out) {
    // MAPIAllocateMore takes a 32-bit size, so a larger size_t would be cut off silently and the
    // copy that follows would overrun the block.
    if (cb > 0xFFFFFFFFu) return MAPI_E_NOT_ENOUGH_MEMORY;
    return MAPIAllocateMore(static_cast<ULONG>(cb), parent, out);
}
}  // namespace

// `parent` must be the start of a MAPIAllocateBuffer block, because variable-length data is
// attached to it. Too few bytes for a fixed-size type, or a type without a case, leaves the switch
// for the PT_ERROR ending.
HRESULT ToPropValue(const StoredValue& v, void* parent, SPropValue* out) {
    std::memset(out, 0, sizeof *out);
    out->ulPropTag = v.tag;
    const std::vector<BYTE>& b = v.bytes;
    auto need = [&](size_t n) { return b.size() >= n; };
    switch (PROP_TYPE(v.tag)) {
    case PT_I2:
        if (!need(2)) break;
        out->Value.i = static_cast<short>(b[0] | (b[1] << 8));
        return S_OK;
    case PT_BOOLEAN:
        if (!need(1)) break;
        out->Value.b = b[0] ? 1 : 0;
        return S_OK;
    case PT_LONG:
        if (!need(4)) break;
        out->Value.ul = GetLE32(b.data());
        return S_OK;
    case PT_R4: {
        if (!need(4)) break;
        DWORD d = GetLE32(b.data());
        std::memcpy(&out->Value.flt, &d, 4);
        return S_OK;
    }
    case PT_DOUBLE:
    case PT_APPTIME: {
        if (!need(8)) break;
        ULONGLONG q = GetLE64(b.data());
        std::memcpy(&out->Value.dbl, &q, 8);
        return S_OK;
    }
    case PT_I8:
        if (!need(8)) break;
        out->Value.li.QuadPart = static_cast<LONGLONG>(GetLE64(b.data()));
        return S_OK;
    case PT_SYSTIME:
        if (!need(8)) break;
        out->Value.ft.dwLowDateTime = GetLE32(b.data());
        out->Value.ft.dwHighDateTime = GetLE32(b.data() + 4);
        return S_OK;
    case PT_STRING8: {
        void* p;
        HRESULT hr = More(parent, b.size() + 1, &p);
        if (FAILED(hr)) return hr;
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        static_cast<char*>(p)[b.size()] = '\0';
        out->Value.lpszA = static_cast<LPSTR>(p);
        return S_OK;
    }
    case PT_UNICODE: {
        std::u16string s = ToU16(b);
        void* p;
        HRESULT hr = More(parent, (s.size() + 1) * sizeof(WCHAR), &p);
        if (FAILED(hr)) return hr;
        std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        out->Value.lpszW = static_cast<LPWSTR>(p);
        return S_OK;
    }
    case PT_BINARY: {
        out->Value.bin.cb = static_cast<ULONG>(b.size());
        // With no bytes, lpb stays null from the memset above and nothing is allocated.
        if (b.empty()) return S_OK;
        void* p;
        HRESULT hr = More(parent, b.size(), &p);
        if (FAILED(hr)) return hr;
        std::memcpy(p, b.data(), b.size());
        out->Value.bin.lpb = static_cast<LPBYTE>(p);
        return S_OK;
    }
    case PT_CLSID: {
        if (!need(16)) break;
        void* p;
        HRESULT hr = More(parent, sizeof(GUID), &p);
        if (FAILED(hr)) return hr;
        GUID* g = static_cast<GUID*>(p);
        g->Data1 = GetLE32(b.data());
        g->Data2 = static_cast<WORD>(b[4] | (b[5] << 8));
        g->Data3 = static_cast<WORD>(b[6] | (b[7] << 8));
        std::memcpy(g->Data4, b.data() + 8, 8);
        out->Value.lpguid = g;
        return S_OK;
    }
    default:
        break;
    }
    // Bad data is reported in the value and not as a failed call, so one damaged property doesn't
    // cost the caller the others. The error code must be set after NotFoundValue, which fills in
    // MAPI_E_NOT_FOUND.
    NotFoundValue(v.tag, out);
    out->Value.err = MAPI_E_CORRUPT_DATA;
    return S_OK;
}

void NotFoundValue(ULONG tag, SPropValue* out) {
    std::memset(out, 0, sizeof *out);
    // The property id is kept and only the type changes, so the caller can still see which
    // property it was: 0037001F becomes 0037000A.
    out->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
    out->Value.err = MAPI_E_NOT_FOUND;
}

// `tags`, when given, must run parallel to `values`, as it names the entries that have no value;
// without it those get id 0. On failure `count` and `array` are left as they were.
HRESULT BuildPropArray(const std::vector<ULONG>* tags, const std::vector<std::optional<StoredValue>>& values,
                       ULONG* count, LPSPropValue* array, HRESULT* warning) {
    *warning = S_OK;
    size_t n = values.size();
    void* p;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(std::max<size_t>(n, 1) * sizeof(SPropValue)), &p);
    if (FAILED(hr)) return hr;
    auto* a = static_cast<SPropValue*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (!values[i]) {
            NotFoundValue(tags ? (*tags)[i] : 0, &a[i]);
            *warning = MAPI_W_ERRORS_RETURNED;
            continue;
        }
        hr = ToPropValue(*values[i], a, &a[i]);
        if (FAILED(hr)) {
            MAPIFreeBuffer(a);
            return hr;
        }
        // ToPropValue returns S_OK for corrupt data, so the type of the result is the only sign of
        // it here.
        if (PROP_TYPE(a[i].ulPropTag) == PT_ERROR) *warning = MAPI_W_ERRORS_RETURNED;
    }
    *count = static_cast<ULONG>(n);
    *array = a;
    return S_OK;
}

HRESULT BuildProblems(const std::vector<Problem>& problems, LPSPropProblemArray* out) {
    if (!out) return S_OK;
    *out = nullptr;
    if (problems.empty()) return S_OK;
    void* p;
    // Sized from the offset of the trailing array, so an element declared in the struct isn't
    // counted twice: 3 problems of 12 bytes after a 4-byte count take 40 bytes.
    HRESULT hr = MAPIAllocateBuffer(
        static_cast<ULONG>(offsetof(SPropProblemArray, aProblem) + problems.size() * sizeof(SPropProblem)), &p);
    if (FAILED(hr)) return hr;
    auto* a = static_cast<SPropProblemArray*>(p);
    a->cProblem = static_cast<ULONG>(problems.size());
    for (size_t i = 0; i < problems.size(); ++i)
        a->aProblem[i] = SPropProblem{problems[i].index, problems[i].tag, problems[i].scode};
    *out = a;
    return S_OK;
}

}  // namespace qb::devmapi

// ---- MAPI memory -----------------------------------------------------------------------------
// Each block starts with a header; blocks allocated "more" onto a buffer hang
// in a list from the buffer's header and are freed with it.
namespace {
constexpr ULONGLONG kBufferMagic = 0x51424D4150494255ULL;  // "QBMAPIBU"
constexpr ULONGLONG kMoreMagic = 0x51424D4150494D4FULL;    // "QBMAPIMO"
// The alignment rounds the header up to a multiple of 16 bytes, so the caller's data right behind
// it can be 16-byte aligned too. The magic tells buffers from "more" blocks.
struct alignas(16) BlockHeader {
    ULONGLONG magic;
    BlockHeader* next;  // next "more" block of the same buffer
};
BlockHeader* HeaderOf(void* p) { return static_cast<BlockHeader*>(p) - 1; }
}  // namespace

extern "C" QB_API SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    HRESULT hr;
    if (qb::ShouldFailHr("MAPIAllocateBuffer", &hr)) return hr;
    // A request for 0 bytes still gets one, and calloc hands the memory out zeroed.
    auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + (cbSize ? cbSize : 1)));
    if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
    h->magic = kBufferMagic;
    h->next = nullptr;
    *lppBuffer = h + 1;
    return S_OK;
}

extern "C" QB_API SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
    if (!lppBuffer || !lpObject) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    BlockHeader* owner = HeaderOf(lpObject);
    // Only a top-level buffer can own further blocks; a "more" block is refused, since
    // MAPIFreeBuffer walks just the one list.
    if (owner->magic != kBufferMagic) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr;
    if (qb::ShouldFailHr("MAPIAllocateMore", &hr)) return hr;
    auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + (cbSize ? cbSize : 1)));
    if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
    h->magic = kMoreMagic;
    h->next = owner->next;
    owner->next = h;
    *lppBuffer = h + 1;
    return S_OK;
}

extern "C" QB_API ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
    if (!lpBuffer) return S_OK;
    BlockHeader* h = HeaderOf(lpBuffer);
    // A "more" block can't be freed alone, because its owner's list would still point to it.
    if (h->magic != kBufferMagic) return static_cast<ULONG>(MAPI_E_INVALID_PARAMETER);
    BlockHeader* more = h->next;
    while (more) {
        // Read before the free, as the link lives in the block being released.
        BlockHeader* next = more->next;
        more->magic = 0;
        std::free(more);
        more = next;
    }
    h->magic = 0;
    std::free(h);
    return S_OK;
}

extern "C" QB_API void FreeProws(LPSRowSet lpRows) {
    if (!lpRows) return;
    // Each row's properties are a buffer of their own and must go before the set that points to
    // them. A null lpProps is fine, as MAPIFreeBuffer accepts it.
    for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(lpRows->aRow[i].lpProps);
    MAPIFreeBuffer(lpRows);
}
