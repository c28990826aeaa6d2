/*
 * Turns a Pocket Outlook contact into a packet and a packet into a contact, and tells the desktop
 * whether the device's own contacts synchronization is on. The type handler creates object
 * handlers that refer back to it and reach the provider through it. Reading serializes one contact
 * into the handler's own packet; writing finds or creates the contact, checks the packet, applies
 * it and finally updates the change record. The enabled query takes two registry steps: an
 * identifier stored for the partnership under HKEY_LOCAL_MACHINE names the key under
 * HKEY_CURRENT_USER that holds the answer.
 */
#include "ContactTypeHandler.h"

#include "ItemPacket.h"
#include "Provider.h"
#include "TypeInfo.h"
#include "shared/ChangeState.h"

#include <MessageSync.h>
#include <win/com.h>
#include <win/registry.h>
#include <win/strings.h>

#include <new>

const CHANGEDBDESC CContactTypeHandler::kChangeDb = {CHGDB_CONTACTS, CHGPROP_ITEM_OID, KindBit(ITEMKIND_CONTACT)};

namespace {

// The identifier of the device's own contacts synchronization provider.
const WCHAR kContactsProviderId[] = u"{0DD8685C-E272-4FCB-9ECF-2EAD7EA2497B}";
constexpr UINT kPathChars = 260;
// 32 hexadecimal digits, 4 hyphens and 2 braces make 38; the terminator is not counted.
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
    // One character is held back for a terminator, because registry strings can be stored without
    // one.
    DWORD cb = sizeof(WCHAR) * (kPathChars - 1);
    id[kPathChars - 1] = 0;
    LONG rc = RegQueryValueExW(key, u"DataSourceID", nullptr, &type, reinterpret_cast<BYTE*>(id), &cb);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // Terminates the text where the data ends: 76 bytes without a terminator put the zero at index
    // 38, while 78 bytes with one put it at index 39, after the stored zero.
    id[cb / sizeof(WCHAR) < kPathChars ? cb / sizeof(WCHAR) : kPathChars - 1] = 0;
    IID parsed;
    return lstrlenW(id) == kGuidTextChars && SUCCEEDED(IIDFromString(id, &parsed));
}

// Every failure on the way, a value of the wrong type or size included, answers "not configured";
// "disabled" needs a real DWORD of 0, and any other number means enabled.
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

CContactTypeHandler::CContactTypeHandler(CProvider& provider) : CPimTypeHandler(provider, kChangeDb) {}

BOOL CContactTypeHandler::Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    return CreateObjHandler<CContactObjHandler>(*this, ppObjHandler, uPartnerBit);
}

// A get comes in two forms: without a buffer it learns the size, with one it receives the answer.
// Sets and other codes succeed with the request untouched.
HRESULT CContactTypeHandler::DataRequest(SDREQUEST* pRequest) {
    if (pRequest->fSet || pRequest->uCode != SYNC_ADDR_QUERY_ENABLED) return S_OK;
    if (!pRequest->lpData) {
        pRequest->cbData = sizeof(DWORD);  // the size question of a get
        return S_OK;
    }
    if (pRequest->cbData < sizeof(DWORD)) return E_INVALIDARG;
    // Reports the bytes really used: a caller offering 16 gets 4 back.
    pRequest->cbData = sizeof(DWORD);
    WriteLE32(pRequest->lpData, QueryContactsSyncEnabled(m_uPartnerBit));
    return S_OK;
}

// ---- Object handler --------------------------------------------------------------------

STDMETHODIMP CContactObjHandler::GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) {
    IItem* contact = nullptr;
    if (!BeginRead(lppbData, pcbData, cbRecommend, &contact, nullptr)) return E_FAIL;
    // What the packet has no room for (a large picture, say) is named at
    // its end.
    WriteItemPacket(contact, ITEMKIND_CONTACT, &m_packet);
    contact->Release();
    // WriteItemPacket returns no result, so this is where a failed packet can still turn into
    // E_FAIL.
    return HandOutPacket(lppbData, pcbData) ? RWRN_LAST_PACKET : E_FAIL;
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
        // The contact pointer holds its own reference, so this one goes whether or not the query
        // succeeded.
        created->Release();
        if (FAILED(hr)) return hr;
    } else {
        if (!ReadItemRecord(db, m_pWriteSetup->oid, &itemOid)) return SYNC_E_RECORD_FAILED;
        record = m_pWriteSetup->oid;
        hr = app->GetItemFromOidEx(itemOid, 0, &contact);
        if (FAILED(hr)) return hr;
        if (!contact) return E_FAIL;
    }

    // Nothing is applied unless the packet is whole and a contact's.
    CPacketReader reader;
    BeginReadPacket(&reader, lpbData, cbData);
    DWORD tag = 0;
    // The order matters: the count is read only from a whole packet, and a property only when the
    // count promises one. Otherwise kind stays null and is never dereferenced below.
    const void* kind = PacketIsComplete(lpbData, cbData) && ReadPacketCount(&reader) >= 1
                           ? ReadProperty(&reader, &tag)
                           : nullptr;
    if (!kind || tag != PKT_ITEM_KIND || PacketReadU32(kind) != ITEMKIND_CONTACT) {
        contact->Release();  // a new contact goes unsaved: nothing is stored
        return SYNC_E_PACKET_FAILED;
    }
    DWORD echoes = 0;
    HRESULT saved = S_OK;
    // Goes on with the same reader, whose first property, the kind, has already been taken.
    ParseItem(contact, ITEMKIND_CONTACT, g_ContactTags, &reader, &echoes, &saved);

    if (isNew) {
        // A new contact that was not stored whole, or whose record cannot be
        // written, is deleted again: nothing appears without a record.
        if (SUCCEEDED(saved) && FAILED(contact->get_Oid(&itemOid))) itemOid = 0;
        // The store's own failure wins; a contact that was saved but yielded no OID becomes
        // E_FAIL, since a record could not name it.
        hr = FAILED(saved) ? saved : itemOid == 0 ? E_FAIL : S_OK;
        if (SUCCEEDED(hr)) hr = WriteItemRecord(db, 0, itemOid, ITEMKIND_CONTACT, echoes);
        if (FAILED(hr)) {
            contact->Delete();
            contact->Release();
            return hr;
        }
    } else {
        WriteItemRecord(db, record, itemOid, ITEMKIND_CONTACT, echoes);
    }
    contact->Release();
    return S_OK;
}
