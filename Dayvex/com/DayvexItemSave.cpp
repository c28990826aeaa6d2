// Save and Delete of every item type: how an item's copy goes back into the
// manager's maps, and what a delete removes. Both set the manager's
// Modified flag; nothing reaches the file before CommitChanges.
#include "DayvexItem.h"
#include "DayvexManager.h"

// ---- Appointments and tasks ------------------------------------------------------------

template <>
HRESULT CDayvexItem<CAppointment>::DoSave() {
    CAppointment& copy = m_value;
    if (copy.uid.IsEmpty()) return E_FAIL;
    CCalendarData& data = m_pManager->Data();
    // The maps receive this second copy; the item keeps its own, which takes over just the new
    // stamp and sequence at the end.
    CAppointment stored(copy);  // everything that may fail for memory comes first
    stored.dtStamp = CurrentUtcDate();
    if (stored.isException == VARIANT_FALSE) {
        // An entry with the same UID is replaced. Tasks land here as well, since only isException
        // is asked.
        data.masters[stored.uid] = stored;
    } else {
        if (CAppointment* master = data.FindMaster(stored.masterUid)) {
            CRecurrencePattern* pattern = data.FindPattern(master->patternKey);
            // The pattern holds one record for each occurrence date, under the same key that the
            // exception item's DoSave and DoDelete use. A record is added here only when the date
            // has none.
            CBstr key = DateKey(stored.recurrenceId);
            if (pattern && pattern->exceptions.find(key) == pattern->exceptions.end()) {
                CAppException record;
                record.masterUid = stored.masterUid;
                record.deleted = VARIANT_FALSE;
                record.recurrenceId = stored.recurrenceId;
                record.tzid = stored.tzRecurrenceId;
                record.uid = stored.uid;
                pattern->exceptions.emplace(std::move(key), std::move(record));
            }
            // An exception without a number takes the next one of its master: with the master at
            // 3, both become 4. The number is copied back to the item below, so saving the same
            // item again keeps 4.
            if (stored.sequence == 0) stored.sequence = ++master->sequence;
            master->dtStamp = stored.dtStamp;
        }
        data.exceptions[stored.uid] = stored;
    }
    copy.dtStamp = stored.dtStamp;
    copy.sequence = stored.sequence;
    m_pManager->SetModified();
    return S_OK;
}

template <>
HRESULT CDayvexItem<CAppointment>::DoDelete() {
    const CAppointment& copy = m_value;
    // DoSave refuses an item without a UID, so there is nothing to remove and the delete succeeds.
    if (copy.uid.IsEmpty()) return S_OK;
    CCalendarData& data = m_pManager->Data();
    if (copy.isException == VARIANT_FALSE) {
        // The master goes; its pattern and exceptions stay, reachable from no master.
        data.masters.erase(copy.uid);
    } else {
        CAppointment* master = data.FindMaster(copy.masterUid);
        CRecurrencePattern* pattern = master ? data.FindPattern(master->patternKey) : nullptr;
        if (pattern) {
            // The occurrence stays deleted instead of coming back as the rule makes it.
            CAppException& record = pattern->exceptions[DateKey(copy.recurrenceId)];
            // The subscript above creates the record when the date has none, so the fields are
            // filled in here rather than the flag alone.
            record.deleted = VARIANT_TRUE;
            record.uid = copy.uid;
            record.masterUid = copy.masterUid;
            record.recurrenceId = copy.recurrenceId;
            record.tzid = copy.tzRecurrenceId;
        }
        data.exceptions.erase(copy.uid);
    }
    m_pManager->SetModified();
    return S_OK;
}

// ---- Attendees ---------------------------------------------------------------------

template <>
HRESULT CDayvexItem<CAttendee>::DoSave() {
    if (m_value.ownerUid.IsEmpty() || m_value.mailto.IsEmpty()) return E_FAIL;
    if (CAppointment* owner = m_pManager->Data().FindItemByUid(m_value.ownerUid)) {
        CAttendee stored(m_value);
        // The mail address is the key: saving an attendee with an address the owner already has
        // replaces that entry.
        owner->attendees[stored.mailto] = std::move(stored);
        owner->dtStamp = CurrentUtcDate();
    }
    m_pManager->SetModified();
    return S_OK;
}

template <>
HRESULT CDayvexItem<CAttendee>::DoDelete() {
    if (m_value.ownerUid.IsEmpty() || m_value.mailto.IsEmpty()) return E_FAIL;
    if (CAppointment* owner = m_pManager->Data().FindItemByUid(m_value.ownerUid))
        owner->attendees.erase(m_value.mailto);
    m_pManager->SetModified();
    return S_OK;
}

// ---- Recurrence patterns --------------------------------------------------------------

template <>
HRESULT CDayvexItem<CRecurrencePattern>::DoSave() {
    if (m_value.uid.IsEmpty()) return E_FAIL;
    CCalendarData& data = m_pManager->Data();
    CAppointment* owner = data.FindItemByUid(m_value.uid);
    if (owner) {
        // A new pattern gets its key here. The item keeps it, so a later save of the same item
        // uses it again.
        if (m_value.key.IsEmpty()) {
            CBstr key;
            HRESULT hr = NewUid(key);
            if (FAILED(hr)) return hr;
            m_value.key = std::move(key);
        }
        CRecurrencePattern stored(m_value);
        // Taken now because stored is moved into the map below and its key cannot be relied on
        // afterwards.
        CBstr ownerKey(stored.key);
        DATE now = CurrentUtcDate();
        // The owner's earlier pattern gives way to this one.
        if (!owner->patternKey.IsEmpty()) data.patterns.erase(owner->patternKey);
        // Has to follow the erase: on a second save the old and the new key are equal, and erasing
        // last would remove the pattern just stored.
        data.patterns.insert_or_assign(ownerKey, std::move(stored));
        owner->patternKey = std::move(ownerKey);
        owner->dtStamp = now;
    }
    m_pManager->SetModified();
    return owner ? S_OK : E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<CRecurrencePattern>::DoDelete() {
    if (m_value.uid.IsEmpty()) return E_FAIL;
    CCalendarData& data = m_pManager->Data();
    if (CAppointment* owner = data.FindItemByUid(m_value.uid)) {
        // The owner stays as a single appointment, while the replacements that name it go with the
        // pattern. Since erase returns the next iterator, the loop advances by itself only when
        // nothing was removed.
        for (auto it = data.exceptions.begin(); it != data.exceptions.end();) {
            if (it->second.masterUid == owner->uid) it = data.exceptions.erase(it);
            else ++it;
        }
        if (!owner->patternKey.IsEmpty()) data.patterns.erase(owner->patternKey);
        owner->patternKey.Empty();
    }
    m_pManager->SetModified();
    return S_OK;
}

// ---- Exceptions ----------------------------------------------------------------------

template <>
HRESULT CDayvexItem<CAppException>::DoSave() {
    if (m_value.masterUid.IsEmpty() || m_value.uid.IsEmpty()) return E_FAIL;
    CCalendarData& data = m_pManager->Data();
    CAppointment* master = data.FindItemByUid(m_value.masterUid);
    if (master) {
        if (CRecurrencePattern* pattern = data.FindPattern(master->patternKey)) {
            CAppException stored(m_value);
            // Unlike the save of an exception appointment, this overwrites a record already held
            // for the date, so a changed deleted flag takes effect.
            pattern->exceptions[DateKey(stored.recurrenceId)] = std::move(stored);
            master->dtStamp = CurrentUtcDate();
        }
    }
    m_pManager->SetModified();
    return master ? S_OK : E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<CAppException>::DoDelete() {
    if (m_value.masterUid.IsEmpty()) return E_FAIL;
    CCalendarData& data = m_pManager->Data();
    if (CAppointment* master = data.FindItemByUid(m_value.masterUid)) {
        // With both the replacement and the record gone, the occurrence comes back as the rule
        // makes it. Deleting the replacement through its own appointment item leaves a record
        // marked deleted instead.
        data.exceptions.erase(m_value.uid);
        if (CRecurrencePattern* pattern = data.FindPattern(master->patternKey))
            pattern->exceptions.erase(DateKey(m_value.recurrenceId));
    }
    m_pManager->SetModified();
    return S_OK;
}

// ---- Time zones ------------------------------------------------------------------------

template <>
HRESULT CDayvexItem<TIME_ZONE_INFORMATION>::DoSave() {
    return E_NOTIMPL;
}

template <>
HRESULT CDayvexItem<TIME_ZONE_INFORMATION>::DoDelete() {
    return E_NOTIMPL;
}
