/*
 * Holds the built-in time zone records and writes them into the registry of each new hive. A
 * static initializer registers a callback for hive creation, which runs SeedTimeZones with faults
 * suspended. Seeding creates one key per record and fills it with three texts and a 44-byte binary
 * value, which TimeZoneTzi lays out through the small Put helpers. The lookup functions read the
 * same constant table and do not touch the registry.
 */
#include "timezones/TimeZoneTable.h"

#include <qb/faults.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <win/registry.h>

#include <string>

namespace qb {
namespace {

const TimeZoneRecord kZones[] = {
#include "../../data/timezones_table.inc"
};

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutWord(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void PutLong(BYTE* p, LONG v) {
    // Shifting the unsigned form keeps negative values well defined: -60 becomes C4 FF FF FF.
    DWORD u = static_cast<DWORD>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(u >> (8 * i));
}

void PutSystemTime(BYTE* p, const SYSTEMTIME& t) {
    const WORD w[8] = {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
    for (int i = 0; i < 8; ++i) PutWord(p + 2 * i, w[i]);
}

LONG SetText(HKEY key, const char16_t* name, const char16_t* text) {
    // REG_SZ data is counted in bytes with its terminator, so "UTC" is stored as 8 bytes.
    size_t n = WLen(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>((n + 1) * sizeof(char16_t)));
}

// Every new hive gets the zones. These writes are the platform's own, not
// the system's: a fault armed for the registry is left for the system.
const bool kSeedRegistered = [] {
    OnHiveCreated([](Machine&) {
        FaultsSuspended own;
        SeedTimeZones();
    });
    return true;
}();

}  // namespace

const TimeZoneRecord* TimeZoneTable(size_t* count) {
    if (count) *count = sizeof kZones / sizeof kZones[0];
    return kZones;
}

const TimeZoneRecord* FindTimeZoneRecord(std::u16string_view key) {
    // A linear search in table order; the first match wins, and the pointer stays valid because
    // the table is static.
    for (const TimeZoneRecord& z : kZones)
        if (EqualsNoCase(z.key, key)) return &z;
    return nullptr;
}

// Three 4-byte biases fill bytes 0 to 11, then two 16-byte dates start at 12 and 28, which makes
// 44.
void TimeZoneTzi(const TimeZoneRecord& zone, BYTE tzi[44]) {
    PutLong(tzi, zone.bias);
    PutLong(tzi + 4, zone.standardBias);
    PutLong(tzi + 8, zone.daylightBias);
    PutSystemTime(tzi + 12, zone.standardDate);
    PutSystemTime(tzi + 28, zone.daylightDate);
}

LONG SeedTimeZones() {
    (void)kSeedRegistered;
    HKEY zones = nullptr;
    LONG err = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTimeZonesKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &zones,
                               nullptr);
    if (err != ERROR_SUCCESS) return err;
    // Keeps the first error only. The loop goes on after a failure, so one bad zone does not keep
    // the others out.
    LONG first = ERROR_SUCCESS;
    for (const TimeZoneRecord& z : kZones) {
        HKEY key = nullptr;
        err = RegCreateKeyExW(zones, z.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (err == ERROR_SUCCESS) {
            BYTE tzi[44];
            TimeZoneTzi(z, tzi);
            // All four values are attempted before any result is looked at.
            LONG e[4] = {SetText(key, u"Display", z.display), SetText(key, u"Std", z.std),
                         SetText(key, u"Dlt", z.dlt), RegSetValueExW(key, u"TZI", 0, REG_BINARY, tzi, sizeof tzi)};
            for (LONG x : e)
                if (x != ERROR_SUCCESS && first == ERROR_SUCCESS) first = x;
            RegCloseKey(key);
        } else if (first == ERROR_SUCCESS) {
            first = err;
        }
    }
    RegCloseKey(zones);
    return first;
}

}  // namespace qb
