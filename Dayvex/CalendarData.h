// CCalendarData: everything the manager holds of one calendar file (the
// records' maps, the calendar-level kept lines and the VCALENDAR header), with
// the lookups that the checksum, the writer, the recurrence walks and the
// items need. The manager owns one of these; the reader fills it, the writer
// turns it back into text.
#pragma once

#include "Appointment.h"
#include "Bstr.h"
#include "RecurrencePattern.h"
#include "VTimeZone.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using CAppointmentMap = CKeyedMap<CAppointment>;
using CTimeZoneMap = CKeyedMap<CVTimeZone>;

// The pattern map, which also knows which UIDs own a pattern, so that
// whether an appointment recurs is one lookup, and finds a pattern by its
// key with one hash lookup (a key of the map is found only by its very
// text, so the answer is the map's). The owner (uid) of a stored pattern
// changes only through insert_or_assign.
class CPatternMap {
public:
    using Map = CKeyedMap<CRecurrencePattern>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    CPatternMap() = default;
    CPatternMap(const CPatternMap& other);
    CPatternMap(CPatternMap&&) noexcept = default;  // the map's elements stay where they are
    CPatternMap& operator=(const CPatternMap& other);
    CPatternMap& operator=(CPatternMap&&) noexcept = default;
    virtual ~CPatternMap() = default;

    const_iterator begin() const noexcept { return m_map.begin(); }
    const_iterator end() const noexcept { return m_map.end(); }
    iterator begin() noexcept { return m_map.begin(); }
    iterator end() noexcept { return m_map.end(); }
    size_t size() const noexcept { return m_map.size(); }
    bool empty() const noexcept { return m_map.empty(); }
    void clear() noexcept;
    iterator find(const CBstr& key);
    const_iterator find(const CBstr& key) const;
    size_t erase(const CBstr& key);
    // Inserts or replaces the pattern under key.
    // (The key is copied before the pattern is taken.)
    iterator insert_or_assign(const CBstr& key, CRecurrencePattern&& pattern);
    iterator insert_or_assign(const CBstr& key, const CRecurrencePattern& pattern) {
        return insert_or_assign(key, CRecurrencePattern(pattern));
    }
    std::pair<iterator, bool> emplace(const CBstr& key, const CRecurrencePattern& pattern);
    // Whether some stored pattern's uid is this one.
    bool HasOwner(const CBstr& uid) const;

private:
    struct CTextHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>()(s); }
    };
    // The elements of the map, hashed and compared by their keys' text.
    struct CElementHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>()(s); }
        size_t operator()(const iterator& it) const noexcept { return (*this)(it->first.View()); }
    };
    struct CElementEqual {
        using is_transparent = void;
        static std::u16string_view Text(std::u16string_view s) noexcept { return s; }
        static std::u16string_view Text(const iterator& it) noexcept { return it->first.View(); }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return Text(a) == Text(b);
        }
    };
    void Forget(std::u16string_view uid) noexcept;
    void IndexAll();
    Map m_map;
    // uid -> how many patterns it owns
    std::unordered_map<std::u16string, size_t, CTextHash, std::equal_to<>> m_owners;
    std::unordered_set<iterator, CElementHash, CElementEqual> m_byKey;
};

// Encodings of a calendar file (the byte-order mark decides).
enum : LONG { ENCODING_UTF8 = 0, ENCODING_UTF16LE = 1 };

class CCalendarData {
public:
    CCalendarData() = default;
    CCalendarData(const CCalendarData&) = default;
    CCalendarData(CCalendarData&&) noexcept = default;
    CCalendarData& operator=(const CCalendarData&) = default;
    CCalendarData& operator=(CCalendarData&&) noexcept = default;
    virtual ~CCalendarData() = default;

    CAppointmentMap masters;     // appointments and tasks, by UID
    CAppointmentMap exceptions;  // exception appointments, by their own UID
    CPatternMap patterns;        // recurrence rules, by key
    CTimeZoneMap timeZones;      // VTIMEZONE blocks, by TZID
    std::vector<CBstr> keptLines;  // calendar-level lines, whole, in order
    CBstr version, prodId, calScale, method;
    LONG encoding = ENCODING_UTF8;

    // Empties the four maps and the kept lines (the header values stay).
    void Clear() noexcept;
    // VERSION "2.0", PRODID "-//Microsoft Corporation//Windows Calendar 1.0//EN",
    // CALSCALE "GREGORIAN", METHOD "PUBLISH"; empties the kept lines.
    void SetDefaultHeader();

    // The appointment under uid in the master map, else the exception map;
    // null when neither holds it.
    const CAppointment* FindItemByUid(const CBstr& uid) const;
    CAppointment* FindItemByUid(const CBstr& uid);
    const CAppointment* FindMaster(const CBstr& uid) const;
    CAppointment* FindMaster(const CBstr& uid);
    const CAppointment* FindException(const CBstr& uid) const;
    const CRecurrencePattern* FindPattern(const CBstr& key) const;
    CRecurrencePattern* FindPattern(const CBstr& key);
    // The pattern of a master: the one under its patternKey, when the master
    // counts as recurring (IsRecurring) and that key is in the map.
    const CRecurrencePattern* PatternOf(const CAppointment& master) const;
    // An appointment is recurring when some pattern's uid equals its uid.
    bool IsRecurring(const CAppointment& appointment) const { return patterns.HasOwner(appointment.uid); }

    // End of a load: links every exception appointment to its master (the
    // master's SEQUENCE becomes the larger one, and the master's pattern gets
    // a not-deleted exception record under DateKey of the RECURRENCE-ID).
    // The reader leaves the place of each one's block in unlinked; what no
    // pattern names afterwards keeps it there, signed (see CAppointment).
    void LinkExceptions();
};
