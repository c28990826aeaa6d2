// A device with the notification service installed, and ways to look at its
// change databases from outside.
#pragma once

#include "shared/ChangeDb.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbVolume.h"
#include "shared/RecordBuffer.h"

#include <device/mapistore.h>
#include <device/services.h>
#include <qb/modules.h>
#include <qb/services.h>
#include <qb/world.h>
#include <qb/worldtest.h>
#include <win/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace trntest {

struct Record {
    CEOID oid = 0;
    WORD state = 0;
    bool hasState = false;
    std::vector<BYTE> entryId;
    DWORD itemOid = 0;
};

// Every record of a change database (empty when it cannot be opened).
inline std::vector<Record> ReadRecords(const char16_t* name) {
    std::vector<Record> out;
    CChangeDbVolume volume;
    if (FAILED(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING))) return out;
    CChangeDb db;
    if (db.Open(name, 0, 0, volume.VolumeId()) != S_OK) return out;
    CRecordBuffer buf;
    for (CEOID r = CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_BEGINNING, 0, 0, nullptr); r;
         r = CeSeekDatabaseEx(db.Handle(), CEDB_SEEK_CURRENT, 1, 0, nullptr)) {
        if (FAILED(buf.Read(db, nullptr, 0))) continue;
        Record rec;
        rec.oid = buf.Oid();
        if (const CEPROPVAL* v = buf.FindPropVal(CHGPROP_STATE)) {
            rec.state = v->val.uiVal;
            rec.hasState = true;
        }
        if (const CEPROPVAL* v = buf.FindPropVal(CHGPROP_ENTRYID))
            rec.entryId.assign(v->val.blob.lpb, v->val.blob.lpb + v->val.blob.dwCount);
        if (const CEPROPVAL* v = buf.FindPropVal(CHGPROP_ITEM_OID)) rec.itemOid = v->val.ulVal;
        out.push_back(rec);
    }
    return out;
}

inline bool DatabaseExists(const char16_t* name) {
    CChangeDbVolume volume;
    if (FAILED(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING))) return false;
    CChangeDb db;
    return db.Open(name, 0, 0, volume.VolumeId()) == S_OK;
}

// How many records a database holds (0 when it cannot be opened).
inline size_t RecordCount(const char16_t* name) {
    CChangeDbVolume volume;
    if (FAILED(volume.Mount(CHGDB_VOLUME_PATH, OPEN_EXISTING))) return 0;
    CChangeDb db;
    if (db.Open(name, 0, 0, volume.VolumeId()) != S_OK) return 0;
    CEOIDINFO info{};
    return CeOidGetInfoEx(volume.VolumeId(), db.Oid(), &info) ? info.infDatabase.wNumRecords : 0;
}

// Writes a new record as the device provider does (the caller holds the
// database's mutex) and flushes it: a message's {state, entry identifier},
// or a Pocket Outlook item's {OID, state, kind}.
inline CEOID WriteNewRecord(const char16_t* name, CEPROPVAL* values, WORD count) {
    CChangeDbVolume volume;
    if (FAILED(volume.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS))) return 0;
    CChangeDb db;
    if (db.Open(name, 0, 0, volume.VolumeId()) != S_OK) return 0;
    CEOID rec = 0;
    db.WriteRecord(&rec, count, values);
    CeFlushDBVol(volume.VolumeId());
    return rec;
}
inline CEOID RecordMessage(const std::vector<BYTE>& entryId, WORD state) {
    {
        // A provider that starts before the service creates the database.
        CChangeDbVolume volume;
        if (FAILED(volume.Mount(CHGDB_VOLUME_PATH, OPEN_ALWAYS))) return 0;
        CChangeDb::Create(CHGDB_MESSAGES, 0, nullptr, 0, nullptr, volume.VolumeId());
    }
    CEPROPVAL v[2] = {};
    v[0].propid = CHGPROP_STATE;
    v[0].val.uiVal = state;
    v[1].propid = CHGPROP_ENTRYID;
    v[1].val.blob.dwCount = static_cast<DWORD>(entryId.size());
    v[1].val.blob.lpb = const_cast<LPBYTE>(entryId.data());
    return WriteNewRecord(CHGDB_MESSAGES, v, 2);
}
inline CEOID RecordPimItem(const char16_t* name, DWORD itemOid, WORD state, DWORD kind) {
    CEPROPVAL v[3] = {};
    v[0].propid = CHGPROP_ITEM_OID;
    v[0].val.ulVal = itemOid;
    v[1].propid = CHGPROP_STATE;
    v[1].val.uiVal = state;
    v[2].propid = CHGPROP_KIND;
    v[2].val.ulVal = kind;
    return WriteNewRecord(name, v, 3);
}

// The state of each message's record, by entry identifier.
inline std::map<std::vector<BYTE>, WORD> MessageStates() {
    std::map<std::vector<BYTE>, WORD> out;
    for (const Record& r : ReadRecords(CHGDB_MESSAGES)) out[r.entryId] = r.state;
    return out;
}

// Polls until the condition holds; a generous bound that only a hang reaches.
inline bool WaitFor(const std::function<bool()>& cond, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// The service is up once its window exists and answers a sent message: the
// worker answers it only from its message loop, after the start-up build
// (rebuild, purge and seed) is over. Databases that a previous run left
// behind say nothing about this run.
inline bool WaitServiceStarted() {
    HWND h = nullptr;
    if (!WaitFor([&] { return (h = FindWindowW(nullptr, u"_notif_TR")) != nullptr; })) return false;
    SendMessageW(h, WM_NULL, 0, 0);
    return IsWindow(h) != FALSE;
}

class ServiceFixture : public qb::DeviceWorldTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DeviceWorldTest::SetUp());
        ASSERT_EQ(qb::InstallModule(qb::Device(), u"\\Windows\\TRnotif.dll",
                                    std::string(QB_MODULE_DIR) + "/" TRN_TEST_MODULE ".so"),
                  S_OK);
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    }
    void TearDown() override {
        qb::StopDeviceServices();
        DeviceWorldTest::TearDown();
    }

    HRESULT CallExport(const char* name) {
        HMODULE m = LoadLibraryW(u"TRnotif.dll");
        if (!m) return E_FAIL;
        auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, name));
        HRESULT hr = fn ? fn() : E_FAIL;
        FreeLibrary(m);
        return hr;
    }

    // The synchronized store ("Tessaril" transport) and its folders.
    void MakeStore() {
        ASSERT_EQ(qb::mapi::CreateStore(u"Tessaril", u"Tessaril", &store_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_CE_IPM_INBOX_ENTRYID, &inbox_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_OUTBOX_ENTRYID, &outbox_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_WASTEBASKET_ENTRYID, &deleted_), S_OK);
        ASSERT_EQ(qb::mapi::SpecialFolder(store_, PR_IPM_SENTMAIL_ENTRYID, &sent_), S_OK);
    }
    qb::mapi::EntryId Message(const qb::mapi::EntryId& folder, ULONG status = 0, const char16_t* cls = u"IPM.Note") {
        SPropValue props[2] = {};
        props[0].ulPropTag = PR_MESSAGE_CLASS_W;
        props[0].Value.lpszW = const_cast<LPWSTR>(cls);
        props[1].ulPropTag = PR_MSG_STATUS;
        props[1].Value.ul = status;
        qb::mapi::EntryId id;
        EXPECT_EQ(qb::mapi::CreateMessage(folder, props, 2, &id), S_OK);
        return id;
    }

    HANDLE Start() { return ActivateService(u"TRNotif", 0); }
    static bool WaitStarted() { return WaitServiceStarted(); }

    qb::mapi::EntryId store_, inbox_, outbox_, deleted_, sent_;
};

}  // namespace trntest
