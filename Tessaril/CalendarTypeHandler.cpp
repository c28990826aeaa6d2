#include "CalendarTypeHandler.h"

#include "AppointmentPacket.h"
#include "ItemPacket.h"
#include "Provider.h"

#include <win/syncdata.h>

const CHANGEDBDESC CCalendarTypeHandler::kChangeDb = {CHGDB_CALENDAR, CHGPROP_ITEM_OID,
                                                      KindBit(ITEMKIND_APPOINTMENT) | KindBit(ITEMKIND_TASK)};

namespace {

bool IsCalendarKind(DWORD kind) { return kind == ITEMKIND_APPOINTMENT || kind == ITEMKIND_TASK; }

}  // namespace

CCalendarTypeHandler::CCalendarTypeHandler(CProvider& provider) : CPimTypeHandler(provider, kChangeDb) {}

BOOL CCalendarTypeHandler::Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    return CreateObjHandler<CCalendarObjHandler>(*this, ppObjHandler, uPartnerBit);
}

HRESULT CCalendarTypeHandler::DataRequest(SDREQUEST*) { return S_OK; }

// ---- Object handler --------------------------------------------------------------------

STDMETHODIMP CCalendarObjHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    IItem* item = nullptr;
    DWORD kind = 0;
    if (!BeginRead(lppbData, pcbData, cbRecommend, &item, &kind)) return SYNC_E_PACKET_FAILED;
    // What the packet has no room for is named at its end.
    WriteItemPacket(item, static_cast<ItemKind>(kind), &m_packet);
    item->Release();
    return HandOutPacket(lppbData, pcbData) ? RWRN_LAST_PACKET : SYNC_E_PACKET_FAILED;
}

STDMETHODIMP CCalendarObjHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup) return E_UNEXPECTED;
    IPOutlookApp2* app = m_owner.Provider().PoomApp();
    if (!app) return E_FAIL;
    CChangeDb db;
    if (FAILED(OpenChangeDb(m_owner.Provider(), CCalendarTypeHandler::kChangeDb, db))) return SYNC_E_RECORD_FAILED;

    // The packet starts with its kind; nothing is applied unless it is a
    // whole appointment or task packet.
    CPacketReader reader;
    BeginReadPacket(&reader, lpbData, cbData);
    DWORD tag = 0;
    const void* first = lpbData && ReadPacketCount(&reader) >= 1 ? ReadProperty(&reader, &tag) : nullptr;
    if (!first || tag != PKT_ITEM_KIND) return SYNC_E_RECORD_FAILED;
    const DWORD kind = PacketReadU32(first);
    if (!IsCalendarKind(kind) || !PacketIsComplete(lpbData, cbData)) return SYNC_E_PACKET_FAILED;

    const bool isNew = (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) != 0;
    CEOID record = 0, itemOid = 0;
    IDispatch* dispatch = nullptr;
    HRESULT hr = S_OK;
    if (isNew) {
        hr = app->CreateItem(kind == ITEMKIND_APPOINTMENT ? olAppointmentItem : olTaskItem, &dispatch);
    } else {
        DWORD recordKind = 0;
        if (!ReadItemRecord(db, m_pWriteSetup->oid, &itemOid, &recordKind)) return SYNC_E_RECORD_FAILED;
        // A packet of the other kind (a task onto an appointment) would write
        // one kind's table into the other's item.
        if (recordKind != kind) return SYNC_E_PACKET_FAILED;
        record = m_pWriteSetup->oid;
        hr = app->GetItemFromOid(static_cast<long>(itemOid), &dispatch);
    }
    if (FAILED(hr)) return hr;
    if (!dispatch) return E_FAIL;
    IItem* item = nullptr;
    IAppointment* appointment = nullptr;
    hr = dispatch->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item));
    if (SUCCEEDED(hr) && kind == ITEMKIND_APPOINTMENT)
        hr = dispatch->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appointment));
    dispatch->Release();
    auto release = [&] {
        if (appointment) appointment->Release();
        if (item) item->Release();
    };
    if (FAILED(hr) || !item || (kind == ITEMKIND_APPOINTMENT && !appointment)) {
        release();  // a new item goes unsaved: nothing is stored
        return FAILED(hr) ? hr : E_FAIL;
    }

    DWORD echoes = 0;
    HRESULT saved = S_OK;
    // The winning version of an item both sides changed replaces the
    // item's categories whole. Otherwise categories the item keeps beside
    // the packet's (the device's own, which the partner never held: a
    // re-merge paired the item with one of the partner's, or the partner
    // tells no categories it replaced) go back to the partner, so that both
    // sides end with the same list.
    CATEGORYMERGE categories;
    categories.fPacketWins = (m_pWriteSetup->dwFlags & RSF_CONFLICT_OBJECT) != 0;
    if (appointment)
        saved = ParseAppointment(appointment, &reader, nullptr, FALSE, &echoes, &categories);
    else
        ParseItem(item, ITEMKIND_TASK, g_TaskTags, &reader, &echoes, &saved, &categories);
    if (FAILED(item->get_Oid(&itemOid))) itemOid = 0;
    if (itemOid == 0) {
        release();  // never stored: nothing to write a record for
        return SYNC_E_RECORD_FAILED;
    }
    // A new item that was not stored whole, or whose record cannot be
    // written, is deleted again: nothing appears without a record.
    hr = isNew && FAILED(saved) ? saved
                                : WriteItemRecord(db, record, itemOid, static_cast<ItemKind>(kind), echoes,
                                                  categories.fHoldsMore != FALSE);
    if (FAILED(hr) && isNew) item->Delete();
    release();
    return FAILED(hr) ? hr : S_OK;
}
