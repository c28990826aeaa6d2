// Start-up build and notification handling of the service at 10,000 and
// 20,000 messages and contacts:
// the service starts on a seeded store, rebuilds its databases, then
// handles 1,000 new-message notifications. Prints how the cost grows when
// the data doubles (target: at most 2.3).
#include "../tests/service_util.h"

#include <device/poomstore.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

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

void BM_StartAndNotify(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::filesystem::temp_directory_path() / ("qb-trnbench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        qb::OpenWorld(folder.string());
        double seconds = 0;
        {
            qb::MachineScope scope(qb::Device());
            qb::InstallModule(qb::Device(), u"\\Windows\\TRnotif.dll",
                              std::string(QB_MODULE_DIR) + "/" TRN_TEST_MODULE ".so");
            HMODULE m = LoadLibraryW(u"TRnotif.dll");
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
            FreeLibrary(m);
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
        qb::CloseWorld();
        std::filesystem::remove_all(folder);
        gSeconds[n] = seconds;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartAndNotify)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gSeconds.count(10000) && gSeconds.count(20000) && gSeconds[10000] > 0)
        std::printf("growth 10,000 -> 20,000: %.2f (target <= 2.3)\n", gSeconds[20000] / gSeconds[10000]);
    return 0;
}
