#include "CalendarData.h"

void CCalendarData::Clear() noexcept {
    masters.clear();
    exceptions.clear();
    patterns.clear();
    timeZones.clear();
    keptLines.clear();
}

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

bool CCalendarData::IsRecurring(const CAppointment& appointment) const {
    // The pattern under the appointment's own key is nearly always the one;
    // the search over the whole map is the rule.
    if (const CRecurrencePattern* p = FindPattern(appointment.patternKey))
        if (BstrEqual(p->uid, appointment.uid)) return true;
    for (const auto& entry : patterns)
        if (BstrEqual(entry.second.uid, appointment.uid)) return true;
    return false;
}

const CRecurrencePattern* CCalendarData::PatternOf(const CAppointment& master) const {
    if (master.isException || master.patternKey.IsEmpty()) return nullptr;
    const CRecurrencePattern* p = FindPattern(master.patternKey);
    if (!p) return nullptr;
    if (!BstrEqual(p->uid, master.uid) && !IsRecurring(master)) return nullptr;
    return p;
}

void CCalendarData::LinkExceptions() {
    for (auto& entry : exceptions) {
        const CAppointment& ex = entry.second;
        CAppointment* master = FindMaster(ex.masterUid);
        if (!master) continue;
        // A newer exception raises its master's SEQUENCE.
        if (ex.sequence > master->sequence) master->sequence = ex.sequence;
        CRecurrencePattern* pattern = FindPattern(master->patternKey);
        if (!pattern) continue;
        CAppException record;
        record.masterUid = master->uid;
        record.deleted = VARIANT_FALSE;
        record.recurrenceId = ex.recurrenceId;
        record.tzid = ex.tzRecurrenceId;
        record.uid = ex.uid;
        pattern->exceptions.insert_or_assign(DateKey(ex.recurrenceId), std::move(record));
    }
}
