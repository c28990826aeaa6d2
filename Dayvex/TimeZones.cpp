/*
 * Connects iCalendar time zones with the zones in the Windows registry. A TZID here is a zone's
 * display name without its "(UTC...)" prefix, so most lookups enumerate the zone keys, work out
 * each display name and compare it without regard to case. From the key that matches, the binary
 * TZI value and the Std and Dlt names become either a TIME_ZONE_INFORMATION or the content lines
 * of a VTIMEZONE block. The other direction parses a block from a calendar file and stores its
 * lines as text, keyed by TZID, in the same map that registry-built blocks join. The only state
 * kept between calls is a process-wide, locked table from TZID to key name.
 */
#include "TimeZones.h"

#include "DateFunctions.h"
#include "IcsSyntax.h"

#include <qb/resources.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

const WCHAR kTimeZonesKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";
constexpr DWORD kMaxKeyName = 260;
// Three 4-byte biases and two 16-byte SYSTEMTIME values: 3 * 4 + 2 * 16 = 44.
constexpr DWORD kTziSize = 44;

// An open registry key, closed when the holder goes.
class CRegKey {
public:
    // Not copyable, since two holders of one handle would close it twice. Open must be called at
    // most once on a holder: it overwrites m_key without closing an earlier handle.
    CRegKey() = default;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    virtual ~CRegKey() {
        if (m_key) RegCloseKey(m_key);
    }
    LONG Open(HKEY parent, const WCHAR* name) { return RegOpenKeyExW(parent, name, 0, KEY_READ, &m_key); }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A text value as stored: REG_SZ and REG_EXPAND_SZ are taken as they are;
// a value of another type reads as success with no text.
LONG ReadText(HKEY key, const WCHAR* name, std::u16string& text) {
    // Cleared before anything can fail, so callers may reuse one string for several values and
    // ignore the result: a missing value leaves no text from the previous read.
    text.clear();
    DWORD type = 0, size = 0;
    LONG err = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (err != ERROR_SUCCESS) return err;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_SUCCESS;
    // The two extra zero bytes keep the buffer non-empty even for a value of size 0. If the value
    // grows between the two queries, the second one fails and its error is returned.
    std::vector<BYTE> buffer(size + 2, 0);
    DWORD got = size;
    err = RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &got);
    if (err != ERROR_SUCCESS) return err;
    // A registry string may be stored with or without its terminator, so the loop ends at the
    // first null or at the returned size, whichever comes first. An odd last byte is dropped by
    // the division.
    size_t units = got / 2;
    for (size_t i = 0; i < units; ++i) {
        char16_t c = static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return ERROR_SUCCESS;
}

// The 44-byte TZI value into a zeroed buffer (a missing or short value
// leaves zeros). True when the whole value was there.
bool ReadTzi(HKEY key, BYTE (&tzi)[kTziSize]) {
    std::memset(tzi, 0, sizeof tzi);
    DWORD type = 0, size = sizeof tzi;
    // Read into a separate buffer, so that a value of the wrong type or length never leaves part
    // of itself in tzi.
    BYTE buffer[kTziSize] = {};
    LONG err = RegQueryValueExW(key, u"TZI", nullptr, &type, buffer, &size);
    if (err != ERROR_SUCCESS || type != REG_BINARY || size < kTziSize) return false;
    std::memcpy(tzi, buffer, sizeof tzi);
    return true;
}

// Little-endian, assembled unsigned so that no shift reaches a sign bit. The bytes C4 FF FF FF
// give 0xFFFFFFC4, which is -60.
LONG GetLong(const BYTE* p) {
    return static_cast<LONG>(static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
                             (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24));
}

// The eight words are stored in the member order of SYSTEMTIME: year, month, day of week, day,
// hour, minute, second, milliseconds.
SYSTEMTIME GetSystemTime16(const BYTE* p) {
    WORD w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<WORD>(p[2 * i] | (p[2 * i + 1] << 8));
    return SYSTEMTIME{w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
}

// TZI bytes: Bias, StandardBias, DaylightBias, StandardDate, DaylightDate.
void TziToStructure(const BYTE (&tzi)[kTziSize], TIME_ZONE_INFORMATION* info) {
    info->Bias = GetLong(tzi);
    info->StandardBias = GetLong(tzi + 4);
    info->DaylightBias = GetLong(tzi + 8);
    info->StandardDate = GetSystemTime16(tzi + 12);
    info->DaylightDate = GetSystemTime16(tzi + 28);
}

// Cuts the name to 31 units, so the 32-unit field always ends in a null, and zeroes the rest so
// nothing of an earlier name remains.
void CopyName(const std::u16string& text, WCHAR (&field)[32]) {
    size_t n = text.size() < 31 ? text.size() : 31;
    for (size_t i = 0; i < n; ++i) field[i] = text[i];
    for (size_t i = n; i < 32; ++i) field[i] = 0;
}

// The shell's indirect-string loader, which its library exports by ordinal
// only.
HRESULT LoadIndirectString(const WCHAR* source, WCHAR* out, UINT size) {
    HMODULE shell = LoadLibraryW(QB_SHLWAPI_MODULE);
    if (!shell) return E_FAIL;
    auto load = reinterpret_cast<PFN_SHLoadIndirectString>(
        GetProcAddress(shell, MAKEINTRESOURCEA(QB_ORDINAL_SHLoadIndirectString)));
    // The module may be freed right after the call because the result is in the caller's buffer
    // and the function pointer is not kept.
    HRESULT hr = load ? load(source, out, size, nullptr) : E_FAIL;
    FreeLibrary(shell);
    return hr;
}

// Everything up to and including the first ')' and the blanks after it go.
std::u16string TzidOfDisplayName(const std::u16string& display) {
    // "(UTC+01:00) Berlin" gives "Berlin". A name without ')' is its own TZID.
    size_t paren = display.find(u')');
    if (paren == std::u16string::npos) return display;
    size_t i = paren + 1;
    while (i < display.size() && (display[i] == u' ' || display[i] == u'\t')) ++i;
    return display.substr(i);
}

// Prefers MUI_Display, a reference to a resource string, and falls back to the plain Display text
// when that value is missing, cannot be resolved or resolves to nothing. Every lookup goes through
// here, so TZIDs written and TZIDs searched for are derived in the same way.
HRESULT DisplayNameOf(HKEY zones, const WCHAR* keyName, std::u16string& tzid) {
    CRegKey zone;
    if (zone.Open(zones, keyName) != ERROR_SUCCESS) return E_INVALIDARG;
    std::u16string text, mui;
    if (ReadText(zone.Get(), u"MUI_Display", mui) == ERROR_SUCCESS && !mui.empty()) {
        WCHAR resolved[MAX_PATH] = {};
        if (SUCCEEDED(LoadIndirectString(mui.c_str(), resolved, MAX_PATH))) text = resolved;
    }
    if (text.empty()) ReadText(zone.Get(), u"Display", text);
    if (text.empty()) return E_INVALIDARG;
    tzid = TzidOfDisplayName(text);
    return S_OK;
}

// Calls fn(keyName) for the subkeys of the Time Zones key in enumeration
// order until it returns true. False when the key cannot be opened.
template <class Fn>
bool ForEachZoneKey(Fn fn) {
    CRegKey zones;
    if (zones.Open(HKEY_LOCAL_MACHINE, kTimeZonesKey) != ERROR_SUCCESS) return false;
    for (DWORD index = 0;; ++index) {
        WCHAR name[kMaxKeyName + 1];
        // Reset on every turn: the call takes the buffer size including the terminator and
        // replaces it with the length of the name found. Any error, not only the end of the list,
        // stops the enumeration.
        DWORD length = kMaxKeyName + 1;
        if (RegEnumKeyExW(zones.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        name[length < kMaxKeyName ? length : kMaxKeyName] = 0;
        if (fn(zones.Get(), name)) break;
    }
    return true;
}

bool ValidTime(const SYSTEMTIME& t) { return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60; }

// In a yearly transition wDay is not a date but the week of the month, 1 to 5, where 5 means the
// last. A month of 0, which marks a zone without a transition, fails here.
bool ValidTransition(const SYSTEMTIME& t) {
    return t.wMonth >= 1 && t.wMonth <= 12 && t.wDayOfWeek <= 6 && t.wDay >= 1 && t.wDay <= 5 && ValidTime(t);
}

// Needs a transition that passed ValidTransition, as wDayOfWeek indexes the table. Month 3, week
// 5, day 0 gives RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3; week 5 becomes -1 because many months
// have no fifth such weekday.
std::u16string RuleLine(const SYSTEMTIME& t) {
    static const char16_t* const kDays[7] = {u"SU", u"MO", u"TU", u"WE", u"TH", u"FR", u"SA"};
    std::u16string line(u"RRULE:FREQ=YEARLY;BYDAY=");
    std::string week = t.wDay >= 5 ? "-1" : std::to_string(t.wDay);
    line.append(week.begin(), week.end());
    line += kDays[t.wDayOfWeek];
    line += u";BYMONTH=";
    std::string month = std::to_string(t.wMonth);
    line.append(month.begin(), month.end());
    return line;
}

// The lines hold only what stands inside the block. The TZID is kept apart in zone.tzid, and the
// enclosing BEGIN and END of VTIMEZONE are not added.
void AddLine(CVTimeZone& zone, std::u16string_view text) { zone.lines.emplace_back(text); }

}  // namespace

HRESULT GetTimeZoneDisplayName(std::u16string_view keyName, CBstr& tzid) {
    CRegKey zones;
    if (zones.Open(HKEY_LOCAL_MACHINE, kTimeZonesKey) != ERROR_SUCCESS) return E_INVALIDARG;
    // Copied because a view need not end in a null, which the registry call requires.
    std::u16string key(keyName), text;
    HRESULT hr = DisplayNameOf(zones.Get(), key.c_str(), text);
    if (SUCCEEDED(hr)) tzid = text;
    return hr;
}

namespace {

// The display-name search, remembered for the process: a TZID found once
// names its key for as long as that key's display name still gives the
// TZID (it is read again each time), so that the puts and opens of one zone
// do not read every zone's display name each time. A TZID that names no
// zone is searched for every time (a zone may come).
class CZoneKeys {
public:
    bool Find(std::u16string_view tzid, std::u16string& keyName) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_keys.find(Folded(tzid));
        if (it == m_keys.end()) return false;
        // Copied while the lock is held, since a Remember on another thread may replace the
        // string.
        keyName = it->second;
        return true;
    }
    void Remember(std::u16string_view tzid, std::u16string_view keyName) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_keys[Folded(tzid)] = std::u16string(keyName);
    }

private:
    // TZIDs compare without regard to ASCII case.
    static std::u16string Folded(std::u16string_view tzid) {
        std::u16string folded(tzid);
        for (char16_t& c : folded) c = AsciiUpper(c);
        return folded;
    }
    std::mutex m_lock;
    std::unordered_map<std::u16string, std::u16string> m_keys;
};

CZoneKeys& ZoneKeys() {
    // A local static, so it is built on first use and only once even when threads race.
    static CZoneKeys keys;
    return keys;
}

}  // namespace

// Checks the remembered key first and falls back to a full scan when it no longer opens or its
// display name has changed. The scan takes the first match in enumeration order, and Remember then
// overwrites the stale entry. On failure keyName is left alone.
HRESULT FindTimeZoneKey(std::u16string_view tzid, CBstr& keyName) {
    if (tzid.empty()) return E_INVALIDARG;
    std::u16string remembered;
    if (ZoneKeys().Find(tzid, remembered)) {
        CRegKey zones;
        std::u16string text;
        if (zones.Open(HKEY_LOCAL_MACHINE, kTimeZonesKey) == ERROR_SUCCESS &&
            SUCCEEDED(DisplayNameOf(zones.Get(), remembered.c_str(), text)) && EqualsNoCase(text, tzid)) {
            keyName = remembered;
            return S_OK;
        }
    }
    bool found = false;
    ForEachZoneKey([&](HKEY zones, const WCHAR* name) {
        std::u16string text;
        if (SUCCEEDED(DisplayNameOf(zones, name, text)) && EqualsNoCase(text, tzid)) {
            keyName = CBstr(name);
            found = true;
        }
        return found;
    });
    if (found) ZoneKeys().Remember(tzid, keyName.View());
    return found ? S_OK : E_INVALIDARG;
}

// Searches a UTF-16LE text with a byte order mark, one "name, tab, key name" per line. Only the
// first tab separates; a later one belongs to the key name. A match is returned at the CR or LF
// that ends its line, so the last line needs one too. For CR LF the LF merely ends an empty line.
HRESULT LookupOlsonName(const BYTE* map, DWORD size, std::u16string_view olsonName, CBstr& keyName) {
    if (!map || size < 4 || map[0] != 0xFF || map[1] != 0xFE) return E_INVALIDARG;
    const size_t units = size / 2;
    std::u16string field;
    bool marked = false, inFirst = true;
    // Starts at 1 to skip the byte order mark.
    for (size_t i = 1; i < units; ++i) {
        char16_t c = static_cast<char16_t>(map[2 * i] | (map[2 * i + 1] << 8));
        if (c == u'\t' && inFirst) {
            marked = EqualsNoCase(field, olsonName);
            field.clear();
            inFirst = false;
        } else if (c == u'\r' || c == u'\n') {
            if (marked && !inFirst) {
                keyName = field;
                return S_OK;
            }
            field.clear();
            inFirst = true;
            marked = false;
        } else {
            // A field of more than 259 units ends the whole search, even if a later line would
            // match.
            if (field.size() >= kMaxKeyName - 1) return E_INVALIDARG;
            field.push_back(c);
        }
    }
    return E_INVALIDARG;
}

HRESULT GetTimeZoneFromId(HINSTANCE resourceModule, std::u16string_view tzid, TIME_ZONE_INFORMATION* tzi) {
    HRSRC found = FindResourceW(resourceModule, MAKEINTRESOURCEW(IDR_OLSON_MAP), RT_RCDATA);
    HGLOBAL loaded = found ? LoadResource(resourceModule, found) : nullptr;
    const BYTE* map = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    // With no resource the map is null and the size 0, and the overload below then does without
    // the table. Resource memory stays with its module, so nothing is freed here.
    DWORD size = map ? SizeofResource(resourceModule, found) : 0;
    return GetTimeZoneFromId(map, size, tzid, tzi);
}

// Three outcomes: S_OK with the zone's data; E_INVALIDARG with tzi untouched when a map with a
// byte order mark does not give the name; otherwise E_INVALIDARG with the machine's own zone in
// tzi. The last covers a missing map and a key that cannot be opened, so a caller must not take
// filled data for success.
HRESULT GetTimeZoneFromId(const BYTE* map, DWORD mapSize, std::u16string_view tzid, TIME_ZONE_INFORMATION* tzi) {
    if (!tzi) return E_POINTER;
    CBstr key;
    if (FAILED(FindTimeZoneKey(tzid, key))) {
        // Names that other calendar programs write: the tz database's. A
        // name the map lacks leaves the caller's structure as it was.
        if (map && mapSize >= 2 && map[0] == 0xFF && map[1] == 0xFE) {
            if (FAILED(LookupOlsonName(map, mapSize, tzid, key))) return E_INVALIDARG;
        }
    }
    if (!key.IsEmpty()) {
        CRegKey zones, zone;
        if (zones.Open(HKEY_LOCAL_MACHINE, kTimeZonesKey) == ERROR_SUCCESS &&
            zone.Open(zones.Get(), key.Data()) == ERROR_SUCCESS) {
            BYTE raw[kTziSize];
            ReadTzi(zone.Get(), raw);  // a missing or short value gives zeros
            TziToStructure(raw, tzi);
            std::u16string text;
            ReadText(zone.Get(), u"Std", text);
            CopyName(text, tzi->StandardName);
            ReadText(zone.Get(), u"Dlt", text);
            CopyName(text, tzi->DaylightName);
            return S_OK;
        }
    }
    GetTimeZoneInformation(tzi);
    return E_INVALIDARG;
}

namespace {

// The key name of the machine's zone: its StandardName; empty when none.
std::u16string MachineZoneKeyName() {
    TIME_ZONE_INFORMATION tzi{};
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) return {};
    // Bounded by the array size, as a name that fills all 32 units has no terminator.
    size_t n = 0;
    while (n < 32 && tzi.StandardName[n]) ++n;
    return std::u16string(tzi.StandardName, n);
}

}  // namespace

CBstr GetMachineTimeZoneId() {
    std::u16string key = MachineZoneKeyName();
    CBstr tzid;
    if (key.empty() || FAILED(GetTimeZoneDisplayName(key, tzid))) return CBstr();
    return tzid;
}

// Turns a "week n, weekday w" transition into the date of its first occurrence. A year of 0 counts
// as 2000, and a month of 0 gives January 1 with the time kept. For month 3, week 5, Sunday,
// 02:00: March 1, 2000 is a Wednesday (3), so the first Sunday is 1 + (0 - 3 + 7) % 7 = 5, and
// steps of 7 reach 26, giving 20000326T020000.
HRESULT FormatTransitionStart(const SYSTEMTIME& transition, CBstr& text) {
    const SYSTEMTIME& t = transition;
    if (t.wMonth > 12 || !ValidTime(t)) return E_INVALIDARG;
    LONG year = t.wYear ? t.wYear : 2000;
    LONG month = 1, day = 1;
    if (t.wMonth != 0) {
        if (t.wDayOfWeek > 6) return E_INVALIDARG;
        month = t.wMonth;
        SYSTEMTIME first{};
        first.wYear = static_cast<WORD>(year);
        first.wMonth = static_cast<WORD>(month);
        first.wDay = 1;
        DATE d;
        // The round trip through DATE is there to fill in first.wDayOfWeek, which the next step
        // uses.
        if (!SystemTimeToDate(first, &d) || !DateToSystemTime(d, &first)) return E_INVALIDARG;
        LONG firstMatch = 1 + (t.wDayOfWeek - first.wDayOfWeek + 7) % 7;
        LONG last = DaysInMonth(month, year);
        if (t.wDay >= 1 && t.wDay <= 4) {
            // Stays within every month: the first match is at most 7, so week 4 is at most day 28.
            day = firstMatch + 7 * (t.wDay - 1);
        } else {
            // Week 5, like any value outside 1 to 4, means the last such weekday of the month.
            day = firstMatch;
            while (day + 7 <= last) day += 7;
        }
    }
    std::u16string out;
    auto put = [&out](LONG v, int width) {
        std::string s = std::to_string(v);
        for (int i = static_cast<int>(s.size()); i < width; ++i) out.push_back(u'0');
        out.append(s.begin(), s.end());
    };
    put(year, 4);
    put(month, 2);
    put(day, 2);
    out.push_back(u'T');
    put(t.wHour, 2);
    put(t.wMinute, 2);
    put(t.wSecond, 2);
    text = out;
    return S_OK;
}

// 330 gives +0530 and -30 gives -0030; zero takes '+'. The sign is written separately because -30
// / 60 would lose it, and the 64-bit type lets even the smallest LONG be negated.
CBstr FormatUtcOffset(LONG minutesEast) {
    long long m = minutesEast;
    std::u16string out(1, m >= 0 ? u'+' : u'-');
    unsigned long long a = m < 0 ? static_cast<unsigned long long>(-m) : static_cast<unsigned long long>(m);
    std::string hh = std::to_string(a / 60), mm = std::to_string(a % 60);
    if (hh.size() < 2) hh.insert(0, 2 - hh.size(), '0');
    if (mm.size() < 2) mm.insert(0, 1, '0');
    out.append(hh.begin(), hh.end());
    out.append(mm.begin(), mm.end());
    return CBstr(out);
}

// Both transitions must be usable. With only one, the zone is treated as having standard time all
// year.
bool HasDaylightSaving(const TIME_ZONE_INFORMATION& tzi) noexcept {
    return ValidTransition(tzi.StandardDate) && ValidTransition(tzi.DaylightDate);
}

void AppendVTimeZoneLines(const TIME_ZONE_INFORMATION& tzi, std::u16string_view stdName,
                          std::u16string_view dltName, CVTimeZone& zone) {
    const bool dst = HasDaylightSaving(tzi);
    // Windows defines UTC = local time + bias, while iCalendar offsets count east of UTC, hence
    // the negation. With Bias -60, StandardBias 0 and DaylightBias -60, standard is +0100 and
    // daylight +0200.
    const LONG standardOffset = -(tzi.Bias + tzi.StandardBias);
    const LONG daylightOffset = -(tzi.Bias + tzi.DaylightBias);
    CBstr text;
    AddLine(zone, u"BEGIN:STANDARD");
    // Without daylight saving the block has no transition at all: it starts
    // on January 1, 2000 and goes from the standard offset to itself.
    SYSTEMTIME start = tzi.StandardDate;
    // A date with month 0 keeps its year and time. Any other, even a valid one whose daylight
    // partner is not, is replaced by zeros, which format as 20000101T000000.
    if (!dst) {
        SYSTEMTIME plain{};
        if (start.wMonth == 0 && ValidTime(start)) {
            plain.wYear = start.wYear;
            plain.wHour = start.wHour;
            plain.wMinute = start.wMinute;
            plain.wSecond = start.wSecond;
        }
        start = plain;
    }
    if (FAILED(FormatTransitionStart(start, text))) text = u"20000101T000000";
    AddLine(zone, u"DTSTART:" + std::u16string(text.View()));
    if (dst) AddLine(zone, RuleLine(tzi.StandardDate));
    FormatEscapedProperty(u"TZNAME", stdName, text);
    AddLine(zone, text.View());
    // TZOFFSETFROM is the offset in force just before the block starts, so standard time comes
    // from the daylight offset and the DAYLIGHT block below has the two the other way round.
    AddLine(zone, u"TZOFFSETFROM:" + std::u16string(FormatUtcOffset(dst ? daylightOffset : standardOffset).View()));
    AddLine(zone, u"TZOFFSETTO:" + std::u16string(FormatUtcOffset(standardOffset).View()));
    AddLine(zone, u"END:STANDARD");
    if (!dst) return;
    AddLine(zone, u"BEGIN:DAYLIGHT");
    FormatTransitionStart(tzi.DaylightDate, text);
    AddLine(zone, u"DTSTART:" + std::u16string(text.View()));
    AddLine(zone, RuleLine(tzi.DaylightDate));
    FormatEscapedProperty(u"TZNAME", dltName, text);
    AddLine(zone, text.View());
    AddLine(zone, u"TZOFFSETFROM:" + std::u16string(FormatUtcOffset(standardOffset).View()));
    AddLine(zone, u"TZOFFSETTO:" + std::u16string(FormatUtcOffset(daylightOffset).View()));
    AddLine(zone, u"END:DAYLIGHT");
}

namespace {

// The block of the zone under the key name, with the given TZID; false
// when the key cannot be opened.
bool BuildFromKey(HKEY zones, const WCHAR* name, std::u16string_view tzid, CVTimeZone& zone) {
    CRegKey key;
    if (key.Open(zones, name) != ERROR_SUCCESS) return false;
    BYTE raw[kTziSize];
    // A zone without a whole TZI value still gets a block: the zeros mean no daylight saving and
    // an offset of +0000.
    ReadTzi(key.Get(), raw);
    TIME_ZONE_INFORMATION tzi{};
    TziToStructure(raw, &tzi);
    std::u16string stdName, dltName;
    ReadText(key.Get(), u"Std", stdName);
    ReadText(key.Get(), u"Dlt", dltName);
    // Keeps the caller's spelling of the TZID, which may differ in case from the display name, so
    // that it matches the references in the calendar.
    zone.tzid = tzid;
    AppendVTimeZoneLines(tzi, stdName, dltName, zone);
    return true;
}

}  // namespace

HRESULT BuildVTimeZone(std::u16string_view tzid, CVTimeZone& zone) {
    if (tzid.empty()) return E_INVALIDARG;
    bool built = false;
    ForEachZoneKey([&](HKEY zones, const WCHAR* name) {
        std::u16string text;
        if (FAILED(DisplayNameOf(zones, name, text)) || !EqualsNoCase(text, tzid)) return false;
        built = BuildFromKey(zones, name, tzid, zone);
        // False when a matching key could not be opened, in which case the enumeration goes on to
        // the remaining keys.
        return built;
    });
    return built ? S_OK : E_INVALIDARG;
}

HRESULT BuildMachineVTimeZone(CVTimeZone& zone) {
    std::u16string keyName = MachineZoneKeyName(), tzid;
    CRegKey zones;
    if (keyName.empty() || zones.Open(HKEY_LOCAL_MACHINE, kTimeZonesKey) != ERROR_SUCCESS ||
        FAILED(DisplayNameOf(zones.Get(), keyName.c_str(), tzid)))
        return E_INVALIDARG;
    return BuildFromKey(zones.Get(), keyName.c_str(), tzid, zone) ? S_OK : E_INVALIDARG;
}

// Reads lines up to END:VTIMEZONE, a calendar-level line or the end of the file, and stores what
// it has in each case; it never reports failure. The stored lines always have balanced BEGIN and
// END pairs.
HRESULT ParseVTimeZone(CContentReader& file, CCalendarData& data) {
    CVTimeZone zone;
    std::u16string line;
    std::vector<std::u16string> open;  // STANDARD / DAYLIGHT sub-blocks
    for (;;) {
        // Taken before the read, so that a line belonging to the calendar can be handed back by
        // seeking to its start.
        size_t mark = file.Position();
        if (FAILED(file.ReadLine(line))) {
            if (file.AtEnd()) break;
            // A line that cannot be read is skipped; only the end of the file stops the loop.
            continue;
        }
        // A lone CR is text only in an item's text values (see the reader).
        std::erase(line, u'\r');
        if (line.empty()) continue;
        if (StartsNoCase(line, u"END:VTIMEZONE")) break;
        // A line of the calendar level: the block was not terminated.
        if (IsCalendarLevelLine(line)) {
            file.Seek(mark);
            break;
        }
        if (StartsNoCase(line, u"TZID")) {
            size_t colon = line.find(u':');
            if (colon != std::u16string::npos) UnescapeText(WStrView(line).substr(colon + 1), zone.tzid);
            continue;
        }
        CLineParts parts = SplitContentLine(line);
        if (EqualsNoCase(parts.name, u"BEGIN")) {
            open.emplace_back(ComponentName(line));
        } else if (EqualsNoCase(parts.name, u"END")) {
            // An END must name the innermost open block, or it is dropped. After BEGIN:STANDARD,
            // an END:DAYLIGHT is left out and STANDARD stays open.
            if (open.empty() || !EqualsNoCase(ComponentName(line), open.back())) continue;  // closes nothing
            open.pop_back();
        }
        zone.lines.emplace_back(line);
    }
    // Closes what is still open, innermost first, to restore the nesting.
    while (!open.empty()) {
        zone.lines.emplace_back(u"END:" + open.back());
        open.pop_back();
    }
    // Copied before the zone is moved into the map. A second block with the same TZID replaces the
    // first.
    CBstr key = zone.tzid;
    data.timeZones.insert_or_assign(std::move(key), std::move(zone));
    return S_OK;
}

// Makes sure the calendar has a block for the TZID. One already there, such as one read from the
// file, is kept as it is; otherwise it is built from the registry, and a failed build adds nothing
// to the map.
HRESULT RegisterTimeZone(CCalendarData& data, std::u16string_view tzid) {
    if (tzid.empty()) return E_INVALIDARG;
    CBstr key(tzid);
    if (data.timeZones.find(key) != data.timeZones.end()) return S_OK;
    CVTimeZone zone;
    HRESULT hr = BuildVTimeZone(tzid, zone);
    if (SUCCEEDED(hr)) data.timeZones.insert_or_assign(std::move(key), std::move(zone));
    return hr;
}
