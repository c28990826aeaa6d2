#include "ContactTypeHandler.h"

#include "PimPacket.h"
#include "Provider.h"
#include "TypeInfo.h"
#include "shared/ChangeState.h"

#include <MessageSync.h>
#include <win/com.h>
#include <win/registry.h>
#include <win/strings.h>

#include <new>

const CHANGEDBSPEC CContactTypeHandler::kChangeDb = {CHGDB_CONTACTS, CHGPROP_ITEM_OID, true, ITEMKIND_CONTACT};

namespace {

// The identifier of the device's own contacts synchronization provider.
const WCHAR kContactsProviderId[] = u"{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}";
constexpr UINT kPathChars = 260;
constexpr int kGuidTextChars = 38;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

// The partnership's data-source identifier, only when it is a braced GUID:
// it becomes part of a key path, so nothing else may pass.
bool ReadDataSourceId(UINT partnerBit, WCHAR (&id)[kPathChars]) {
    WCHAR keyPath[kPathChars];
    if (FAILED(StringCchPrintfW(keyPath, kPathChars, u"Software\\Microsoft\\Windows CE Services\\Partners\\P%u",
                                partnerBit)))
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD cb = sizeof(WCHAR) * (kPathChars - 1);
    id[kPathChars - 1] = 0;
    LONG rc = RegQueryValueExW(key, u"DataSourceID", nullptr, &type, reinterpret_cast<BYTE*>(id), &cb);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    id[cb / sizeof(WCHAR) < kPathChars ? cb / sizeof(WCHAR) : kPathChars - 1] = 0;
    IID parsed;
    return lstrlenW(id) == kGuidTextChars && SUCCEEDED(IIDFromString(id, &parsed));
}

DWORD QueryContactsSyncEnabled(UINT partnerBit) {
    WCHAR id[kPathChars];
    if (!ReadDataSourceId(partnerBit, id)) return ADDR_SYNC_NOT_CONFIGURED;
    WCHAR keyPath[kPathChars];
    if (FAILED(StringCchPrintfW(keyPath, kPathChars, u"Software\\Microsoft\\ActiveSync\\Partners\\%s\\%s", id,
                                kContactsProviderId)))
        return ADDR_SYNC_NOT_CONFIGURED;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
        return ADDR_SYNC_NOT_CONFIGURED;
    DWORD type = 0, value = 0, cb = sizeof value;
    LONG rc = RegQueryValueExW(key, u"Enabled", nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || cb != sizeof value) return ADDR_SYNC_NOT_CONFIGURED;
    return value ? ADDR_SYNC_ENABLED : ADDR_SYNC_DISABLED;
}

}  // namespace

CContactTypeHandler::CContactTypeHandler(CProvider& provider) : CObjTypeHandler(provider, CHGDB_ADDRESS_MUTEX) {}

BOOL CContactTypeHandler::Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    *ppObjHandler = nullptr;
    auto* handler = new (std::nothrow) CContactObjHandler(*this);
    if (!handler) return FALSE;
    m_uPartnerBit = uPartnerBit;
    *ppObjHandler = handler;
    return TRUE;
}

HRESULT CContactTypeHandler::DataRequest(SDREQUEST* pRequest) {
    if (pRequest->fSet || pRequest->uCode != SYNC_ADDR_QUERY_ENABLED) return S_OK;
    if (!pRequest->lpData) {
        pRequest->cbData = sizeof(DWORD);  // the size question of a get
        return S_OK;
    }
    if (pRequest->cbData < sizeof(DWORD)) return E_INVALIDARG;
    pRequest->cbData = sizeof(DWORD);
    WriteLE32(pRequest->lpData, QueryContactsSyncEnabled(m_uPartnerBit));
    return S_OK;
}

BOOL CContactTypeHandler::GetObjTypeInfo(OBJTYPEINFO* pInfo) {
    return FillObjTypeInfo(m_provider.Volume().VolumeId(), CHGDB_CONTACTS, pInfo);
}

BOOL CContactTypeHandler::ObjectNotify(OBJNOTIFY* pNotify) { return NotifyChangedObject(*this, kChangeDb, pNotify); }

HRESULT CContactTypeHandler::FindObjects(FINDOBJINFO* pInfo) { return FindChangedObjects(*this, kChangeDb, pInfo); }

// ---- Object handler --------------------------------------------------------------------

bool CContactObjHandler::ReadItemOid(CChangeDb& db, CEOID oid, CEOID* itemOid) {
    if (FAILED(OpenChangeDb(m_owner.Provider(), CContactTypeHandler::kChangeDb, db)) || !SeekRecord(db, oid))
        return false;
    const CEPROPID ids[2] = {CHGPROP_ITEM_OID, CHGPROP_STATE};
    CRecordBuffer record;
    if (FAILED(record.Read(db, ids, 2)) || record.Oid() != oid) return false;
    const CEPROPVAL* v = record.FindPropVal(CHGPROP_ITEM_OID);
    if (!v) return false;
    *itemOid = v->val.ulVal;
    return true;
}

STDMETHODIMP CContactObjHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    if (!lppbData || !pcbData) return E_INVALIDARG;
    *lppbData = nullptr;
    *pcbData = 0;
    IPOutlookApp2* app = m_owner.Provider().PoomApp();
    if (!m_pReadSetup || !app) return E_FAIL;
    CChangeDb db;
    CEOID itemOid = 0;
    if (!ReadItemOid(db, m_pReadSetup->oid, &itemOid)) return E_FAIL;
    IItem* contact = nullptr;
    if (FAILED(app->GetItemFromOidEx(itemOid, 0, &contact)) || !contact) return E_FAIL;
    // A recommended size of 0 leaves no packet to hand out.
    if (!ResetPacket(&m_packet, cbRecommend)) {
        contact->Release();
        return E_FAIL;
    }
    SerializeItem(contact, ITEMKIND_CONTACT, g_ContactTags, &m_packet);
    contact->Release();
    if (!m_packet.m_pStart) return E_FAIL;  // lost to memory exhaustion
    *lppbData = m_packet.m_pStart;
    *pcbData = PacketSize(&m_packet);
    return RWRN_LAST_PACKET;
}

STDMETHODIMP CContactObjHandler::SetPacket(LPBYTE lpbData, DWORD cbData) {
    if (!m_pWriteSetup) return E_UNEXPECTED;
    IPOutlookApp2* app = m_owner.Provider().PoomApp();
    if (!app) return E_FAIL;
    CChangeDb db;
    const bool isNew = (m_pWriteSetup->dwFlags & RSF_NEW_OBJECT) != 0;
    IItem* contact = nullptr;
    CEOID record = 0, itemOid = 0;
    HRESULT hr = S_OK;
    if (isNew) {
        if (FAILED(OpenChangeDb(m_owner.Provider(), CContactTypeHandler::kChangeDb, db))) return SYNC_E_RECORD_FAILED;
        IDispatch* created = nullptr;
        hr = app->CreateItem(olContactItem, &created);
        if (FAILED(hr)) return hr;
        if (!created) return E_FAIL;
        hr = created->QueryInterface(IID_IItem, reinterpret_cast<void**>(&contact));
        created->Release();
        if (FAILED(hr)) return hr;
    } else {
        if (!ReadItemOid(db, m_pWriteSetup->oid, &itemOid)) return SYNC_E_RECORD_FAILED;
        record = m_pWriteSetup->oid;
        hr = app->GetItemFromOidEx(itemOid, 0, &contact);
        if (FAILED(hr)) return hr;
        if (!contact) return E_FAIL;
    }

    // Nothing is applied unless the packet is whole and a contact's.
    CPacketReader reader;
    BeginReadPacket(&reader, lpbData, cbData);
    DWORD tag = 0;
    const void* kind = PacketIsComplete(lpbData, cbData) && ReadPacketCount(&reader) >= 1
                           ? ReadProperty(&reader, &tag)
                           : nullptr;
    if (!kind || tag != PKT_ITEM_KIND || PacketReadU32(kind) != ITEMKIND_CONTACT) {
        contact->Release();  // a new contact goes unsaved: nothing is stored
        return SYNC_E_PACKET_FAILED;
    }
    DWORD echoes = 0;
    HRESULT saved = S_OK;
    ParseItem(contact, ITEMKIND_CONTACT, g_ContactTags, &reader, &echoes, &saved);

    CEPROPVAL values[3] = {};
    values[1].propid = CHGPROP_STATE;
    values[1].val.uiVal = chgstate::AfterProviderPimWrite(m_owner.PartnerBit(), echoes);
    if (isNew) {
        // A new contact that was not stored whole, or whose record cannot be
        // written, is deleted again: nothing appears without a record.
        if (SUCCEEDED(saved) && FAILED(contact->get_Oid(&itemOid))) itemOid = 0;
        if (FAILED(saved) || itemOid == 0) {
            contact->Delete();
            contact->Release();
            return FAILED(saved) ? saved : E_FAIL;
        }
        values[0].propid = CHGPROP_ITEM_OID;
        values[0].val.ulVal = itemOid;
        values[2].propid = CHGPROP_KIND;
        values[2].val.ulVal = ITEMKIND_CONTACT;
        record = WriteNewRecord(m_owner.Provider(), db, values, 3);
        if (!record) {
            contact->Delete();
            contact->Release();
            return SYNC_E_RECORD_FAILED;
        }
        m_pWriteSetup->oidNew = record;
    } else {
        // A failed write only costs an extra synchronization: the service then
        // takes the provider's own write for a change.
        WriteRecordState(m_owner.Provider(), db, record, values[1].val.uiVal);
    }
    contact->Release();
    return S_OK;
}

STDMETHODIMP CContactObjHandler::DeleteObj(PREPLSETUP pSetup) {
    if (!pSetup) return E_INVALIDARG;
    CChangeDb db;
    CEOID itemOid = 0;
    if (!ReadItemOid(db, pSetup->oid, &itemOid)) return E_FAIL;
    // The record stays: the service deletes it when it hears of the deletion.
    // A contact that is gone already is what the manager asked for; any other
    // failure is answered, so that a contact the device keeps is not taken
    // for deleted.
    const HRESULT hr = DeleteItemByOid(m_owner.Provider().PoomApp(), itemOid);
    return FAILED(hr) && hr != POOM_E_ITEM_NOT_FOUND ? hr : S_OK;
}
