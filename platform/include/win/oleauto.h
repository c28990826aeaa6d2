// OLE Automation value helpers: VARIANT conversion and BSTR comparison.
#pragma once

#include <win/com.h>

#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3

extern "C" {
// Conversions between VT_EMPTY, VT_NULL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,
// VT_UI4, VT_INT, VT_UINT, VT_I8, VT_UI8, VT_R4, VT_R8, VT_DATE (as a number),
// VT_BOOL and VT_BSTR, and VT_UNKNOWN/VT_DISPATCH to themselves. Text parses
// in the invariant format ("1,234.5", "&H1F", leading/trailing blanks;
// booleans "True"/"False"/"#TRUE#"/"#FALSE#" in any case, or a number);
// integers round half to even. Unparsable text gives DISP_E_TYPEMISMATCH,
// out-of-range values DISP_E_OVERFLOW. VT_BOOL to text gives "-1"/"0", or
// "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL. Text to and from
// VT_DATE goes through the date-text converters (qb::SetDateTextConverters)
// and is DISP_E_TYPEMISMATCH while none are installed. dest may be src.
QB_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);
QB_API HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID locale, USHORT flags, VARTYPE vt);
// Collation compare (see CompareStringW; same flags): VARCMP_LT/EQ/GT. A NULL
// BSTR is the empty string. Strings equal only when equal under the flags.
QB_API HRESULT VarBstrCmp(BSTR left, BSTR right, LCID locale, ULONG flags);
QB_API HRESULT VarBstrCat(BSTR left, BSTR right, BSTR* result);
}
