// The notification service running on its worker thread, started and
// stopped through the services manager.
#include "service_util.h"

#include <device/kernelshell.h>
#include <win/registry.h>

namespace {

using namespace trntest;

class Service : public ServiceFixture {};

TEST_F(Service, RegistrationRaisesOrderEachTime) {
    auto& m = qb::Device();
    qb::RegDeleteTreeOf(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif");
    qb::RegSetDword(m, HKEY_LOCAL_MACHINE, u"Services\\Other", u"Order", 5);
    qb::RegSetString(m, HKEY_LOCAL_MACHINE, u"Services\\NoOrder", u"Dll", u"x.dll");
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    DWORD order = 0;
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Order", &order);
    EXPECT_EQ(order, 6u);
    ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Order", &order);
    EXPECT_EQ(order, 7u);
    std::u16string s;
    qb::RegGetString(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Dll", &s);
    EXPECT_EQ(s, u"TRnotif.dll");
    qb::RegGetString(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Prefix", &s);
    EXPECT_EQ(s, u"TRN");
    qb::RegGetString(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"DisplayName", &s);
    EXPECT_EQ(s, u"Tessaril");
    DWORD keep = 0, index = 9;
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Keep", &keep);
    qb::RegGetDword(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif", u"Index", &index);
    EXPECT_EQ(keep, 1u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
    EXPECT_FALSE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, u"Services\\TRNotif"));
    EXPECT_TRUE(qb::RegKeyExists(m, HKEY_LOCAL_MACHINE, u"Services\\Other"));
}

TEST_F(Service, BootsInOrderAnswersControlsAndStops) {
    MakeStore();
    EXPECT_EQ(qb::StartDeviceServices(), 1);
    EXPECT_EQ(qb::RunningServices(), u"TRN0:");
    ASSERT_TRUE(WaitStarted());
    for (const char16_t* name : {CHGDB_CONTACTS, CHGDB_CALENDAR, CHGDB_MESSAGES}) EXPECT_TRUE(DatabaseExists(name));

    HANDLE h = GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ServiceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ActivateService(u"TRNotif", 0), nullptr);  // one instance only
    EXPECT_TRUE(DeregisterService(h));
    EXPECT_EQ(GetServiceHandle(const_cast<LPWSTR>(u"TRN0:"), nullptr, nullptr), INVALID_HANDLE_VALUE);
    // Stopped cleanly: the volume is no longer mounted by anyone.
    CEGUID g;
    ASSERT_TRUE(CeMountDBVol(&g, const_cast<LPWSTR>(CHGDB_VOLUME_PATH), OPEN_EXISTING));
    EXPECT_TRUE(CeUnmountDBVol(&g));
    EXPECT_FALSE(CeUnmountDBVol(&g));
}

TEST_F(Service, WaitsForTheShellAndStopsWhileWaiting) {
    qb::DeviceShellStarting();
    HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    // Stopping while the worker waits for the shell ends it cleanly.
    EXPECT_TRUE(DeregisterService(h));
    EXPECT_FALSE(DatabaseExists(CHGDB_CONTACTS));

    h = Start();
    ASSERT_NE(h, nullptr);
    qb::DeviceShellReady();
    EXPECT_TRUE(WaitStarted());
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, StopRightAfterStartIsClean) {
    MakeStore();
    for (int i = 0; i < 20; ++i) {
        HANDLE h = Start();
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(DeregisterService(h));
    }
    EXPECT_EQ(qb::RunningServices(), u"");
}

TEST_F(Service, UnmountableVolumeRefusesTheWindow) {
    std::filesystem::create_directories(qb::Device().Root() + "/fs/tessaril.vol");
    HANDLE h = Start();
    ASSERT_NE(h, nullptr);
    // Nothing is recorded, and stopping answers at once.
    EXPECT_TRUE(DeregisterService(h));
    EXPECT_FALSE(DatabaseExists(CHGDB_CONTACTS));
}

TEST_F(Service, WithoutAMessageStoreThePimSideRunsAlone) {
    ASSERT_EQ(qb::mapi::CreateStore(u"Other", u"SMTP", &store_), S_OK);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    EXPECT_FALSE(DatabaseExists(CHGDB_MESSAGES));  // neither rebuilt nor watched
    std::u16string none;
    EXPECT_NE(qb::RegGetString(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril", u"TREntryID", &none),
              ERROR_SUCCESS);
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, RebuildClassifiesTheWatchedFolders) {
    MakeStore();
    auto plain = Message(inbox_);
    auto full = Message(inbox_, 0x00001000);
    auto attach = Message(inbox_, 0x00200000);
    auto other = Message(inbox_, 0, u"IPM.Schedule.Meeting");
    auto out = Message(outbox_);
    auto gone = Message(deleted_);
    auto sent = Message(sent_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    auto states = MessageStates();
    EXPECT_EQ(states.size(), 5u);
    EXPECT_EQ(states[plain], 0);
    EXPECT_EQ(states[full], 3);
    EXPECT_EQ(states[attach], 3);
    EXPECT_EQ(states[out], 3);
    EXPECT_EQ(states[gone], 3);
    EXPECT_FALSE(states.count(other));
    EXPECT_FALSE(states.count(sent));

    // The store found by its transport is remembered for the next start.
    EXPECT_TRUE(qb::RegKeyExists(qb::Device(), HKEY_CURRENT_USER, u"Software\\Corvanta\\Tessaril"));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, NotificationsCreateMoveAndDeleteRecords) {
    MakeStore();
    auto kept = Message(inbox_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());

    // Composed on the device and saved in the Outbox: changed for both.
    auto composed = Message(outbox_);
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(composed) == 1; }));
    EXPECT_EQ(MessageStates()[composed], 3);

    // A message outside the watched folders gets no record.
    auto elsewhere = Message(sent_);
    // A status that asks for a full download marks an Inbox message changed.
    SPropValue status = {};
    status.ulPropTag = PR_MSG_STATUS;
    status.Value.ul = 0x00001000;
    ASSERT_EQ(qb::mapi::SetMessageProps(kept, &status, 1), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates()[kept] == 3; }));

    // Moved out of the watched folders: state 0, the record stays.
    ASSERT_EQ(qb::mapi::MoveMessage(composed, sent_), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates()[composed] == 0; }));

    // Deleted: the record goes.
    ASSERT_EQ(qb::mapi::DeleteMessage(kept), S_OK);
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(kept) == 0; }));
    EXPECT_EQ(MessageStates().count(elsewhere), 0u);

    // A message of another class gets a record at its first notification.
    auto meeting = Message(inbox_, 0, u"IPM.Schedule.Meeting");
    ASSERT_TRUE(WaitFor([&] { return MessageStates().count(meeting) == 1; }));
    EXPECT_TRUE(DeregisterService(h));
}

TEST_F(Service, RecordsSurviveARestartAndARemount) {
    MakeStore();
    auto a = Message(inbox_);
    auto b = Message(outbox_);
    HANDLE h = Start();
    ASSERT_TRUE(WaitStarted());
    auto before = ReadRecords(CHGDB_MESSAGES);
    ASSERT_EQ(before.size(), 2u);
    // A state the provider wrote survives the rebuild of a restart.
    {
        CChangeDbVolume volume;
        ASSERT_EQ(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING), S_OK);
        CChangeDb db;
        ASSERT_EQ(db.Open(CHGDB_MESSAGES, 0, 0, volume.VolumeId()), S_OK);
        CEPROPVAL v{};
        v.propid = CHGPROP_STATE;
        v.val.uiVal = 2;
        CEOID rec = before[0].oid;
        ASSERT_EQ(db.WriteRecord(&rec, 1, &v), S_OK);
        CeFlushDBVol(volume.VolumeId());
    }
    EXPECT_TRUE(DeregisterService(h));
    h = Start();
    ASSERT_TRUE(WaitStarted());
    auto after = ReadRecords(CHGDB_MESSAGES);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].oid, before[0].oid);
    EXPECT_EQ(after[0].state, 2);
    EXPECT_EQ(after[1].oid, before[1].oid);
    EXPECT_TRUE(DeregisterService(h));

    // A message deleted while the service was stopped loses its record at
    // the next start.
    ASSERT_EQ(qb::mapi::DeleteMessage(a), S_OK);
    h = Start();
    ASSERT_TRUE(WaitStarted());
    ASSERT_TRUE(WaitFor([&] { return ReadRecords(CHGDB_MESSAGES).size() == 1; }));
    EXPECT_EQ(MessageStates().count(b), 1u);
    EXPECT_TRUE(DeregisterService(h));
}

}  // namespace
