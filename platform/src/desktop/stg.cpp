// Compound documents: this platform has no compound-file format, so opening
// and creating one are refused with the storage errors callers expect
// (desktop/filefilter.h).
#include <desktop/filefilter.h>
#include <qb/faults.h>
#include <win/files.h>

extern "C" {

const IID IID_IStorage = {0x0000000B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

QB_API HRESULT StgOpenStorage(const OLECHAR* name, IStorage*, DWORD, SNB, DWORD, IStorage** storage) {
    if (storage) *storage = nullptr;
    HRESULT fault;
    if (qb::ShouldFailHr("StgOpenStorage", &fault)) return fault;
    if (!storage) return STG_E_INVALIDPOINTER;
    if (!name || !*name) return STG_E_INVALIDNAME;
    DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) return STG_E_FILENOTFOUND;
    return STG_E_FILEALREADYEXISTS;  // it exists, and it is not a compound document
}

QB_API HRESULT StgCreateDocfile(const OLECHAR*, DWORD, DWORD, IStorage** storage) {
    if (storage) *storage = nullptr;
    HRESULT fault;
    if (qb::ShouldFailHr("StgCreateDocfile", &fault)) return fault;
    if (!storage) return STG_E_INVALIDPOINTER;
    return STG_E_UNIMPLEMENTEDFUNCTION;
}

}  // extern "C"
