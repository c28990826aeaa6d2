// Values read back from an address-book file: whatever bytes a record holds,
// it is either refused or turns into a value that stays inside them.
#include "desktop/wab_records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ULONG kTypes[] = {PT_I2,     PT_LONG,      PT_BOOLEAN,    PT_SYSTIME,  PT_DOUBLE, PT_CLSID,
                                   PT_BINARY, PT_UNICODE,   PT_MV_UNICODE, PT_MV_BINARY, PT_MV_LONG, PT_STRING8};
    if (size < 1) return 0;
    const ULONG type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    qb::wab::StoredValue v{PROP_TAG(type, 0x3A56), std::vector<BYTE>(data + 1, data + size)};
    if (!qb::wab::IsWellFormed(v)) return 0;
    void* buffer = nullptr;
    if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), &buffer))) abort();
    auto* out = static_cast<SPropValue*>(buffer);
    const ULONG tag = qb::wab::AnswerTag(v, PT_UNSPECIFIED, (data[0] & 0x80) != 0);
    if (tag && FAILED(qb::wab::ToPropValue(v, tag, buffer, out))) abort();
    if ((type & MV_FLAG) && tag && out->Value.MVbin.cValues > v.bytes.size() / 4) abort();
    MAPIFreeBuffer(buffer);
    return 0;
}
