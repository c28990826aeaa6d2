/*
 * Releases a folder's object handler on destruction unless the manager owns it.
 */
#include "Folder.h"

CFolder::~CFolder() {
    if (m_pObjHandler && !m_fHandlerHandedOver) m_pObjHandler->Release();
}
