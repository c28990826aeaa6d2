/*
 * Stores the records of one calendar and answers lookups by key and UID. The pattern map keeps
 * three structures in step: an ordered map holds the patterns, a hash set of iterators into it
 * finds them by key text, and a count per uid tells which appointments recur. Adding and removing
 * patterns therefore goes through its own methods, which update all three. Once a load has filled
 * the maps, LinkExceptions joins exception appointments to their masters' patterns, which
 * PatternOf then hands out.
 */
#include "CalendarData.h"

#include <algorithm>
#include <unordered_set>

// The index is rebuilt, not copied: the other map's index holds iterators into the other map's
// elements.
CPatternMap::CPatternMap(const CPatternMap& other) : m_map(other.m_map), m_owners(other.m_owners) { IndexAll(); }

CPatternMap& CPatternMap::operator=(const CPatternMap& other) {
    if (this != &other) {
        // The copy is finished before this map is touched, so a failed allocation leaves the old
        // contents; the move then cannot throw.
        CPatternMap copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void CPatternMap::IndexAll() {
    m_byKey.clear();
    m_byKey.reserve(m_map.size());
    for (auto it = m_map.begin(); it != m_map.end(); ++it) m_byKey.insert(it);
}

CPatternMap::iterator CPatternMap::find(const CBstr& key) {
    auto found = m_byKey.find(key.View());
    return found == m_byKey.end() ? m_map.end() : *found;
}

CPatternMap::const_iterator CPatternMap::find(const CBstr& key) const {
    auto found = m_byKey.find(key.View());
    return found == m_byKey.end() ? m_map.end() : const_iterator(*found);
}

void CPatternMap::clear() noexcept {
    m_byKey.clear();
    m_map.clear();
    m_owners.clear();
}

// A uid leaves the table when its count reaches 0, so HasOwner need only test for presence. With
// two patterns of one uid, the first removal takes 2 to 1 and the appointment still recurs.
void CPatternMap::Forget(std::u16string_view uid) noexcept {
    auto owner = m_owners.find(uid);
    if (owner != m_owners.end() && --owner->second == 0) m_owners.erase(owner);
}

size_t CPatternMap::erase(const CBstr& key) {
    auto it = find(key);
    if (it == m_map.end()) return 0;
    Forget(it->second.uid.View());
    // Must come before the map's erase: the index hashes the element's key through the iterator,
    // which has to be still valid.
    m_byKey.erase(it);
    m_map.erase(it);
    return 1;
}

CPatternMap::iterator CPatternMap::insert_or_assign(const CBstr& key, CRecurrencePattern&& pattern) {
    CCollatedKey k = m_map.KeyFor(key.View());
    auto it = m_map.lower_bound(k);
    const bool replace = it != m_map.end() && it->first == k;
    // Counted first: a failure below leaves nothing uncounted.
    auto counted = m_owners.find(pattern.uid.View());
    if (counted != m_owners.end())
        ++counted->second;
    else
        counted = m_owners.emplace(std::u16string(pattern.uid.View()), 1).first;
    // The new uid was counted before the old one is forgotten, so replacing a pattern by one of
    // the same owner goes 1, 2, 1 and never drops the entry. The element and its key stay in
    // place, so the index needs no change.
    if (replace) {
        Forget(it->second.uid.View());
        it->second = std::move(pattern);
        return it;
    }
    iterator stored;
    try {
        stored = m_map.emplace_hint(it, std::move(k), std::move(pattern));
    } catch (...) {
        // Undone through counted, since pattern may already have been moved from.
        if (--counted->second == 0) m_owners.erase(counted);
        throw;
    }
    try {
        m_byKey.insert(stored);
    } catch (...) {
        // The uid is read from the stored element, so it is forgotten before that element is
        // erased.
        Forget(stored->second.uid.View());
        m_map.erase(stored);
        throw;
    }
    return stored;
}

std::pair<CPatternMap::iterator, bool> CPatternMap::emplace(const CBstr& key, const CRecurrencePattern& pattern) {
    auto it = find(key);
    // A pattern already under the key is kept as it is, and the new one is not even copied.
    if (it != m_map.end()) return {it, false};
    return {insert_or_assign(key, pattern), true};
}

bool CPatternMap::HasOwner(const CBstr& uid) const { return m_owners.find(uid.View()) != m_owners.end(); }

void CCalendarData::Clear() noexcept {
    masters.clear();
    exceptions.clear();
    patterns.clear();
    timeZones.clear();
    keptLines.clear();
}

// The maps and the encoding are left alone; use Clear to empty the maps.
void CCalendarData::SetDefaultHeader() {
    keptLines.clear();
    version = u"2.0";
    prodId = u"-//Microsoft Corporation//Windows Calendar 1.0//EN";
    calScale = u"GREGORIAN";
    method = u"PUBLISH";
}

const CAppointment* CCalendarData::FindMaster(const CBstr& uid) const {
    auto it = masters.find(uid);
    return it == masters.end() ? nullptr : &it->second;
}

CAppointment* CCalendarData::FindMaster(const CBstr& uid) {
    auto it = masters.find(uid);
    return it == masters.end() ? nullptr : &it->second;
}

const CAppointment* CCalendarData::FindException(const CBstr& uid) const {
    auto it = exceptions.find(uid);
    return it == exceptions.end() ? nullptr : &it->second;
}

const CAppointment* CCalendarData::FindItemByUid(const CBstr& uid) const {
    if (const CAppointment* a = FindMaster(uid)) return a;
    return FindException(uid);
}

CAppointment* CCalendarData::FindItemByUid(const CBstr& uid) {
    if (CAppointment* a = FindMaster(uid)) return a;
    auto it = exceptions.find(uid);
    return it == exceptions.end() ? nullptr : &it->second;
}

const CRecurrencePattern* CCalendarData::FindPattern(const CBstr& key) const {
    auto it = patterns.find(key);
    return it == patterns.end() ? nullptr : &it->second;
}

CRecurrencePattern* CCalendarData::FindPattern(const CBstr& key) {
    auto it = patterns.find(key);
    return it == patterns.end() ? nullptr : &it->second;
}

const CRecurrencePattern* CCalendarData::PatternOf(const CAppointment& master) const {
    if (master.isException || master.patternKey.IsEmpty()) return nullptr;
    const CRecurrencePattern* p = FindPattern(master.patternKey);
    if (!p) return nullptr;
    // A pattern that names this master proves by itself that it recurs, which saves the owner
    // lookup. If the key leads to a pattern of another uid, it still counts, provided that some
    // stored pattern names this master.
    if (p->uid != master.uid && !IsRecurring(master)) return nullptr;
    return p;
}

void CCalendarData::LinkExceptions() {
    // In the order of the file (their own keys are random): of two overrides
    // of one day, the later one is linked, whatever the keys.
    std::vector<CAppointment*> inFileOrder;
    inFileOrder.reserve(exceptions.size());
    for (auto& entry : exceptions) inFileOrder.push_back(&entry.second);
    // The sign only tells whether the master was found, so the order uses the magnitude.
    auto place = [](const CAppointment* a) { return a->unlinked < 0 ? -a->unlinked : a->unlinked; };
    std::stable_sort(inFileOrder.begin(), inFileOrder.end(),
                     [&](const CAppointment* a, const CAppointment* b) { return place(a) < place(b); });
    std::unordered_set<CAppointment*> linkedNow;  // kept at their place until the end
    for (CAppointment* linked : inFileOrder) {
        CAppointment& ex = *linked;
        CAppointment* master = FindMaster(ex.masterUid);
        if (!master) {
            // Positive means no master; the negative value set below stands until the end of the
            // run shows that the exception is linked.
            ex.unlinked = place(linked);
            continue;
        }
        ex.unlinked = -place(linked);
        // A newer exception raises its master's SEQUENCE.
        if (ex.sequence > master->sequence) master->sequence = ex.sequence;
        CRecurrencePattern* pattern = FindPattern(master->patternKey);
        // The master's SEQUENCE has been raised by now even if there is no rule to link to; the
        // exception keeps its negative place.
        if (!pattern) continue;
        CAppException record;
        record.masterUid = master->uid;
        record.deleted = VARIANT_FALSE;
        record.recurrenceId = ex.recurrenceId;
        record.tzid = ex.tzRecurrenceId;
        record.uid = ex.uid;
        CCollatedKey day = pattern->exceptions.KeyFor(DateKey(ex.recurrenceId).View());
        auto at = pattern->exceptions.lower_bound(day);
        // A record for the day is overwritten, whether it was a deletion or an earlier override.
        // With two overrides of one day at unlinked 3 and 6, the first is linked, then the second
        // takes over its record: they end with -3 and 0.
        if (at != pattern->exceptions.end() && at->first == day) {
            // The occurrence an earlier override of that day had: that one
            // is unlinked again.
            if (!at->second.deleted) {
                auto earlier = exceptions.find(at->second.uid);
                if (earlier != exceptions.end()) linkedNow.erase(&earlier->second);
            }
            at->second = std::move(record);
        } else {
            pattern->exceptions.emplace_hint(at, std::move(day), std::move(record));
        }
        linkedNow.insert(linked);
    }
    // Cleared only now, because an override pushed out by a later one still needs its place.
    for (CAppointment* linked : linkedNow) linked->unlinked = 0;
}
