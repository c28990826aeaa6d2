// The service's own index of "_notif_TRMSG": which records hold which
// message, by the message's entry identifier. The database has no sort
// order (the provider and the setup library open the same database, as it
// is defined), so without this every notification would read the whole
// database to find one record, and a first synchronization, whose every
// message is new, would read it once per message.
//
// Records are given object identifiers in increasing order and never again.
// So once the service has seen every record (the rebuild at its start does),
// it knows each record up to the newest it saw, and a record it does not
// know can only be newer: a message that none of the known records holds is
// looked for among the newer ones alone (those the provider wrote since),
// which it learns on the way. A record the index names is checked before it
// is used; one that went, or no longer holds the message, sends the service
// back to a walk of the whole database, which makes the index whole again.
//
// Lookups go by the bytes of the identifier as the message store gives it
// (in its notifications and listings). A record is "confirmed" once it is
// known under the store's bytes for its message: it was made from them,
// matched to them, or found holding them. The comparison of identifiers
// ignores some bytes (flags), so a record that is not confirmed might hold a
// message under other bytes: a message the index does not find is compared
// with those records too, before the newer ones are looked at. So the index
// always gives the record that a walk in object-identifier order gives: the
// first that holds the message.
#pragma once

#include <device/cedb.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class CMessageRecordIndex {
public:
    CMessageRecordIndex() = default;
    virtual ~CMessageRecordIndex() = default;
    CMessageRecordIndex(const CMessageRecordIndex&) = delete;
    CMessageRecordIndex& operator=(const CMessageRecordIndex&) = delete;

    // The first record known under these bytes, or 0.
    CEOID Find(ULONG cbEntryId, const void* entryId) const;
    // A record seen under these bytes (in a walk, a scan of the newer
    // records, or made); `confirmed` when they are the store's bytes for its
    // message. A record without an entry identifier (null) counts only for
    // the newest.
    void Learn(ULONG cbEntryId, const void* entryId, CEOID record, bool confirmed);
    // A record that went.
    void Forget(CEOID record);
    // The records not confirmed, in order.
    const std::set<CEOID>& Unconfirmed() const { return m_unconfirmed; }
    // The newest record seen: the newer ones are those not known.
    CEOID Newest() const { return m_newest; }
    // Whether every record up to the newest is known (after a walk of the
    // whole database that read every record).
    bool Complete() const { return m_complete; }
    void SetComplete(bool complete) { m_complete = complete; }
    // Forgets everything (the index is then not complete).
    void Clear();

private:
    std::unordered_map<std::string, std::set<CEOID>> m_records;
    std::map<CEOID, std::vector<std::string>> m_keys;
    std::set<CEOID> m_unconfirmed;
    CEOID m_newest = 0;
    bool m_complete = false;
};
