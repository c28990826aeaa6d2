// Reading device MAPI property values: a value counts only when it came back
// under the exact tag asked for, so a PT_ERROR value (a property the object
// lacks) is never read as data.
#pragma once

#include "shared/MapiBufferHolder.h"

#include <device/mapi.h>

#include <initializer_list>

inline const SPropValue* FindProp(const SPropValue* values, ULONG count, ULONG tag) {
    for (ULONG i = 0; values && i < count; ++i)
        if (values[i].ulPropTag == tag) return &values[i];
    return nullptr;
}

// The values of one GetProps call (MAPI_UNICODE), freed with the holder.
class CPropValues {
public:
    HRESULT Read(IMAPIProp* object, std::initializer_list<ULONG> tags) {
        SizedSPropTagArray(8, array) = {};
        array.cValues = 0;
        for (ULONG t : tags)
            if (array.cValues < 8) array.aulPropTag[array.cValues++] = t;
        m_cValues = 0;
        return object->GetProps(reinterpret_cast<LPSPropTagArray>(&array), MAPI_UNICODE, &m_cValues, &m_values);
    }
    const SPropValue* Find(ULONG tag) const { return FindProp(m_values.Get(), m_cValues, tag); }
    ULONG Long(ULONG tag, ULONG fallback = 0) const {
        const SPropValue* v = Find(tag);
        return v ? v->Value.ul : fallback;
    }
    const SBinary* Binary(ULONG tag) const {
        const SPropValue* v = Find(tag);
        return v ? &v->Value.bin : nullptr;
    }
    LPCWSTR Text(ULONG tag) const {
        const SPropValue* v = Find(tag);
        return v ? v->Value.lpszW : nullptr;
    }

private:
    CMapiBufferHolder<SPropValue> m_values;
    ULONG m_cValues = 0;
};
