// File converters of the desktop sync manager: the converter and site
// interfaces, the records a conversion passes, the partnership's "Filters"
// settings, compound documents, and a test converter served in-process.
//
// Settings (desktop registry):
//   <partnership key>\Filters                 "EnableConversion" (REG_DWORD; 0 = convert nothing)
//   <partnership key>\Filters\.<extension>    "DefaultImport" (desktop to device) and
//                                             "DefaultExport" (device to desktop): a class
//                                             identifier in braces, or "Binary Copy"
//   HKEY_CLASSES_ROOT\CLSID\{clsid}\PegasusFilter   "NewExtension": the converted file's
//                                             extension (without it, the source's)
// <partnership key> is qb::PartnershipKeyPath(device id) below HKEY_CURRENT_USER
// (desktop/cesvc.h).
//
// Compound documents: this platform has no compound-file format, so
// StgOpenStorage and StgCreateDocfile refuse (see below). Converters that
// only work on compound documents fail, and callers fall back to the file
// itself; flat (stream) converters are unaffected.
#pragma once

#include <win/com.h>
#include <win/stream.h>
#include <win/types.h>

// ---- Storage modes and errors ------------------------------------------------------------
#define STGM_DIRECT 0x00000000u
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
#define STGM_SHARE_EXCLUSIVE 0x00000010u
#define STGM_SHARE_DENY_WRITE 0x00000020u
#define STGM_SHARE_DENY_READ 0x00000030u
#define STGM_SHARE_DENY_NONE 0x00000040u
#define STGM_CREATE 0x00001000u
#define STGM_TRANSACTED 0x00010000u
#define STGM_CONVERT 0x00020000u
#define STGM_PRIORITY 0x00040000u
#define STGM_NOSCRATCH 0x00100000u
#define STGM_DELETEONRELEASE 0x04000000u
#define STGM_SIMPLE 0x08000000u

#define STG_E_FILEALREADYEXISTS QB_HR(0x80030050)
#define STG_E_INVALIDFLAG QB_HR(0x800300FF)
#define STG_E_UNIMPLEMENTEDFUNCTION QB_HR(0x800300FE)
#define STG_E_INVALIDNAME QB_HR(0x800300FC)

using SNB = OLECHAR**;
struct IEnumSTATSTG;

// A compound document. No object of this kind is ever handed out by this
// platform; the declaration lets callers handle both kinds of destination.
struct IStorage : IUnknown {
    STDMETHOD(CreateStream)(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2, IStream** stream) PURE;
    STDMETHOD(OpenStream)(const OLECHAR* name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) PURE;
    STDMETHOD(CreateStorage)(const OLECHAR* name, DWORD mode, DWORD reserved1, DWORD reserved2, IStorage** storage) PURE;
    STDMETHOD(OpenStorage)(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                           IStorage** storage) PURE;
    STDMETHOD(CopyTo)(DWORD excludeCount, const IID* exclude, SNB excludeNames, IStorage* destination) PURE;
    STDMETHOD(MoveElementTo)(const OLECHAR* name, IStorage* destination, const OLECHAR* newName, DWORD flags) PURE;
    STDMETHOD(Commit)(DWORD flags) PURE;
    STDMETHOD(Revert)() PURE;
    STDMETHOD(EnumElements)(DWORD reserved1, void* reserved2, DWORD reserved3, IEnumSTATSTG** enumeration) PURE;
    STDMETHOD(DestroyElement)(const OLECHAR* name) PURE;
    STDMETHOD(RenameElement)(const OLECHAR* oldName, const OLECHAR* newName) PURE;
    STDMETHOD(SetElementTimes)(const OLECHAR* name, const FILETIME* created, const FILETIME* accessed,
                               const FILETIME* modified) PURE;
    STDMETHOD(SetClass)(REFCLSID clsid) PURE;
    STDMETHOD(SetStateBits)(DWORD bits, DWORD mask) PURE;
    STDMETHOD(Stat)(STATSTG* stat, DWORD flags) PURE;

protected:
    ~IStorage() = default;
};

// ---- Converter and site -------------------------------------------------------------------
#define CF_OPENFLAT 0
#define CF_OPENCOMPOUND 1

using CF_ERROR = DWORD;  // a Win32 error code; ERROR_NO_MORE_ITEMS ends a conversion

struct ICeFileFilterSite;

struct CFF_CONVERTINFO {
    BOOL bImport;  // TRUE: desktop to device
    HWND hwndParent;
    BOOL bYesToAll;
    ICeFileFilterSite* pffs;
};

// Paths are 8-bit (the machine's ANSI code page); folders have no trailing
// backslash, extensions no dot.
struct CFF_SOURCEFILE {
    CHAR szFullpath[MAX_PATH];
    CHAR szPath[MAX_PATH];
    CHAR szFilename[MAX_PATH];
    CHAR szExtension[MAX_PATH];
    DWORD cbSize;
    FILETIME ftCreated;
    FILETIME ftModified;
};

struct CFF_DESTINATIONFILE {
    CHAR szFullpath[MAX_PATH];
    CHAR szPath[MAX_PATH];
    CHAR szFilename[MAX_PATH];
    CHAR szExtension[MAX_PATH];
};

// The caller's side of a conversion: it opens the files the converter reads
// and writes. Objects are IStream (flat) or IStorage (compound).
struct ICeFileFilterSite : IUnknown {
    STDMETHOD(OpenSourceFile)(int howToOpen, LPVOID* object) PURE;
    // fullPath NULL: the destination the caller chose.
    STDMETHOD(OpenDestinationFile)(int howToOpen, LPCSTR fullPath, LPVOID* object) PURE;
    STDMETHOD(CloseSourceFile)(LPUNKNOWN object) PURE;
    STDMETHOD(CloseDestinationFile)(BOOL keepFile, LPUNKNOWN object) PURE;
    STDMETHOD(ReportProgress)(UINT percent) PURE;
    STDMETHOD(ReportLoss)(DWORD flags, HINSTANCE messages, UINT messageId, HRESULT hr, LPVOID args) PURE;

protected:
    ~ICeFileFilterSite() = default;
};

// A converter. The caller calls NextConvertFile with conversion numbers 0,
// 1, 2, ...; S_OK means one destination file was written; an answer whose
// low 16 bits are ERROR_NO_MORE_ITEMS (or E_FAIL with *error
// ERROR_NO_MORE_ITEMS) means the conversion is complete.
struct ICeFileFilter : IUnknown {
    STDMETHOD(NextConvertFile)(int conversion, CFF_CONVERTINFO* info, CFF_SOURCEFILE* source,
                               CFF_DESTINATIONFILE* destination, volatile BOOL* cancel, CF_ERROR* error) PURE;

protected:
    ~ICeFileFilter() = default;
};

extern "C" {
QB_API extern const IID IID_ICeFileFilter;
QB_API extern const IID IID_ICeFileFilterSite;
QB_API extern const IID IID_IStorage;

// Compound documents are refused: StgOpenStorage answers STG_E_FILENOTFOUND
// for a missing file and STG_E_FILEALREADYEXISTS ("not a compound document")
// for any other; StgCreateDocfile answers STG_E_UNIMPLEMENTEDFUNCTION and
// creates nothing. *storage is NULL after both. Failure injection:
// "StgOpenStorage", "StgCreateDocfile" (HRESULT).
QB_API HRESULT StgOpenStorage(const OLECHAR* name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                              IStorage** storage);
QB_API HRESULT StgCreateDocfile(const OLECHAR* name, DWORD mode, DWORD reserved, IStorage** storage);
}
