// The "Dayvex" type: appointments and tasks to packets and back, byte for
// byte; the records the provider writes and the echo counts in them against
// the notifications Pocket Outlook really makes; packets that must change
// nothing; and the type's records, notifications and deletions.
//
// The device runs on a zone one hour east of UTC with daylight saving, in
// January (standard time): timed appointments and a task's reminder time
// travel one hour earlier than they are stored.
#include "packet_bytes.h"
#include "provider_util.h"

#include <PacketCodec.h>

#include <qb/faults.h>
#include <qb/registry.h>
#include <qb/text.h>
#include <win/automation.h>
#include <win/time.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace tstest;

const char16_t kZoneKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\Quill Central";

FILETIME Local(WORD year, WORD month, WORD day, WORD hour, WORD minute = 0) {
    SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}
// The zone's standard time is UTC+1.
FILETIME Utc(FILETIME local) {
    ULONGLONG t = (static_cast<ULONGLONG>(local.dwHighDateTime) << 32 | local.dwLowDateTime) - 36000000000ull;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}
DATE Date(WORD year, WORD month, WORD day, WORD hour, WORD minute = 0) {
    SYSTEMTIME st{year, month, 0, day, hour, minute, 0, 0};
    DATE d = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &d));
    return d;
}

ULONGLONG Ticks(FILETIME ft) { return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }
FILETIME Hours(FILETIME ft, int hours) {
    const ULONGLONG t = Ticks(ft) + static_cast<ULONGLONG>(static_cast<LONGLONG>(hours) * 36000000000ll);
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}
// A property's value in a packet (NULL when absent).
const void* ValueIn(const std::vector<BYTE>& packet, DWORD tag) {
    for (const auto& [t, v] : CPacketWalk(packet.data(), static_cast<UINT>(packet.size()))) {
        if (t == tag) return v;
    }
    return nullptr;
}

void Le16(std::vector<BYTE>& b, WORD v) {
    b.push_back(static_cast<BYTE>(v));
    b.push_back(static_cast<BYTE>(v >> 8));
}
void Le32(std::vector<BYTE>& b, DWORD v) {
    Le16(b, static_cast<WORD>(v));
    Le16(b, static_cast<WORD>(v >> 16));
}
// A rule of the zone: month, week (5: the last), hour of a Sunday.
void Rule(std::vector<BYTE>& b, WORD month, WORD week, WORD hour) {
    for (WORD w : {WORD(0), month, WORD(0), week, hour, WORD(0), WORD(0), WORD(0)}) Le16(b, w);
}
// The zone as the registry keeps it: bias, standard bias, daylight bias,
// the change to standard time, the change to daylight time.
std::vector<BYTE> ZoneTzi() {
    std::vector<BYTE> b;
    Le32(b, static_cast<DWORD>(-60));
    Le32(b, 0);
    Le32(b, static_cast<DWORD>(-60));
    Rule(b, 10, 5, 3);
    Rule(b, 3, 5, 2);
    return b;
}
void Name(std::vector<BYTE>& b, std::u16string_view name) {
    for (size_t i = 0; i < 32; ++i) Le16(b, i < name.size() ? name[i] : 0);
}
// The 172-byte zone record of the packet: bias, standard name, change to
// standard time, standard bias, daylight name, change to daylight time,
// daylight bias.
std::vector<BYTE> ZoneRecord() {
    std::vector<BYTE> b;
    Le32(b, static_cast<DWORD>(-60));
    Name(b, u"Quill Central");
    Rule(b, 10, 5, 3);
    Le32(b, 0);
    Name(b, u"Quill Central Daylight");
    Rule(b, 3, 5, 2);
    Le32(b, static_cast<DWORD>(-60));
    EXPECT_EQ(b.size(), 172u);
    return b;
}

// Packet tags, as the packet layout names them.
constexpr DWORD kKind = 0x60020003, kCategories = 0x101D001F, kSubject = 0x0020001F, kAllDay = 0x0044000B,
                kStart = 0x10420040, kEnd = 0x10430040, kReminderSet = 0x0028000B, kMinutes = 0x00460013,
                kOptions = 0x002A0013, kLocation = 0x0041001F, kBody = 0x101F001F, kRecurring = 0x0022000B,
                kAttendeeCount = 0x60060003, kAttendee = 0x61000041, kAttendeeName = 0x10A4001F,
                kAddress = 0x0090001F, kZoneId = 0x62010003, kZone = 0x62000041, kType = 0x10300013,
                kInterval = 0x10370013, kNoEnd = 0x1035000B, kOccurrences = 0x10360013, kMask = 0x10380013,
                kExceptionCount = 0x60010003, kException = 0x65000041, kExceptionDate = 0x60030005,
                kExceptionDeleted = 0x6004000B, kExceptionItem = 0x64FF0041, kReplacedCategories = 0x6202001F;
constexpr DWORD Next(DWORD tag, DWORD i) { return tag + (i << 16); }

void AddAttendees(PacketBytes& p, std::initializer_list<std::pair<const char16_t*, const char16_t*>> people) {
    p.U32(kAttendeeCount, static_cast<DWORD>(people.size()));
    DWORD i = 0;
    for (const auto& [name, address] : people)
        p.Nested(Next(kAttendee, i++), PacketBytes().Text(kAttendeeName, name).Text(kAddress, address));
}

void AddMeetingAttendees(PacketBytes& p) {
    AddAttendees(p, {{u"Ann", u"ann@x.org"}, {u"Bob", u"bob@x.org"}, {u"Cy", u"cy@x.org"}});
}

// The meeting's values from the subject on (an occurrence's table starts
// there), then its attendees.
void AddMeetingValues(PacketBytes& p, const char16_t* subject, FILETIME start, FILETIME end) {
    p.Text(kSubject, subject)
        .U32(kAllDay, 0)
        .FileTime(kStart, start)
        .FileTime(kEnd, end)
        .U32(kReminderSet, 1)
        .U32(kMinutes, 15)
        .U32(kOptions, 28)
        .Text(kLocation, u"Room 4")
        .Text(kBody, u"Agenda")
        .U32(kRecurring, 1);
    AddMeetingAttendees(p);
}

// The moved occurrence of the meeting as an appointment: the appointment
// table less its categories, then its attendees.
void AddMovedOccurrence(PacketBytes& p) {
    p.U32(kKind, 1);
    AddMeetingValues(p, u"Team meeting (moved)", Utc(Local(2024, 1, 23, 14)), Utc(Local(2024, 1, 23, 15)));
}

// The Monday meeting of January 2024: three attendees, weekly ten times
// from the 8th, the 15th deleted and the 22nd moved to the 23rd. The device
// writes the moved occurrence inline in its exception; the desktop sends it
// in PKT_EXCEPTION_ITEM.
std::vector<BYTE> MeetingPacket(bool fromDesktop) {
    PacketBytes p;
    p.U32(kKind, 1).Text(kCategories, u"Work");
    AddMeetingValues(p, u"Team meeting", Utc(Local(2024, 1, 8, 9)), Utc(Local(2024, 1, 8, 10)));
    p.U32(kZoneId, 1).Blob(kZone, ZoneRecord());
    p.U32(kType, 1).U32(kInterval, 1).U32(kNoEnd, 0).U32(kOccurrences, 10).U32(kMask, 0x02);
    p.U32(kExceptionCount, 2);
    p.Nested(kException, PacketBytes().Double(kExceptionDate, Date(2024, 1, 15, 9)).U32(kExceptionDeleted, 1));
    PacketBytes moved;
    moved.Double(kExceptionDate, Date(2024, 1, 22, 9)).U32(kExceptionDeleted, 0);
    if (fromDesktop) {
        PacketBytes item;
        AddMovedOccurrence(item);
        moved.Nested(kExceptionItem, item);
    } else {
        AddMovedOccurrence(moved);
    }
    p.Nested(Next(kException, 1), moved);
    return p.Bytes();
}

// A task: its table properties as the device writes them (the reminder
// time in UTC, the other dates as stored), then the zone. On a device in UTC
// the reminder time is as stored and no zone is sent.
std::vector<BYTE> TaskPacket(bool inCentral = true) {
    const FILETIME reminder = Local(2024, 1, 12, 8, 30);
    PacketBytes p;
    p.U32(kKind, 2)
        .Text(kSubject, u"Buy milk")
        .U32(kReminderSet, 1)
        .U32(kOptions, 4)
        .U32(0x00600013, 2)
        .FileTime(0x00620040, Local(2024, 1, 10, 0))
        .FileTime(0x00630040, Local(2024, 1, 12, 0))
        .U32(0x1065000B, 0)
        .FileTime(0x10660040, inCentral ? Utc(reminder) : reminder)
        .Text(kCategories, u"Home")
        .Text(kBody, u"Two litres");
    if (inCentral) p.U32(kZoneId, 1).Blob(kZone, ZoneRecord());
    return p.Bytes();
}

class CalendarType : public ProviderTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ProviderTest::SetUp());
        qb::Machine& m = qb::Device();
        ASSERT_EQ(qb::RegSetBinary(m, HKEY_LOCAL_MACHINE, kZoneKey, u"TZI", ZoneTzi()), ERROR_SUCCESS);
        ASSERT_EQ(qb::RegSetString(m, HKEY_LOCAL_MACHINE, kZoneKey, u"Dlt", u"Quill Central Daylight"), ERROR_SUCCESS);
        m.SetTimeZoneKey(u"Quill Central");
        const FILETIME now = Local(2024, 1, 10, 12);
        m.SetClock(static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
        // The test's own application: what it does, it does as another
        // application would.
        ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                                   reinterpret_cast<void**>(&app_)),
                  S_OK);
        ASSERT_EQ(app_->Logon(0), S_OK);
    }
    void TearDown() override {
        if (app_) app_->Release();
        qb::Device().SetTimeZoneKey(u"UTC");
        qb::Device().FollowHostClock();
        ProviderTest::TearDown();
    }

    IAppointment* Appointment(CEOID oid) {
        IDispatch* d = nullptr;
        EXPECT_EQ(app_->GetItemFromOid(static_cast<long>(oid), &d), S_OK);
        IAppointment* a = nullptr;
        if (d) {
            EXPECT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&a)), S_OK);
            d->Release();
        }
        return a;
    }
    // A new appointment filled by `fill` and saved; its OID.
    CEOID MakeAppointment(const std::function<void(IAppointment*)>& fill) {
        IDispatch* d = nullptr;
        EXPECT_EQ(app_->CreateItem(olAppointmentItem, &d), S_OK);
        IAppointment* a = nullptr;
        EXPECT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&a)), S_OK);
        d->Release();
        fill(a);
        EXPECT_EQ(a->Save(), S_OK);
        long oid = 0;
        a->get_Oid(&oid);
        a->Release();
        return static_cast<CEOID>(oid);
    }
    static void AddRecipients(IAppointment* a, std::initializer_list<const char16_t*> names) {
        IRecipients* r = nullptr;
        ASSERT_EQ(a->get_Recipients(&r), S_OK);
        for (const char16_t* name : names) {
            IRecipient* one = nullptr;
            ASSERT_EQ(r->Add(Bstr(name), &one), S_OK);
            std::u16string address = std::u16string(name) + u"@x.org";
            address[0] = static_cast<char16_t>(address[0] + (u'a' - u'A'));
            ASSERT_EQ(one->put_Address(Bstr(address)), S_OK);
            one->Release();
        }
        r->Release();
    }
    static void Weekly(IAppointment* a, long occurrences) {
        IRecurrencePattern* p = nullptr;
        ASSERT_EQ(a->GetRecurrencePattern(&p), S_OK);
        ASSERT_EQ(p->put_RecurrenceType(olRecursWeekly), S_OK);
        ASSERT_EQ(p->put_DayOfWeekMask(olMonday), S_OK);
        if (occurrences) {
            ASSERT_EQ(p->put_Occurrences(occurrences), S_OK);
        }
        p->Release();
    }
    IAppointment* OccurrenceOf(CEOID oid, DATE day) {
        IAppointment* a = Appointment(oid);
        IRecurrencePattern* p = nullptr;
        EXPECT_EQ(a->GetRecurrencePattern(&p), S_OK);
        IAppointment* o = nullptr;
        EXPECT_EQ(p->GetOccurrence(day, &o), S_OK);
        p->Release();
        a->Release();
        return o;
    }

    // The meeting of MeetingPacket, made by another application.
    CEOID Meeting() {
        const CEOID oid = MakeAppointment([](IAppointment* a) {
            a->put_Subject(Bstr(u"Team meeting"));
            a->put_Location(Bstr(u"Room 4"));
            a->put_Body(Bstr(u"Agenda"));
            a->put_Categories(Bstr(u"Work"));
            a->put_Start(Date(2024, 1, 8, 9));
            a->put_End(Date(2024, 1, 8, 10));
            a->put_AllDayEvent(VARIANT_FALSE);
            a->put_ReminderSet(VARIANT_TRUE);
            a->put_ReminderMinutesBeforeStart(15);
            a->put_ReminderOptions(28);
            AddRecipients(a, {u"Ann", u"Bob", u"Cy"});
            Weekly(a, 10);
        });
        IAppointment* gone = OccurrenceOf(oid, Date(2024, 1, 15, 0));
        EXPECT_EQ(gone->Delete(), S_OK);
        gone->Release();
        IAppointment* moved = OccurrenceOf(oid, Date(2024, 1, 22, 0));
        moved->put_Subject(Bstr(u"Team meeting (moved)"));
        moved->put_Start(Date(2024, 1, 23, 14));
        moved->put_End(Date(2024, 1, 23, 15));
        EXPECT_EQ(moved->Save(), S_OK);
        moved->Release();
        return oid;
    }
    CEOID Task() {
        std::vector<CEPROPVAL> v(11);
        auto u32 = [](CEPROPID id, DWORD x) {
            CEPROPVAL p{};
            p.propid = id;
            p.val.ulVal = x;
            return p;
        };
        v = {RecText(PIMPR_SUBJECT, u"Buy milk"),
             u32(PIMPR_REMINDER_SET, 1),
             u32(PIMPR_REMINDER_OPTIONS, 4),
             u32(PIMPR_IMPORTANCE, 2),
             RecTime(PIMPR_TASK_START_DATE, Local(2024, 1, 10, 0)),
             RecTime(PIMPR_TASK_DUE_DATE, Local(2024, 1, 12, 0)),
             u32(PIMPR_TASK_COMPLETE, 0),
             RecTime(PIMPR_TASK_REMINDER_TIME, Local(2024, 1, 12, 8, 30)),
             RecText(PIMPR_CATEGORIES, u"Home"),
             RecText(PIMPR_BODY_TEXT, u"Two litres")};
        CEOID oid = 0;
        EXPECT_EQ(qb::poom::CreateItem(olFolderTasks, v.data(), static_cast<WORD>(v.size()), &oid), S_OK);
        return oid;
    }
    static CEOID Record(CEOID item, DWORD kind, WORD state = 0) {
        return trntest::RecordPimItem(CHGDB_CALENDAR, item, state, kind);
    }
    static size_t Count(int folder) {
        std::vector<CEOID> oids;
        qb::poom::ListItems(folder, &oids);
        return oids.size();
    }
    std::u16string Subject(CEOID oid) {
        IAppointment* a = Appointment(oid);
        BSTR s = nullptr;
        if (a) a->get_Subject(&s);
        std::u16string out(s ? s : u"", SysStringLen(s));
        SysFreeString(s);
        if (a) a->Release();
        return out;
    }

    IPOutlookApp2* app_ = nullptr;
};

TEST_F(CalendarType, TheMeetingAndTheTaskHaveTheseExactBytesAndReadBackAsTheSameItems) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* what;
        std::function<CEOID()> make;
        DWORD kind;
        std::vector<BYTE> device, desktop;
    };
    const Case cases[] = {
        {"the meeting", [&] { return Meeting(); }, 1, MeetingPacket(false), MeetingPacket(true)},
        {"the task", [&] { return Task(); }, 2, TaskPacket(), TaskPacket()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CEOID record = Record(c.make(), c.kind);
        std::vector<BYTE> packet;
        ASSERT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
        EXPECT_EQ(packet, c.device);

        // The desktop's form of the same item makes a new item that the
        // device writes with the same bytes.
        CEOID copy = 0;
        ASSERT_EQ(Write(h, 0, c.desktop, &copy), S_OK);
        ASSERT_NE(copy, 0u);
        EXPECT_EQ(RecordOf(CHGDB_CALENDAR, copy).kind, c.kind);
        ASSERT_EQ(Read(h, copy, &packet), RWRN_LAST_PACKET);
        EXPECT_EQ(packet, c.device);
    }

    // A zone without daylight saving sends no zone.
    qb::Device().SetTimeZoneKey(u"UTC");
    const CEOID task = Record(Task(), 2);
    std::vector<BYTE> packet;
    ASSERT_EQ(Read(h, task, &packet), RWRN_LAST_PACKET);
    EXPECT_EQ(packet, TaskPacket(false));
}

// An all-day appointment goes as stored (local midnights); what arrives is
// converted from UTC all the same, so the desktop sends the UTC of those
// midnights. A task packet without the reminder time deletes it.
TEST_F(CalendarType, AllDayTimesTravelAsStoredAndATaskLosesWhatItsPacketLacks) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    const CEOID holiday = Record(MakeAppointment([](IAppointment* a) {
                                     a->put_Subject(Bstr(u"Holiday"));
                                     a->put_Start(Date(2024, 1, 8, 0));
                                     a->put_End(Date(2024, 1, 9, 0));
                                     a->put_AllDayEvent(VARIANT_TRUE);
                                 }),
                                 1);
    auto packet = [](FILETIME start, FILETIME end) {
        PacketBytes p;
        p.U32(kKind, 1)
            .Text(kSubject, u"Holiday")
            .U32(kAllDay, 1)
            .FileTime(kStart, start)
            .FileTime(kEnd, end)
            .U32(kReminderSet, 0)
            .Text(kLocation, u"")
            .Text(kBody, u"")
            .U32(kRecurring, 0)
            .U32(kAttendeeCount, 0)
            .U32(kZoneId, 1)
            .Blob(kZone, ZoneRecord());
        return p.Bytes();
    };
    const std::vector<BYTE> stored = packet(Local(2024, 1, 8, 0), Local(2024, 1, 9, 0));
    std::vector<BYTE> read;
    // What the device's own appointment lacks against a written one: the
    // reader always sets the reminder flag, the location and the body.
    IAppointment* a = Appointment(RecordOf(CHGDB_CALENDAR, holiday).itemOid);
    a->put_ReminderSet(VARIANT_FALSE);
    a->put_Location(Bstr(u""));
    a->put_Body(Bstr(u""));
    ASSERT_EQ(a->Save(), S_OK);
    a->Release();
    ASSERT_EQ(Read(h, holiday, &read), RWRN_LAST_PACKET);
    EXPECT_EQ(read, stored);
    CEOID copy = 0;
    ASSERT_EQ(Write(h, 0, packet(Utc(Local(2024, 1, 8, 0)), Utc(Local(2024, 1, 9, 0))), &copy), S_OK);
    ASSERT_EQ(Read(h, copy, &read), RWRN_LAST_PACKET);
    EXPECT_EQ(read, stored);

    const CEOID task = Task();
    const CEOID taskRecord = Record(task, 2);
    ASSERT_EQ(Write(h, taskRecord, PacketBytes().U32(kKind, 2).Text(kSubject, u"Buy milk").Bytes()), S_OK);
    std::vector<BYTE> value;
    EXPECT_EQ(qb::poom::ReadItemProp(task, PIMPR_TASK_REMINDER_TIME, &value), STG_E_FILENOTFOUND);
    EXPECT_EQ(qb::poom::ReadItemProp(task, PIMPR_IMPORTANCE, &value), STG_E_FILENOTFOUND);
    ASSERT_EQ(qb::poom::ReadItemProp(task, PIMPR_SUBJECT, &value), S_OK);
    EXPECT_EQ(value, Utf16Bytes(u"Buy milk"));
}

// Every write path of an appointment or a task: the record's state word
// keeps the other partner's bit and, in its high byte, exactly the number of
// notifications that Pocket Outlook made for the write.
TEST_F(CalendarType, TheEchoCountOfEveryWriteIsTheNumberOfNotificationsItMade) {
    auto plain = [](bool recurring) {
        PacketBytes p;
        p.U32(kKind, 1)
            .Text(kSubject, u"Lunch")
            .FileTime(kStart, Utc(Local(2024, 1, 8, 12)))
            .FileTime(kEnd, Utc(Local(2024, 1, 8, 13)));
        if (recurring) p.U32(kRecurring, 1).U32(kType, 1).U32(kMask, 0x02);
        return p;
    };
    auto withOneDeleted = [&] {
        PacketBytes p = plain(true);
        p.U32(kExceptionCount, 1)
            .Nested(kException, PacketBytes().Double(kExceptionDate, Date(2024, 1, 15, 12)).U32(kExceptionDeleted, 1));
        return p.Bytes();
    };
    auto withAttendee = [&] {
        PacketBytes p = plain(false);
        AddAttendees(p, {{u"Dee", u"dee@x.org"}});
        return p.Bytes();
    };
    auto existing = [&](bool attendees, bool recurring) {
        return [=, this] {
            return MakeAppointment([&](IAppointment* a) {
                a->put_Subject(Bstr(u"Old"));
                a->put_Start(Date(2024, 1, 8, 9));
                a->put_End(Date(2024, 1, 8, 10));
                if (attendees) AddRecipients(a, {u"Ann", u"Bob"});
                if (recurring) Weekly(a, 0);
            });
        };
    };
    std::vector<BYTE> noDay = plain(true)
                                  .U32(kExceptionCount, 1)
                                  .Nested(kException, PacketBytes().Double(kExceptionDate, Date(2024, 1, 9, 12))
                                                          .U32(kExceptionDeleted, 1))
                                  .Bytes();
    struct Case {
        const char* what;
        std::function<CEOID()> existing;  // none: a new item
        DWORD kind;
        std::vector<BYTE> packet;
        UINT partner;
        DWORD echoes;
    };
    const Case cases[] = {
        {"a new appointment without attendees or recurrence", nullptr, 1, plain(false).Bytes(), 2, 1},
        {"a recurring appointment with two attendees, a recurring packet with a deleted exception",
         existing(true, true), 1, withOneDeleted(), 1, 4},
        {"an appointment with two attendees, a packet without", existing(true, false), 1, plain(false).Bytes(), 1, 1},
        {"an appointment with two attendees, a packet with one", existing(true, false), 1, withAttendee(), 2, 2},
        {"a recurring appointment, a packet that does not recur", existing(false, true), 1, plain(false).Bytes(), 1, 1},
        {"an appointment, a recurring packet", existing(false, false), 1, plain(true).Bytes(), 2, 1},
        {"an appointment, an exception that names no occurrence", existing(false, false), 1, noDay, 1, 1},
        {"the meeting as a new appointment", nullptr, 1, MeetingPacket(true), 1, 4},
        {"the meeting onto a recurring appointment with two attendees", existing(true, true), 1, MeetingPacket(true),
         2, 6},
        {"a new task", nullptr, 2, TaskPacket(), 1, 1},
        {"a task", [&] { return Task(); }, 2, TaskPacket(), 2, 1},
    };
    NotificationCounter observer({olFolderCalendar, olFolderTasks});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IReplObjHandler* h = Init(u"Dayvex", c.partner);
        ASSERT_NE(h, nullptr);
        CEOID record = c.existing ? Record(c.existing(), c.kind) : 0;
        observer.Take();
        CEOID created = 0;
        ASSERT_EQ(Write(h, record, c.packet, &created), S_OK);
        if (!record) record = created;
        EXPECT_EQ(observer.Take(), static_cast<int>(c.echoes));
        const WORD other = c.partner == 1 ? 0x0002 : 0x0001;
        EXPECT_EQ(RecordOf(CHGDB_CALENDAR, record).state, static_cast<WORD>(other | c.echoes << 8));
        EXPECT_EQ(RecordOf(CHGDB_CALENDAR, record).kind, c.kind);
    }

    // More notifications than the state word can count: it keeps 255.
    IReplObjHandler* h = Init(u"Dayvex", 1);
    PacketBytes many = plain(false);
    many.U32(kRecurring, 1).U32(kType, 0).U32(kExceptionCount, 300);
    for (DWORD i = 0; i < 300; ++i)
        many.Nested(Next(kException, i),
                    PacketBytes().Double(kExceptionDate, Date(2024, 1, 9, 12) + i).U32(kExceptionDeleted, 1));
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0, many.Bytes(), &record), S_OK);
    EXPECT_EQ(observer.Take(), 301);  // created with its pattern, 300 deletions
    EXPECT_EQ(RecordOf(CHGDB_CALENDAR, record).state, 0xFF02);
}

TEST_F(CalendarType, PacketsThatAreNotForTheRecordChangeNothing) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    const CEOID appointment = Record(MakeAppointment([](IAppointment* a) { a->put_Subject(Bstr(u"Keep")); }), 1);
    const CEOID task = Record(Task(), 2);
    struct Case {
        const char* what;
        CEOID record;  // 0: a new object
        std::vector<BYTE> packet;
        HRESULT answer;
    } cases[] = {
        {"a task packet onto an appointment", appointment, TaskPacket(), SYNC_E_PACKET_FAILED},
        {"an appointment packet onto a task", task, PacketBytes().U32(kKind, 1).Text(kSubject, u"x").Bytes(),
         SYNC_E_PACKET_FAILED},
        {"a contact packet", appointment, PacketBytes().U32(kKind, 0).Text(0x0082001F, u"Ann").Bytes(),
         SYNC_E_PACKET_FAILED},
        {"a new contact", 0, PacketBytes().U32(kKind, 0).Bytes(), SYNC_E_PACKET_FAILED},
        {"a packet without its kind", appointment, PacketBytes().Text(kSubject, u"x").Bytes(), SYNC_E_RECORD_FAILED},
        {"no packet", 0, {}, SYNC_E_RECORD_FAILED},
    };
    NotificationCounter observer({olFolderCalendar, olFolderTasks});
    const size_t appointments = Count(olFolderCalendar), tasks = Count(olFolderTasks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Write(h, c.record, c.packet), c.answer);
        EXPECT_EQ(observer.Take(), 0);
        EXPECT_EQ(Subject(RecordOf(CHGDB_CALENDAR, appointment).itemOid), u"Keep");
        EXPECT_EQ(RecordOf(CHGDB_CALENDAR, appointment).state, 0);
        EXPECT_EQ(RecordOf(CHGDB_CALENDAR, task).state, 0);
    }
    // A packet that announces more than it holds.
    std::vector<BYTE> cut = TaskPacket();
    cut[0] = static_cast<BYTE>(cut[0] + 1);
    EXPECT_EQ(Write(h, task, cut), SYNC_E_PACKET_FAILED);
    EXPECT_EQ(Write(h, 0, cut), SYNC_E_PACKET_FAILED);
    EXPECT_EQ(observer.Take(), 0);
    EXPECT_EQ(Count(olFolderCalendar), appointments);
    EXPECT_EQ(Count(olFolderTasks), tasks);
    EXPECT_EQ(ReadRecords(CHGDB_CALENDAR).size(), 2u);
}

TEST_F(CalendarType, ANewItemThatCannotBeStoredWithItsRecordIsDeletedAgain) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* what;
        const char* fault;
        DWORD code;
        std::vector<BYTE> packet;
        HRESULT answer;
    } cases[] = {
        {"an appointment without its record", "CeWriteRecordProps", ERROR_DISK_FULL, MeetingPacket(true),
         SYNC_E_RECORD_FAILED},
        {"a task without its record", "CeWriteRecordProps", ERROR_DISK_FULL, TaskPacket(), SYNC_E_RECORD_FAILED},
        {"an appointment that cannot be saved", "IItem::Save", static_cast<DWORD>(E_OUTOFMEMORY),
         PacketBytes().U32(kKind, 1).Text(kSubject, u"x").Bytes(), SYNC_E_RECORD_FAILED},
        {"a task that cannot be saved", "IItem::Save", static_cast<DWORD>(E_OUTOFMEMORY), TaskPacket(),
         SYNC_E_RECORD_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            qb::ScopedFault fault(c.fault, c.code);
            CEOID record = 0;
            EXPECT_EQ(Write(h, 0, c.packet, &record), c.answer);
            EXPECT_EQ(record, 0u);
        }
        EXPECT_EQ(Count(olFolderCalendar), 0u);
        EXPECT_EQ(Count(olFolderTasks), 0u);
        EXPECT_TRUE(ReadRecords(CHGDB_CALENDAR).empty());
    }
}

TEST_F(CalendarType, WhatAnAppointmentPacketLacksOrCannotTellGetsPocketOutlooksDefaults) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* what;
        PacketBytes packet;
        std::u16string subject;
        DATE start;
    } cases[] = {
        {"no subject, no start", PacketBytes().U32(kKind, 1), u"No subject", 949998.0},
        {"a start past what a date can hold",
         PacketBytes().U32(kKind, 1).Text(kSubject, u"Far").FileTime(kStart, FILETIME{0xFFFFFFFF, 0x7FFFFFFF}),
         u"Far", 949998.0},
        {"a timed start", PacketBytes().U32(kKind, 1).FileTime(kStart, Utc(Local(2024, 1, 8, 9))), u"No subject",
         Date(2024, 1, 8, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CEOID record = 0;
        ASSERT_EQ(Write(h, 0, c.packet.Bytes(), &record), S_OK);
        IAppointment* a = Appointment(RecordOf(CHGDB_CALENDAR, record).itemOid);
        ASSERT_NE(a, nullptr);
        BSTR subject = nullptr;
        DATE start = 0, end = 0;
        a->get_Subject(&subject);
        a->get_Start(&start);
        a->get_End(&end);
        EXPECT_EQ(std::u16string(subject, SysStringLen(subject)), c.subject);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, 949998.0);
        SysFreeString(subject);
        a->Release();
    }
}

// Exceptions are read from those the packet holds: an exception count far
// beyond them visits no other tag, and an attendee's nested packet dressed as
// an exception is never taken for one.
TEST_F(CalendarType, ExceptionsAreReadFromThosePresentAndTheirTagsNeverWrap) {
    IReplObjHandler* h = Init(u"Dayvex", 2);
    ASSERT_NE(h, nullptr);
    PacketBytes p;
    p.U32(kKind, 1)
        .FileTime(kStart, Utc(Local(2024, 1, 8, 9)))
        .FileTime(kEnd, Utc(Local(2024, 1, 8, 10)))
        .U32(kAttendeeCount, 0)
        .Nested(kAttendee, PacketBytes().Double(kExceptionDate, Date(2024, 1, 9, 0)).U32(kExceptionDeleted, 1))
        .U32(kRecurring, 1)
        .U32(kType, 0)
        .U32(kExceptionCount, 0xFFFFFFFF)
        .Nested(Next(kException, 2),
                PacketBytes().Double(kExceptionDate, Date(2024, 1, 10, 0)).U32(kExceptionDeleted, 1));
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0, p.Bytes(), &record), S_OK);
    IAppointment* a = Appointment(RecordOf(CHGDB_CALENDAR, record).itemOid);
    ASSERT_NE(a, nullptr);
    IRecurrencePattern* pattern = nullptr;
    ASSERT_EQ(a->GetRecurrencePattern(&pattern), S_OK);
    IExceptions* exceptions = nullptr;
    ASSERT_EQ(pattern->get_Exceptions(&exceptions), S_OK);
    int count = 0;
    exceptions->get_Count(&count);
    EXPECT_EQ(count, 1);
    IAppointment* kept = nullptr;
    EXPECT_EQ(pattern->GetOccurrence(Date(2024, 1, 9, 0), &kept), S_OK);
    IAppointment* gone = nullptr;
    EXPECT_EQ(pattern->GetOccurrence(Date(2024, 1, 10, 0), &gone), POOM_E_ITEM_NOT_FOUND);
    if (kept) kept->Release();
    exceptions->Release();
    pattern->Release();
    a->Release();
    // Created with its pattern, one deletion.
    EXPECT_EQ(RecordOf(CHGDB_CALENDAR, record).state, 0x0201);
}

// A timed start and end and a task's reminder time travel in UTC by the
// offset the zone has on their own date, whatever the season the device's
// clock is in (today's offset would move a March appointment synchronized
// in June by an hour, and again on its way back); and they come back to the
// same local time.
TEST_F(CalendarType, TimesTravelWithTheOffsetOfTheirOwnDateInEverySeason) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* what;
        WORD clockMonth;
        FILETIME local;
        int offset;  // hours east of UTC on that date
    } cases[] = {
        {"a winter date, a winter clock", 1, Local(2024, 3, 11, 9), 1},
        {"a winter date, a summer clock", 6, Local(2024, 3, 11, 9), 1},
        {"a summer date, a winter clock", 1, Local(2024, 7, 1, 9), 2},
        {"a summer date, a summer clock", 6, Local(2024, 7, 1, 9), 2},
        {"the last winter hours", 6, Local(2024, 3, 31, 0, 30), 1},
        {"the first summer hour", 1, Local(2024, 3, 31, 3, 30), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FILETIME now = Local(2024, c.clockMonth, 10, 12);
        qb::Device().SetClock(Ticks(now));
        const FILETIME utc = Hours(c.local, -c.offset);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&c.local, &st));
        DATE start = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &start));

        // Device to desktop.
        const CEOID appointment = Record(MakeAppointment([&](IAppointment* a) {
                                             a->put_Subject(Bstr(u"x"));
                                             a->put_Start(start);
                                             a->put_End(start + 1.0 / 24);
                                         }),
                                         1);
        CEPROPVAL reminder = RecTime(PIMPR_TASK_REMINDER_TIME, c.local);
        CEOID taskOid = 0;
        ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, &reminder, 1, &taskOid), S_OK);
        const CEOID task = Record(taskOid, 2);
        std::vector<BYTE> packet;
        ASSERT_EQ(Read(h, appointment, &packet), RWRN_LAST_PACKET);
        ASSERT_NE(ValueIn(packet, kStart), nullptr);
        EXPECT_EQ(Ticks(PacketReadFileTime(ValueIn(packet, kStart))), Ticks(utc));
        EXPECT_EQ(Ticks(PacketReadFileTime(ValueIn(packet, kEnd))), Ticks(Hours(utc, 1)));
        ASSERT_EQ(Read(h, task, &packet), RWRN_LAST_PACKET);
        ASSERT_NE(ValueIn(packet, 0x10660040), nullptr);
        EXPECT_EQ(Ticks(PacketReadFileTime(ValueIn(packet, 0x10660040))), Ticks(utc));

        // Desktop to device.
        CEOID record = 0;
        ASSERT_EQ(Write(h, 0, PacketBytes().U32(kKind, 1).FileTime(kStart, utc).FileTime(kEnd, Hours(utc, 1)).Bytes(),
                        &record),
                  S_OK);
        IAppointment* a = Appointment(RecordOf(CHGDB_CALENDAR, record).itemOid);
        ASSERT_NE(a, nullptr);
        DATE got = 0;
        a->get_Start(&got);
        a->Release();
        EXPECT_EQ(got, start);
        ASSERT_EQ(Write(h, task, PacketBytes().U32(kKind, 2).FileTime(0x10660040, utc).Bytes()), S_OK);
        std::vector<BYTE> value;
        ASSERT_EQ(qb::poom::ReadItemProp(taskOid, PIMPR_TASK_REMINDER_TIME, &value), S_OK);
        ASSERT_EQ(value.size(), 8u);
        FILETIME stored;
        std::memcpy(&stored, value.data(), 8);
        EXPECT_EQ(Ticks(stored), Ticks(c.local));
    }
}

// On the day the clocks go forward (31 March 2024 here, 02:00 to 03:00) a
// local time in the skipped hour travels as that time moved forward by the
// hour, so an item ending in it keeps its length and none is of zero length;
// the same UTC times coming back leave the stored local times as they are.
// A local time of the hour that occurs twice in autumn is summer time.
TEST_F(CalendarType, TimesTheSpringChangeSkipsMoveForwardAndComeBackAsStored) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* what;
        FILETIME start, end;        // local
        FILETIME utcStart, utcEnd;  // in the packet
    } cases[] = {
        {"ends in the skipped hour", Local(2024, 3, 31, 1, 30), Local(2024, 3, 31, 2, 30), Local(2024, 3, 31, 0, 30),
         Local(2024, 3, 31, 1, 30)},
        {"lies in it", Local(2024, 3, 31, 2, 15), Local(2024, 3, 31, 2, 45), Local(2024, 3, 31, 1, 15),
         Local(2024, 3, 31, 1, 45)},
        {"starts in it: the end keeps the 45 minutes", Local(2024, 3, 31, 2, 30), Local(2024, 3, 31, 3, 15),
         Local(2024, 3, 31, 1, 30), Local(2024, 3, 31, 2, 15)},
        {"before it", Local(2024, 3, 31, 0, 30), Local(2024, 3, 31, 1, 45), Local(2024, 3, 30, 23, 30),
         Local(2024, 3, 31, 0, 45)},
        {"the hour that occurs twice", Local(2024, 10, 27, 2, 30), Local(2024, 10, 27, 3, 30),
         Local(2024, 10, 27, 0, 30), Local(2024, 10, 27, 2, 30)},
    };
    auto date = [](FILETIME ft) {
        SYSTEMTIME st{};
        DATE d = 0;
        EXPECT_TRUE(FileTimeToSystemTime(&ft, &st) && SystemTimeToVariantTime(&st, &d));
        return d;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CEOID item = MakeAppointment([&](IAppointment* a) {
            a->put_Subject(Bstr(u"Change day"));
            a->put_Start(date(c.start));
            a->put_End(date(c.end));
        });
        const CEOID record = Record(item, 1);
        std::vector<BYTE> packet;
        ASSERT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
        ASSERT_NE(ValueIn(packet, kStart), nullptr);
        ASSERT_NE(ValueIn(packet, kEnd), nullptr);
        EXPECT_EQ(Ticks(PacketReadFileTime(ValueIn(packet, kStart))), Ticks(c.utcStart));
        EXPECT_EQ(Ticks(PacketReadFileTime(ValueIn(packet, kEnd))), Ticks(c.utcEnd));
        ASSERT_EQ(Write(h, record, packet), S_OK);
        IAppointment* a = Appointment(item);
        ASSERT_NE(a, nullptr);
        DATE start = 0, end = 0;
        a->get_Start(&start);
        a->get_End(&end);
        a->Release();
        EXPECT_EQ(start, date(c.start));
        EXPECT_EQ(end, date(c.end));
    }
    // A task's reminder in the skipped hour comes back as stored too.
    CEPROPVAL reminder = RecTime(PIMPR_TASK_REMINDER_TIME, Local(2024, 3, 31, 2, 30));
    CEOID taskOid = 0;
    ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, &reminder, 1, &taskOid), S_OK);
    const CEOID task = Record(taskOid, 2);
    std::vector<BYTE> packet;
    ASSERT_EQ(Read(h, task, &packet), RWRN_LAST_PACKET);
    ASSERT_NE(ValueIn(packet, 0x10660040), nullptr);
    EXPECT_EQ(Ticks(PacketReadFileTime(ValueIn(packet, 0x10660040))), Ticks(Local(2024, 3, 31, 1, 30)));
    ASSERT_EQ(Write(h, task, packet), S_OK);
    std::vector<BYTE> value;
    ASSERT_EQ(qb::poom::ReadItemProp(taskOid, PIMPR_TASK_REMINDER_TIME, &value), S_OK);
    ASSERT_EQ(value.size(), 8u);
    FILETIME stored;
    std::memcpy(&stored, value.data(), 8);
    EXPECT_EQ(Ticks(stored), Ticks(Local(2024, 3, 31, 2, 30)));
}

// Categories merge as sets of names; a merge that keeps a name the packet
// lacks (the device's own, which its partner never held) leaves the item
// changed for that partner too, so that it goes back and both sides end
// with the same list. The winning version of an item both sides changed
// (RSF_CONFLICT_OBJECT) replaces the list whole: nothing goes back.
TEST_F(CalendarType, CategoriesTheItemKeepsBesideThePacketsGoBackToThePartner) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* what;
        const char16_t* device;
        const char16_t* packet;
        const char16_t* replaced;  // null: none
        const char16_t* merged;
        bool backToPartner;
        DWORD flags = 0;
    } cases[] = {
        {"the partner's removal made, the device's own name kept", u"Gym,Home,Work", u"Home", u"Home,Work", u"Gym,Home",
         true},
        {"the partner's removal made", u"Home,Work", u"Home", u"Home,Work", u"Home", false},
        {"the same list back", u"Home,Work", u"Work,Home", nullptr, u"Home,Work", false},
        {"a conflict's winner: its list whole", u"Gym,Home,Work", u"Work, Home", u"Home,Work", u"Home,Work", false,
         RSF_CONFLICT_OBJECT},
        {"a conflict's winner without names", u"Gym", u"", nullptr, u"", false, RSF_CONFLICT_OBJECT},
    };
    for (const Case& c : cases) {
        for (DWORD kind : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.what) + (kind == 1 ? ", an appointment" : ", a task"));
            CEOID item = 0;
            if (kind == 1) {
                item = MakeAppointment([&](IAppointment* a) {
                    a->put_Subject(Bstr(u"Sorted"));
                    a->put_Categories(Bstr(c.device));
                });
            } else {
                const CEPROPVAL v[] = {RecText(PIMPR_SUBJECT, u"Sorted"), RecText(PIMPR_CATEGORIES, c.device)};
                ASSERT_EQ(qb::poom::CreateItem(olFolderTasks, v, 2, &item), S_OK);
            }
            const CEOID record = Record(item, kind);
            PacketBytes p;
            p.U32(kKind, kind).Text(kSubject, u"Sorted").Text(kCategories, c.packet);
            if (c.replaced) p.Text(kReplacedCategories, c.replaced);
            ASSERT_EQ(Write(h, record, p.Bytes(), nullptr, c.flags), S_OK);
            std::vector<BYTE> value;
            if (qb::poom::ReadItemProp(item, PIMPR_CATEGORIES, &value) != S_OK) value.clear();  // none

            std::u16string merged(value.size() / 2, u'\0');
            if (!merged.empty()) std::memcpy(merged.data(), value.data(), 2 * merged.size());
            while (!merged.empty() && merged.back() == u'\0') merged.pop_back();
            EXPECT_EQ(merged, c.merged);
            EXPECT_EQ(RecordOf(CHGDB_CALENDAR, record).state & 0x00FF, c.backToPartner ? 0x0003 : 0x0002);
        }
    }
}

// Each recurrence type's own values, the pattern's end date and an
// attendee named only by an address arrive on the device as the packet says
// them, and the device writes the same values back.
TEST_F(CalendarType, PatternsAndAttendeesArriveAsThePacketSaysThem) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    constexpr DWORD kDayOfMonth = 0x10390013, kInstance = 0x103A0013, kMonthOfYear = 0x103C0013,
                    kEndDate = 0x10320040;
    struct Expected {
        long type, dayOfMonth, monthOfYear, instance, mask;
        DATE endDate;  // 0: none to look at
    };
    struct Case {
        const char* what;
        std::function<void(PacketBytes&)> pattern;
        Expected expected;
    } cases[] = {
        {"yearly on the 15th of March",
         [&](PacketBytes& p) { p.U32(kType, 5).U32(kNoEnd, 1).U32(kDayOfMonth, 15).U32(kMonthOfYear, 3); },
         {5, 15, 3, 0, 0, 0}},
        {"yearly on the second Monday of March",
         [&](PacketBytes& p) {
             p.U32(kType, 6).U32(kNoEnd, 1).U32(kMonthOfYear, 3).U32(kMask, 0x02).U32(kInstance, 2);
         },
         {6, 0, 3, 2, 0x02, 0}},
        {"daily until an end date",
         [&](PacketBytes& p) { p.U32(kType, 0).U32(kNoEnd, 0).U32(kMask, 0x7F).FileTime(kEndDate, Local(2024, 1, 20, 0)); },
         {0, 0, 0, 0, 0x7F, Date(2024, 1, 20, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PacketBytes p;
        p.U32(kKind, 1)
            .Text(kSubject, u"Review")
            .FileTime(kStart, Utc(Local(2024, 1, 8, 9)))
            .FileTime(kEnd, Utc(Local(2024, 1, 8, 10)))
            .U32(kRecurring, 1);
        AddAttendees(p, {{u"", u"ann@x.org"}, {u"Bob", u""}, {u"Cy", u"cy@x.org"}});
        c.pattern(p);
        CEOID record = 0;
        ASSERT_EQ(Write(h, 0, p.Bytes(), &record), S_OK);
        IAppointment* a = Appointment(RecordOf(CHGDB_CALENDAR, record).itemOid);
        ASSERT_NE(a, nullptr);
        IRecurrencePattern* pattern = nullptr;
        ASSERT_EQ(a->GetRecurrencePattern(&pattern), S_OK);
        long type = -1, day = 0, month = 0, instance = 0, mask = 0;
        pattern->get_RecurrenceType(&type);
        EXPECT_EQ(type, c.expected.type);
        if (c.expected.dayOfMonth) {
            pattern->get_DayOfMonth(&day);
            EXPECT_EQ(day, c.expected.dayOfMonth);
        }
        if (c.expected.monthOfYear) {
            pattern->get_MonthOfYear(&month);
            EXPECT_EQ(month, c.expected.monthOfYear);
        }
        if (c.expected.instance) {
            pattern->get_Instance(&instance);
            EXPECT_EQ(instance, c.expected.instance);
        }
        if (c.expected.mask) {
            pattern->get_DayOfWeekMask(&mask);
            EXPECT_EQ(mask, c.expected.mask);
        }
        if (c.expected.endDate) {
            VARIANT_BOOL noEnd = VARIANT_TRUE;
            DATE end = 0;
            pattern->get_NoEndDate(&noEnd);
            pattern->get_PatternEndDate(&end);
            EXPECT_EQ(noEnd, VARIANT_FALSE);
            EXPECT_EQ(end, c.expected.endDate);
        }
        pattern->Release();

        // An attendee without a name is named by the address; one without
        // an address is no attendee.
        IRecipients* recipients = nullptr;
        ASSERT_EQ(a->get_Recipients(&recipients), S_OK);
        int count = 0;
        recipients->get_Count(&count);
        ASSERT_EQ(count, 2);
        IRecipient* first = nullptr;
        ASSERT_EQ(recipients->Item(1, &first), S_OK);
        BSTR name = nullptr;
        first->get_Name(&name);
        EXPECT_EQ(std::u16string(name, SysStringLen(name)), u"ann@x.org");
        SysFreeString(name);
        first->Release();
        recipients->Release();
        a->Release();

        std::vector<BYTE> back;
        ASSERT_EQ(Read(h, record, &back), RWRN_LAST_PACKET);
        EXPECT_EQ(PacketReadU32(ValueIn(back, kType)), static_cast<DWORD>(c.expected.type));
        for (const auto& [tag, value] : {std::pair{kDayOfMonth, c.expected.dayOfMonth},
                                         std::pair{kMonthOfYear, c.expected.monthOfYear},
                                         std::pair{kInstance, c.expected.instance}, std::pair{kMask, c.expected.mask}})
            if (value) {
                ASSERT_NE(ValueIn(back, tag), nullptr) << std::hex << tag;
                EXPECT_EQ(PacketReadU32(ValueIn(back, tag)), static_cast<DWORD>(value)) << std::hex << tag;
            }
    }
}

// What the desktop's packet could not carry stays on the device: what the
// device's own packet leaves out of the appointment (a body no packet holds,
// a start after a subject that fills the packet, attendees or a recurrence
// that do not fit whole) is named in that packet, and no packet from the
// desktop deletes or replaces it; nor what the desktop's packet names as
// left out. What a packet lacks and nobody names goes as before.
TEST_F(CalendarType, AnAppointmentKeepsWhatNoPacketCouldCarry) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    const std::u16string body(140000, u'm');
    // Fills the packet but for 4 bytes: nothing after it fits.
    const std::u16string fills(129885, u'f');
    const std::u16string person(200, u'p');
    auto plain = [&](IAppointment* a) {
        a->put_Subject(Bstr(u"Plan"));
        a->put_Location(Bstr(u"Room 4"));
        a->put_Start(Date(2024, 1, 8, 9));
        a->put_End(Date(2024, 1, 8, 10));
    };
    auto withAttendees = [&](int n, const std::u16string& name) {
        return [&, n, name](IAppointment* a) {
            plain(a);
            IRecipients* r = nullptr;
            ASSERT_EQ(a->get_Recipients(&r), S_OK);
            for (int i = 0; i < n; ++i) {
                IRecipient* one = nullptr;
                ASSERT_EQ(r->Add(Bstr((name + u" " + qb::ToUtf16(std::to_string(i))).c_str()), &one), S_OK);
                one->put_Address(Bstr(u"p@x.org"));
                one->Release();
            }
            r->Release();
        };
    };
    auto recurring = [&](IAppointment* a) {
        plain(a);
        Weekly(a, 10);
    };
    auto attendees = [&](IAppointment* a) {
        IRecipients* r = nullptr;
        int n = -1;
        if (SUCCEEDED(a->get_Recipients(&r))) r->get_Count(&n);
        if (r) r->Release();
        return n;
    };
    auto text = [](IAppointment* a, HRESULT (IAppointment::*get)(BSTR*)) {
        BSTR t = nullptr;
        (a->*get)(&t);
        std::u16string out(t ? t : u"", SysStringLen(t));
        SysFreeString(t);
        return out;
    };
    // The desktop's edit: a new subject, the times (unless told otherwise),
    // no location, no attendees, not recurring; and what it names as left out.
    auto edit = [&](std::initializer_list<DWORD> named, bool times = true) {
        PacketBytes p;
        p.U32(kKind, 1).Text(kSubject, u"Plan B");
        if (times) p.FileTime(kStart, Utc(Local(2024, 1, 8, 9))).FileTime(kEnd, Utc(Local(2024, 1, 8, 10)));
        if (named.size()) p.Omitted(named);
        return p.Bytes();
    };
    struct Case {
        const char* what;
        std::function<void(IAppointment*)> fill;
        DWORD leftOut;  // a tag the device's packet names (0: none)
        std::vector<BYTE> edit;
        std::function<void(IAppointment*)> check;
    };
    const Case cases[] = {
        {"a body no packet holds", [&](IAppointment* a) { plain(a); a->put_Body(Bstr(body.c_str())); }, kBody, edit({}),
         [&](IAppointment* a) {
             EXPECT_EQ(text(a, &IAppointment::get_Body).size(), body.size());
             EXPECT_EQ(text(a, &IAppointment::get_Location), u"") << "what the packet lacks, not named, goes";
             EXPECT_EQ(text(a, &IAppointment::get_Subject), u"Plan B");
         }},
        {"a location the desktop's packet names", plain, 0, edit({kLocation}),
         [&](IAppointment* a) { EXPECT_EQ(text(a, &IAppointment::get_Location), u"Room 4"); }},
        {"a start after a subject that fills the packet",
         [&](IAppointment* a) { plain(a); a->put_Subject(Bstr(fills.c_str())); }, kStart, edit({}, false),
         [&](IAppointment* a) {
             DATE start = 0;
             a->get_Start(&start);
             EXPECT_EQ(start, Date(2024, 1, 8, 9));
             EXPECT_EQ(text(a, &IAppointment::get_Subject), u"Plan B");
         }},
        {"a start the desktop's packet names", plain, 0, edit({kStart}, false),
         [&](IAppointment* a) {
             DATE start = 0;
             a->get_Start(&start);
             EXPECT_EQ(start, Date(2024, 1, 8, 9));
         }},
        {"attendees that do not fit", withAttendees(700, person), kAttendeeCount, edit({}),
         [&](IAppointment* a) { EXPECT_EQ(attendees(a), 700); }},
        {"attendees the desktop's packet names", withAttendees(3, u"Ann"), 0, edit({kAttendeeCount}),
         [&](IAppointment* a) { EXPECT_EQ(attendees(a), 3); }},
        {"attendees nobody names", withAttendees(3, u"Ann"), 0, edit({}),
         [&](IAppointment* a) { EXPECT_EQ(attendees(a), 0); }},
        {"a recurrence after a subject that fills the packet",
         [&](IAppointment* a) { recurring(a); a->put_Subject(Bstr(fills.c_str())); }, kExceptionCount, edit({}),
         [&](IAppointment* a) {
             VARIANT_BOOL r = VARIANT_FALSE;
             a->get_IsRecurring(&r);
             EXPECT_EQ(r, VARIANT_TRUE);
         }},
        {"a recurrence the desktop's packet names", recurring, 0, edit({kExceptionCount}),
         [&](IAppointment* a) {
             VARIANT_BOOL r = VARIANT_FALSE;
             a->get_IsRecurring(&r);
             EXPECT_EQ(r, VARIANT_TRUE);
         }},
        {"a recurrence nobody names", recurring, 0, edit({}),
         [&](IAppointment* a) {
             VARIANT_BOOL r = VARIANT_TRUE;
             a->get_IsRecurring(&r);
             EXPECT_EQ(r, VARIANT_FALSE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CEOID record = Record(MakeAppointment(c.fill), 1);
        std::vector<BYTE> packet;
        ASSERT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
        const void* omitted = ValueIn(packet, 0x60070041);
        std::vector<DWORD> named;
        for (DWORD at = 0; omitted && at + 4 <= PacketBlobSize(omitted); at += 4)
            named.push_back(PacketReadU32(PacketBlobBytes(omitted) + at));
        if (c.leftOut) {
            EXPECT_NE(std::find(named.begin(), named.end(), c.leftOut), named.end()) << std::hex << c.leftOut;
            // A count may go with what follows it cut short.
            if (c.leftOut != kAttendeeCount && c.leftOut != kExceptionCount) {
                EXPECT_EQ(ValueIn(packet, c.leftOut), nullptr);
            }
            // The device's own packet coming back changes nothing of it.
            ASSERT_EQ(Write(h, record, packet), S_OK);
        } else {
            EXPECT_TRUE(named.empty());
        }
        ASSERT_EQ(Write(h, record, c.edit), S_OK);
        IAppointment* a = Appointment(RecordOf(CHGDB_CALENDAR, record).itemOid);
        ASSERT_NE(a, nullptr);
        c.check(a);
        a->Release();
    }
}

TEST_F(CalendarType, TheTypeListsNotifiesReadsAndDeletesOnlyAppointmentsAndTasks) {
    const CEOID appointment = MakeAppointment([](IAppointment* a) { a->put_Subject(Bstr(u"x")); });
    const CEOID a = Record(appointment, 1, 0x0001);
    const CEOID t = Record(Task(), 2, 0x0000);
    const CEOID c = Record(Contact({}), 0, 0x0003);
    ASSERT_NE(Init(u"Dayvex", 1), nullptr);
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Dayvex", &unchanged, &changed), S_OK);
    EXPECT_EQ(unchanged, std::vector<CEOID>{t});
    EXPECT_EQ(changed, std::vector<CEOID>{a});
    OBJNOTIFY n = Notify(u"Dayvex", ONF_CLEAR_CHANGE, c);
    EXPECT_FALSE(objectNotify_(&n));
    EXPECT_EQ(RecordOf(CHGDB_CALENDAR, c).state, 0x0003);  // a contact's record is not the type's
    n = Notify(u"Dayvex", ONF_CLEAR_CHANGE, a);
    EXPECT_FALSE(objectNotify_(&n));
    EXPECT_EQ(RecordOf(CHGDB_CALENDAR, a).state, 0x0000);

    OBJTYPEINFO info;
    std::memset(&info, 0, sizeof info);
    info.cbStruct = sizeof info;
    std::memcpy(info.szObjType, u"Dayvex", 14);
    ASSERT_TRUE(getObjTypeInfo_(&info));
    EXPECT_EQ(std::u16string(info.szName), u"\\tessaril.vol");
    EXPECT_EQ(info.cObjects, 3u);

    IReplObjHandler* h = Init(u"Dayvex", 1);
    std::vector<BYTE> packet;
    EXPECT_EQ(Read(h, c, &packet), SYNC_E_PACKET_FAILED);
    EXPECT_EQ(Read(h, a, &packet, 0), SYNC_E_PACKET_FAILED);
    EXPECT_EQ(Read(h, 999999, &packet), SYNC_E_PACKET_FAILED);
    EXPECT_TRUE(packet.empty());
    BYTE data[4] = {1, 2, 3, 4};
    SDREQUEST r = Request(u"Dayvex", FALSE, 5, data, 4);
    EXPECT_EQ(syncData_(&r), S_OK);
    EXPECT_EQ(data[0], 1);  // nothing to answer

    EXPECT_EQ(Delete(h, 999999), E_FAIL);
    EXPECT_EQ(Delete(h, a), S_OK);
    int folder = 0;
    EXPECT_EQ(qb::poom::FolderOf(appointment, &folder), POOM_E_ITEM_NOT_FOUND);
    EXPECT_EQ(ReadRecords(CHGDB_CALENDAR).size(), 3u);  // the service deletes records
}

}  // namespace
