// Keeps "_notif_TRMSG" in step with the synchronized message store.
#include "NotifyWindow.h"

#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbLock.h"
#include "shared/ChangeDbRecords.h"
#include "shared/ChangeState.h"
#include <EntryIdBlob.h>
#include "shared/MapiBufferHolder.h"
#include "shared/RecordBuffer.h"
#include "shared/RowSetHolder.h"
#include "shared/SyncStoreId.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

const WCHAR kTransportName[] = u"Tessaril";
const WCHAR kNoteClass[] = u"IPM.Note";
constexpr ULONG kTransportColumn = 0x8117001Fu;
constexpr ULONG kInboxEntryId = 0x81060102u;
constexpr ULONG kWatchedEvents =
    fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved | fnevObjectCopied;
const ULONG kFolderTags[WF_COUNT] = {PR_IPM_SUBTREE_ENTRYID, kInboxEntryId, PR_IPM_OUTBOX_ENTRYID,
                                     PR_IPM_WASTEBASKET_ENTRYID};

using EntryList = std::list<std::unique_ptr<CEntryIdBlob>>;

// The first row of the message-stores table whose transport is "Tessaril".
bool FindAccountStore(IMAPISession* session, CEntryIdBlob& blob) {
    IMAPITable* table = nullptr;
    if (FAILED(session->GetMsgStoresTable(MAPI_UNICODE, &table)) || !table) return false;
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, kTransportColumn}};
    if (SUCCEEDED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0))) {
        for (;;) {
            CRowSetHolder rows;
            if (FAILED(table->QueryRows(1, 0, &rows)) || !rows.Get() || rows->cRows == 0) break;
            const SRow& row = rows->aRow[0];
            if (row.cValues < 2 || PROP_TYPE(row.lpProps[0].ulPropTag) != PT_BINARY ||
                PROP_TYPE(row.lpProps[1].ulPropTag) != PT_UNICODE || !row.lpProps[1].Value.lpszW)
                continue;
            if (lstrcmpiW(row.lpProps[1].Value.lpszW, kTransportName) == 0) {
                blob.Assign(row.lpProps[0].Value.bin.cb, row.lpProps[0].Value.bin.lpb);
                break;
            }
        }
    }
    table->Release();
    return !blob.IsEmpty();
}

bool IsWatchedTag(ULONG tag) {
    return tag == kInboxEntryId || tag == PR_IPM_OUTBOX_ENTRYID || tag == PR_IPM_WASTEBASKET_ENTRYID;
}

}  // namespace

bool CNotifyWindow::SameEntryId(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2) {
    ULONG result = 0;
    IMAPISession* session = m_session.Session();
    return session && id1 && id2 && SUCCEEDED(session->CompareEntryIDs(cb1, id1, cb2, id2, 0, &result)) && result;
}

LRESULT CNotifyWindow::OpenAccountStore() {
    IMAPISession* session = m_session.Session();
    if (!session) return 0;
    CEntryIdBlob blob;
    if (!ReadSyncStoreId(blob)) {
        if (!FindAccountStore(session, blob)) return 0;  // no synchronized store: messages are not recorded
        WriteSyncStoreId(blob);
    }
    IMsgStore* store = nullptr;
    if (FAILED(session->OpenMsgStore(0, blob.Count(), reinterpret_cast<LPENTRYID>(blob.Bytes()), nullptr, 0, &store)) ||
        !store)
        return 0;
    m_pStore = store;
    // The sink is advised by the rebuild, before it lists the folders.
    BuildMessageChangeDb();
    if (!m_dbMessages.IsOpen()) {
        m_pStore->Release();
        m_pStore = nullptr;
        return -1;
    }
    return 0;
}

void CNotifyWindow::AdviseStore() {
    m_sink.m_pOwner.store(this);
    if (FAILED(m_pStore->Advise(0, nullptr, kWatchedEvents, &m_sink, &m_ulConnection))) m_ulConnection = 0;
}

bool CNotifyWindow::EnumFolderMessages(const CMapiBinary& folder, EntryList& found) {
    ULONG type = 0;
    IUnknown* unk = nullptr;
    if (FAILED(m_pStore->OpenEntry(folder.cb, reinterpret_cast<LPENTRYID>(folder.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                                   &unk)) ||
        !unk)
        return false;
    auto* f = static_cast<IMAPIFolder*>(unk);
    IMAPITable* table = nullptr;
    bool complete = false;
    if (SUCCEEDED(f->GetContentsTable(0, &table)) && table) {
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_MESSAGE_CLASS_W}};
        if (SUCCEEDED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0))) {
            for (;;) {
                CRowSetHolder rows;
                if (FAILED(table->QueryRows(1, 0, &rows)) || !rows.Get()) break;  // the listing ends in a failure
                if (rows->cRows == 0) {
                    complete = true;
                    break;
                }
                const SRow& row = rows->aRow[0];
                if (row.cValues < 2 || PROP_TYPE(row.lpProps[0].ulPropTag) != PT_BINARY ||
                    PROP_TYPE(row.lpProps[1].ulPropTag) != PT_UNICODE || !row.lpProps[1].Value.lpszW ||
                    lstrcmpiW(row.lpProps[1].Value.lpszW, kNoteClass) != 0)
                    continue;
                auto blob = std::make_unique<CEntryIdBlob>();
                blob->Assign(row.lpProps[0].Value.bin.cb, row.lpProps[0].Value.bin.lpb);
                if (blob->IsEmpty()) break;
                found.push_back(std::move(blob));
            }
        }
        table->Release();
    }
    f->Release();
    return complete;
}

HRESULT CNotifyWindow::ClassifyMessage(ULONG cbEntryId, LPENTRYID entryId, const SBinary* parent, ULONG* status,
                                       ULONG* folderTag) {
    *status = 0;
    *folderTag = 0;
    IMAPISession* session = m_session.Session();
    if (!session) return E_FAIL;
    ULONG type = 0;
    IUnknown* unk = nullptr;
    HRESULT hr = session->OpenEntry(cbEntryId, entryId, nullptr, MAPI_BEST_ACCESS, &type, &unk);
    if (FAILED(hr) || !unk) return FAILED(hr) ? hr : E_FAIL;
    auto* msg = static_cast<IMessage*>(unk);
    SizedSPropTagArray(2, tags) = {parent ? 1u : 2u, {PR_MSG_STATUS, PR_PARENT_ENTRYID}};
    ULONG count = 0;
    CMapiBufferHolder<SPropValue> vals;
    if (SUCCEEDED(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &vals)) && vals.Get()) {
        if (count > 0 && PROP_TYPE(vals.Get()[0].ulPropTag) == PT_LONG) *status = vals.Get()[0].Value.ul;
        const SBinary* where = parent;
        if (!where && count > 1 && PROP_TYPE(vals.Get()[1].ulPropTag) == PT_BINARY) where = &vals.Get()[1].Value.bin;
        if (where) {
            for (int i : {WF_INBOX, WF_OUTBOX, WF_DELETED}) {
                if (m_folders[i].lpb && SameEntryId(m_folders[i].cb, reinterpret_cast<LPENTRYID>(m_folders[i].lpb),
                                                    where->cb, reinterpret_cast<LPENTRYID>(where->lpb))) {
                    *folderTag = kFolderTags[i];
                    break;
                }
            }
        }
    }
    msg->Release();
    return hr;
}

HRESULT CNotifyWindow::FindMessageRecord(ULONG cbEntryId, LPENTRYID entryId, CEOID* record) {
    *record = 0;
    HANDLE h = m_dbMessages.Handle();
    CRecordBuffer buf;
    CEPROPID id = CHGPROP_ENTRYID;
    // Reads the record the handle stands on, learns it, and tells whether
    // it holds the message (then it is known under the message's bytes as
    // well); false when it cannot be read.
    auto readHere = [&](bool* holds) {
        *holds = false;
        if (FAILED(buf.Read(m_dbMessages, &id, 1))) return false;
        const CEPROPVAL* v = buf.FindPropVal(CHGPROP_ENTRYID);
        *holds = v && SameEntryId(v->val.blob.dwCount, reinterpret_cast<LPENTRYID>(v->val.blob.lpb), cbEntryId, entryId);
        m_messageRecords.Learn(v ? v->val.blob.dwCount : 0, v ? v->val.blob.lpb : nullptr, buf.Oid(), false);
        if (*holds) m_messageRecords.Learn(cbEntryId, entryId, buf.Oid(), true);
        return true;
    };
    auto readAt = [&](CEOID rec, bool* holds) {
        return CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, rec, 0, nullptr) == rec && readHere(holds);
    };

    if (m_messageRecords.Complete()) {
        bool holds = false;
        bool stale = false;
        // A record known under other bytes may hold it too, and is the
        // answer when it comes first.
        const CEOID known = m_messageRecords.Find(cbEntryId, entryId);
        const std::vector<CEOID> unconfirmed(m_messageRecords.Unconfirmed().begin(),
                                             m_messageRecords.Unconfirmed().lower_bound(known ? known : ~CEOID(0)));
        for (CEOID rec : unconfirmed) {
            if (!readAt(rec, &holds)) {
                stale = true;
                break;
            }
            if (holds) {
                *record = rec;
                return S_OK;
            }
        }
        if (known && !stale) {
            if (readAt(known, &holds) && holds) {
                *record = known;
                return S_OK;
            }
            stale = true;
        }
        // Otherwise, if at all, among the records newer than every known one.
        const CEOID newest = m_messageRecords.Newest();
        CEOID rec = 0;
        if (!stale) {
            rec = newest ? CeSeekDatabaseEx(h, CEDB_SEEK_CEOID, newest, 0, nullptr) : SeekFirstRecord(m_dbMessages);
            stale = newest && rec != newest;
        }
        if (!stale) {
            if (newest) rec = SeekNextRecord(m_dbMessages);
            bool read = true;
            for (; rec; rec = SeekNextRecord(m_dbMessages)) {
                if (!readHere(&holds)) {
                    read = false;
                    break;
                }
                if (holds) {
                    *record = buf.Oid();
                    return S_OK;
                }
            }
            if (read && WalkReachedEnd()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
            // A scan that stopped on a failure tells nothing: the event is
            // dropped, and the next lookup walks the whole database.
            const DWORD e = GetLastError();
            m_messageRecords.Clear();
            return e && e != ERROR_NO_MORE_ITEMS ? HRESULT_FROM_WIN32(e) : E_FAIL;
        }
        // A record the index knows went, or holds something else now: the
        // index no longer tells the whole database.
    }

    // The whole database, in order: the first record that holds the message
    // is the answer; every record is learned on the way.
    m_messageRecords.Clear();
    bool unread = false;
    for (CEOID rec = SeekFirstRecord(m_dbMessages); rec; rec = SeekNextRecord(m_dbMessages)) {
        bool holds = false;
        if (!readHere(&holds)) {
            unread = true;
            continue;
        }
        if (holds && !*record) *record = buf.Oid();
    }
    const DWORD e = GetLastError();
    if (e == ERROR_NO_MORE_ITEMS && !unread) m_messageRecords.SetComplete(true);
    if (*record) return S_OK;
    // Only a walk that compared every record may say "no record"
    // (ERROR_NO_MORE_ITEMS); a record that could not be read, or a walk that
    // stopped on a failure, may have hidden the one looked for.
    if (e == ERROR_NO_MORE_ITEMS && unread) return E_FAIL;
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

HRESULT CNotifyWindow::BuildMessageChangeDb() {
    m_messageRecords.Clear();
    CChangeDb::Create(CHGDB_MESSAGES, 0, nullptr, 0, nullptr, m_volume.VolumeId());
    m_dbMessages.Open(CHGDB_MESSAGES, 0, 0, m_volume.VolumeId());
    if (!m_dbMessages.IsOpen()) return E_FAIL;
    if (!m_pStore) return S_OK;

    // The rebuild runs under the Message mutex, so a provider starting at
    // the same time never loses a record it writes meanwhile. The sink is
    // advised before the folders are listed, so a message that arrives
    // during the rebuild is not missed: its notification waits for the
    // mutex and finds the rebuilt database.
    CChangeDbLock lock(m_hMessageMutex);
    AdviseStore();

    SizedSPropTagArray(WF_COUNT, tags) = {WF_COUNT, {kFolderTags[0], kFolderTags[1], kFolderTags[2], kFolderTags[3]}};
    ULONG count = 0;
    CMapiBufferHolder<SPropValue> vals;
    EntryList found;
    // Records are condemned only against complete listings: a listing that
    // ends in a failure (or a store whose folders cannot be read) condemns
    // nothing.
    bool complete = SUCCEEDED(m_pStore->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &vals)) &&
                    vals.Get();
    for (ULONG i = 0; complete && i < count && i < WF_COUNT; ++i) {
        const SPropValue& v = vals.Get()[i];
        if (PROP_TYPE(v.ulPropTag) != PT_BINARY) continue;  // missing: that folder is not watched
        if (FAILED(m_folders[i].Assign(v.Value.bin))) {
            if (i != WF_TOP) complete = false;
            continue;
        }
        if (i != WF_TOP && !EnumFolderMessages(m_folders[i], found)) complete = false;
    }

    // Messages are given new records only after a walk that saw every
    // record: one that could not be read, or a walk that stopped on a
    // failure, may hold a message still on the list, which would then have
    // two records.
    bool walked = true;
    // A record almost always holds the very bytes that the listing gave for
    // its message: those are matched through an index, and the session's
    // comparison is asked only about the others, so a boot stays linear in
    // the number of messages whatever order their records are in.
    auto key = [](const BYTE* bytes, ULONG cb) { return std::string_view(reinterpret_cast<const char*>(bytes), cb); };
    std::unordered_map<std::string_view, EntryList::iterator> byBytes;
    for (auto it = found.begin(); it != found.end(); ++it) byBytes.emplace(key((*it)->Bytes(), (*it)->Count()), it);
    std::vector<CEOID> condemned;
    CRecordBuffer buf;
    for (CEOID rec = SeekFirstRecord(m_dbMessages);; rec = SeekNextRecord(m_dbMessages)) {
        if (!rec) {
            if (!WalkReachedEnd()) walked = false;
            break;
        }
        if (FAILED(buf.Read(m_dbMessages, nullptr, 0))) {
            walked = false;
            continue;
        }
        const CEPROPVAL* v = buf.FindPropVal(CHGPROP_ENTRYID);
        // Known under its own bytes, and confirmed once matched to a listed
        // message, whose bytes are the store's.
        m_messageRecords.Learn(v ? v->val.blob.dwCount : 0, v ? v->val.blob.lpb : nullptr, buf.Oid(), false);
        if (!v) continue;  // records without an entry identifier are left alone
        // A match takes the message off the list; the record keeps its state.
        auto hit = byBytes.find(key(v->val.blob.lpb, v->val.blob.dwCount));
        if (hit != byBytes.end()) {
            auto it = hit->second;
            byBytes.erase(hit);
            found.erase(it);
            m_messageRecords.Learn(v->val.blob.dwCount, v->val.blob.lpb, buf.Oid(), true);
            continue;
        }
        bool matched = false;
        for (auto it = found.begin(); it != found.end(); ++it) {
            if (SameEntryId(v->val.blob.dwCount, reinterpret_cast<LPENTRYID>(v->val.blob.lpb), (*it)->Count(),
                            reinterpret_cast<LPENTRYID>((*it)->Bytes()))) {
                auto indexed = byBytes.find(key((*it)->Bytes(), (*it)->Count()));
                if (indexed != byBytes.end() && indexed->second == it) byBytes.erase(indexed);
                m_messageRecords.Learn((*it)->Count(), (*it)->Bytes(), buf.Oid(), true);
                found.erase(it);
                matched = true;
                break;
            }
        }
        if (!matched && complete) condemned.push_back(buf.Oid());
    }
    buf.Release();
    for (CEOID rec : condemned)
        if (CeDeleteRecord(m_dbMessages.Handle(), rec)) m_messageRecords.Forget(rec);
    // Lookups may trust the index only after a walk that read every record.
    m_messageRecords.SetComplete(walked);

    if (!walked) found.clear();
    for (const auto& msg : found) {
        ULONG status = 0, folder = 0;
        // A message that cannot be opened or read gets state 0.
        ClassifyMessage(msg->Count(), reinterpret_cast<LPENTRYID>(msg->Bytes()), nullptr, &status, &folder);
        CEPROPVAL rec[2] = {};
        rec[0].propid = CHGPROP_STATE;
        rec[0].val.uiVal = chgstate::ClassifyMessage(folder, status);
        rec[1].propid = CHGPROP_ENTRYID;
        rec[1].val.blob.dwCount = msg->Count();
        rec[1].val.blob.lpb = msg->Bytes();
        CEOID id = 0;
        m_dbMessages.WriteRecord(&id, 2, rec);
        m_messageRecords.Learn(msg->Count(), msg->Bytes(), id, true);
    }
    return S_OK;
}

ULONG CNotifyWindow::OnStoreNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) {
    CChangeDbLock lock(m_hMessageMutex);
    if (!lock.Owned()) return 0;  // only a failed wait drops the batch
    // The window may have let go of the store meanwhile.
    if (!m_sink.m_pOwner.load() || !m_pStore || !lpNotifications) return 0;

    for (ULONG i = 0; i < cNotif; ++i) {
        const NOTIFICATION& n = lpNotifications[i];
        if (!(n.ulEventType & kWatchedEvents) || n.info.obj.ulObjType != MAPI_MESSAGE) continue;
        const OBJECT_NOTIFICATION& obj = n.info.obj;
        CEOID rec = 0;
        HRESULT found = FindMessageRecord(obj.cbEntryID, obj.lpEntryID, &rec);
        // A lookup that failed drops the event: taking it for "no record"
        // would give the message a second record.
        if (FAILED(found) && found != HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)) continue;
        if (n.ulEventType & fnevObjectDeleted) {
            if (rec && CeDeleteRecord(m_dbMessages.Handle(), rec)) m_messageRecords.Forget(rec);
            continue;
        }
        const CMapiBinary& top = m_folders[WF_TOP];
        ULONG equal = 0;
        IMAPISession* session = m_session.Session();
        if (!session || !top.lpb || !obj.lpParentID ||
            FAILED(session->CompareEntryIDs(top.cb, reinterpret_cast<LPENTRYID>(top.lpb), obj.cbParentID,
                                            obj.lpParentID, 0, &equal)) ||
            equal)
            continue;
        SBinary parent = {obj.cbParentID, reinterpret_cast<LPBYTE>(obj.lpParentID)};
        ULONG status = 0, folder = 0;
        if (FAILED(ClassifyMessage(obj.cbEntryID, obj.lpEntryID, &parent, &status, &folder))) continue;
        if (rec) {
            CEPROPVAL v{};
            v.propid = CHGPROP_STATE;
            v.val.uiVal = chgstate::ClassifyMessage(folder, status);
            m_dbMessages.WriteRecord(&rec, 1, &v);
        } else if (IsWatchedTag(folder)) {
            CEPROPVAL vals[2] = {};
            vals[0].propid = CHGPROP_STATE;
            vals[0].val.uiVal = chgstate::kChangedForBoth;
            vals[1].propid = CHGPROP_ENTRYID;
            vals[1].val.blob.dwCount = obj.cbEntryID;
            vals[1].val.blob.lpb = reinterpret_cast<LPBYTE>(obj.lpEntryID);
            CEOID id = 0;
            m_dbMessages.WriteRecord(&id, 2, vals);
            m_messageRecords.Learn(obj.cbEntryID, obj.lpEntryID, id, true);
        }
    }
    CeFlushDBVol(m_volume.VolumeId());
    return 0;
}
