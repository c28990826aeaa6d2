// Keeps "_notif_TR" (contacts) and "_notif_TRDayvex" (appointments and
// tasks) in step with Pocket Outlook.
#include "NotifyWindow.h"

#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbLock.h"
#include "shared/ChangeDbRecords.h"
#include "shared/ChangeState.h"
#include "shared/RecordBuffer.h"

#include <vector>

namespace {

constexpr int kFolderCalendar = 9;
constexpr int kFolderContacts = 10;
constexpr int kFolderTasks = 13;

// ItemKind of a default folder; false for a folder that is not watched.
bool KindOfFolder(int folder, DWORD* kind) {
    switch (folder) {
    case kFolderContacts: *kind = ITEMKIND_CONTACT; return true;
    case kFolderCalendar: *kind = ITEMKIND_APPOINTMENT; return true;
    case kFolderTasks: *kind = ITEMKIND_TASK; return true;
    default: return false;
    }
}

// Whether Pocket Outlook says that no item of the record's kind (when the
// record names one) has this OID any more: none at all, or one of another
// kind (a store put back from an older copy, or made anew, hands out
// identifiers again). Any other failure (a busy or failing store) leaves the
// item's record alone.
bool ItemIsGone(IPOutlookApp2* app, CEOID oid, const DWORD* kind) {
    IDispatch* item = nullptr;
    HRESULT hr = app->GetItemFromOid(static_cast<long>(oid), &item);
    if (SUCCEEDED(hr)) {
        if (!item) return true;
        bool other = false;
        IItem* props = nullptr;
        if (kind && SUCCEEDED(item->QueryInterface(IID_IItem, reinterpret_cast<void**>(&props))) && props) {
            int type = 0;
            if (SUCCEEDED(props->get_DefaultItemType(&type)))
                other = type != (*kind == ITEMKIND_CONTACT ? olContactItem
                                 : *kind == ITEMKIND_TASK  ? olTaskItem
                                                           : olAppointmentItem);
            props->Release();
        }
        item->Release();
        return other;
    }
    return hr == POOM_E_ITEM_NOT_FOUND;
}

}  // namespace

void PoomLogonAndAdvise(CPoomAppHolder& app, HWND hWnd) {
    IPOutlookApp2* p = nullptr;
    if (FAILED(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IPOutlookApp2, reinterpret_cast<void**>(&p))) ||
        !p)
        return;
    app.m_pApp = p;
    p->Logon(reinterpret_cast<long>(reinterpret_cast<LONG_PTR>(hWnd)));
    for (int folder : {kFolderContacts, kFolderCalendar, kFolderTasks}) {
        IFolder* f = nullptr;
        if (FAILED(p->GetDefaultFolder(folder, &f)) || !f) continue;
        IItem* props = nullptr;
        if (SUCCEEDED(f->QueryInterface(IID_IItem, reinterpret_cast<void**>(&props))) && props) {
            CEPROPVAL v{};
            v.propid = PIMPR_FOLDERNOTIFICATIONS;
            v.val.ulVal = PIMFOLDERNOTIFICATION_REMOTE;
            props->SetProps(0, 1, &v);
            props->Release();
        }
        f->Release();
    }
}

HRESULT PurgePimChangeDb(IPOutlookApp2* app, CChangeDb& db) {
    std::vector<CEOID> condemned;
    CRecordBuffer buf;
    CEPROPID ids[2] = {CHGPROP_ITEM_OID, CHGPROP_KIND};
    for (CEOID rec = SeekFirstRecord(db); rec; rec = SeekNextRecord(db)) {
        if (FAILED(buf.Read(db, ids, 2))) continue;  // unreadable just now: keep it
        const CEPROPVAL* v = buf.FindPropVal(CHGPROP_ITEM_OID);
        const CEPROPVAL* k = buf.FindPropVal(CHGPROP_KIND);
        CEOID oid = v ? v->val.ulVal : 0;
        if (oid == 0 || ItemIsGone(app, oid, k ? &k->val.ulVal : nullptr)) condemned.push_back(buf.Oid());
    }
    buf.Release();
    // Deleted after the walk, so that its position is never disturbed.
    for (CEOID rec : condemned) CeDeleteRecord(db.Handle(), rec);
    return S_OK;
}

HRESULT SeedPimChangeDb(IPOutlookApp2* app, CChangeDb& db, int folder) {
    IFolder* f = nullptr;
    HRESULT hr = app->GetDefaultFolder(folder, &f);
    if (FAILED(hr) || !f) return FAILED(hr) ? hr : E_FAIL;
    IPOutlookItemCollection* items = nullptr;
    hr = f->get_Items(&items);
    f->Release();
    if (FAILED(hr) || !items) return FAILED(hr) ? hr : E_FAIL;

    DWORD kind = ITEMKIND_CONTACT;
    KindOfFolder(folder, &kind);
    CEPROPVAL rec[3] = {};
    rec[0].propid = CHGPROP_ITEM_OID;
    rec[1].propid = CHGPROP_STATE;
    rec[1].val.uiVal = chgstate::kSeeded;
    rec[2].propid = CHGPROP_KIND;
    rec[2].val.ulVal = kind;

    for (int index = 1;; ++index) {
        IDispatch* d = nullptr;
        hr = items->Item(index, &d);
        if (FAILED(hr)) break;
        if (!d) continue;
        IItem* item = nullptr;
        hr = d->QueryInterface(IID_IItem, reinterpret_cast<void**>(&item));
        if (FAILED(hr) || !item) {
            d->Release();
            break;
        }
        CEOID oid = 0;
        hr = item->get_Oid(&oid);
        if (SUCCEEDED(hr)) {
            bool failed = false;
            if (!FindPimRecord(db, oid, &failed) && !failed) {
                rec[0].val.ulVal = oid;
                CEOID id = 0;
                db.WriteRecord(&id, 3, rec);
            }
        }
        item->Release();
        d->Release();
    }
    items->Release();
    return hr;
}

HRESULT CNotifyWindow::BuildPimChangeDbs() {
    SORTORDERSPEC sort = {CHGPROP_ITEM_OID, 0};
    CChangeDb::Create(CHGDB_CONTACTS, 0, nullptr, 1, &sort, m_volume.VolumeId());
    CChangeDb::Create(CHGDB_CALENDAR, 0, nullptr, 1, &sort, m_volume.VolumeId());
    m_dbContacts.Open(CHGDB_CONTACTS, CHGPROP_ITEM_OID, 0, m_volume.VolumeId());
    m_dbCalendar.Open(CHGDB_CALENDAR, CHGPROP_ITEM_OID, 0, m_volume.VolumeId());
    if (!m_dbContacts.IsOpen() || !m_dbCalendar.IsOpen()) return E_FAIL;
    IPOutlookApp2* app = m_poom.m_pApp;
    if (!app) return S_OK;
    // Under the mutex, so that a provider starting at the same time never
    // loses a record to the purge; flushed before the mutex goes.
    CChangeDbLock lock(m_hAddressMutex);
    PurgePimChangeDb(app, m_dbContacts);
    PurgePimChangeDb(app, m_dbCalendar);
    SeedPimChangeDb(app, m_dbContacts, kFolderContacts);
    SeedPimChangeDb(app, m_dbCalendar, kFolderCalendar);
    SeedPimChangeDb(app, m_dbCalendar, kFolderTasks);
    CeFlushDBVol(m_volume.VolumeId());
    return S_OK;
}

LRESULT CNotifyWindow::OnPimItemNotify(UINT uMsg, CEOID oid, int folder) {
    CChangeDbLock lock(m_hAddressMutex);
    if (!lock.Owned()) return 0;  // only a failed wait drops the notification
    if (!ApplyPimItemNotify(uMsg, oid, folder)) return 0;
    // The notifications that waited meanwhile (Pocket Outlook posts them as
    // items change; the provider's writes hold the mutex while their echoes
    // arrive) are taken in the same hold of the mutex and share its flush:
    // one durable commit for the batch rather than one per item.
    MSG next;
    for (int taken = 0; taken < kPimBatch && PeekMessageW(&next, WindowHandle(), PIM_ITEM_CREATED_REMOTE,
                                                          PIM_ITEM_CHANGED_REMOTE, PM_REMOVE);
         ++taken)
        ApplyPimItemNotify(next.message, static_cast<CEOID>(next.wParam), static_cast<int>(next.lParam));
    CeFlushDBVol(m_volume.VolumeId());
    return 0;
}

// One notification's change to its record (rows 2 to 4 of the state table);
// false for a folder that has no database, which changes nothing.
bool CNotifyWindow::ApplyPimItemNotify(UINT uMsg, CEOID oid, int folder) {
    DWORD kind = 0;
    if (!KindOfFolder(folder, &kind)) return false;
    CChangeDb& db = folder == kFolderContacts ? m_dbContacts : m_dbCalendar;
    if (!db.IsOpen()) return false;

    bool failed = false;
    CEOID rec = FindPimRecord(db, oid, &failed);
    if (!failed) {
        if (uMsg == PIM_ITEM_DELETED_REMOTE) {
            if (rec) CeDeleteRecord(db.Handle(), rec);
        } else if (rec) {
            WORD state = chgstate::kChangedForBoth;
            CRecordBuffer buf;
            CEPROPID id = CHGPROP_STATE;
            if (SUCCEEDED(buf.Read(db, &id, 1)) && buf.Oid() == rec)
                if (const CEPROPVAL* v = buf.FindPropVal(CHGPROP_STATE)) state = chgstate::OnPimChange(v->val.uiVal);
            CEPROPVAL val{};
            val.propid = CHGPROP_STATE;
            val.val.uiVal = state;
            db.WriteRecord(&rec, 1, &val);
        } else {
            CEPROPVAL vals[3] = {};
            vals[0].propid = CHGPROP_ITEM_OID;
            vals[0].val.ulVal = oid;
            vals[1].propid = CHGPROP_STATE;
            vals[1].val.uiVal = chgstate::kChangedForBoth;
            vals[2].propid = CHGPROP_KIND;
            vals[2].val.ulVal = kind;
            CEOID id = 0;
            db.WriteRecord(&id, 3, vals);
        }
    }
    return true;
}

HRESULT CNotifyWindow::RescanPim(WPARAM which) {
    // The rescan takes the mutex whatever the wait answers.
    CChangeDbLock lock(m_hAddressMutex);
    IPOutlookApp2* app = m_poom.m_pApp;
    if (which == 0) {
        if (app && m_dbContacts.IsOpen()) {
            PurgePimChangeDb(app, m_dbContacts);
            SeedPimChangeDb(app, m_dbContacts, kFolderContacts);
        }
        return S_OK;
    }
    if (which == 3) {
        if (app && m_dbCalendar.IsOpen()) {
            PurgePimChangeDb(app, m_dbCalendar);
            SeedPimChangeDb(app, m_dbCalendar, kFolderCalendar);
            SeedPimChangeDb(app, m_dbCalendar, kFolderTasks);
        }
        return S_OK;
    }
    return E_FAIL;
}
