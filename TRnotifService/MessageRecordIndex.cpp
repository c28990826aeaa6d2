/*
 * Keeps two maps that mirror each other, identifier bytes to records and record to identifiers, so
 * that a lookup goes one way and a removal the other. Learn and Forget must change both together.
 */
#include "MessageRecordIndex.h"

#include <algorithm>

namespace {
std::string Key(ULONG cbEntryId, const void* entryId) {
    // Built with an explicit length, so zero bytes inside an identifier count.
    return std::string(static_cast<const char*>(entryId), cbEntryId);
}
}  // namespace

CEOID CMessageRecordIndex::Find(ULONG cbEntryId, const void* entryId) const {
    if (!entryId) return 0;
    auto it = m_records.find(Key(cbEntryId, entryId));
    // The set is ordered, so its first element is the lowest record.
    return it == m_records.end() || it->second.empty() ? 0 : *it->second.begin();
}

void CMessageRecordIndex::Learn(ULONG cbEntryId, const void* entryId, CEOID record, bool confirmed) {
    if (!record) return;
    if (record > m_newest) m_newest = record;
    if (!entryId) return;
    std::string key = Key(cbEntryId, entryId);
    std::vector<std::string>& keys = m_keys[record];
    // Taken before the key is added: only a record seen for the first time can become unconfirmed,
    // so a later unconfirmed sighting does not undo a confirmation.
    const bool known = !keys.empty();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        m_records[key].insert(record);
        keys.push_back(std::move(key));
    }
    if (confirmed)
        m_unconfirmed.erase(record);
    else if (!known)
        m_unconfirmed.insert(record);
}

void CMessageRecordIndex::Forget(CEOID record) {
    auto it = m_keys.find(record);
    if (it != m_keys.end()) {
        for (const std::string& key : it->second) {
            auto holders = m_records.find(key);
            if (holders == m_records.end()) continue;
            holders->second.erase(record);
            if (holders->second.empty()) m_records.erase(holders);
        }
        m_keys.erase(it);
    }
    m_unconfirmed.erase(record);
    // The newest record went: the newest known one stands in for it, so that
    // the records after it are still looked at.
    if (record == m_newest) m_newest = m_keys.empty() ? 0 : m_keys.rbegin()->first;
}

void CMessageRecordIndex::Clear() {
    m_records.clear();
    m_keys.clear();
    m_unconfirmed.clear();
    m_newest = 0;
    m_complete = false;
}
