// The object type "Dayvex": Pocket Outlook appointments (kind 1) and tasks
// (kind 2), one object per record of "_notif_TRDayvex" of those kinds. It
// shares the contacts type's handling of records, notifications and
// deletions (PimTypeHandler.h) and its mutex.
#pragma once

#include "PimTypeHandler.h"

class CCalendarTypeHandler : public CPimTypeHandler {
public:
    explicit CCalendarTypeHandler(CProvider& provider);

    BOOL Init(IReplObjHandler** ppObjHandler, UINT uPartnerBit) override;
    // The type has no sync-data request: S_OK, nothing read or written.
    HRESULT DataRequest(SDREQUEST* pRequest) override;

    static const CHANGEDBDESC kChangeDb;

private:
    ~CCalendarTypeHandler() override = default;
};

class CCalendarObjHandler : public CPimObjHandler {
public:
    explicit CCalendarObjHandler(CCalendarTypeHandler& owner) : CPimObjHandler(owner) {}

    // One packet per appointment (with its time zone, attendees, recurrence
    // and exceptions) or task: RWRN_LAST_PACKET, or SYNC_E_PACKET_FAILED.
    STDMETHODIMP GetPacket(LPBYTE* lppbData, DWORD* pcbData, DWORD cbRecommend) override;
    // S_OK; SYNC_E_RECORD_FAILED when the change record cannot be used or
    // the packet does not start with its kind; SYNC_E_PACKET_FAILED for a
    // packet that is not whole, of another kind, or of a kind other than the
    // record's; or Pocket Outlook's failure. Nothing is changed on a refusal.
    STDMETHODIMP SetPacket(LPBYTE lpbData, DWORD cbData) override;

private:
    ~CCalendarObjHandler() override = default;
};
