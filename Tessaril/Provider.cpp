#include "Provider.h"

#include "CalendarTypeHandler.h"
#include "ContactTypeHandler.h"
#include "MessageTypeHandler.h"
#include "shared/ChangeDbDefs.h"

#include <device/services.h>
#include <win/com.h>
#include <win/strings.h>

#include <new>

namespace {

// Every class context, as the device's Pocket Outlook is asked for.
constexpr DWORD kAllContexts = 0x17;

// The names of the three types, in the order a name is matched against them.
const WCHAR* const kTypeNames[] = {u"Message", u"Address", u"Dayvex"};

// Exact, case-sensitive comparison of a type name (which may come from a
// fixed-size field of MAX_OBJTYPE_NAME characters) with one of ours.
bool SameTypeName(const WCHAR* candidate, const WCHAR* ours) {
    for (UINT i = 0; i < MAX_OBJTYPE_NAME; ++i) {
        if (candidate[i] != ours[i]) return false;
        if (ours[i] == 0) return true;
    }
    return false;
}

}  // namespace

CProvider::CProvider() : m_pHandlers{nullptr, nullptr, nullptr}, m_pPoomApp(nullptr) {
    WCHAR path[MAX_PATH] = u"\\";
    lstrcatW(path, CHGDB_VOLUME_NAME);
    // A failed mount leaves the volume unmounted: every InitObjType then
    // answers FALSE, so no type is synchronized.
    m_volume.Mount(path, OPEN_ALWAYS);
}

CProvider::~CProvider() {
    ReleaseHandlers();
    if (m_volume.HasValidId()) m_volume.Unmount();
    // At unload Pocket Outlook may be gone already: released without Logoff.
    if (m_pPoomApp) m_pPoomApp->Release();
    m_pPoomApp = nullptr;
    m_volume.Unmount();
}

int CProvider::SlotOf(const WCHAR* lpszObjType) {
    if (!lpszObjType) return -1;
    for (int i = 0; i < SLOT_COUNT; ++i)
        if (SameTypeName(lpszObjType, kTypeNames[i])) return i;
    return -1;
}

CObjTypeHandler* CProvider::HandlerOf(const WCHAR* lpszObjType) const {
    int slot = SlotOf(lpszObjType);
    return slot < 0 ? nullptr : m_pHandlers[slot];
}

void CProvider::ReleaseHandlers() {
    for (CObjTypeHandler*& h : m_pHandlers) {
        if (h) h->Release();
        h = nullptr;
    }
}

void CProvider::StartPoom() {
    if (m_pPoomApp) return;
    IPOutlookApp2* app = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Application, nullptr, kAllContexts, IID_IPOutlookApp2,
                                reinterpret_cast<void**>(&app))) ||
        !app)
        return;
    m_pPoomApp = app;
    // A failed logon is not reported: the item calls then fail one by one.
    m_pPoomApp->Logon(0);
}

void CProvider::StartNotificationService() {
    HANDLE h = GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) ActivateService(u"TRNotif", 0);
}

BOOL CProvider::InitObjType(LPCWSTR lpszObjType, IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    if (!lpszObjType) {
        ReleaseHandlers();
        if (m_pPoomApp) {
            m_pPoomApp->Logoff();
            m_pPoomApp->Release();
            m_pPoomApp = nullptr;
        }
        return TRUE;
    }
    if (ppObjHandler) *ppObjHandler = nullptr;
    if (!m_volume.IsMounted()) return FALSE;
    StartPoom();
    StartNotificationService();

    const int slot = SlotOf(lpszObjType);
    // The state words know two partners only (bits 1 and 2).
    if (slot < 0 || !ppObjHandler || (uPartnerBit != STATE_PARTNER_1 && uPartnerBit != STATE_PARTNER_2))
        return FALSE;
    CObjTypeHandler* handler = nullptr;
    switch (slot) {
    case SLOT_MESSAGE:
        handler = new (std::nothrow) CMessageTypeHandler(*this);
        break;
    case SLOT_ADDRESS:
        handler = new (std::nothrow) CContactTypeHandler(*this);
        break;
    default:
        handler = new (std::nothrow) CCalendarTypeHandler(*this);
        break;
    }
    if (!handler) return FALSE;
    // The replaced handler goes at once; object handlers still held keep it
    // alive through their own references.
    if (m_pHandlers[slot]) m_pHandlers[slot]->Release();
    m_pHandlers[slot] = handler;
    return handler->Init(ppObjHandler, uPartnerBit);
}
