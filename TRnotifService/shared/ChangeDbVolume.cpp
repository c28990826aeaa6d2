/*
 * Keeps one volume mounted at a time, described by a flag and an identifier that Mount sets
 * together and the destructor gives up through Unmount.
 */
#include "ChangeDbVolume.h"

#include <cstring>

CChangeDbVolume::CChangeDbVolume() : m_fMounted(0) { std::memset(&m_guid, 0, sizeof m_guid); }

CChangeDbVolume::~CChangeDbVolume() {
    if (m_fMounted) Unmount();
}

BOOL CChangeDbVolume::HasValidId() const { return !CHECK_SYSTEMGUID(&m_guid) && !CHECK_INVALIDGUID(&m_guid); }

HRESULT CChangeDbVolume::Mount(LPCWSTR path, DWORD disposition) {
    if (m_fMounted) {
        if (HasValidId() && CeUnmountDBVol(&m_guid)) m_fMounted = 0;
        std::memset(&m_guid, 0, sizeof m_guid);
    }
    // Checked only after the unmount above, so a null or empty path still lets go of the earlier
    // volume.
    if (!path || !*path) return E_FAIL;
    if (!CeMountDBVol(&m_guid, const_cast<LPWSTR>(path), disposition)) return E_FAIL;
    m_fMounted = 1;
    return S_OK;
}

HRESULT CChangeDbVolume::Unmount() {
    // Tested before the flag, so a holder that never mounted answers E_FAIL, not S_OK.
    if (!HasValidId()) return E_FAIL;
    if (!m_fMounted) return S_OK;
    BOOL ok = CeUnmountDBVol(&m_guid);
    if (ok) m_fMounted = 0;
    std::memset(&m_guid, 0, sizeof m_guid);
    return ok ? S_OK : E_FAIL;
}
