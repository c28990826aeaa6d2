// The mounted change-database volume.
#pragma once

#include <device/cedb.h>

class CChangeDbVolume {
public:
    CChangeDbVolume();
    virtual ~CChangeDbVolume();
    CChangeDbVolume(const CChangeDbVolume&) = delete;
    CChangeDbVolume& operator=(const CChangeDbVolume&) = delete;

    // Mounts `path` with the disposition (OPEN_ALWAYS, OPEN_EXISTING...),
    // unmounting first when something is mounted. S_OK or E_FAIL.
    HRESULT Mount(LPCWSTR path, DWORD disposition);
    // E_FAIL when the identifier is all zeros or all ones; S_OK when nothing
    // is mounted; otherwise the unmount's success.
    HRESULT Unmount();

    BOOL IsMounted() const { return m_fMounted != 0; }
    CEGUID* VolumeId() { return &m_guid; }
    const CEGUID* VolumeId() const { return &m_guid; }
    // Neither all zero bits nor all one bits.
    BOOL HasValidId() const;

private:
    DWORD m_fMounted;
    CEGUID m_guid;
};
