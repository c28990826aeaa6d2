// The provider's exports, as the device's synchronization manager calls
// them (by name or by ordinal), and the library entry point.
#include "Provider.h"
#include "Registration.h"

#include <qb/ordinals.h>
#include <win/memory.h>
#include <win/module.h>

namespace {

// The one provider object: constructed when the library is loaded, destroyed
// when it is unloaded.
CProvider g_provider;

}  // namespace

HMODULE g_hModule = nullptr;

extern "C" {

QB_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_hModule = hInstance;
    return TRUE;
}

QB_EXPORT HRESULT DllRegisterServer() { return RegisterObjectTypes(g_hModule); }

QB_EXPORT HRESULT DllUnregisterServer() { return UnregisterObjectTypes(); }

QB_EXPORT HRESULT FindObjects(PFINDOBJINFO pInfo) {
    if (!pInfo) return E_INVALIDARG;
    // The manager hands the list back to be freed, whatever the type.
    if (pInfo->uFlags & FO_DONE_ONE_VOL) {
        if (pInfo->poid) LocalFree(pInfo->poid);
        pInfo->poid = nullptr;
        return S_OK;
    }
    CObjTypeHandler* handler = g_provider.HandlerOf(pInfo->szObjType);
    return handler ? handler->FindObjects(pInfo) : E_UNEXPECTED;
}

QB_EXPORT BOOL GetObjTypeInfo(POBJTYPEINFO pInfo) {
    // Exactly our record (384 bytes on the 32-bit platform).
    if (!pInfo || pInfo->cbStruct != sizeof(OBJTYPEINFO)) return FALSE;
    CObjTypeHandler* handler = g_provider.HandlerOf(pInfo->szObjType);
    return handler ? handler->GetObjTypeInfo(pInfo) : FALSE;
}

QB_EXPORT BOOL InitObjType(LPWSTR lpszObjType, IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    return g_provider.InitObjType(lpszObjType, ppObjHandler, uPartnerBit);
}

QB_EXPORT BOOL ObjectNotify(POBJNOTIFY pNotify) {
    // At least our record (780 bytes on the 32-bit platform); the handlers
    // insist on exactly it.
    if (!pNotify || pNotify->cbStruct < sizeof(OBJNOTIFY)) return FALSE;
    CObjTypeHandler* handler = g_provider.HandlerOf(pNotify->szObjType);
    return handler ? handler->ObjectNotify(pNotify) : FALSE;
}

QB_EXPORT BOOL ReportStatus(LPWSTR, UINT, UINT) { return TRUE; }

QB_EXPORT HRESULT SyncData(PSDREQUEST pRequest) {
    if (!pRequest) return E_INVALIDARG;
    CObjTypeHandler* handler = g_provider.HandlerOf(pRequest->szObjType);
    return handler ? handler->DataRequest(pRequest) : E_FAIL;
}

}  // extern "C"

namespace {
const qb::ExportOrdinal kOrdinals[] = {
    {1, "DllRegisterServer"}, {2, "DllUnregisterServer"}, {3, "FindObjects"}, {4, "GetObjTypeInfo"},
    {5, "InitObjType"},       {6, "ObjectNotify"},        {7, "ReportStatus"}, {8, "SyncData"},
};
}  // namespace

QB_DEFINE_ORDINALS(kOrdinals)
