#include "Store.h"

#include "ObjectBytes.h"

#include <cstring>

namespace {

// Copies text into a fixed field of cch characters, cutting it to fit.
void CopyField(char* field, size_t cch, LPCSTR text) {
    if (!text) text = "";
    const size_t len = std::strlen(text);
    const size_t n = len < cch ? len : cch - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

}  // namespace

CStore::CStore() {
    g_Module.Lock();
    m_hResource = LoadResourceLibrary();
}

CStore::~CStore() {
    if (m_hIconLarge) DestroyIcon(m_hIconLarge);
    if (m_hIconSmall) DestroyIcon(m_hIconSmall);
    ReleaseNotify();
    // The library this store loaded, whatever the module's resource instance
    // has become since (registration may have put another handle there, a
    // later failed load none): freeing the current one could release the
    // provider library itself or leak this store's load.
    if (m_hResource) FreeLibrary(m_hResource);
    g_Module.Unlock();
}

void CStore::ReleaseNotify() {
    IReplNotify* pNotify = m_pNotify;
    m_pNotify = nullptr;
    if (!pNotify) return;
    // The manager's object may already be half gone: nothing it throws here
    // may stop the store.
    try {
        pNotify->Release();
    } catch (...) {
    }
}

STDMETHODIMP CStore::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IReplStore) || IsEqualIID(riid, IID_IReplStore2)) {
        *ppv = static_cast<IReplStore2*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CStore::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CStore::Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP CStore::Initialize(IReplNotify* pNotify, UINT uFlags) {
    if (!pNotify) return E_INVALIDARG;
    // A second Initialize replaces the notify: the one held so far is
    // released, not leaked.
    pNotify->AddRef();
    ReleaseNotify();
    m_pNotify = pNotify;
    m_uInitFlags = uFlags;

    HRESULT hr = InitializeChecks();
    if (FAILED(hr)) return hr;
    if (m_uStatus & 0xFFFF) return SYNC_E_STORE_REFUSED;
    InitializeAccepted();
    m_uInitFlags |= kReadyBit;
    return S_OK;
}

STDMETHODIMP CStore::GetStoreInfo(PSTOREINFO pStoreInfo) {
    // sizeof(STOREINFO) is 480 on the 32-bit platform.
    if (!pStoreInfo || pStoreInfo->cbStruct != sizeof(STOREINFO)) return E_INVALIDARG;
    pStoreInfo->uFlags = SCF_SINGLE_THREAD | SCF_SIMULATE_RTS;
    CopyField(pStoreInfo->szProgId, sizeof pStoreInfo->szProgId, GetProgId());
    CopyField(pStoreInfo->szStoreDesc, sizeof pStoreInfo->szStoreDesc, GetStoreDescription());
    if (!IsReady()) return S_OK;

    LPCSTR id = GetStoreIdentifier();
    if (!id) id = "";
    const UINT cb = static_cast<UINT>(std::strlen(id) + 1);
    pStoreInfo->cbStoreId = cb;
    if (pStoreInfo->cbMaxStoreId < cb) return E_OUTOFMEMORY;  // the manager learns the size
    if (!pStoreInfo->lpbStoreId) return E_POINTER;
    std::memcpy(pStoreInfo->lpbStoreId, id, cb);
    return S_OK;
}

STDMETHODIMP CStore::ReportStatus(HREPLFLD hFolder, HREPLITEM, UINT uStatus, UINT) {
    switch (uStatus) {
    case RSC_RELEASE:
        ReleaseNotify();
        break;
    case RSC_OBJ_TYPE_ENABLED: {
        // The folder argument carries the object type name here.
        LPCSTR lpszType = reinterpret_cast<LPCSTR>(hFolder);
        if (lpszType && IsProviderType(lpszType)) TestTypeEnabled(lpszType);
        break;
    }
    default:
        break;
    }
    return S_OK;
}

STDMETHODIMP_(int) CStore::CompareStoreIDs(LPBYTE lpbID1, UINT cbID1, LPBYTE lpbID2, UINT cbID2) {
    if (cbID1 < cbID2) return -1;
    if (cbID1 > cbID2) return 1;
    if (cbID1 == 0) return 0;
    if (!lpbID1 || !lpbID2) return lpbID1 ? 1 : (lpbID2 ? -1 : 0);
    const int c = std::memcmp(lpbID1, lpbID2, cbID1);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

STDMETHODIMP_(int) CStore::CompareItem(HREPLITEM hItem1, HREPLITEM hItem2) {
    return CItem::FromHandle(hItem1)->CompareItem(CItem::FromHandle(hItem2));
}

STDMETHODIMP_(BOOL) CStore::IsItemChanged(HREPLFLD hFolder, HREPLITEM hItem, HREPLITEM hItemComp) {
    return CFolder::FromHandle(hFolder)->IsItemChanged(CItem::FromHandle(hItem), CItem::FromHandle(hItemComp));
}

STDMETHODIMP_(BOOL) CStore::IsItemReplicated(HREPLFLD hFolder, HREPLITEM hItem) {
    return CFolder::FromHandle(hFolder)->IsItemReplicated(CItem::FromHandle(hItem));
}

STDMETHODIMP_(void) CStore::UpdateItem(HREPLFLD hFolder, HREPLITEM hItemDst, HREPLITEM hItemSrc) {
    CFolder::FromHandle(hFolder)->UpdateItem(CItem::FromHandle(hItemDst), CItem::FromHandle(hItemSrc));
}

STDMETHODIMP CStore::GetFolderInfo(LPSTR lpszName, HREPLFLD* phFolder, IUnknown** ppObjHandler) {
    if (!phFolder || !ppObjHandler) return E_INVALIDARG;
    CFolder* pFolder = CFolder::FromHandle(*phFolder);
    if (!pFolder) {
        // Another provider's type gets no folder, and the outputs stay as
        // they were.
        if (!lpszName || !IsProviderType(lpszName)) return E_INVALIDARG;
        pFolder = CreateFolder(lpszName);
        if (!pFolder) return E_OUTOFMEMORY;
        *phFolder = pFolder->Handle();
    }
    // The manager takes over the handler's initial reference.
    *ppObjHandler = pFolder->GetObjHandler();
    pFolder->HandOverObjHandler();
    pFolder->SetChanged();
    return S_OK;
}

STDMETHODIMP CStore::IsFolderChanged(HREPLFLD hFolder, BOOL* pfChanged) {
    if (!pfChanged) return S_OK;
    CFolder* pFolder = CFolder::FromHandle(hFolder);
    *pfChanged = IsFolderChangedByStore(pFolder) ? TRUE : pFolder->IsFolderChanged();
    return S_OK;
}

STDMETHODIMP CStore::FindFirstItem(HREPLFLD hFolder, HREPLITEM* phItem, BOOL* pfExist) {
    return CFolder::FromHandle(hFolder)->FindFirstItem(phItem, pfExist);
}

STDMETHODIMP CStore::FindNextItem(HREPLFLD hFolder, HREPLITEM* phItem, BOOL* pfExist) {
    return CFolder::FromHandle(hFolder)->FindNextItem(phItem, pfExist);
}

STDMETHODIMP CStore::FindItemClose(HREPLFLD hFolder) { return CFolder::FromHandle(hFolder)->FindItemClose(); }

STDMETHODIMP_(UINT) CStore::ObjectToBytes(HREPLOBJ hObject, LPBYTE lpb) {
    CReplObject* pObject = CReplObject::FromHandle(hObject);
    return pObject ? pObject->ObjectToBytes(lpb) : 0;
}

STDMETHODIMP_(HREPLOBJ) CStore::BytesToObject(LPBYTE lpb, UINT cb) {
    // The bytes come back from the manager's files: a record too short for
    // its header, an unknown kind or kind data its class refuses give no
    // object.
    if (!lpb || cb < OBJECT_BYTES_HEADER) return nullptr;
    CReplObject* pObject = NewObjectOfKind(ReadObjectKind(lpb));
    if (!pObject) return nullptr;
    pObject->Open();
    if (FAILED(pObject->BytesToObject(lpb + OBJECT_BYTES_HEADER, cb - OBJECT_BYTES_HEADER))) {
        pObject->FreeObject();
        return nullptr;
    }
    return pObject->Handle();
}

STDMETHODIMP_(void) CStore::FreeObject(HREPLOBJ hObject) {
    if (CReplObject* pObject = CReplObject::FromHandle(hObject)) pObject->FreeObject();
}

STDMETHODIMP_(BOOL) CStore::CopyObject(HREPLOBJ hObjSrc, HREPLOBJ hObjDst) {
    CReplObject* pSrc = CReplObject::FromHandle(hObjSrc);
    CReplObject* pDst = CReplObject::FromHandle(hObjDst);
    if (!pSrc || !pDst || pSrc->GetObjKind() != pDst->GetObjKind()) return FALSE;
    return pDst->CopyObject(pSrc);
}

STDMETHODIMP CStore::IsValidObject(HREPLFLD hFolder, HREPLITEM hObject, UINT) {
    CFolder* pFolder = CFolder::FromHandle(hFolder);
    // The folder's own handle is no item: the folder exists while the
    // manager holds it.
    if (!pFolder || hObject == hFolder) return S_OK;
    return pFolder->IsValidObject(CItem::FromHandle(hObject));
}

STDMETHODIMP CStore::ActivateDialog(UINT uDlg, HWND hwndParent, HREPLFLD hFolder, IEnumReplItem* pEnum) {
    if (uDlg != 0) return E_NOTIMPL;
    CFolder* pFolder = CFolder::FromHandle(hFolder);
    if (!pFolder) return E_INVALIDARG;
    return pFolder->ActivateDialog(0, hwndParent, pEnum);
}

STDMETHODIMP CStore::GetObjTypeUIData(HREPLFLD hFolder, POBJUIDATA pData) {
    // sizeof(OBJUIDATA) is 692 on the 32-bit platform.
    if (!pData || pData->cbStruct != sizeof(OBJUIDATA)) return E_INVALIDARG;
    CFolder* pFolder = CFolder::FromHandle(hFolder);
    if (!pFolder) return E_INVALIDARG;
    CopyField(pData->szName, sizeof pData->szName, GetUIName());
    return pFolder->GetObjTypeUIData(pData);
}

STDMETHODIMP CStore::GetConflictInfo(PCONFINFO pConfInfo) {
    // sizeof(CONFINFO) is 1240 on the 32-bit platform.
    if (!pConfInfo || pConfInfo->cbStruct != sizeof(CONFINFO)) return E_INVALIDARG;
    CFolder* pFolder = CFolder::FromHandle(pConfInfo->hFolder);
    if (!pFolder) return E_INVALIDARG;
    return pFolder->GetConflictInfo(pConfInfo);
}

STDMETHODIMP CStore::RemoveDuplicates(LPSTR lpszObjType, UINT uFlags) {
    if (lpszObjType) {
        if (!IsProviderType(lpszObjType)) return E_INVALIDARG;
        CFolder* pFolder = CreateFolder(lpszObjType);
        if (!pFolder) return E_OUTOFMEMORY;
        HRESULT hr = pFolder->RemoveDuplicates(uFlags);
        pFolder->FreeObject();
        return hr;
    }
    // Every type of the provider: only "duplicates found" survives the
    // aggregate; every other answer (E_NOTIMPL included) is dropped.
    bool duplicates = false;
    UINT cTypes = 0;
    const LPCSTR* types = GetObjectTypes(&cTypes);
    for (UINT i = 0; i < cTypes; ++i) {
        CFolder* pFolder = CreateFolder(types[i]);
        if (!pFolder) continue;
        if (pFolder->RemoveDuplicates(uFlags) == SYNC_E_DUPLICATES) duplicates = true;
        pFolder->FreeObject();
    }
    return duplicates ? SYNC_E_DUPLICATES : S_OK;
}

STDMETHODIMP CStore::ShowOptionsDialog(HWND hwndParent, LPSTR lpszObjType, IReplNotify* pNotify) {
    if (!lpszObjType || !IsProviderType(lpszObjType)) return E_INVALIDARG;
    // The dialog runs outside a synchronization with the caller's notify in
    // place of the store's (no reference taken: it is back before return).
    IReplNotify* pSaved = m_pNotify;
    m_pNotify = pNotify;
    HRESULT hr = E_OUTOFMEMORY;
    if (CFolder* pFolder = CreateFolder(lpszObjType)) {
        hr = pFolder->ActivateDialog(0, hwndParent, nullptr);
        AfterOptionsDialog(pFolder);
        pFolder->FreeObject();
    }
    m_pNotify = pSaved;
    return hr;
}

bool CStore::IsProviderType(LPCSTR lpszType) const {
    if (!lpszType) return false;
    UINT cTypes = 0;
    const LPCSTR* types = GetObjectTypes(&cTypes);
    for (UINT i = 0; i < cTypes; ++i)
        if (_mbsicmp(reinterpret_cast<const unsigned char*>(lpszType), reinterpret_cast<const unsigned char*>(types[i])) == 0)
            return true;
    return false;
}

CFolder* CStore::CreateFolder(LPCSTR lpszType) {
    if (!IsProviderType(lpszType)) return nullptr;
    CFolder* pFolder = NewFolder(lpszType);
    if (pFolder) pFolder->Open();
    return pFolder;
}

HKEY CStore::OpenPartnershipKey() {
    if (!m_pNotify) return nullptr;
    HKEY hKey = nullptr;
    const UINT code = (m_uInitFlags & ISF_SELECTED_DEVICE) ? QDC_SEL_DEVICE_KEY : QDC_CON_DEVICE_KEY;
    if (FAILED(m_pNotify->QueryDevice(code, reinterpret_cast<LPVOID*>(&hKey)))) return nullptr;
    return hKey;
}
