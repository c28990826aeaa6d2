/*
 * Walks a type's change database to list changed and unchanged records, and answers single-object
 * notifications from the same records. Both entry points lock the type's mutex, open the database,
 * read a record's state word and pass it with the type's partner bit to the chgstate functions.
 * The decision that comes back says whether the object counts as changed and which state value to
 * store. The small helpers seek, read and write one record and expect a database that is already
 * open.
 */
#include "ChangeRecords.h"

#include "Provider.h"
#include "TypeInfo.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbLock.h"
#include "shared/ChangeDbRecords.h"
#include "shared/ChangeState.h"

#include <win/memory.h>

#include <utility>
#include <vector>

HRESULT OpenChangeDb(CProvider& provider, const CHANGEDBDESC& desc, CChangeDb& db) {
    // The platform's failure comes back as a positive code: only the handle
    // tells.
    db.Open(desc.name, desc.sortProp, 0, provider.Volume().VolumeId());
    return db.IsOpen() ? S_OK : E_FAIL;
}

bool SeekRecord(CChangeDb& db, CEOID oid) {
    // A failed seek returns 0, so without the first test an identifier of 0 would match the
    // failure and count as found.
    return oid != 0 && CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_CEOID, oid, 0, nullptr) == oid;
}

WORD RecordState(const CRecordBuffer& record) {
    const CEPROPVAL* v = record.FindPropVal(CHGPROP_STATE);
    return v ? v->val.uiVal : 0;
}

DWORD RecordKind(const CRecordBuffer& record) {
    const CEPROPVAL* v = record.FindPropVal(CHGPROP_KIND);
    return v ? v->val.ulVal : 0;
}

bool WriteRecordState(CProvider& provider, CChangeDb& db, CEOID oid, WORD state) {
    CEPROPVAL v{};
    v.propid = CHGPROP_STATE;
    v.val.uiVal = state;
    // The write reports through this copy: it comes back as 0 on failure, and the caller's
    // identifier stays untouched.
    CEOID rec = oid;
    db.WriteRecord(&rec, 1, &v);
    return rec != 0;
}

CEOID WriteNewRecord(CProvider& provider, CChangeDb& db, CEPROPVAL* values, WORD count) {
    // An identifier of 0 asks for a new record instead of an update, and it is still 0 if the
    // write fails.
    CEOID rec = 0;
    db.WriteRecord(&rec, count, values);
    return rec;
}

HRESULT FindChangedObjects(CObjTypeHandler& type, const CHANGEDBDESC& desc, FINDOBJINFO* pInfo) {
    CProvider& provider = type.Provider();
    if (!provider.Volume().HasValidId()) return E_UNEXPECTED;
    // Declared before the database object, so it is destroyed after it: the mutex is still held
    // while the database closes.
    CChangeDbLock lock(type.Mutex());
    CChangeDb db;
    if (FAILED(OpenChangeDb(provider, desc, db))) return E_UNEXPECTED;

    std::vector<CEOID> unchanged, changed;
    // Collected during the walk and written only once the list is allocated, so a failed
    // allocation leaves every state word as it was.
    std::vector<std::pair<CEOID, WORD>> writeBacks;
    const CEPROPID ids[2] = {CHGPROP_STATE, CHGPROP_KIND};
    CRecordBuffer record;
    for (CEOID r = SeekFirstRecord(db); r; r = SeekNextRecord(db)) {
        // The state comes first in ids, so a count of 1 leaves out the kind for types without
        // kinds. An unreadable record is skipped and the walk goes on.
        if (FAILED(record.Read(db, ids, desc.HasKinds() ? 2 : 1))) continue;
        if (desc.HasKinds() && !desc.IsOwnKind(RecordKind(record))) continue;
        const chgstate::Decision d = chgstate::OnEnumerate(RecordState(record), type.PartnerBit());
        (d.changed ? changed : unchanged).push_back(record.Oid());
        if (d.writeBack) writeBacks.emplace_back(record.Oid(), d.value);
    }

    const size_t total = unchanged.size() + changed.size();
    UINT* list = nullptr;
    if (total) {
        list = static_cast<UINT*>(LocalAlloc(LPTR, total * sizeof(UINT)));
        if (!list) return E_FAIL;
        size_t i = 0;
        // With 3 unchanged and 2 changed records, slots 0 to 2 hold the unchanged and 3 to 4 the
        // changed; the two counts tell the receiver where to split.
        for (CEOID oid : unchanged) list[i++] = oid;
        for (CEOID oid : changed) list[i++] = oid;
    }
    for (const auto& [oid, state] : writeBacks) WriteRecordState(provider, db, oid, state);

    pInfo->lpbVolumeID = nullptr;
    pInfo->cbVolumeID = 0;
    pInfo->cUnChg = static_cast<UINT>(unchanged.size());
    pInfo->cChg = static_cast<UINT>(changed.size());
    pInfo->poid = list;
    return S_OK;
}

BOOL NotifyChangedObject(CObjTypeHandler& type, const CHANGEDBDESC& desc, OBJNOTIFY* pNotify) {
    if (!pNotify || pNotify->cbStruct != sizeof(OBJNOTIFY)) return FALSE;
    const UINT flags = pNotify->uFlags;
    if (!(flags & (ONF_RECORD | ONF_CLEAR_CHANGE))) return FALSE;
    CProvider& provider = type.Provider();
    CChangeDbLock lock(type.Mutex());
    CChangeDb db;
    if (FAILED(OpenChangeDb(provider, desc, db))) return FALSE;

    WORD state = 0;
    bool read = false;
    if (!(flags & ONF_DELETED)) {
        if ((flags & ONF_RECORD) &&
            (pNotify->oidInfo.wObjType != OBJTYPE_RECORD || pNotify->oidInfo.infRecord.oidParent != db.Oid() ||
             !SameVolumeId(pNotify->lpbVolumeID, pNotify->cbVolumeID, provider.VolumeIdBytes(), sizeof(CEGUID))))
            return FALSE;
        CRecordBuffer record;
        if (!SeekRecord(db, pNotify->oidObject) || FAILED(record.Read(db, nullptr, 0)) ||
            record.Oid() != pNotify->oidObject)
            return FALSE;
        if (desc.HasKinds() && !desc.IsOwnKind(RecordKind(record))) return FALSE;
        // Only the low byte reaches the decisions below: 0x0103 becomes 0x0003.
        state = static_cast<WORD>(RecordState(record) & 0x00FF);
        read = true;
    }
    pNotify->cOidChg = 0;
    pNotify->cOidDel = 0;

    if (flags & ONF_CLEAR_CHANGE) {
        // Only a record that was read has a state to clear: a deleted one is
        // never given a state of nothing.
        if (!read) return FALSE;
        const chgstate::Decision d = chgstate::OnClearChange(state, type.PartnerBit());
        // Written whatever d.writeBack says, unlike in the enumeration and the change query.
        WriteRecordState(provider, db, pNotify->oidObject, d.value);
        return d.changed ? TRUE : FALSE;
    }

    // The one-element list is the caller's own oidObject field, so nothing is allocated here.
    pNotify->poid = &pNotify->oidObject;
    if (flags & ONF_DELETED) {
        // A deleted record was not read above, so its parent database is what ties it to this
        // type.
        if (pNotify->oidInfo.infRecord.oidParent != db.Oid()) return FALSE;
        pNotify->cOidDel = 1;
        pNotify->lpbVolumeID = nullptr;
        pNotify->cbVolumeID = 0;
        return TRUE;
    }
    const chgstate::Decision d = chgstate::OnAskChanged(state, type.PartnerBit());
    if (!d.changed) return FALSE;
    pNotify->cOidChg = 1;
    if (d.writeBack) WriteRecordState(provider, db, pNotify->oidObject, d.value);
    pNotify->lpbVolumeID = nullptr;
    pNotify->cbVolumeID = 0;
    return TRUE;
}
