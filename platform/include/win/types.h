// Base types of the stand-in platform: fixed-width Windows types, GUIDs,
// HRESULTs and the error codes the system's code and the stand-ins use.
// WCHAR is char16_t on purpose: wchar_t is 32 bits on this platform.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
// Gives the symbol C linkage and default visibility, so its exported name stays unmangled and can
// be looked up at run time even when the library is built with hidden visibility.
#define QB_EXPORT extern "C" __attribute__((visibility("default")))
// Sets visibility only. Linkage must come from an extern "C" on the declaration or from an
// enclosing extern "C" block; otherwise the exported name is mangled.
#define QB_API __attribute__((visibility("default")))
#else
#define QB_EXPORT extern "C"
#define QB_API
#endif

// Calling-convention words kept so the system's declarations read as they
// would on the original platform; they mean nothing on x86-64 Linux.
#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define CALLBACK
#define APIENTRY
// Meant to be combined with PURE: STDMETHOD(Foo)(int x) PURE; expands to virtual HRESULT Foo(int
// x) = 0;
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
// Carries no virtual, because an out-of-class method definition may not repeat that keyword.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define PURE = 0
// A plain macro, so after this header the word interface cannot serve as an identifier in any
// including source. Expanding to struct makes members and bases public by default.
#define interface struct

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UCHAR = std::uint8_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using SHORT = std::int16_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using CHAR = char;
using WCHAR = char16_t;
using TCHAR = char16_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using LCID = std::uint32_t;
using LANGID = std::uint16_t;
using ATOM = std::uint16_t;
using DATE = double;
using VARIANT_BOOL = std::int16_t;
using PROPID = std::uint32_t;
using CEOID = std::uint32_t;
using CEPROPID = std::uint32_t;

using LPVOID = void*;
using LPCVOID = const void*;
using PVOID = void*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPLONG = LONG*;
using LPBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPTSTR = WCHAR*;
using LPCTSTR = const WCHAR*;
using LPUINT = UINT*;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

// Handles are opaque pointers; each kind is a distinct type so that the
// compiler catches a registry key passed where a module is expected.
#define QB_DECLARE_HANDLE(name) \
    struct name##__ { int unused; }; \
    using name = name##__*
// Expands to struct HKEY__ { int unused; }; using HKEY = HKEY__*; so two kinds of handle do not
// convert to each other. Any of them still converts implicitly to the void* kinds such as HANDLE,
// but coming back needs a cast.
QB_DECLARE_HANDLE(HKEY);
QB_DECLARE_HANDLE(HINSTANCE);
QB_DECLARE_HANDLE(HWND);
QB_DECLARE_HANDLE(HICON);
QB_DECLARE_HANDLE(HMENU);
QB_DECLARE_HANDLE(HFONT);
QB_DECLARE_HANDLE(HCURSOR);
QB_DECLARE_HANDLE(HBITMAP);
QB_DECLARE_HANDLE(HBRUSH);
QB_DECLARE_HANDLE(HDC);
QB_DECLARE_HANDLE(HRSRC);
using HMODULE = HINSTANCE;
using HGLOBAL = void*;
using HLOCAL = void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PHKEY = HKEY*;
using HGDIOBJ = void*;
using REGSAM = DWORD;

// This value is not null, so a null test does not catch it. The -1 is widened to pointer size
// first, which sets all bits of the pointer.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// True is -1 here, with all 16 bits set, so comparing a VARIANT_BOOL with TRUE (1) fails even when
// it holds true. Compare against VARIANT_FALSE or convert explicitly.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// The layout is 4 + 2 + 2 + 8 = 16 bytes with no padding. The first three fields are integers in
// host byte order, so on a little-endian machine their bytes in memory run opposite to the printed
// form.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPGUID = GUID*;
using LPCLSID = CLSID*;

// Compares field by field and stops at the first difference; the other equality helpers below all
// rest on this operator.
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return a == b ? TRUE : FALSE; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)
extern "C" QB_API const GUID GUID_NULL;

// One 64-bit count split into two 32-bit halves. The struct is only 4-byte aligned, so combine the
// halves through ULARGE_INTEGER instead of casting its address to a 64-bit pointer.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;
using PFILETIME = FILETIME*;

// wDayOfWeek sits between month and day, so a positional initialiser has to supply it. By the
// Windows convention months start at 1 and weekdays at 0 for Sunday.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// By the Windows convention right and bottom lie just outside the rectangle, so the width is right
// - left with no + 1.
struct RECT {
    LONG left, top, right, bottom;
};
using LPRECT = RECT*;
struct POINT {
    LONG x, y;
};
struct SIZE {
    LONG cx, cy;
};

// The halves line up with QuadPart only on a little-endian machine, where LowPart overlays the low
// 32 bits. HighPart is signed because it carries the sign: a QuadPart of -1 reads as LowPart
// 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
// Unsigned counterpart: HighPart 1 with LowPart 0 reads as QuadPart 4294967296.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

// ---- HRESULT construction -------------------------------------------------
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// Tests the sign bit alone, so S_FALSE counts as success and a raw Win32 error such as 5 does not
// count as failure until it has been converted.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// Shifting a negative HRESULT right copies the sign bit downwards; the mask removes those copies.
// For 0x80070005 the shift gives 0xFFFF8007 and the mask leaves 7, FACILITY_WIN32.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
// The shifts are done on DWORD so that a severity of 1 can reach bit 31 without signed overflow.
// MAKE_HRESULT(1, 4, 0x200) gives 0x80040200. The parts are not masked, so a code above 0xFFFF
// would spill into the facility bits.
#define MAKE_HRESULT(sev, fac, code) \
    static_cast<HRESULT>((static_cast<DWORD>(sev) << 31) | (static_cast<DWORD>(fac) << 16) | static_cast<DWORD>(code))
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8

// Zero stays S_OK, and a value with the top bit set is taken as an HRESULT already and passes
// unchanged, so converting twice does no harm. Other values keep their low 16 bits: 5 becomes
// 0x80070005. A positive success code is not recognised, so S_FALSE would turn into the failure
// 0x80070001.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
    return static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)
                                        : static_cast<HRESULT>((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Goes through DWORD so that codes with the top bit set become negative HRESULTs, which is what
// SUCCEEDED and FAILED test.
#define QB_HR(x) static_cast<HRESULT>(static_cast<DWORD>(x))

#define S_OK QB_HR(0x00000000)
// A success code other than S_OK: SUCCEEDED accepts it, while a comparison with S_OK does not.
#define S_FALSE QB_HR(0x00000001)
#define E_NOTIMPL QB_HR(0x80004001)
#define E_NOINTERFACE QB_HR(0x80004002)
#define E_POINTER QB_HR(0x80004003)
#define E_ABORT QB_HR(0x80004004)
#define E_FAIL QB_HR(0x80004005)
#define E_UNEXPECTED QB_HR(0x8000FFFF)
// This and the next three are Win32 codes in HRESULT form. The low word of E_OUTOFMEMORY is 14,
// ERROR_OUTOFMEMORY, so converting ERROR_NOT_ENOUGH_MEMORY (8) gives a different value.
#define E_ACCESSDENIED QB_HR(0x80070005)
#define E_HANDLE QB_HR(0x80070006)
#define E_OUTOFMEMORY QB_HR(0x8007000E)
#define E_INVALIDARG QB_HR(0x80070057)
#define CLASS_E_NOAGGREGATION QB_HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE QB_HR(0x80040111)
#define REGDB_E_CLASSNOTREG QB_HR(0x80040154)
#define REGDB_E_READREGDB QB_HR(0x80040150)
#define REGDB_E_WRITEREGDB QB_HR(0x80040151)
#define REGDB_E_IIDNOTREG QB_HR(0x80040155)
#define CO_E_CLASSSTRING QB_HR(0x800401F3)
#define CO_E_NOTINITIALIZED QB_HR(0x800401F0)
#define CO_E_DLLNOTFOUND QB_HR(0x800401F8)
#define CO_E_ERRORINDLL QB_HR(0x800401F9)
#define SELFREG_E_TYPELIB QB_HR(0x80040200)
#define SELFREG_E_CLASS QB_HR(0x80040201)
// Storage codes use facility 3. The low word here matches ERROR_FILE_NOT_FOUND, yet
// HRESULT_FROM_WIN32 of that error gives 0x80070002, so the two do not compare equal.
#define STG_E_FILENOTFOUND QB_HR(0x80030002)
#define STG_E_ACCESSDENIED QB_HR(0x80030005)
#define STG_E_INVALIDFUNCTION QB_HR(0x80030001)
#define STG_E_MEDIUMFULL QB_HR(0x80030070)
#define STG_E_INVALIDPOINTER QB_HR(0x80030009)
#define DISP_E_UNKNOWNINTERFACE QB_HR(0x80020001)
#define DISP_E_MEMBERNOTFOUND QB_HR(0x80020003)
#define DISP_E_PARAMNOTFOUND QB_HR(0x80020004)
#define DISP_E_TYPEMISMATCH QB_HR(0x80020005)
#define DISP_E_UNKNOWNNAME QB_HR(0x80020006)
#define DISP_E_NONAMEDARGS QB_HR(0x80020007)
#define DISP_E_BADVARTYPE QB_HR(0x80020008)
#define DISP_E_EXCEPTION QB_HR(0x80020009)
#define DISP_E_OVERFLOW QB_HR(0x8002000A)
#define DISP_E_BADINDEX QB_HR(0x8002000B)
#define DISP_E_UNKNOWNLCID QB_HR(0x8002000C)
#define DISP_E_ARRAYISLOCKED QB_HR(0x8002000D)
#define DISP_E_BADPARAMCOUNT QB_HR(0x8002000E)
#define DISP_E_PARAMNOTOPTIONAL QB_HR(0x8002000F)
#define TYPE_E_LIBNOTREGISTERED QB_HR(0x8002801D)
#define TYPE_E_ELEMENTNOTFOUND QB_HR(0x8002802B)
#define MK_E_UNAVAILABLE QB_HR(0x800401E3)
#define OLE_E_BLANK QB_HR(0x80040007)

// ---- Win32 error codes -------------------------------------------------------
#define ERROR_SUCCESS 0L
// The L suffix makes these constants 64-bit on x86-64 Linux, while DWORD and LONG stay 32-bit.
// Comparisons work by widening, but templates and variadic calls see a long.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_KEY_DELETED 1018L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_MENU_HANDLE 1401L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_TIMEOUT 1460L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_CONNECTED 2250L
#define ERROR_BAD_CONFIGURATION 1610L
#define ERROR_DATABASE_FULL 4314L
#define ERROR_DATABASE_DOES_NOT_EXIST 1065L
#define ERROR_DISK_OPERATION_FAILED 1127L

// ---- Wait results -------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
// Same value as WAIT_ABANDONED_0, which is the base to which the index of the abandoned object is
// added in a wait on several objects.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// Has the same bits as INFINITE, but this one is a result and the other a timeout argument.
#define WAIT_FAILED 0xFFFFFFFFu

#define MAKEWORD(a, b) static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8))
// The high half is shifted as a DWORD to avoid signed overflow. MAKELONG(1, 0x8000) is 0x80000001,
// a negative LONG, so widening it to 64 bits extends the sign unless it passes through DWORD
// first.
#define MAKELONG(a, b) static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16))
#define LOWORD(l) static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff)
// Takes bits 16 to 31 only, so the upper half of a 64-bit LPARAM, sign-extended or not, has no
// effect.
#define HIWORD(l) static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff)
#define LOBYTE(w) static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff)
#define HIBYTE(w) static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff)
// Carries a 16-bit id in the pointer value itself. The result must not be dereferenced; test a
// name with IS_INTRESOURCE before reading it as a string.
#define MAKEINTRESOURCEW(i) reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i)))
#define MAKEINTRESOURCEA(i) reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i)))
// True when nothing is set above the low 16 bits, as for id 32512. A null pointer passes too, so
// code that treats null differently has to check for it first.
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
