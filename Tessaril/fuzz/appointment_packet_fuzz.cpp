// An appointment packet from the desktop applied by ParseAppointment, with
// its attendees and its exceptions (each changed occurrence a nested packet
// applied in turn). The appointment, its attendees, its pattern and its
// occurrences are stand-ins that look at every value they are given and
// count every attendee, so a read past a packet or a loop that does not
// stop at what the packet holds shows.
#include "AppointmentPacket.h"
#include "fuzz_packet.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

template <class I>
class CFake : public I {
public:
    // No other interface is offered, not even IUnknown; the out pointer is cleared as COM requires
    // on failure.
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --m_cRef;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    // Virtual because Release deletes through this base class, and protected so that outside code
    // has to go through Release.
    virtual ~CFake() = default;

private:
    ULONG m_cRef = 1;
};

// Reads every unit of a text it is handed.
size_t Look(BSTR s) {
    // The length comes from the BSTR itself, so embedded NULs are read too, and a null BSTR has
    // length 0 and is accepted. Touching each unit lets a memory checker notice a text whose
    // length runs past its storage.
    size_t sum = 0;
    for (UINT i = 0; i < SysStringLen(s); ++i) sum += s[i];
    return sum;
}

HRESULT CheckDate(DATE d) {
    if (!std::isfinite(d)) std::abort();  // the reader sends only dates it could convert
    return S_OK;
}

// An attendee that can be written but not read back: the getters clear their result and fail,
// which takes the reader through its handling of a failed get.
class CFakeRecipient : public CFake<IRecipient> {
public:
    STDMETHODIMP get_Address(BSTR* p) override {
        *p = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP put_Address(BSTR s) override {
        Look(s);
        return S_OK;
    }
    STDMETHODIMP get_Name(BSTR* p) override {
        *p = nullptr;
        return E_NOTIMPL;
    }
};

// The count belongs to the appointment, not to this object, because get_Recipients creates a new
// collection on each call and they must all agree. A collection must therefore not be used after
// its appointment is gone.
class CFakeRecipients : public CFake<IRecipients> {
public:
    explicit CFakeRecipients(int* count) : m_count(count) {}
    STDMETHODIMP Add(BSTR name, IRecipient** r) override {
        // The name is read before anything is counted, so a bad text shows up first.
        Look(name);
        // The reader never adds more attendees than a packet may carry.
        if (++*m_count > static_cast<int>(PKT_MAX_ATTENDEES)) std::abort();
        *r = new CFakeRecipient;
        return S_OK;
    }
    STDMETHODIMP Item(int, IRecipient** r) override {
        *r = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP Remove(int index) override {
        // Indexes start at 1 and shrink with the collection: with two attendees 1 and 2 are valid,
        // after one removal only 1, and on an empty collection any index aborts.
        if (index < 1 || index > *m_count) std::abort();
        --*m_count;
        return S_OK;
    }
    STDMETHODIMP get_Count(int* n) override {
        *n = *m_count;
        return S_OK;
    }

private:
    int* m_count;
};

// Declared ahead because a pattern creates occurrences and an appointment creates patterns.
class CFakeAppointment;

// A recurrence pattern that accepts whatever it is given, checks the dates, and reads back fixed
// values instead of what was stored. Its one piece of state is the pointer to the occurrence
// tally.
class CFakePattern : public CFake<IRecurrencePattern> {
public:
    explicit CFakePattern(int* occurrences) : m_occurrences(occurrences) {}
// Defines the getter and setter of one whole-number property; the getter answers 0 whatever was
// put before.
#define QB_FAKE_LONG(name)                               \
    STDMETHODIMP get_##name(long* v) override {          \
        *v = 0;                                          \
        return S_OK;                                     \
    }                                                    \
    STDMETHODIMP put_##name(long) override { return S_OK; }
// The same pair for a date property, with the setter passing its value through CheckDate.
#define QB_FAKE_DATE(name)                               \
    STDMETHODIMP get_##name(DATE* v) override {          \
        *v = 0;                                          \
        return S_OK;                                     \
    }                                                    \
    STDMETHODIMP put_##name(DATE d) override { return CheckDate(d); }
    QB_FAKE_LONG(RecurrenceType)
    QB_FAKE_LONG(Interval)
    QB_FAKE_LONG(Instance)
    QB_FAKE_LONG(DayOfWeekMask)
    QB_FAKE_LONG(DayOfMonth)
    QB_FAKE_LONG(MonthOfYear)
    QB_FAKE_LONG(Occurrences)
    QB_FAKE_DATE(PatternStartDate)
    QB_FAKE_DATE(PatternEndDate)
    QB_FAKE_DATE(StartTime)
    QB_FAKE_DATE(EndTime)
#undef QB_FAKE_LONG
#undef QB_FAKE_DATE
    STDMETHODIMP get_NoEndDate(VARIANT_BOOL* v) override {
        *v = VARIANT_TRUE;
        return S_OK;
    }
    STDMETHODIMP put_NoEndDate(VARIANT_BOOL) override { return S_OK; }
    // The collection of exceptions cannot be had from a pattern; single occurrences come from
    // GetOccurrence.
    STDMETHODIMP get_Exceptions(IExceptions** e) override {
        *e = nullptr;
        return E_NOTIMPL;
    }
    // Defined after CFakeAppointment, since it needs the complete class to create one.
    STDMETHODIMP GetOccurrence(DATE date, IAppointment** appointment) override;

private:
    int* m_occurrences;
};

// An appointment, or (occurrence) one of its occurrences: an occurrence has
// no pattern, and asking one for it would be a fault of the reader.
class CFakeAppointment : public CFake<IAppointment> {
public:
    // The tally pointer is handed on to each pattern and from there to each occurrence, so a whole
    // input shares one count however deeply its objects nest.
    CFakeAppointment(bool occurrence, int* occurrences) : m_occurrence(occurrence), m_occurrences(occurrences) {}

    // An occurrence has a nonzero identifier and the main appointment has 0, so the two can be
    // told apart.
    STDMETHODIMP get_Oid(long* oid) override {
        *oid = m_occurrence ? 7 : 0;
        return S_OK;
    }
// Each get allocates a fresh BSTR that the caller must free. The same text serves all four
// properties; as categories it reads as a list of two, "Home" and "Work". What a setter receives
// is read through but not kept.
#define QB_FAKE_TEXT(name)                               \
    STDMETHODIMP get_##name(BSTR* p) override {          \
        *p = SysAllocString(u"Home, Work");              \
        return S_OK;                                     \
    }                                                    \
    STDMETHODIMP put_##name(BSTR s) override {           \
        Look(s);                                         \
        return S_OK;                                     \
    }
    QB_FAKE_TEXT(Subject)
    QB_FAKE_TEXT(Location)
    QB_FAKE_TEXT(Body)
    QB_FAKE_TEXT(Categories)
#undef QB_FAKE_TEXT
    STDMETHODIMP get_Start(DATE* d) override {
        *d = 0;
        return S_OK;
    }
    STDMETHODIMP put_Start(DATE d) override { return CheckDate(d); }
    STDMETHODIMP get_End(DATE* d) override {
        *d = 0;
        return S_OK;
    }
    STDMETHODIMP put_End(DATE d) override { return CheckDate(d); }
    STDMETHODIMP get_AllDayEvent(VARIANT_BOOL* f) override {
        *f = VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP put_AllDayEvent(VARIANT_BOOL) override { return S_OK; }
    STDMETHODIMP get_ReminderSet(VARIANT_BOOL* f) override {
        *f = VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP put_ReminderSet(VARIANT_BOOL) override { return S_OK; }
    STDMETHODIMP get_ReminderMinutesBeforeStart(long* l) override {
        *l = 0;
        return S_OK;
    }
    STDMETHODIMP put_ReminderMinutesBeforeStart(long) override { return S_OK; }
    STDMETHODIMP get_ReminderOptions(long* l) override {
        *l = 0;
        return S_OK;
    }
    STDMETHODIMP put_ReminderOptions(long) override { return S_OK; }
    // An occurrence always reports itself as recurring; the main appointment follows the last call
    // that fetched or cleared its pattern.
    STDMETHODIMP get_IsRecurring(VARIANT_BOOL* f) override {
        *f = m_occurrence || m_recurring ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Asking for the pattern makes the appointment recurring, even after a clear. The new
    // pattern's single reference passes to the caller, who must release it.
    STDMETHODIMP GetRecurrencePattern(IRecurrencePattern** p) override {
        if (m_occurrence) std::abort();
        m_recurring = true;
        *p = new CFakePattern(m_occurrences);
        return S_OK;
    }
    STDMETHODIMP ClearRecurrencePattern() override {
        if (m_occurrence) std::abort();
        m_recurring = false;
        return S_OK;
    }
    // The caller owns the new collection, but the count behind it stays in this appointment.
    STDMETHODIMP get_Recipients(IRecipients** r) override {
        *r = new CFakeRecipients(&m_recipients);
        return S_OK;
    }
    STDMETHODIMP Save() override { return S_OK; }
    STDMETHODIMP Delete() override { return S_OK; }

private:
    bool m_occurrence;
    bool m_recurring = true;  // the reader first clears what the appointment had
    // Two attendees are there from the start, which gives Remove valid indexes before anything is
    // added. They also count towards the limit that Add enforces.
    int m_recipients = 2;
    int* m_occurrences;
};

STDMETHODIMP CFakePattern::GetOccurrence(DATE date, IAppointment** appointment) {
    // The whole part of a DATE counts days and the fraction is the time of day, so 45000.0 passes
    // and 45000.5 aborts. The finiteness test is needed as well, since an infinity equals its own
    // truncation.
    if (!std::isfinite(date) || date != std::trunc(date)) std::abort();  // a day, midnight
    // Exceptions are visited from those present, below what a tag can number.
    if (++*m_occurrences > static_cast<int>(PKT_MAX_EXCEPTIONS)) std::abort();
    *appointment = new CFakeAppointment(true, m_occurrences);
    return S_OK;
}

}  // namespace

// libFuzzer calls this once per input. The objects and both counters are made anew each time, so
// no input depends on an earlier one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<BYTE> packet;
    CPacketReader reader;
    if (!BeginFuzzPacket(data, size, packet, reader)) return 0;
    int occurrences = 0;
    auto* appointment = new CFakeAppointment(false, &occurrences);
    DWORD echoes = 0;
    ParseAppointment(appointment, &reader, nullptr, FALSE, &echoes);
    // Drops the creator's reference. The appointment is deleted here unless the reader still holds
    // one, which a leak checker would then report.
    appointment->Release();
    return 0;
}
