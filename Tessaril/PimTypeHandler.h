// What the two Pocket Outlook types ("Address": contacts; "Dayvex":
// appointments and tasks) share. The manager sees one object per record of
// the type's change database whose kind is the type's; the object identifier
// is the record's, and the record names the item by its Pocket Outlook OID.
// Both types use the "Address{...}" mutex.
//
// Object information, notifications and enumeration work on the change
// database alone (ChangeRecords.h); a deletion deletes the item and leaves
// the record to the notification service, which deletes it when Pocket
// Outlook reports the deletion.
#pragma once

#include "ChangeRecords.h"
#include "ObjHandler.h"

#include <device/poom.h>

#include <new>

class CPimTypeHandler : public CObjTypeHandler {
public:
    CPimTypeHandler(CProvider& provider, const CHANGEDBDESC& changeDb);

    BOOL GetObjTypeInfo(OBJTYPEINFO* pInfo) override;
    BOOL ObjectNotify(OBJNOTIFY* pNotify) override;
    HRESULT FindObjects(FINDOBJINFO* pInfo) override;

    const CHANGEDBDESC& ChangeDbDesc() const { return m_changeDb; }

protected:
    ~CPimTypeHandler() override = default;
    // Init's body: hands out a new object handler of type H and keeps the
    // partner bit; FALSE when it cannot be allocated.
    template <class H, class T>
    BOOL CreateObjHandler(T& self, IReplObjHandler** ppObjHandler, UINT uPartnerBit);

private:
    const CHANGEDBDESC& m_changeDb;
};

class CPimObjHandler : public CObjHandler {
public:
    explicit CPimObjHandler(CPimTypeHandler& owner) : CObjHandler(owner), m_type(owner) {}

    // Deletes the item; its record goes when the notification service hears
    // of the deletion. S_OK also when the item is gone already; E_FAIL when
    // the record cannot be used; else Pocket Outlook's failure.
    STDMETHODIMP DeleteObj(PREPLSETUP pSetup) override;

protected:
    ~CPimObjHandler() override = default;

    // Opens the type's change database and reads the item's OID and kind
    // (0 when missing) from record `oid`; false when the record cannot be
    // used (no such record, or one without an OID).
    bool ReadItemRecord(CChangeDb& db, CEOID oid, CEOID* itemOid, DWORD* kind = nullptr);
    // The start of GetPacket: the item that the read setup's record names
    // (and the record's kind when asked for: one of the type's kinds), with
    // the packet reset to the recommended size. False, with nothing held or
    // handed out, when any of it fails (a recommended size of 0 leaves no
    // packet to hand out).
    bool BeginRead(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend, IItem** item, DWORD* kind);
    // Hands out the packet built; false when it was lost to memory
    // exhaustion.
    bool HandOutPacket(LPBYTE* lppbData, DWORD* pcbData);
    // The record of an item the provider wrote for its partner, counting the
    // `echoes` notifications its write causes: a new record (oidNew of the
    // write setup) when `record` is 0, else its state word. The item stays
    // changed for the partner too when `backToPartner` (the write kept
    // something of the device's that the partner's packet lacked). A new
    // record that cannot be written is SYNC_E_RECORD_FAILED (the caller
    // deletes the item again); a failed state write only costs an extra
    // synchronization (the service then takes the write for a change) and is
    // S_OK.
    HRESULT WriteItemRecord(CChangeDb& db, CEOID record, CEOID itemOid, ItemKind kind, DWORD echoes,
                            bool backToPartner = false);

    CPimTypeHandler& m_type;
};

template <class H, class T>
BOOL CPimTypeHandler::CreateObjHandler(T& self, IReplObjHandler** ppObjHandler, UINT uPartnerBit) {
    *ppObjHandler = nullptr;
    auto* handler = new (std::nothrow) H(self);
    if (!handler) return FALSE;
    m_uPartnerBit = uPartnerBit;
    *ppObjHandler = handler;
    return TRUE;
}
