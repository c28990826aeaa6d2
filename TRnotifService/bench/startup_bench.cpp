// Start-up build and notification handling of the service at 10,000 and
// 20,000 messages and contacts:
// the service starts on a seeded store, rebuilds its databases, then
// handles 1,000 new-message notifications. Prints how the cost grows when
// the data doubles (target: at most 2.3).
#include "../tests/service_util.h"

#include <device/poomstore.h>
#include <qb/tempworld.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

namespace {

std::map<int64_t, double> gSeconds;

void SeedContacts(int count) {
    CEPROPVAL v{};
    v.propid = PIMPR_FIRST_NAME;
    v.val.lpwstr = const_cast<LPWSTR>(u"Contact");
    for (int i = 0; i < count; ++i) {
        CEOID oid = 0;
        qb::poom::CreateItem(olFolderContacts, &v, 1, &oid);
    }
}

void Seed(const qb::mapi::EntryId& folder, int count) {
    SPropValue props[1] = {};
    props[0].ulPropTag = PR_MESSAGE_CLASS_W;
    props[0].Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
    for (int i = 0; i < count; ++i) {
        qb::mapi::EntryId id;
        qb::mapi::CreateMessage(folder, props, 1, &id);
    }
}

// A fresh world whose device has the service installed and registered.
std::unique_ptr<qb::TempWorld> OpenDevice() {
    auto world = std::make_unique<qb::TempWorld>("qbtrnbench");
    world->Open();
    qb::MachineScope scope(qb::Device());
    qb::InstallModule(qb::Device(), u"\\Windows\\TRnotif.dll", std::string(QB_MODULE_DIR) + "/" TRN_TEST_MODULE ".so");
    HMODULE m = LoadLibraryW(u"TRnotif.dll");
    reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
    FreeLibrary(m);
    return world;
}

void BM_StartAndNotify(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<qb::TempWorld> world = OpenDevice();
        double seconds = 0;
        {
            qb::MachineScope scope(qb::Device());
            qb::mapi::EntryId store, inbox;
            qb::mapi::CreateStore(u"Tessaril", u"Tessaril", &store);
            qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &inbox);
            Seed(inbox, n);
            SeedContacts(n);
            state.ResumeTiming();
            auto t0 = std::chrono::steady_clock::now();

            HANDLE h = ActivateService(u"TRNotif", 0);
            trntest::WaitFor([&] { return trntest::DatabaseExists(CHGDB_CALENDAR); }, 600);
            // 1,000 notifications: 500 new messages, 500 new contacts.
            Seed(inbox, 500);
            SeedContacts(500);
            trntest::WaitFor([&] {
                return trntest::RecordCount(CHGDB_MESSAGES) == static_cast<size_t>(n) + 500 &&
                       trntest::RecordCount(CHGDB_CONTACTS) == static_cast<size_t>(n) + 500;
            }, 600);

            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.PauseTiming();
            DeregisterService(h);
        }
        world.reset();
        gSeconds[n] = seconds;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartAndNotify)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The device's next boot: every message and contact is already recorded,
// the messages in the order they arrived (Inbox and Outbox mixed, as
// notifications recorded them), so the rebuild must match each record with
// its message and the purge must look each contact up.
std::map<int64_t, double> gRestart;

void BM_Restart(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<qb::TempWorld> world = OpenDevice();
        double seconds = 0;
        {
            qb::MachineScope scope(qb::Device());
            qb::mapi::EntryId store, folders[2];
            qb::mapi::CreateStore(u"Tessaril", u"Tessaril", &store);
            qb::mapi::SpecialFolder(store, PR_CE_IPM_INBOX_ENTRYID, &folders[0]);
            qb::mapi::SpecialFolder(store, PR_IPM_OUTBOX_ENTRYID, &folders[1]);
            SPropValue note = {};
            note.ulPropTag = PR_MESSAGE_CLASS_W;
            note.Value.lpszW = const_cast<LPWSTR>(u"IPM.Note");
            std::vector<qb::mapi::EntryId> ids(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) qb::mapi::CreateMessage(folders[i % 2], &note, 1, &ids[static_cast<size_t>(i)]);
            for (const auto& id : ids) trntest::RecordMessage(id, 0);
            SeedContacts(n);
            HANDLE h = ActivateService(u"TRNotif", 0);
            trntest::WaitServiceStarted();
            DeregisterService(h);
            state.ResumeTiming();
            auto t0 = std::chrono::steady_clock::now();

            h = ActivateService(u"TRNotif", 0);
            trntest::WaitServiceStarted();

            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.PauseTiming();
            DeregisterService(h);
        }
        world.reset();
        gRestart[n] = seconds;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Restart)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gSeconds.count(10000) && gSeconds.count(20000) && gSeconds[10000] > 0)
        std::printf("growth 10,000 -> 20,000: %.2f (target <= 2.3)\n", gSeconds[20000] / gSeconds[10000]);
    if (gRestart.count(10000) && gRestart.count(20000) && gRestart[10000] > 0)
        std::printf("restart growth 10,000 -> 20,000: %.2f (target <= 2.3)\n", gRestart[20000] / gRestart[10000]);
    return 0;
}
