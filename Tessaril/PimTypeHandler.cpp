/*
 * Ties the records of a change database to Pocket Outlook items. The type handler answers
 * information, notification and enumeration calls by passing its own database description to
 * shared helpers. The object handler finds an item through ReadItemRecord, which reading and
 * deleting both start from. A read runs from BeginRead to HandOutPacket with the bytes held in
 * m_packet between them, and a write ends in WriteItemRecord, which records the item's new state.
 */
#include "PimTypeHandler.h"

#include "PimPacket.h"
#include "Provider.h"
#include "TypeInfo.h"
#include "shared/ChangeState.h"

#include <win/syncdata.h>

// The description is kept by reference, so it must outlive the handler.
CPimTypeHandler::CPimTypeHandler(CProvider& provider, const CHANGEDBDESC& changeDb)
    : CObjTypeHandler(provider, CHGDB_ADDRESS_MUTEX), m_changeDb(changeDb) {}

BOOL CPimTypeHandler::GetObjTypeInfo(OBJTYPEINFO* pInfo) {
    return FillObjTypeInfo(m_provider.Volume().VolumeId(), m_changeDb.name, pInfo);
}

BOOL CPimTypeHandler::ObjectNotify(OBJNOTIFY* pNotify) { return NotifyChangedObject(*this, m_changeDb, pNotify); }

HRESULT CPimTypeHandler::FindObjects(FINDOBJINFO* pInfo) { return FindChangedObjects(*this, m_changeDb, pInfo); }

bool CPimObjHandler::ReadItemRecord(CChangeDb& db, CEOID oid, CEOID* itemOid, DWORD* kind) {
    if (FAILED(OpenChangeDb(m_owner.Provider(), m_type.ChangeDbDesc(), db)) || !SeekRecord(db, oid)) return false;
    // The kind stands last so that a caller without a kind pointer reads just the first two
    // properties.
    const CEPROPID ids[3] = {CHGPROP_ITEM_OID, CHGPROP_STATE, CHGPROP_KIND};
    CRecordBuffer record;
    // A record that comes back under another OID is refused, so its item is not taken for the one
    // asked for.
    if (FAILED(record.Read(db, ids, kind ? 3 : 2)) || record.Oid() != oid) return false;
    const CEPROPVAL* v = record.FindPropVal(CHGPROP_ITEM_OID);
    if (!v) return false;
    *itemOid = v->val.ulVal;
    if (kind) *kind = RecordKind(record);
    return true;
}

bool CPimObjHandler::BeginRead(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend, IItem** item, DWORD* kind) {
    *item = nullptr;
    if (!lppbData || !pcbData) return false;
    *lppbData = nullptr;
    *pcbData = 0;
    IPOutlookApp2* app = m_owner.Provider().PoomApp();
    if (!m_pReadSetup || !app) return false;
    CChangeDb db;
    CEOID itemOid = 0;
    if (!ReadItemRecord(db, m_pReadSetup->oid, &itemOid, kind)) return false;
    if (kind && !m_type.ChangeDbDesc().IsOwnKind(*kind)) return false;
    if (FAILED(app->GetItemFromOidEx(itemOid, 0, item)) || !*item) return false;
    // The item is already held when the packet is reset, so this failure has to release it.
    if (!ResetPacket(&m_packet, cbRecommend)) {
        (*item)->Release();
        *item = nullptr;
        return false;
    }
    return true;
}

// The pointer handed out is m_packet's own buffer, not a copy, so the packet must stay untouched
// while the caller reads it.
bool CPimObjHandler::HandOutPacket(LPBYTE* lppbData, DWORD* pcbData) {
    if (!m_packet.m_pStart) return false;
    *lppbData = m_packet.m_pStart;
    *pcbData = PacketSize(&m_packet);
    return true;
}

HRESULT CPimObjHandler::WriteItemRecord(CChangeDb& db, CEOID record, CEOID itemOid, ItemKind kind, DWORD echoes,
                                        bool backToPartner) {
    CProvider& provider = m_owner.Provider();
    WORD state = chgstate::AfterProviderPimWrite(m_owner.PartnerBit(), echoes);
    // The mask lets nothing but a partner bit into the state word.
    if (backToPartner) state = static_cast<WORD>(state | (m_owner.PartnerBit() & STATE_BOTH_PARTNERS));
    // An existing record keeps its item OID and kind; its state alone is written.
    if (record) {
        WriteRecordState(provider, db, record, state);
        return S_OK;
    }
    CEPROPVAL values[3] = {};
    values[0].propid = CHGPROP_ITEM_OID;
    values[0].val.ulVal = itemOid;
    values[1].propid = CHGPROP_STATE;
    values[1].val.uiVal = state;
    values[2].propid = CHGPROP_KIND;
    values[2].val.ulVal = kind;
    record = WriteNewRecord(provider, db, values, 3);
    if (!record) return SYNC_E_RECORD_FAILED;
    m_pWriteSetup->oidNew = record;
    return S_OK;
}

STDMETHODIMP CPimObjHandler::DeleteObj(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    CChangeDb db;
    CEOID itemOid = 0;
    if (!ReadItemRecord(db, pSetup->oid, &itemOid)) return E_FAIL;
    // The record stays: the service deletes it when it hears of the deletion.
    // An item that is gone already is what the manager asked for; any other
    // failure is answered, so that an item the device keeps is not taken for
    // deleted.
    const HRESULT hr = DeleteItemByOid(m_owner.Provider().PoomApp(), itemOid);
    return FAILED(hr) && hr != POOM_E_ITEM_NOT_FOUND ? hr : S_OK;
}
