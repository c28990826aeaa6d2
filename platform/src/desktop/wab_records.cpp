/*
 * Converts MAPI property values into the flat byte records the address book keeps and back again,
 * and checks such records. On the way in, FromPropValue widens 8-bit text to UTF-16 and packs a
 * multi-valued property behind its count and lengths. On the way out, AnswerTag settles the type
 * to answer under, and a nonzero result goes to ToPropValue as the tag to build. SplitValues is
 * the parser of the packed layout for both IsWellFormed and ToPropValue. ToPropValue relies on
 * element sizes that IsWellFormed checks, so a record from the file has to pass that check first.
 */
#include "desktop/wab_records.h"

#include <qb/strings.h>
#include <win/strings.h>

#include <cstring>

namespace qb::wab {

using devstores::GetLE32;
using devstores::PutLE32;

namespace {

// Byte size of one value of a fixed-size type; 0 for texts and binaries,
// -1 for a type the book does not keep.
int FixedSize(ULONG type) {
    switch (type) {
    case PT_I2:
    case PT_BOOLEAN:
        return 2;
    case PT_LONG:
    case PT_R4:
        return 4;
    case PT_DOUBLE:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME:
        return 8;
    case PT_CLSID:
        return 16;
    case PT_UNICODE:
    case PT_BINARY:
        return 0;
    default:
        return -1;
    }
}

// Expects a single-valued type: IsWellFormed strips MV_FLAG before calling, because FixedSize
// answers -1 for a multi-valued one.
bool ElementWellFormed(ULONG type, size_t size) {
    const int fixed = FixedSize(type);
    if (fixed < 0) return false;
    if (fixed > 0) return size == static_cast<size_t>(fixed);
    // Text must be made of whole UTF-16 units, so 6 bytes pass and 7 fail. A binary may have any
    // length, and an empty value passes for both.
    return type != PT_UNICODE || size % 2 == 0;
}

std::vector<BYTE> Utf16Bytes(std::u16string_view s) { return devmapi::FromU16(s); }

// The memory belongs to parent and is freed with it, so callers here release nothing when a later
// step fails. The size check keeps the cast to ULONG from cutting a large size short, and a
// request for 0 bytes becomes 1 so that an empty array still gets a real allocation.
HRESULT More(void* parent, size_t cb, void** out) {
    if (cb > 0xFFFFFFFFu) return MAPI_E_NOT_ENOUGH_MEMORY;
    return MAPIAllocateMore(static_cast<ULONG>(cb ? cb : 1), parent, out);
}

}  // namespace

bool SplitValues(const BYTE* bytes, size_t size, std::vector<std::vector<BYTE>>* values) {
    values->clear();
    if (size < 4) return false;
    const DWORD count = GetLE32(bytes);
    size_t pos = 4;
    // Every value takes at least its length word: a count the record cannot
    // hold is refused before anything is reserved for it.
    if (count > (size - pos) / 4) return false;
    values->reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        // Earlier values may have used up the room the count check allowed for, so each length
        // word is checked again.
        if (size - pos < 4) return false;
        const DWORD cb = GetLE32(bytes + pos);
        pos += 4;
        // Comparing with the room left, rather than adding cb to pos, cannot overflow; pos never
        // passes size, so the subtraction cannot wrap either.
        if (cb > size - pos) return false;
        values->emplace_back(bytes + pos, bytes + pos + cb);
        pos += cb;
    }
    // Leftover bytes make the record malformed. One value of 2 bytes takes 4 + 4 + 2 = 10 bytes,
    // so an 11-byte record with that content is refused. On false, values may already hold some
    // entries.
    return pos == size;
}

bool IsWellFormed(ULONG tag, const BYTE* bytes, size_t size) {
    const ULONG type = PROP_TYPE(tag);
    if (!(type & MV_FLAG)) return ElementWellFormed(type, size);
    std::vector<std::vector<BYTE>> values;
    if (!SplitValues(bytes, size, &values)) return false;
    for (const auto& v : values)
        if (!ElementWellFormed(type & ~MV_FLAG, v.size())) return false;
    return true;
}

// Use *out only after S_OK: a failure partway through an array leaves the tag and some of the
// bytes already written.
HRESULT FromPropValue(const SPropValue& v, StoredValue* out) {
    const ULONG type = PROP_TYPE(v.ulPropTag);
    out->bytes.clear();
    if (PROP_ID(v.ulPropTag) == PROP_ID_NULL || PROP_ID(v.ulPropTag) == PROP_ID_INVALID)
        return MAPI_E_INVALID_PARAMETER;
    switch (type) {
    case PT_STRING8:
        if (!v.Value.lpszA) return MAPI_E_INVALID_PARAMETER;
        out->tag = CHANGE_PROP_TYPE(v.ulPropTag, PT_UNICODE);
        out->bytes = Utf16Bytes(AnsiToWide(v.Value.lpszA));
        return S_OK;
    case PT_MV_STRING8:
    case PT_MV_UNICODE:
    case PT_MV_BINARY:
    case PT_MV_LONG: {
        ULONG count = 0;
        const void* first = nullptr;
        switch (type) {
        case PT_MV_STRING8: count = v.Value.MVszA.cValues; first = v.Value.MVszA.lppszA; break;
        case PT_MV_UNICODE: count = v.Value.MVszW.cValues; first = v.Value.MVszW.lppszW; break;
        case PT_MV_BINARY: count = v.Value.MVbin.cValues; first = v.Value.MVbin.lpbin; break;
        default: count = v.Value.MVl.cValues; first = v.Value.MVl.lpl; break;
        }
        // A null array is accepted when the count is zero; the record is then just the four count
        // bytes.
        if (count && !first) return MAPI_E_INVALID_PARAMETER;
        out->tag = CHANGE_PROP_TYPE(v.ulPropTag, type == PT_MV_STRING8 ? PT_MV_UNICODE : type);
        PutLE32(out->bytes, count);
        for (ULONG i = 0; i < count; ++i) {
            std::vector<BYTE> one;
            switch (type) {
            case PT_MV_STRING8:
                if (!v.Value.MVszA.lppszA[i]) return MAPI_E_INVALID_PARAMETER;
                one = Utf16Bytes(AnsiToWide(v.Value.MVszA.lppszA[i]));
                break;
            case PT_MV_UNICODE:
                if (!v.Value.MVszW.lppszW[i]) return MAPI_E_INVALID_PARAMETER;
                one = Utf16Bytes(v.Value.MVszW.lppszW[i]);
                break;
            case PT_MV_BINARY: {
                const SBinary& b = v.Value.MVbin.lpbin[i];
                // An empty binary may come without a pointer; it is kept as a zero length with no
                // bytes after it.
                if (b.cb && !b.lpb) return MAPI_E_INVALID_PARAMETER;
                if (b.cb) one.assign(b.lpb, b.lpb + b.cb);
                break;
            }
            default:
                PutLE32(one, static_cast<DWORD>(v.Value.MVl.lpl[i]));
                break;
            }
            // Each value goes behind its own length. PT_MV_LONG with two values gives 4 + 2 * (4 +
            // 4) = 20 bytes, the layout SplitValues takes apart.
            PutLE32(out->bytes, static_cast<DWORD>(one.size()));
            out->bytes.insert(out->bytes.end(), one.begin(), one.end());
        }
        return S_OK;
    }
    default:
        // Multi-valued types not handled above are refused here too, since FixedSize knows no type
        // that carries MV_FLAG.
        if (FixedSize(type) < 0) return MAPI_E_INVALID_TYPE;
        return devmapi::ToStored(v, out);
    }
}

ULONG AnswerTag(const StoredValue& v, ULONG wanted, bool unicode) {
    const ULONG stored = PROP_TYPE(v.tag);
    ULONG type = PROP_TYPE(wanted);
    if (type == PT_UNSPECIFIED) {
        if (stored == PT_UNICODE && !unicode) type = PT_STRING8;
        else if (stored == PT_MV_UNICODE && !unicode) type = PT_MV_STRING8;
        else type = stored;
    }
    // Text can be answered in either width; other types must match exactly, so a stored PT_LONG
    // asked for as PT_I2 gives 0.
    const bool text = stored == PT_UNICODE && (type == PT_STRING8 || type == PT_UNICODE);
    const bool texts = stored == PT_MV_UNICODE && (type == PT_MV_STRING8 || type == PT_MV_UNICODE);
    if (type != stored && !text && !texts) return 0;
    // The property id comes from the kept value and not from the wanted tag; just the type follows
    // the request.
    return CHANGE_PROP_TYPE(v.tag, type);
}

HRESULT ToPropValue(const StoredValue& v, ULONG tag, void* parent, SPropValue* out) {
    std::memset(out, 0, sizeof *out);
    out->ulPropTag = tag;
    const ULONG type = PROP_TYPE(tag);
    if (type == PT_STRING8) {
        // A temporary value with an 8-bit tag, which is not a kept form; it merely carries the
        // converted bytes to the shared conversion.
        StoredValue narrow{tag, {}};
        const std::string s = WideToAnsi(devmapi::ToU16(v.bytes));
        narrow.bytes.assign(s.begin(), s.end());
        return devmapi::ToPropValue(narrow, parent, out);
    }
    if (!(type & MV_FLAG)) return devmapi::ToPropValue(StoredValue{tag, v.bytes}, parent, out);

    std::vector<std::vector<BYTE>> values;
    if (!SplitValues(v.bytes.data(), v.bytes.size(), &values)) return MAPI_E_CORRUPT_DATA;
    const ULONG count = static_cast<ULONG>(values.size());
    void* array = nullptr;
    // Both kinds of text array hold pointers, so one pointer size fits either width.
    const size_t element = type == PT_MV_BINARY ? sizeof(SBinary) : type == PT_MV_LONG ? sizeof(LONG) : sizeof(void*);
    if (HRESULT hr = More(parent, element * count, &array); FAILED(hr)) return hr;
    for (ULONG i = 0; i < count; ++i) {
        const std::vector<BYTE>& one = values[i];
        if (type == PT_MV_LONG) {
            // Reads four bytes without looking at the length, which is why the record must have
            // passed IsWellFormed.
            static_cast<LONG*>(array)[i] = static_cast<LONG>(GetLE32(one.data()));
            continue;
        }
        if (type == PT_MV_BINARY) {
            SBinary& b = static_cast<SBinary*>(array)[i];
            b.cb = static_cast<ULONG>(one.size());
            b.lpb = nullptr;
            if (one.empty()) continue;
            void* p = nullptr;
            if (HRESULT hr = More(parent, one.size(), &p); FAILED(hr)) return hr;
            std::memcpy(p, one.data(), one.size());
            b.lpb = static_cast<LPBYTE>(p);
            continue;
        }
        const std::u16string wide = devmapi::ToU16(one);
        void* p = nullptr;
        if (type == PT_MV_STRING8) {
            const std::string s = WideToAnsi(wide);
            if (HRESULT hr = More(parent, s.size() + 1, &p); FAILED(hr)) return hr;
            // Kept texts have no terminator; the extra byte copies the one c_str() supplies.
            std::memcpy(p, s.c_str(), s.size() + 1);
            static_cast<LPSTR*>(array)[i] = static_cast<LPSTR>(p);
        } else {
            if (HRESULT hr = More(parent, (wide.size() + 1) * sizeof(WCHAR), &p); FAILED(hr)) return hr;
            std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
            static_cast<LPWSTR*>(array)[i] = static_cast<LPWSTR>(p);
        }
    }
    switch (type) {
    case PT_MV_LONG: out->Value.MVl = SLongArray{count, static_cast<LONG*>(array)}; break;
    case PT_MV_BINARY: out->Value.MVbin = SBinaryArray{count, static_cast<SBinary*>(array)}; break;
    case PT_MV_STRING8: out->Value.MVszA = SLPSTRArray{count, static_cast<LPSTR*>(array)}; break;
    default: out->Value.MVszW = SWStringArray{count, static_cast<LPWSTR*>(array)}; break;
    }
    return S_OK;
}

}  // namespace qb::wab
