/*
 * Computes a 16-bit checksum over the contents of an appointment or a recurrence pattern. One
 * running value passes through the fields in a fixed order, and nested records start from the
 * value reached so far and hand theirs back. ItemCrc and PatternCrc call each other, with a depth
 * limit to end cycles. Reordering, adding or dropping a field changes the checksum of unchanged
 * data.
 */
#include "Checksum.h"

#include <cstring>

// One byte of a CRC with polynomial 0x1021, highest bit first, worked out bit by bit without a
// table. The byte is mixed with the high half of crc, and the remainder with the low half moved
// up. For crc 0 and byte 1, the set bit reaches 0x8000 in the last round, so the result is 0x1021.
WORD Crc16Step(BYTE b, WORD crc) {
    unsigned t = ((static_cast<unsigned>(crc) >> 8) ^ b) << 8;
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) {
        if ((r ^ t) & 0x8000)
            r = ((r << 1) ^ 0x1021) & 0xFFFF;
        else
            r = (r << 1) & 0xFFFF;
        t <<= 1;
    }
    return static_cast<WORD>(((static_cast<unsigned>(crc) << 8) ^ r) & 0xFFFF);
}

// No bytes give start back, and a result can serve as the start for the next piece, as if both
// were one run.
WORD Crc16(WORD start, const BYTE* data, size_t length) {
    WORD crc = start;
    for (size_t i = 0; i < length; ++i) crc = Crc16Step(data[i], crc);
    return crc;
}

namespace {

// A master whose pattern names the master itself as the appointment of an
// occurrence would fold itself for ever; the fold goes no deeper than a
// master, its pattern and the appointments of its exceptions.
constexpr int kMaxDepth = 4;

class CCrcFold {
public:
    explicit CCrcFold(WORD start) : m_crc(start) {}
    WORD Value() const { return m_crc; }

    void Bytes(const void* p, size_t n) { m_crc = Crc16(m_crc, static_cast<const BYTE*>(p), n); }
    void String(const CBstr& s) { String(s.View()); }
    void String(std::u16string_view s) {
        // UTF-16 code units, low byte first; nothing at all for an empty string.
        for (WCHAR c : s) {
            m_crc = Crc16Step(static_cast<BYTE>(c & 0xFF), m_crc);
            m_crc = Crc16Step(static_cast<BYTE>(c >> 8), m_crc);
        }
    }
    void Date(DATE d) {
        BYTE b[8];
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        // Taken by shifts, so the bytes go in low first whatever the machine's order; 1.0 enters
        // as six zero bytes, then F0, 3F.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<BYTE>(bits >> (8 * i));
        Bytes(b, 8);
    }
    // The raw value counts, not its truth: VARIANT_TRUE enters as FF FF, while a 1 would enter as
    // 01 00.
    void Flag(VARIANT_BOOL f) {
        BYTE b[2] = {static_cast<BYTE>(f & 0xFF), static_cast<BYTE>((f >> 8) & 0xFF)};
        Bytes(b, 2);
    }
    void Int32(LONG v) {
        BYTE b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(static_cast<DWORD>(v) >> (8 * i));
        Bytes(b, 4);
    }
    void Int64(LONGLONG v) {
        BYTE b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<BYTE>(static_cast<std::uint64_t>(v) >> (8 * i));
        Bytes(b, 8);
    }
    void Lines(const std::vector<CPropertyLine>& lines) {
        for (const CPropertyLine& l : lines) {
            String(l.Name());
            String(l.Value());
        }
    }

private:
    WORD m_crc;
};

WORD ItemCrc(const CAppointment& a, WORD start, const CCalendarData& data, int depth);

WORD PatternCrc(const CRecurrencePattern& p, WORD start, const CCalendarData& data, int depth) {
    CCrcFold f(start);
    f.Int32(p.freq);
    f.Int32(p.count);
    f.Int32(p.interval);
    f.Int32(p.byDay);
    f.Int32(p.byMonthDay);
    f.Int32(p.instance);
    f.Date(p.until);
    for (const auto& entry : p.exceptions) {
        const CAppException& e = entry.second;
        f.Flag(e.deleted);
        f.Date(e.recurrenceId);
        f.String(e.tzid);
        // A deleted occurrence has no appointment to fold. For a replaced one the uid stays out
        // and the appointment's contents enter instead, if found.
        if (!e.deleted && depth < kMaxDepth)
            if (const CAppointment* a = data.FindItemByUid(e.uid)) f = CCrcFold(ItemCrc(*a, f.Value(), data, depth + 1));
    }
    f.Lines(p.keptParts);
    return f.Value();
}

WORD ItemCrc(const CAppointment& a, WORD start, const CCalendarData& data, int depth) {
    CCrcFold f(start);
    f.String(a.summary);
    f.String(a.location);
    f.String(a.description);
    f.String(a.url);
    f.Date(a.dtStart);
    f.Date(a.dtEnd);
    f.Date(a.dtStamp);
    // For a task this field is the completion time; for events it stays out here, though a
    // pattern's records carry their own.
    if (a.isTask) f.Date(a.recurrenceId);
    f.String(a.tzStart);
    f.String(a.tzEnd);
    f.Flag(a.isTask);
    f.Flag(a.allDay);
    f.Int32(a.priority);
    f.String(a.alarm.alarmUid);
    f.Date(a.alarm.triggerTime);
    f.Int64(a.alarm.triggerOffset);
    f.Lines(a.alarm.keptLines);
    // A pattern that names its own master gives item 0, pattern 1, item 2, pattern 3, item 4; the
    // last folds its own fields but no pattern. Exception appointments stop sooner, as PatternOf
    // gives them none.
    if (depth < kMaxDepth)
        if (const CRecurrencePattern* p = data.PatternOf(a)) {
            f = CCrcFold(PatternCrc(*p, f.Value(), data, depth + 1));
            // A second pass: PatternCrc has already folded the appointments of records not
            // deleted, and those in the exception map enter again here.
            for (const auto& entry : p->exceptions)
                if (const CAppointment* ex = data.FindException(entry.second.uid))
                    f = CCrcFold(ItemCrc(*ex, f.Value(), data, depth + 1));
        }
    // Attendees enter in the order of the map's keys, so their order in the file does not matter.
    for (const auto& entry : a.attendees) {
        f.String(entry.second.mailto);
        f.String(entry.second.cn);
    }
    f.Lines(a.keptLines);
    // Sub-components kept verbatim (further alarms, unknown components):
    // an item without them keeps the checksum of the plain fields above.
    for (const CBstr& line : a.keptBlocks) f.String(line);
    return f.Value();
}

}  // namespace

WORD ComputeItemCrc(const CAppointment& appointment, WORD start, const CCalendarData& data) {
    return ItemCrc(appointment, start, data, 0);
}

WORD ComputePatternCrc(const CRecurrencePattern& pattern, WORD start, const CCalendarData& data) {
    return PatternCrc(pattern, start, data, 0);
}
