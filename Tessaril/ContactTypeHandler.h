// The object type "Address": Pocket Outlook contacts. The manager sees one
// object per record of "_notif_TR" whose kind is 0; the object identifier is
// the record's, and the record names the contact by its Pocket Outlook OID.
// The type's mutex is "Address{...}" (shared with appointments and tasks).
#pragma once

#include "PimTypeHandler.h"

class CContactTypeHandler : public CPimTypeHandler {
public:
    explicit CContactTypeHandler(CProvider& provider);

    BOOL Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) override;
    // SYNC_ADDR_QUERY_ENABLED: whether the device's own contacts
    // synchronization is enabled for this partnership (7), configured and
    // disabled (6) or not configured (2).
    HRESULT DataRequest(SDREQUEST* pRequest) override;

    static const CHANGEDBDESC kChangeDb;

private:
    ~CContactTypeHandler() override = default;
};

// Answers of SYNC_ADDR_QUERY_ENABLED.
constexpr DWORD ADDR_SYNC_ENABLED = 7;
constexpr DWORD ADDR_SYNC_DISABLED = 6;
constexpr DWORD ADDR_SYNC_NOT_CONFIGURED = 2;

class CContactObjHandler : public CPimObjHandler {
public:
    explicit CContactObjHandler(CContactTypeHandler& owner) : CPimObjHandler(owner) {}

    // One packet per contact: RWRN_LAST_PACKET, or E_FAIL.
    STDMETHODIMP GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    // S_OK; SYNC_E_RECORD_FAILED when the change record cannot be used;
    // SYNC_E_PACKET_FAILED for a packet that is not a whole contact packet;
    // or Pocket Outlook's failure.
    STDMETHODIMP SetPacket(LPBYTE lpbData, DWORD cbData) override;

private:
    ~CContactObjHandler() override = default;
};
