// The provider with the notification service running beside it: the service
// consumes the echoes of the provider's own writes and classifies the
// messages it creates (and keeps their records when it rebuilds at its next
// start), and the provider reports what others change, including a change
// that arrives while the partner still has the earlier one to confirm.
#include "packet_bytes.h"
#include "provider_util.h"

#include <algorithm>

namespace {

using namespace tstest;

// Waits until the service has handled everything posted to it so far.
void Settle() {
    if (HWND h = FindWindowW(nullptr, u"_notif_TR")) SendMessageW(h, WM_NULL, 0, 0);
}

class WithService : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        MakeStore();
        InstallService();
    }
};

TEST_F(WithService, ADesktopMessageIsClassifiedByTheServiceAndNotReportedBack) {
    IReplObjHandler* h = Init(u"Message", 1);  // starts the service
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    CEOID record = 0;
    {
        // The service waits for the mutex the write holds; the record the
        // write leaves is marked for the other partner only.
        REPLSETUP setup{};
        setup.cbStruct = sizeof setup;
        setup.dwFlags = RSF_NEW_OBJECT;
        ASSERT_EQ(h->Setup(&setup), S_OK);
        const std::vector<BYTE> packet =
            PacketBytes().Text(0x0037001F, u"from the desktop").U32(0x0E170003, 0).Bytes();
        ASSERT_EQ(h->SetPacket(const_cast<LPBYTE>(packet.data()), static_cast<DWORD>(packet.size())), S_OK);
        record = setup.oidNew;
        ASSERT_NE(record, 0u);
        EXPECT_EQ(RecordOf(CHGDB_MESSAGES, record).state, 0x0002);
        ASSERT_EQ(h->Reset(&setup), S_OK);
    }
    // The service then classifies it: an Inbox message nobody asked for.
    EXPECT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_MESSAGES, record).state == 0; }));
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Message", &unchanged, &changed), S_OK);
    EXPECT_EQ(std::count(changed.begin(), changed.end(), record), 0);
    EXPECT_EQ(std::count(unchanged.begin(), unchanged.end(), record), 1);
}

TEST_F(WithService, AMessageFromTheDesktopKeepsItsRecordThroughTheRebuild) {
    IReplObjHandler* h = Init(u"Message", 1);  // starts the service
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0, PacketBytes().Text(0x0037001F, u"kept").U32(0x0E170003, 0).Bytes(), &record), S_OK);
    ASSERT_NE(record, 0u);
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_MESSAGES, record).state == 0; }));
    const std::vector<BYTE> entryId = RecordOf(CHGDB_MESSAGES, record).entryId;

    // The rebuild lists the notes of the watched folders and drops every
    // record that names none of them.
    HANDLE service = GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr);
    ASSERT_NE(service, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeregisterService(service));
    ASSERT_NE(ActivateService(u"TRNotif", 0), nullptr);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    const Record after = RecordOf(CHGDB_MESSAGES, record);
    EXPECT_EQ(after.oid, record);
    EXPECT_EQ(after.entryId, entryId);
    EXPECT_EQ(after.state, 0);
    EXPECT_EQ(ReadRecords(CHGDB_MESSAGES).size(), 1u);
}

TEST_F(WithService, AContactEditedByAnotherApplicationIsReportedUntilEveryChangeIsConfirmed) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Bytes(), &record), S_OK);
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CONTACTS, record).state == 0x0002; }));
    const CEOID contact = RecordOf(CHGDB_CONTACTS, record).itemOid;

    // Another application on the device, with an application object of its
    // own.
    IPOutlookApp2* other = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                               reinterpret_cast<void**>(&other)),
              S_OK);
    ASSERT_EQ(other->Logon(0), S_OK);
    auto edit = [&](const char16_t* lastName) {
        IItem* item = nullptr;
        ASSERT_EQ(other->GetItemFromOidEx(contact, 0, &item), S_OK);
        CEPROPVAL v{};
        v.propid = PIMPR_LAST_NAME;
        v.val.lpwstr = const_cast<LPWSTR>(lastName);
        EXPECT_EQ(item->SetProps(0, 1, &v), S_OK);
        EXPECT_EQ(item->Save(), S_OK);
        item->Release();
    };

    edit(u"Lee");
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CONTACTS, record).state == 0x0003; }));
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_EQ(changed, std::vector<CEOID>{record});
    std::vector<BYTE> packet;
    ASSERT_EQ(Read(h, record, &packet), RWRN_LAST_PACKET);
    EXPECT_EQ(packet, PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Text(0x0084001F, u"Lee").Bytes());

    // It changes again before the manager confirms the first change: the
    // confirmation keeps it changed for partner 1, the next one clears it.
    edit(u"Lee-Smith");
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CONTACTS, record).state == 0x0013; }));
    OBJNOTIFY clear = Notify(u"Address", ONF_CLEAR_CHANGE, record);
    EXPECT_TRUE(objectNotify_(&clear));
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, 0x0003);
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_EQ(changed, std::vector<CEOID>{record});
    clear = Notify(u"Address", ONF_CLEAR_CHANGE, record);
    EXPECT_FALSE(objectNotify_(&clear));
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, 0x0002);
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_TRUE(changed.empty());

    other->Logoff();
    other->Release();
}

TEST_F(WithService, EchoesOfTheProvidersContactWritesAreSwallowedAndOtherChangesReported) {
    IReplObjHandler* h = Init(u"Address", 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0,
                    PacketBytes().U32(0x60020003, 0).Text(0x0082001F, u"Ann").Blob(0x00FF0064, {1, 2, 3}).Bytes(),
                    &record),
              S_OK);
    // Both echoes counted down, nothing taken for a change.
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CONTACTS, record).state == 0x0002; }));
    Settle();
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, 0x0002);
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_TRUE(changed.empty());

    // Another application edits the contact: reported changed, and the
    // change is cleared when the manager confirms it.
    CEPROPVAL edit{};
    edit.propid = PIMPR_LAST_NAME;
    edit.val.lpwstr = const_cast<LPWSTR>(u"Lee");
    ASSERT_EQ(qb::poom::SetItemProps(RecordOf(CHGDB_CONTACTS, record).itemOid, &edit, 1), S_OK);
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CONTACTS, record).state == 0x0003; }));
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_EQ(changed, std::vector<CEOID>{record});
    OBJNOTIFY clear = Notify(u"Address", ONF_CLEAR_CHANGE, record);
    EXPECT_FALSE(objectNotify_(&clear));
    EXPECT_EQ(RecordOf(CHGDB_CONTACTS, record).state, 0x0002);
    ASSERT_EQ(Find(u"Address", &unchanged, &changed), S_OK);
    EXPECT_TRUE(changed.empty());
}

// An appointment whose write makes several notifications (created with
// its pattern, an occurrence deleted): the service swallows them all, so the
// partner that sent it is not given it back; an edit by another application
// is reported.
TEST_F(WithService, AppointmentEchoesAreSwallowedAndAnotherApplicationsEditIsReported) {
    IReplObjHandler* h = Init(u"Dayvex", 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(trntest::WaitServiceStarted());
    const FILETIME start = {0xAD914000, 0x01DA4208};  // 2024-01-08 08:00
    const FILETIME end = {0x0F55A800, 0x01DA4211};    // 2024-01-08 09:00
    CEOID record = 0;
    ASSERT_EQ(Write(h, 0,
                    PacketBytes()
                        .U32(0x60020003, 1)
                        .Text(0x0020001F, u"Standup")
                        .FileTime(0x10420040, start)
                        .FileTime(0x10430040, end)
                        .U32(0x60060003, 1)
                        .Nested(0x61000041, PacketBytes().Text(0x10A4001F, u"Ann").Text(0x0090001F, u"ann@x.org"))
                        .U32(0x0022000B, 1)
                        .U32(0x10300013, 0)
                        .U32(0x60010003, 1)
                        .Nested(0x65000041, PacketBytes().Double(0x60030005, 45300.0).U32(0x6004000B, 1))  // the 9th
                        .Bytes(),
                    &record),
              S_OK);
    ASSERT_NE(record, 0u);
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CALENDAR, record).state == 0x0002; }));
    Settle();
    EXPECT_EQ(RecordOf(CHGDB_CALENDAR, record).state, 0x0002);
    std::vector<CEOID> unchanged, changed;
    ASSERT_EQ(Find(u"Dayvex", &unchanged, &changed), S_OK);
    EXPECT_TRUE(changed.empty());

    // Another application moves the appointment.
    IPOutlookApp2* other = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_INPROC_SERVER, IID_IPOutlookApp2,
                               reinterpret_cast<void**>(&other)),
              S_OK);
    ASSERT_EQ(other->Logon(0), S_OK);
    IDispatch* d = nullptr;
    ASSERT_EQ(other->GetItemFromOid(static_cast<long>(RecordOf(CHGDB_CALENDAR, record).itemOid), &d), S_OK);
    IAppointment* appointment = nullptr;
    ASSERT_EQ(d->QueryInterface(IID_IAppointment, reinterpret_cast<void**>(&appointment)), S_OK);
    d->Release();
    ASSERT_EQ(appointment->put_Location(Bstr(u"Room 2")), S_OK);
    ASSERT_EQ(appointment->Save(), S_OK);
    appointment->Release();
    other->Release();
    ASSERT_TRUE(trntest::WaitFor([&] { return RecordOf(CHGDB_CALENDAR, record).state == 0x0003; }));
    ASSERT_EQ(Find(u"Dayvex", &unchanged, &changed), S_OK);
    EXPECT_EQ(changed, std::vector<CEOID>{record});
}

}  // namespace
