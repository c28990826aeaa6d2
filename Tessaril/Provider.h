// CProvider: the one provider object of the process. It owns the change
// database volume "\tessaril.vol" (mounted for the library's whole life),
// Pocket Outlook's application object (from the first InitObjType that names
// a type to termination) and one type handler per object type, and it
// dispatches the exports to the handler named by the call's object type.
//
// The provider and its handler slots are not locked: the synchronization
// manager initialises the types before, and terminates them after, every
// other call of a synchronization.
#pragma once

#include "ObjTypeHandler.h"
#include "shared/ChangeDbVolume.h"

#include <device/poom.h>

class CProvider {
public:
    CProvider();
    virtual ~CProvider();
    CProvider(const CProvider&) = delete;
    CProvider& operator=(const CProvider&) = delete;

    // InitObjType with a type name (initialisation) or NULL (termination).
    BOOL InitObjType(LPCWSTR lpszObjType, IReplObjHandler** ppObjHandler, UINT uPartnerBit);
    // The handler of a type name as the manager's records carry it (at most
    // MAX_OBJTYPE_NAME characters, compared exactly); NULL for another name
    // or a type that is not initialised.
    CObjTypeHandler* HandlerOf(const WCHAR* lpszObjType) const;

    CChangeDbVolume& Volume() { return m_volume; }
    // The volume identifier's 16 bytes, as object notifications carry them.
    const BYTE* VolumeIdBytes() const { return reinterpret_cast<const BYTE*>(m_volume.VolumeId()); }
    // NULL while no Pocket Outlook application is held.
    IPOutlookApp2* PoomApp() const { return m_pPoomApp; }

private:
    enum Slot { SLOT_MESSAGE = 0, SLOT_ADDRESS = 1, SLOT_DAYVEX = 2, SLOT_COUNT = 3 };
    // The slot of a type name, or -1.
    static int SlotOf(const WCHAR* lpszObjType);
    void ReleaseHandlers();
    void StartPoom();
    static void StartNotificationService();

    CObjTypeHandler* m_pHandlers[SLOT_COUNT];
    CChangeDbVolume m_volume;
    IPOutlookApp2* m_pPoomApp;
};
