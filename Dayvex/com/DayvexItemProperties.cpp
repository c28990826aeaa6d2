// GetProperty and PutProperty of every item type: the names each answers,
// the VARIANT type of each value, the checks and the record fields.
#include "Checksum.h"
#include "ComGuard.h"
#include "DayvexCollection.h"
#include "DayvexItem.h"
#include "DayvexManager.h"
#include "DayvexModule.h"
#include "Recurrence.h"
#include "TimeZones.h"

#include <cstring>

namespace {

// ---- Values out ------------------------------------------------------------------

HRESULT ReturnText(const CBstr& text, VARIANT* v) {
    // Nothing is written to v until the copy exists, so a failed allocation leaves it as the
    // caller passed it. The VARIANT owns the new BSTR and its receiver frees it. An empty text
    // still gives a BSTR of length zero, not a null one.
    BSTR copy = SysAllocStringLen(text.Data(), text.Length());
    if (!copy) return E_OUTOFMEMORY;
    v->vt = VT_BSTR;
    v->bstrVal = copy;
    return S_OK;
}

HRESULT ReturnLong(LONG value, VARIANT* v) {
    v->vt = VT_I4;
    v->lVal = value;
    return S_OK;
}

// A 64-bit count as I4: DISP_E_OVERFLOW when it does not fit.
HRESULT ReturnLong64(LONGLONG value, VARIANT* v) {
    // The check comes before the narrowing cast, which would otherwise drop the high bits
    // unnoticed. Durations in milliseconds reach the limit after about 24.8 days: 30 days are
    // 2,592,000,000 ms, above 2,147,483,647, and are refused.
    if (value < INT32_MIN || value > INT32_MAX) return DISP_E_OVERFLOW;
    return ReturnLong(static_cast<LONG>(value), v);
}

HRESULT ReturnDate(DATE value, VARIANT* v) {
    v->vt = VT_DATE;
    v->date = value;
    return S_OK;
}

HRESULT ReturnBool(bool value, VARIANT* v) {
    v->vt = VT_BOOL;
    v->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Takes the result of the call that made the object and passes a failure on with v untouched. No
// AddRef is made on success: the caller's reference moves into the VARIANT, whose receiver
// releases it.
HRESULT ReturnObject(HRESULT hr, IUnknown* object, VARIANT* v) {
    if (SUCCEEDED(hr)) {
        v->vt = VT_UNKNOWN;
        v->punkVal = object;
    }
    return hr;
}

// ---- Values in -------------------------------------------------------------------
// A conversion that fails is reported (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW,
// ...) and its result never used.

HRESULT TextValue(const VARIANT& v, CBstr& out) {
    // Text is never converted: a number or a date is refused, where the other readers below go
    // through Convert. A null BSTR counts as empty text, and the length is taken from SysStringLen
    // rather than from a terminator.
    if (v.vt != VT_BSTR) return E_INVALIDARG;
    out.Assign(v.bstrVal ? v.bstrVal : u"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
    return S_OK;
}

// Converts into a separate VARIANT, so the client's value stays as it was. The target types used
// here are VT_I4, VT_BOOL and VT_DATE, which own no memory; that is why the callers never clear
// the result. A target such as VT_BSTR would need VariantClear.
HRESULT Convert(const VARIANT& v, VARTYPE vt, VARIANT* out) {
    VariantInit(out);
    HRESULT hr = VariantChangeType(out, &v, 0, vt);
    if (FAILED(hr)) VariantInit(out);
    return hr;
}

HRESULT LongValue(const VARIANT& v, LONG* out) {
    VARIANT c;
    HRESULT hr = Convert(v, VT_I4, &c);
    if (SUCCEEDED(hr)) *out = c.lVal;
    return hr;
}

HRESULT BoolValue(const VARIANT& v, VARIANT_BOOL* out) {
    VARIANT c;
    HRESULT hr = Convert(v, VT_BOOL, &c);
    if (SUCCEEDED(hr)) *out = c.boolVal ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

// A date is taken as it is when it already is VT_DATE; it must be a date the
// calendar can hold (0100-01-01 to 9999-12-31), the no-date value included.
HRESULT DateValue(const VARIANT& v, DATE* out) {
    DATE d;
    if (v.vt == VT_DATE) {
        d = v.date;
    } else {
        VARIANT c;
        HRESULT hr = Convert(v, VT_DATE, &c);
        if (FAILED(hr)) return hr;
        d = c.date;
    }
    SYSTEMTIME st;
    // The conversion to SYSTEMTIME serves as a range check alone: st is thrown away and the DATE
    // is passed on unchanged.
    if (!VariantTimeToSystemTime(d, &st)) return E_INVALIDARG;
    *out = d;
    return S_OK;
}

bool IsSet(DATE d) { return d != NO_DATE; }

// The 172 bytes of a TIME_ZONE_INFORMATION, little-endian field by field.
void SerializeTzi(const TIME_ZONE_INFORMATION& tzi, BYTE (&out)[172]) {
    // The sizes add up as 4 + 64 + 16 + 4 + 64 + 16 + 4 = 172: three LONGs, two names of 32
    // characters and two SYSTEMTIMEs. The index has no bounds check of its own, so a field added
    // here needs a larger array.
    size_t at = 0;
    auto put16 = [&](WORD w) {
        out[at++] = static_cast<BYTE>(w);
        out[at++] = static_cast<BYTE>(w >> 8);
    };
    auto put32 = [&](LONG l) {
        // A negative bias is shifted as an unsigned number: -60 becomes FFFFFFC4 and goes out as
        // C4 FF FF FF.
        DWORD d = static_cast<DWORD>(l);
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<BYTE>(d >> (8 * i));
    };
    auto putTime = [&](const SYSTEMTIME& st) {
        for (WORD w : {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond,
                       st.wMilliseconds})
            put16(w);
    };
    put32(tzi.Bias);
    for (WCHAR c : tzi.StandardName) put16(c);
    putTime(tzi.StandardDate);
    put32(tzi.StandardBias);
    for (WCHAR c : tzi.DaylightName) put16(c);
    putTime(tzi.DaylightDate);
    put32(tzi.DaylightBias);
}

// The shell's memory stream, imported by ordinal as the platform exports it.
IStream* CreateMemStream(const BYTE* bytes, UINT size) {
    HMODULE shell = LoadLibraryW(QB_SHLWAPI_MODULE);
    if (!shell) return nullptr;
    auto create = reinterpret_cast<PFN_SHCreateMemStream>(
        GetProcAddress(shell, MAKEINTRESOURCEA(QB_ORDINAL_SHCreateMemStream)));
    IStream* stream = create ? create(bytes, size) : nullptr;
    FreeLibrary(shell);  // a builtin module stays loaded
    return stream;
}

}  // namespace

// ---- Appointments and tasks ------------------------------------------------------------

template <>
HRESULT CDayvexItem<CAppointment>::Get(std::u16string_view name, VARIANT* v) {
    const CAppointment& a = m_value;
    // Decides which names are known: those before the test of event below are common, then tasks
    // and events go separate ways. Fields are read from the item's own copy, so earlier puts show
    // here before any Save.
    const bool event = a.isTask == VARIANT_FALSE;
    const CCalendarData& data = m_pManager->Data();
    if (PropertyNameIs(name, u"SUMMARY")) return ReturnText(a.summary, v);
    if (PropertyNameIs(name, u"UID")) return ReturnText(a.uid, v);
    if (PropertyNameIs(name, u"X-CV-OBJTYPE")) return ReturnLong(event ? DAYVEX_ITEM_APPOINTMENT : DAYVEX_ITEM_TASK, v);
    if (PropertyNameIs(name, u"DESCRIPTION")) return ReturnText(a.description, v);
    if (PropertyNameIs(name, u"DTSTART")) return ReturnDate(a.dtStart, v);
    if (PropertyNameIs(name, u"DTSTAMP")) return ReturnDate(a.dtStamp, v);
    if (PropertyNameIs(name, u"X-WR-ALARMUID")) return ReturnBool(!a.alarm.alarmUid.IsEmpty(), v);
    if (PropertyNameIs(name, u"TRIGGER")) {
        // The VARIANT type tells the client which kind of trigger this is: VT_DATE for a fixed
        // time, VT_I4 for an offset in milliseconds. The offset is stored in ticks of 100
        // nanoseconds, 10,000 to the millisecond, so -9,000,000,000 ticks are answered as
        // -900,000, a quarter of an hour.
        if (IsSet(a.alarm.triggerTime)) return ReturnDate(a.alarm.triggerTime, v);
        return ReturnLong64(a.alarm.triggerOffset / 10000, v);
    }
    if (PropertyNameIs(name, u"X-CV-CRC")) {
        v->vt = VT_UI2;
        v->uiVal = ComputeItemCrc(a, 0, data);
        return S_OK;
    }
    if (!event) {
        if (PropertyNameIs(name, u"DUE")) return ReturnDate(a.dtEnd, v);
        // A task keeps its completion date in recurrenceId, the field that holds the replaced
        // occurrence's date in an event. Code that reads the field must look at isTask first.
        if (PropertyNameIs(name, u"COMPLETED")) return ReturnDate(a.recurrenceId, v);
        if (PropertyNameIs(name, u"PRIORITY")) return ReturnLong(a.priority, v);
        return E_INVALIDARG;
    }
    if (PropertyNameIs(name, u"LOCATION")) return ReturnText(a.location, v);
    if (PropertyNameIs(name, u"URL")) return ReturnText(a.url, v);
    if (PropertyNameIs(name, u"X-CV-TZSTART")) return ReturnText(a.tzStart, v);
    if (PropertyNameIs(name, u"DTEND")) return ReturnDate(a.dtEnd, v);
    if (PropertyNameIs(name, u"X-CV-TZEND")) return ReturnText(a.tzEnd, v);
    if (PropertyNameIs(name, u"DURATION")) {
        // An unset date cannot give a length, so both are tested before the conversion to ticks.
        // From 09:00 to 10:30 there are 54,000,000,000 ticks, answered as 5,400,000 ms.
        if (!IsSet(a.dtStart) || !IsSet(a.dtEnd)) return E_INVALIDARG;
        LONGLONG start, end;
        if (!DateToTicks(a.dtStart, &start) || !DateToTicks(a.dtEnd, &end)) return E_INVALIDARG;
        return ReturnLong64((end - start) / 10000, v);
    }
    if (PropertyNameIs(name, u"VALUE=DATE")) return ReturnBool(a.allDay != VARIANT_FALSE, v);
    if (PropertyNameIs(name, u"ATTENDEE")) {
        IDayvexCollection* c = nullptr;
        // The collection gets a pointer to the attendee map inside this item's copy, not to the
        // manager's data, so the map must live as long as the collection uses it.
        HRESULT hr = CDayvexCollection<CAttendee>::Create(m_pManager, &m_value.attendees, this, &c);
        return ReturnObject(hr, c, v);
    }
    if (PropertyNameIs(name, u"RRULE")) {
        // The key first: most items have none, and a pattern that names the
        // item answers whether it recurs without the owners' lookup.
        if (a.patternKey.IsEmpty()) return E_INVALIDARG;
        const CRecurrencePattern* p = data.FindPattern(a.patternKey);
        if (!p || (p->uid != a.uid && !data.IsRecurring(a))) return E_INVALIDARG;
        IDayvexItem* item = nullptr;
        // The client gets a copy of the pattern; changes to it reach the manager's data only
        // through that item's own Save.
        HRESULT hr = CDayvexItem<CRecurrencePattern>::Create(m_pManager, CRecurrencePattern(*p), &item);
        return ReturnObject(hr, item, v);
    }
    if (PropertyNameIs(name, u"RECURRENCE-ID")) return ReturnDate(a.recurrenceId, v);
    if (PropertyNameIs(name, u"X-CV-TZEXDATE")) return ReturnText(a.tzRecurrenceId, v);
    if (PropertyNameIs(name, u"X-CV-EXCEPTIONOFID")) {
        if (a.isException == VARIANT_FALSE) return E_INVALIDARG;
        return ReturnText(a.masterUid, v);
    }
    return E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<CAppointment>::Put(std::u16string_view name, const VARIANT& v) {
    CAppointment& a = m_value;
    const bool event = a.isTask == VARIANT_FALSE;
    CCalendarData& data = m_pManager->Data();
    HRESULT hr;
    // A text property: the value is checked and copied before the field changes.
    auto text = [&](CBstr& field) -> HRESULT {
        CBstr value;
        HRESULT h = TextValue(v, value);
        if (SUCCEEDED(h)) field = std::move(value);
        return h;
    };
    auto date = [&](DATE& field) -> HRESULT {
        DATE d;
        HRESULT h = DateValue(v, &d);
        if (SUCCEEDED(h)) field = d;
        return h;
    };
    // DTSTART and DTEND without a zone take the machine's, registered at once.
    auto dateInMachineZone = [&](DATE& field, CBstr& tz) -> HRESULT {
        // The date goes in first, so a refused value leaves the zone alone as well. A zone put
        // earlier is kept; only an empty one is filled in.
        HRESULT h = date(field);
        if (FAILED(h)) return h;
        if (tz.IsEmpty()) {
            tz = GetMachineTimeZoneId();
            if (!tz.IsEmpty()) RegisterTimeZone(data, tz.View());
        }
        return S_OK;
    };
    // A zone put keeps the TZID even when it names no registry zone.
    auto zone = [&](CBstr& field) -> HRESULT {
        HRESULT h = text(field);
        if (FAILED(h)) return h;
        return RegisterTimeZone(data, field.View());
    };

    if (PropertyNameIs(name, u"SUMMARY")) return text(a.summary);
    if (PropertyNameIs(name, u"UID")) return text(a.uid);
    if (PropertyNameIs(name, u"DESCRIPTION")) return text(a.description);
    if (PropertyNameIs(name, u"DTSTART")) return dateInMachineZone(a.dtStart, a.tzStart);
    if (PropertyNameIs(name, u"X-WR-ALARMUID")) {
        VARIANT_BOOL on;
        hr = BoolValue(v, &on);
        if (FAILED(hr)) return hr;
        // The alarm is the client's now: the blocks as read no longer say it.
        a.alarm.blocksAsRead.clear();
        // Off is stored as an empty UID, which is what Get tests. On creates a UID just when there
        // is none, so switching an alarm on twice keeps its identity.
        if (on == VARIANT_FALSE) {
            a.alarm.alarmUid.Empty();
        } else if (a.alarm.alarmUid.IsEmpty()) {
            CBstr uid;
            hr = NewUid(uid);
            if (FAILED(hr)) return hr;
            a.alarm.alarmUid = std::move(uid);
        }
        return S_OK;
    }
    if (PropertyNameIs(name, u"TRIGGER")) {
        // The type of the value chooses the kind of trigger and nothing is converted, so a date
        // sent as text is refused. The two fields exclude each other: without the reset of
        // triggerTime in the offset branch, Get, which looks at that field first, would go on
        // answering the old date.
        if (v.vt == VT_DATE) {
            DATE d;
            hr = DateValue(v, &d);
            if (FAILED(hr)) return hr;
            a.alarm.triggerTime = d;
            a.alarm.triggerOffset = 0;
            a.alarm.blocksAsRead.clear();
            return S_OK;
        }
        if (v.vt == VT_I4) {
            // Widened before the multiplication: -900,000 ms become -9,000,000,000 ticks, which do
            // not fit in 32 bits.
            a.alarm.triggerOffset = static_cast<LONGLONG>(v.lVal) * 10000;
            a.alarm.triggerTime = NO_DATE;
            a.alarm.blocksAsRead.clear();
            return S_OK;
        }
        return E_INVALIDARG;
    }
    if (!event) {
        if (PropertyNameIs(name, u"DUE")) return date(a.dtEnd);
        if (PropertyNameIs(name, u"COMPLETED")) return date(a.recurrenceId);
        if (PropertyNameIs(name, u"PRIORITY")) {
            LONG p;
            hr = LongValue(v, &p);
            if (FAILED(hr)) return hr;
            if (p < PRIORITY_NONE || p > PRIORITY_HIGH) return E_INVALIDARG;
            a.priority = p;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    if (PropertyNameIs(name, u"LOCATION")) return text(a.location);
    if (PropertyNameIs(name, u"URL")) return text(a.url);
    if (PropertyNameIs(name, u"X-CV-TZSTART")) return zone(a.tzStart);
    if (PropertyNameIs(name, u"DTEND")) return dateInMachineZone(a.dtEnd, a.tzEnd);
    if (PropertyNameIs(name, u"X-CV-TZEND")) return zone(a.tzEnd);
    if (PropertyNameIs(name, u"DURATION")) {
        // The duration is not stored; it only sets the end from the present start. DTSTART
        // therefore has to be put first, and moving the start later does not move the end. With a
        // start at 09:00, 5,400,000 ms give an end at 10:30.
        if (!IsSet(a.dtStart)) return E_INVALIDARG;
        LONG ms;
        hr = LongValue(v, &ms);
        if (FAILED(hr)) return hr;
        DATE end;
        hr = AddTicks(a.dtStart, static_cast<LONGLONG>(ms) * 10000, &end);
        if (FAILED(hr)) return hr;
        a.dtEnd = end;
        return S_OK;
    }
    if (PropertyNameIs(name, u"VALUE=DATE")) {
        VARIANT_BOOL on;
        hr = BoolValue(v, &on);
        if (SUCCEEDED(hr)) a.allDay = on;
        return hr;
    }
    if (PropertyNameIs(name, u"X-CV-EXCEPTIONOFID")) {
        // The master can be named once and then stays. The isException flag set with it matters as
        // much: DoSave and DoDelete use it to choose between the masters and the exceptions map.
        if (!a.masterUid.IsEmpty()) return E_INVALIDARG;
        CBstr master;
        hr = TextValue(v, master);
        if (FAILED(hr)) return hr;
        if (master.IsEmpty()) return E_INVALIDARG;
        a.masterUid = std::move(master);
        a.isException = VARIANT_TRUE;
        return S_OK;
    }
    // Names that only Get answers, such as DTSTAMP, RRULE, ATTENDEE and RECURRENCE-ID, are refused
    // here. Attendee, pattern and exception items return S_OK for a name they do not know.
    return E_INVALIDARG;
}

// ---- Attendees ---------------------------------------------------------------------

template <>
HRESULT CDayvexItem<CAttendee>::Get(std::u16string_view name, VARIANT* v) {
    if (PropertyNameIs(name, u"CN=")) return ReturnText(m_value.cn, v);
    if (PropertyNameIs(name, u"MAILTO:")) return ReturnText(m_value.mailto, v);
    if (PropertyNameIs(name, u"UID")) return ReturnText(m_value.ownerUid, v);
    if (PropertyNameIs(name, u"X-CV-OBJTYPE")) return ReturnLong(DAYVEX_ITEM_ATTENDEE, v);
    return E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<CAttendee>::Put(std::u16string_view name, const VARIANT& v) {
    CBstr value;
    if (PropertyNameIs(name, u"CN=") || PropertyNameIs(name, u"MAILTO:")) {
        HRESULT hr = TextValue(v, value);
        if (FAILED(hr)) return hr;
        (PropertyNameIs(name, u"CN=") ? m_value.cn : m_value.mailto) = std::move(value);
        return S_OK;
    }
    if (PropertyNameIs(name, u"UID")) {
        // The owner can be set once, and it must already be in the manager's data: an appointment
        // made with New has to be saved before an attendee can name it.
        if (!m_value.ownerUid.IsEmpty()) return E_INVALIDARG;
        HRESULT hr = TextValue(v, value);
        if (FAILED(hr)) return hr;
        if (value.IsEmpty() || !m_pManager->Data().FindItemByUid(value)) return E_INVALIDARG;
        m_value.ownerUid = std::move(value);
        return S_OK;
    }
    return S_OK;  // attendees ignore names they do not know
}

// ---- Recurrence patterns --------------------------------------------------------------

template <>
HRESULT CDayvexItem<CRecurrencePattern>::Get(std::u16string_view name, VARIANT* v) {
    const CRecurrencePattern& p = m_value;
    if (PropertyNameIs(name, u"FREQ")) return ReturnLong(p.freq, v);
    if (PropertyNameIs(name, u"COUNT")) return ReturnLong(p.count, v);
    if (PropertyNameIs(name, u"UNTIL")) return ReturnDate(p.until, v);
    if (PropertyNameIs(name, u"INTERVAL")) return ReturnLong(p.interval, v);
    if (PropertyNameIs(name, u"BYDAY")) return ReturnLong(p.byDay, v);
    if (PropertyNameIs(name, u"BYMONTHDAY")) {
        // A stored day, or a rule that is neither FREQ_MONTHLY nor FREQ_YEARLY, is answered as it
        // stands. Otherwise zero means that the start date decides: a monthly series starting on
        // 15 March answers 15.
        if (p.byMonthDay != 0 || (p.freq != FREQ_MONTHLY && p.freq != FREQ_YEARLY)) return ReturnLong(p.byMonthDay, v);
        // The day of the month the series starts on.
        const CAppointment* owner = m_pManager->Data().FindItemByUid(p.uid);
        SYSTEMTIME st;
        if (!owner || !VariantTimeToSystemTime(owner->dtStart, &st)) return ReturnLong(0, v);
        return ReturnLong(st.wDay, v);
    }
    if (PropertyNameIs(name, u"X-CV-INSTANCE")) return ReturnLong(p.instance, v);
    if (PropertyNameIs(name, u"EXDATE")) {
        IDayvexCollection* c = nullptr;
        HRESULT hr = CDayvexCollection<CAppException>::Create(m_pManager, &m_value.exceptions, this, &c);
        return ReturnObject(hr, c, v);
    }
    if (PropertyNameIs(name, u"UID")) return ReturnText(p.uid, v);
    if (PropertyNameIs(name, u"X-CV-OBJTYPE")) return ReturnLong(DAYVEX_ITEM_PATTERN, v);
    if (PropertyNameIs(name, u"X-CV-OCCURRENCE-LASTDATE"))
        return ReturnDate(GetLastOccurrenceDate(p, m_pManager->Data()), v);
    return E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<CRecurrencePattern>::Put(std::u16string_view name, const VARIANT& v) {
    CRecurrencePattern& p = m_value;
    HRESULT hr;
    LONG n = 0;
    auto number = [&]() { return LongValue(v, &n); };
    if (PropertyNameIs(name, u"FREQ")) {
        if (FAILED(hr = number())) return hr;
        if (n < FREQ_NONE || n > FREQ_YEARLY) return E_INVALIDARG;
        p.freq = n;
        return S_OK;
    }
    if (PropertyNameIs(name, u"COUNT")) {
        if (FAILED(hr = number())) return hr;
        p.count = n;
        // A series ends by count or by date, not by both: whichever of COUNT and UNTIL is put last
        // clears the other.
        p.until = NO_DATE;
        return S_OK;
    }
    if (PropertyNameIs(name, u"UNTIL")) {
        DATE d;
        if (FAILED(hr = DateValue(v, &d))) return hr;
        p.until = d;
        p.count = 0;
        return S_OK;
    }
    if (PropertyNameIs(name, u"INTERVAL")) {
        if (FAILED(hr = number())) return hr;
        if (n == 0) return E_INVALIDARG;
        p.interval = n;
        return S_OK;
    }
    if (PropertyNameIs(name, u"BYDAY")) {
        if (FAILED(hr = number())) return hr;
        // Bits above the lowest seven are dropped: 0x81 is stored as 0x01. BYDAY and BYMONTHDAY
        // exclude each other, so the one put last clears the other.
        p.byDay = n & 0x7F;
        p.byMonthDay = 0;
        return S_OK;
    }
    if (PropertyNameIs(name, u"BYMONTHDAY")) {
        if (FAILED(hr = number())) return hr;
        p.byMonthDay = n;
        p.byDay = 0;
        return S_OK;
    }
    if (PropertyNameIs(name, u"X-CV-INSTANCE")) {
        if (FAILED(hr = number())) return hr;
        // Positions beyond four in either direction are folded: 5 becomes -1 and -5 becomes 1,
        // while -4 to 4 stay as they are.
        p.instance = n > 4 ? -1 : n < -4 ? 1 : n;
        // A monthly rule with a position turns into FREQ_MONTHLY_NTH. Only the frequency in place
        // at this moment is looked at, so FREQ has to be put before X-CV-INSTANCE.
        if (p.freq == FREQ_MONTHLY && p.instance != 0) p.freq = FREQ_MONTHLY_NTH;
        return S_OK;
    }
    if (PropertyNameIs(name, u"UID")) {
        // The owner can be set once and must already be a master in the manager's data, so the
        // appointment is saved before its pattern names it.
        if (!p.uid.IsEmpty()) return E_INVALIDARG;
        CBstr value;
        if (FAILED(hr = TextValue(v, value))) return hr;
        if (value.IsEmpty() || !m_pManager->Data().FindMaster(value)) return E_INVALIDARG;
        p.uid = std::move(value);
        return S_OK;
    }
    return S_OK;  // patterns ignore names they do not know
}

// ---- Exceptions ----------------------------------------------------------------------

template <>
HRESULT CDayvexItem<CAppException>::Get(std::u16string_view name, VARIANT* v) {
    const CAppException& e = m_value;
    if (PropertyNameIs(name, u"X-CV-EXDELETED")) return ReturnBool(e.deleted != VARIANT_FALSE, v);
    if (PropertyNameIs(name, u"RECURRENCE-ID")) return ReturnDate(e.recurrenceId, v);
    if (PropertyNameIs(name, u"X-CV-TZEXDATE")) return ReturnText(e.tzid, v);
    if (PropertyNameIs(name, u"UID")) return ReturnText(e.uid, v);
    if (PropertyNameIs(name, u"X-CV-EXCEPTIONOFID")) return ReturnText(e.masterUid, v);
    if (PropertyNameIs(name, u"X-CV-OBJTYPE")) return ReturnLong(DAYVEX_ITEM_EXCEPTION, v);
    if (PropertyNameIs(name, u"EXDATE")) {
        // The appointment that replaces the occurrence.
        if (e.deleted != VARIANT_FALSE || !IsSet(e.recurrenceId)) return E_ACCESSDENIED;
        const CCalendarData& data = m_pManager->Data();
        IDayvexItem* item = nullptr;
        HRESULT hr;
        // A replacement already in the data wins over a fresh one, so changes saved earlier are
        // not lost by asking again. The client gets a copy of it.
        if (const CAppointment* existing = data.FindItemByUid(e.uid)) {
            hr = CDayvexItem<CAppointment>::Create(m_pManager, CAppointment(*existing), &item);
        } else if (const CAppointment* master = data.FindItemByUid(e.masterUid)) {
            // A new exception appointment: the master at this occurrence.
            CAppointment copy(*master);
            copy.masterUid = master->uid;
            copy.isException = VARIANT_TRUE;
            // A replacement stands for one occurrence; with the master's key it would point at the
            // pattern of the whole series.
            copy.patternKey.Empty();
            copy.uid = e.uid;
            copy.recurrenceId = e.recurrenceId;
            copy.tzRecurrenceId = e.tzid;
            // Must run while copy.dtStart is still the master's. The length is kept and moved to
            // the occurrence: start 45000.375, end 45000.5 and occurrence 45007.375 give an end of
            // 45007.5.
            if (IsSet(copy.dtEnd) && IsSet(copy.dtStart)) copy.dtEnd = copy.dtEnd - copy.dtStart + e.recurrenceId;
            if (!copy.alarm.alarmUid.IsEmpty()) {
                hr = NewUid(copy.alarm.alarmUid);
                if (FAILED(hr)) return hr;
                copy.alarm.blocksAsRead.clear();  // they name the master's alarm
            }
            copy.dtStart = e.recurrenceId;
            hr = CDayvexItem<CAppointment>::Create(m_pManager, std::move(copy), &item);
        } else {
            return E_INVALIDARG;
        }
        return ReturnObject(hr, item, v);
    }
    return E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<CAppException>::Put(std::u16string_view name, const VARIANT& v) {
    CAppException& e = m_value;
    HRESULT hr;
    if (PropertyNameIs(name, u"X-CV-EXDELETED")) {
        VARIANT_BOOL on;
        if (FAILED(hr = BoolValue(v, &on))) return hr;
        e.deleted = on;
        return S_OK;
    }
    if (PropertyNameIs(name, u"RECURRENCE-ID")) {
        const CCalendarData& data = m_pManager->Data();
        // The series is found through masterUid, so X-CV-EXCEPTIONOFID has to be put before this
        // name, and the master's pattern must already be saved.
        const CAppointment* master = data.FindMaster(e.masterUid);
        const CRecurrencePattern* pattern = master ? data.FindPattern(master->patternKey) : nullptr;
        if (!pattern) return E_INVALIDARG;
        DATE d;
        if (FAILED(hr = DateValue(v, &d))) return hr;
        if (!IsOccurrenceDate(*pattern, d, data)) return E_INVALIDARG;
        // The occurrence's day at the series' time of day, in the series' zone.
        SYSTEMTIME day, start;
        if (!VariantTimeToSystemTime(d, &day) || !VariantTimeToSystemTime(master->dtStart, &start))
            return E_INVALIDARG;
        // A value of 8 March 00:00 in a series that starts at 09:30 becomes 8 March 09:30. The
        // save methods build the record's map key from this date, so the client's own time of day
        // must not get into it.
        day.wHour = start.wHour;
        day.wMinute = start.wMinute;
        day.wSecond = start.wSecond;
        DATE id;
        if (!SystemTimeToVariantTime(&day, &id)) return E_INVALIDARG;
        // Copied before e changes, so a copy that fails leaves the old date and its zone together.
        CBstr tz = master->tzStart;
        e.recurrenceId = id;
        e.tzid = std::move(tz);
        return S_OK;
    }
    if (PropertyNameIs(name, u"X-CV-EXCEPTIONOFID")) {
        if (!e.masterUid.IsEmpty()) return E_INVALIDARG;
        CBstr value;
        if (FAILED(hr = TextValue(v, value))) return hr;
        if (value.IsEmpty() || !m_pManager->Data().FindMaster(value)) return E_INVALIDARG;
        e.masterUid = std::move(value);
        return S_OK;
    }
    return S_OK;  // exceptions ignore names they do not know
}

// ---- Time zones ------------------------------------------------------------------------

template <>
HRESULT CDayvexItem<TIME_ZONE_INFORMATION>::Get(std::u16string_view name, VARIANT* v) {
    if (PropertyNameIs(name, u"X-CV-OBJTYPE")) return ReturnLong(DAYVEX_ITEM_TIMEZONE, v);
    if (PropertyNameIs(name, u"TZID")) {
        // The client receives the raw bytes of the zone rules in a stream, not a zone name. The
        // stream takes its own copy of them, so the local array may go out of scope.
        BYTE bytes[172];
        SerializeTzi(m_value, bytes);
        IStream* stream = CreateMemStream(bytes, sizeof bytes);
        if (!stream) return E_INVALIDARG;
        return ReturnObject(S_OK, stream, v);
    }
    return E_INVALIDARG;
}

template <>
HRESULT CDayvexItem<TIME_ZONE_INFORMATION>::Put(std::u16string_view, const VARIANT&) {
    return E_NOTIMPL;  // a time-zone item is read-only
}
