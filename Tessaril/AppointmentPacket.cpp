#include "AppointmentPacket.h"

#include "ItemPacket.h"
#include "TypeInfo.h"

#include <MessageSync.h>
#include <ProviderHolders.h>
#include <win/oleauto.h>

#include <cmath>
#include <span>

namespace {

// A nested exception packet starts this small and grows as needed.
constexpr UINT kNestedPacketSize = 128;

// Counts the change notifications of one appointment's writes. A save
// notifies only when something was put since the last successful save (a
// new appointment counts as put from its creation); a failed save stores
// nothing and keeps what was put for the next one.
class CEchoCounter {
public:
    explicit CEchoCounter(bool isNew) : m_dirty(isNew), m_isNew(isNew) {}
    // A new appointment: nothing of it is stored yet.
    bool IsNew() const { return m_isNew; }
    void Put(HRESULT hr) {
        if (SUCCEEDED(hr)) m_dirty = true;
    }
    HRESULT Save(IAppointment* appointment) {
        const HRESULT hr = appointment->Save();
        if (SUCCEEDED(hr)) {
            if (m_dirty) ++m_count;
            m_dirty = false;
        }
        return hr;
    }
    void Add(DWORD n) { m_count += n; }
    DWORD Count() const { return m_count; }

private:
    bool m_dirty;
    bool m_isNew;
    DWORD m_count = 0;
};

// A start or end as the packet gives it (UTC) in local time, or the "no
// date" when the packet lacks it or it has no local time.
DATE PacketDate(const CPacketProps& props, DWORD tag) {
    const void* v = props.Find(tag);
    if (!v) return POOM_NO_DATE;
    const FILETIME utc = PacketReadFileTime(v);
    FILETIME local;
    DATE date = 0;
    if (!UtcToLocalTimeOnItsDate(utc, &local) || !FileTimeToDate(&date, local)) return POOM_NO_DATE;
    return date;
}

long PacketLong(const CPacketProps& props, DWORD tag, DWORD absent) {
    return static_cast<long>(static_cast<LONG>(props.U32(tag, absent)));
}

// Whether the limit refused the value.
bool AppendU32(CPacketBuffer* packet, DWORD tag, long value) {
    const DWORD v = static_cast<DWORD>(value);
    return AppendProperty(packet, tag, &v) == E_POINTER;
}

// A pattern value that only some recurrence types carry.
struct PatternValue {
    DWORD tag;
    HRESULT (IRecurrencePattern::*get)(long*);
    HRESULT (IRecurrencePattern::*put)(long);
};
constexpr PatternValue kDayOfWeekMask{PKT_DAY_OF_WEEK_MASK, &IRecurrencePattern::get_DayOfWeekMask,
                                      &IRecurrencePattern::put_DayOfWeekMask};
constexpr PatternValue kDayOfMonth{PKT_DAY_OF_MONTH, &IRecurrencePattern::get_DayOfMonth,
                                   &IRecurrencePattern::put_DayOfMonth};
constexpr PatternValue kMonthOfYear{PKT_MONTH_OF_YEAR, &IRecurrencePattern::get_MonthOfYear,
                                    &IRecurrencePattern::put_MonthOfYear};
constexpr PatternValue kInstance{PKT_INSTANCE, &IRecurrencePattern::get_Instance, &IRecurrencePattern::put_Instance};

// The values a type carries, in the order the packet holds them; the
// writer and the reader go by the same lists. Other types carry none.
std::span<const PatternValue* const> ValuesOfType(long type) {
    static constexpr const PatternValue* kMask[] = {&kDayOfWeekMask};
    static constexpr const PatternValue* kMonthly[] = {&kDayOfMonth};
    static constexpr const PatternValue* kMonthNth[] = {&kDayOfWeekMask, &kInstance};
    static constexpr const PatternValue* kYearly[] = {&kDayOfMonth, &kMonthOfYear};
    static constexpr const PatternValue* kYearNth[] = {&kMonthOfYear, &kDayOfWeekMask, &kInstance};
    switch (type) {
    case olRecursDaily:
    case olRecursWeekly:
        return kMask;
    case olRecursMonthly:
        return kMonthly;
    case olRecursMonthNth:
        return kMonthNth;
    case olRecursYearly:
        return kYearly;
    case olRecursYearNth:
        return kYearNth;
    default:
        return {};
    }
}

void PutAttendees(IAppointment* appointment, const CPacketProps& props, CEchoCounter& echoes) {
    CComHolder<IRecipients> recipients;
    if (FAILED(appointment->get_Recipients(recipients.Receive())) || !recipients) return;
    int count = 0;
    if (SUCCEEDED(recipients->get_Count(&count)) && count > 0) {
        for (int i = count; i >= 1; --i) echoes.Put(recipients->Remove(i));
        echoes.Save(appointment);
    }
    DWORD n = props.U32(PKT_ATTENDEE_COUNT, 0);
    if (n > PKT_MAX_ATTENDEES) n = PKT_MAX_ATTENDEES;
    for (DWORD i = 0; i < n; ++i) {
        const void* value = props.Find(PktAttendeeTag(i));
        if (!value) continue;
        CPacketProps attendee;
        attendee.ReadNested(value);
        const std::u16string address = attendee.Text(PIMPR_EMAIL1_ADDRESS);
        if (address.empty()) continue;
        std::u16string name = attendee.Text(PKT_ATTENDEE_NAME);
        if (name.empty()) name = address;
        CComHolder<IRecipient> recipient;
        echoes.Put(recipients->Add(CBstrText(name), recipient.Receive()));
        if (recipient) echoes.Put(recipient->put_Address(CBstrText(address)));
    }
}

// Sets the pattern from the packet; false when there is none to set.
bool PutPattern(IAppointment* appointment, const CPacketProps& props, DATE start, DATE end, CEchoCounter& echoes) {
    // Asking a non-recurring appointment for its pattern makes it recurring.
    VARIANT_BOOL recurring = VARIANT_FALSE;
    const bool creates = SUCCEEDED(appointment->get_IsRecurring(&recurring)) && recurring == VARIANT_FALSE;
    CComHolder<IRecurrencePattern> pattern;
    if (FAILED(appointment->GetRecurrencePattern(pattern.Receive())) || !pattern) return false;
    if (creates) echoes.Put(S_OK);
    const long type = PacketLong(props, PKT_RECURRENCE_TYPE, olRecursDaily);
    echoes.Put(pattern->put_RecurrenceType(type));
    echoes.Put(pattern->put_StartTime(start));
    echoes.Put(pattern->put_PatternStartDate(start));
    echoes.Put(pattern->put_EndTime(end));
    echoes.Put(pattern->put_Interval(PacketLong(props, PKT_INTERVAL, 1)));
    const bool noEnd = props.U32(PKT_NO_END_DATE, 1) != 0;
    echoes.Put(pattern->put_NoEndDate(noEnd ? VARIANT_TRUE : VARIANT_FALSE));
    if (!noEnd) {
        if (props.Has(PKT_OCCURRENCES)) {
            echoes.Put(pattern->put_Occurrences(PacketLong(props, PKT_OCCURRENCES, 0)));
        } else if (const void* v = props.Find(PKT_PATTERN_END_DATE)) {
            // A local time already: no conversion.
            DATE endDate = 0;
            if (FileTimeToDate(&endDate, PacketReadFileTime(v))) echoes.Put(pattern->put_PatternEndDate(endDate));
        }
    }
    for (const PatternValue* value : ValuesOfType(type))
        if (props.Has(value->tag)) echoes.Put((pattern.Get()->*value->put)(PacketLong(props, value->tag, 0)));
    return true;
}

// Applies the exceptions the packet carries, in the order of their indexes.
// Only the exceptions present are visited, and only below the announced
// count and below the index at which the tag would wrap into other tags.
void PutExceptions(IAppointment* appointment, const CPacketProps& props, const std::u16string* categories,
                   CEchoCounter& echoes) {
    CComHolder<IRecurrencePattern> pattern;
    if (FAILED(appointment->GetRecurrencePattern(pattern.Receive())) || !pattern) return;
    DWORD limit = props.U32(PKT_EXCEPTION_COUNT, 0);
    if (limit > PKT_MAX_EXCEPTIONS) limit = PKT_MAX_EXCEPTIONS;
    for (const auto& [tag, value] : props.All()) {
        if (PktExceptionIndex(tag) >= limit) continue;
        CPacketProps exception;
        exception.ReadNested(value);
        const void* date = exception.Find(PKT_EXCEPTION_DATE);
        if (!date) continue;
        // The occurrence of that day: the time of day is dropped.
        const DATE day = std::trunc(PacketReadDouble(date));
        if (!std::isfinite(day)) continue;
        CComHolder<IAppointment> occurrence;
        if (FAILED(pattern->GetOccurrence(day, occurrence.Receive())) || !occurrence) continue;
        if (exception.U32(PKT_EXCEPTION_DELETED, 0) != 0) {
            if (SUCCEEDED(occurrence->Delete())) echoes.Add(1);
            continue;
        }
        const void* item = exception.Find(PKT_EXCEPTION_ITEM);
        if (!item) continue;
        CPacketReader reader;
        BeginReadPacket(&reader, PacketBlobBytes(item), PacketBlobSize(item));
        DWORD kindTag = 0;
        if (!ReadProperty(&reader, &kindTag)) continue;  // not even its kind
        DWORD changed = 0;
        ParseAppointment(occurrence.Get(), &reader, categories, TRUE, &changed);
        echoes.Add(changed);
    }
}

}  // namespace

void WriteTimeZoneRecord(const TIME_ZONE_INFORMATION& zone, BYTE (&record)[TIME_ZONE_RECORD_SIZE]) {
    BYTE* p = record;
    auto u16 = [&](WORD v) {
        *p++ = static_cast<BYTE>(v);
        *p++ = static_cast<BYTE>(v >> 8);
    };
    auto u32 = [&](DWORD v) {
        WriteLE32(p, v);
        p += 4;
    };
    auto name = [&](const WCHAR (&text)[32]) {
        for (WCHAR c : text) u16(c);
    };
    auto time = [&](const SYSTEMTIME& st) {
        for (WORD v : {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond,
                       st.wMilliseconds})
            u16(v);
    };
    u32(static_cast<DWORD>(zone.Bias));
    name(zone.StandardName);
    time(zone.StandardDate);
    u32(static_cast<DWORD>(zone.StandardBias));
    name(zone.DaylightName);
    time(zone.DaylightDate);
    u32(static_cast<DWORD>(zone.DaylightBias));
}

void AppendTimeZone(CPacketBuffer* pPacket) {
    TIME_ZONE_INFORMATION zone{};
    const DWORD id = GetTimeZoneInformation(&zone);
    // A zone without daylight saving sends neither.
    if (id == TIME_ZONE_ID_UNKNOWN) return;
    BYTE record[TIME_ZONE_RECORD_SIZE];
    WriteTimeZoneRecord(zone, record);
    AppendProperty(pPacket, PKT_TIMEZONE_ID, &id);
    const PACKETBLOB blob{TIME_ZONE_RECORD_SIZE, record};
    AppendProperty(pPacket, PKT_TIMEZONE, &blob);
}

void AppendRecurrence(IAppointment* pAppointment, CPacketBuffer* pPacket, COmittedProps* pOmitted) {
    CComHolder<IRecurrencePattern> pattern;
    if (FAILED(pAppointment->GetRecurrencePattern(pattern.Receive())) || !pattern) return;
    long type = 0, interval = 0, occurrences = 0;
    VARIANT_BOOL noEnd = VARIANT_TRUE;
    pattern->get_RecurrenceType(&type);
    pattern->get_Interval(&interval);
    pattern->get_NoEndDate(&noEnd);
    // A recurrence the packet cannot hold whole is named as left out by the
    // exception count's tag: the reader then leaves the recurrence alone.
    bool full = AppendU32(pPacket, PKT_RECURRENCE_TYPE, type);
    full |= AppendU32(pPacket, PKT_INTERVAL, interval);
    const DWORD noEndValue = noEnd != VARIANT_FALSE ? 1 : 0;
    full |= AppendProperty(pPacket, PKT_NO_END_DATE, &noEndValue) == E_POINTER;
    if (!noEndValue) {
        pattern->get_Occurrences(&occurrences);
        full |= AppendU32(pPacket, PKT_OCCURRENCES, occurrences);
    }
    for (const PatternValue* value : ValuesOfType(type)) {
        long v = 0;
        (pattern.Get()->*value->get)(&v);
        full |= AppendU32(pPacket, value->tag, v);
    }

    CComHolder<IExceptions> exceptions;
    if (SUCCEEDED(pattern->get_Exceptions(exceptions.Receive())) && exceptions) {
        int count = 0;
        if (FAILED(exceptions->get_Count(&count)) || count < 0) count = 0;
        // No more than a tag can number without wrapping into other tags.
        const DWORD n = static_cast<DWORD>(count) < PKT_MAX_EXCEPTIONS ? static_cast<DWORD>(count) : PKT_MAX_EXCEPTIONS;
        full |= AppendProperty(pPacket, PKT_EXCEPTION_COUNT, &n) == E_POINTER;
        for (DWORD i = 0; i < n && !full; ++i) {
            CComHolder<IException> exception;
            if (FAILED(exceptions->Item(static_cast<int>(i + 1), exception.Receive())) || !exception) continue;
            DATE original = 0;
            VARIANT_BOOL deleted = VARIANT_FALSE;
            exception->get_OriginalDate(&original);
            exception->get_Deleted(&deleted);
            CPacketBuffer nested;
            if (!ResetPacket(&nested, kNestedPacketSize)) continue;
            AppendProperty(&nested, PKT_EXCEPTION_DATE, &original);
            const DWORD deletedValue = deleted != VARIANT_FALSE ? 1 : 0;
            AppendProperty(&nested, PKT_EXCEPTION_DELETED, &deletedValue);
            if (!deletedValue) {
                CComHolder<IAppointment> occurrence;
                CComHolder<IItem> item;
                if (SUCCEEDED(exception->get_AppointmentItem(occurrence.Receive())) && occurrence &&
                    SUCCEEDED(occurrence->QueryInterface(IID_IItem, item.ReceiveVoid())) && item)
                    SerializeItem(item.Get(), ITEMKIND_APPOINTMENT, g_AppointmentTags + 1, &nested);
            }
            if (!nested.m_pStart) continue;
            const PACKETBLOB blob{PacketSize(&nested), nested.m_pStart};
            // A full packet takes no further exception.
            full = AppendProperty(pPacket, PktExceptionTag(i), &blob) == E_POINTER;
        }
    }
    if (full && pOmitted) pOmitted->Note(PKT_EXCEPTION_COUNT);
}

HRESULT ParseAppointment(IAppointment* pAppointment, CPacketReader* pReader, const std::u16string* categories,
                         BOOL isException, DWORD* pEchoCount, CATEGORYMERGE* pCategories) {
    if (pCategories) pCategories->fHoldsMore = FALSE;
    long oid = 0;
    CEchoCounter echoes(!isException && SUCCEEDED(pAppointment->get_Oid(&oid)) && oid == 0);
    CPacketProps props;
    const DWORD count = ReadPacketCount(pReader);
    props.Read(pReader, count ? count - 1 : 0);
    // What the packet could not carry stays as it is: what the writer names
    // as left out, and what the device's own packet leaves out of the
    // appointment (or occurrence) as stored: the desktop never received it.
    COmittedProps omitted;
    if (const void* v = props.Find(PKT_OMITTED_PROPS)) omitted.Read(v);
    std::optional<COmittedProps> leftOut = COmittedProps();
    CComHolder<IItem> item;
    if (!echoes.IsNew() && SUCCEEDED(pAppointment->QueryInterface(IID_IItem, item.ReceiveVoid())) && item)
        leftOut = LeftOutOfItsPacket(item.Get(), ITEMKIND_APPOINTMENT, isException != FALSE);
    auto kept = [&](DWORD tag) { return omitted.Has(tag) || (leftOut ? leftOut->Has(tag) : !props.Has(tag)); };

    if (!kept(PIMPR_SUBJECT))
        echoes.Put(pAppointment->put_Subject(
            CBstrText(props.Has(PIMPR_SUBJECT) ? props.Text(PIMPR_SUBJECT) : u"No subject")));
    // Both converted from UTC, all-day or not; one kept stays, and the
    // pattern goes by it. So does one that comes as the device sends the
    // stored one: UTC cannot tell a local time the spring change skips from
    // the one an hour later.
    DATE start = PacketDate(props, PIMPR_START);
    DATE end = PacketDate(props, PIMPR_END);
    std::optional<FILETIME> sentStart, sentEnd;
    if (item) StoredAppointmentTimes(item.Get(), &sentStart, &sentEnd);
    auto asSent = [&](DWORD tag, const std::optional<FILETIME>& sent) {
        const void* v = props.Find(tag);
        if (!v || !sent) return false;
        const FILETIME carried = PacketReadFileTime(v);
        return CompareFileTime(&*sent, &carried) == 0;
    };
    if (kept(PIMPR_START) || asSent(PIMPR_START, sentStart))
        pAppointment->get_Start(&start);
    else
        echoes.Put(pAppointment->put_Start(start));
    if (kept(PIMPR_END) || asSent(PIMPR_END, sentEnd))
        pAppointment->get_End(&end);
    else
        echoes.Put(pAppointment->put_End(end));
    if (!kept(PIMPR_ALL_DAY_EVENT))
        echoes.Put(pAppointment->put_AllDayEvent(props.U32(PIMPR_ALL_DAY_EVENT, 0) ? VARIANT_TRUE : VARIANT_FALSE));
    if (!kept(PIMPR_LOCATION)) echoes.Put(pAppointment->put_Location(CBstrText(props.Text(PIMPR_LOCATION))));
    if (!kept(PIMPR_BODY_TEXT)) echoes.Put(pAppointment->put_Body(CBstrText(props.Text(PIMPR_BODY_TEXT))));
    if (!kept(PIMPR_REMINDER_SET)) {
        const bool reminder = props.U32(PIMPR_REMINDER_SET, 0) != 0;
        echoes.Put(pAppointment->put_ReminderSet(reminder ? VARIANT_TRUE : VARIANT_FALSE));
        if (reminder) {
            if (props.Has(PIMPR_REMINDER_MINUTES_BEFORE_START) && !kept(PIMPR_REMINDER_MINUTES_BEFORE_START))
                echoes.Put(pAppointment->put_ReminderMinutesBeforeStart(
                    PacketLong(props, PIMPR_REMINDER_MINUTES_BEFORE_START, 0)));
            echoes.Put(pAppointment->put_ReminderOptions(APPT_REMINDER_OPTIONS));
        }
    }

    std::u16string merged;
    const std::u16string* forExceptions = categories;
    if (categories) {
        echoes.Put(pAppointment->put_Categories(CBstrText(*categories)));
    } else if (props.Has(PIMPR_CATEGORIES) && !kept(PIMPR_CATEGORIES)) {
        BSTR current = nullptr;
        std::u16string device;
        if (!(pCategories && pCategories->fPacketWins) && SUCCEEDED(pAppointment->get_Categories(&current)) && current)
            device.assign(current, SysStringLen(current));
        SysFreeString(current);
        if (FAILED(MergeCategories(&merged, props.Text(PKT_REPLACED_CATEGORIES), device, props.Text(PIMPR_CATEGORIES),
                                   pCategories ? &pCategories->fHoldsMore : nullptr)))
            merged.clear();
        echoes.Put(pAppointment->put_Categories(CBstrText(merged)));
        forExceptions = &merged;
    }

    if (!kept(PKT_ATTENDEE_COUNT)) PutAttendees(pAppointment, props, echoes);

    // A recurrence the packet could not hold whole is left as it is.
    if (!isException && !kept(PKT_EXCEPTION_COUNT) && !kept(PIMPR_IS_RECURRING)) {
        VARIANT_BOOL recurring = VARIANT_FALSE;
        if (SUCCEEDED(pAppointment->get_IsRecurring(&recurring)) && recurring != VARIANT_FALSE) {
            echoes.Put(pAppointment->ClearRecurrencePattern());
            echoes.Save(pAppointment);
        }
        if (props.U32(PIMPR_IS_RECURRING, 0) != 0 && PutPattern(pAppointment, props, start, end, echoes) &&
            props.Has(PKT_EXCEPTION_COUNT)) {
            // The exceptions need the pattern stored.
            echoes.Save(pAppointment);
            PutExceptions(pAppointment, props, forExceptions, echoes);
        }
    }
    const HRESULT hr = echoes.Save(pAppointment);
    *pEchoCount = echoes.Count();
    return hr;
}
