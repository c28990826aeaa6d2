// Hooks by which the stand-in's automation pieces complete each other:
// date text conversions and SAFEARRAY handling inside VARIANTs.
#pragma once

#include <win/oleauto.h>

namespace qb {

// The owner of automation date conversions installs these.
using DateFromTextFn = HRESULT (*)(const OLECHAR* text, LCID locale, ULONG flags, DATE* out);
using TextFromDateFn = HRESULT (*)(DATE value, LCID locale, ULONG flags, BSTR* out);
QB_API void SetDateTextConverters(DateFromTextFn fromText, TextFromDateFn toText);

// The owner of SAFEARRAY installs these so VariantClear/VariantCopy handle
// VT_ARRAY values (the array pointer is the VARIANT's byref member).
using ArrayDestroyFn = HRESULT (*)(void* array);
using ArrayCopyFn = HRESULT (*)(void* array, void** copy);
QB_API void SetVariantArrayHandlers(ArrayDestroyFn destroy, ArrayCopyFn copy);

}  // namespace qb
