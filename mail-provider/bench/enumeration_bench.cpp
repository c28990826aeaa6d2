// Enumerates a generated Inbox of 20,000 and of 40,000 messages the way the
// synchronization manager does (the registered class through COM,
// Initialize, GetFolderInfo, FindFirstItem .. FindItemClose), and builds the
// packets of 1,000 of them, the runs of both sizes taking turns. Prints the
// ratio of the two median enumeration times (linear growth: at most 2.3)
// and the heap the enumeration held against the size of the store.
#include <desktop/cesvc.h>
#include <desktop/mailstore.h>
#include <desktop/replstore.h>
#include <qb/mailstore.h>
#include <qb/modules.h>
#include <qb/partnership.h>
#include <qb/registry.h>
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/windows.h>

#include "BenchFigures.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

namespace {

// Names the partnership that World creates and whose registry key BenchNotify opens, so both must
// use the same value.
constexpr DWORD kDevice = 0x00BE7C4;
const CLSID kClsid = {0xD1DC3EA0, 0xEABE, 0x41b1, {0x94, 0x55, 0xCC, 0x63, 0xC9, 0x4B, 0xB3, 0x0B}};
constexpr size_t kPackets = 1000;

// The manager's notify: the partnership key, nothing else.
class BenchNotify : public IReplNotify {
public:
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the object is a member of World: a Release by the provider
    // must not delete it.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(SetStatusText)(LPSTR) override { return S_OK; }
    STDMETHOD_(HWND, GetWindow)(UINT) override { return nullptr; }
    STDMETHOD(OnItemNotify)(UINT, LPSTR, LPSTR, HREPLITEM, ULONG) override { return S_OK; }
    // Both device key codes get the same answer, a newly opened handle to the partnership's key;
    // any other code is refused with E_NOTIMPL.
    STDMETHOD(QueryDevice)(UINT uCode, LPVOID* ppvData) override {
        if (uCode != QDC_SEL_DEVICE_KEY && uCode != QDC_CON_DEVICE_KEY) return E_NOTIMPL;
        HKEY hKey = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, qb::PartnershipKeyPath(kDevice).c_str(), 0, KEY_ALL_ACCESS, &hKey) != 0)
            return E_FAIL;
        *ppvData = hKey;
        return S_OK;
    }
    virtual ~BenchNotify() = default;
};

// One world with two identities' stores (20,000 and 40,000 Inbox
// messages); a run picks its store through the current identity.
struct World {
    // Declared first, so it is destroyed last, after the other members.
    qb::TempWorld world{"qbpostrelbench"};
    std::map<int64_t, std::string> identities;
    std::map<int64_t, double> storeBytes;
    BenchNotify notify;

    // The order matters: the world is opened before anything is installed in it, the partnership
    // exists before its "Days" value is written, and the provider is registered before a Session
    // asks COM for its class.
    World() {
        world.Open();
        CoInitializeEx(nullptr, 0);
        const std::string dir = QB_MODULE_DIR;
        for (const char* name : {"Postrel", "CVWMutils", "oequib_res"})
            qb::InstallModule(qb::Desktop(), u"C:\\Program Files\\Quillbridge\\" + qb::ToUtf16(name) + u".dll",
                              dir + "/" + name + ".so");
        qb::PartnershipInfo info;
        info.deviceId = kDevice;
        qb::CreatePartnership(info);
        qb::ConnectDevice(kDevice);
        // Every message counts, however old.
        qb::RegSetDword(qb::Desktop(), HKEY_CURRENT_USER, qb::PartnershipKeyPath(kDevice) + u"\\VX.WinCE.OE.4", u"Days",
                        0);
        HMODULE hPostrel = LoadLibraryW(u"C:\\Program Files\\Quillbridge\\Postrel.dll");
        if (auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(hPostrel, "DllRegisterServer"))) reg();
        // Only the identity and the size on disk are kept from each store; the store object itself
        // goes at the end of its turn.
        for (int64_t count : {20000, 40000}) {
            qb::DesktopMailStore store;
            qb::DesktopMailStore::Install(qb::MailClientSetup{}, &store);
            qb::GenerateOptions options;
            options.attachmentEvery = 10;
            store.Generate(store.SpecialFolder(FOLDER_INBOX), static_cast<size_t>(count), options);
            identities[count] = store.Identity();
            std::string host;
            qb::Desktop().HostPath(store.Folder(), &host);
            // Adds up the regular files below the store's host folder, which becomes the store_MB
            // counter to compare the heap with.
            double bytes = 0;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(host))
                if (entry.is_regular_file()) bytes += static_cast<double>(entry.file_size());
            storeBytes[count] = bytes;
        }
    }
    // Must be called before a Session is made, and only with 20000 or 40000, the counts that have
    // an identity.
    void Use(int64_t count) {
        qb::RegSetString(qb::Desktop(), HKEY_CURRENT_USER, u"Identities", u"Default user ID",
                         qb::ToUtf16(identities[count]));
    }
};

// Built on the first call, which main makes in the unmeasured set-up, so that no benchmark pays
// for generating the stores.
World& TheWorld() {
    static World world;
    return world;
}

// The store and folder of one session.
struct Session {
    IReplStore* store = nullptr;
    HREPLFLD folder = nullptr;
    IUnknown* handler = nullptr;

    explicit Session(IReplNotify* notify) {
        CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IReplStore, reinterpret_cast<void**>(&store));
        if (!store) return;
        store->Initialize(notify, 0);
        store->GetFolderInfo(const_cast<LPSTR>("Message"), &folder, &handler);
    }
    // The folder is freed through the store, so the store's own reference is released last.
    ~Session() {
        if (!store) return;
        if (folder) store->FreeObject(folder);
        if (handler) handler->Release();
        store->ReportStatus(nullptr, nullptr, RSC_RELEASE, 0);
        store->Release();
    }
};

// Allocated bytes as glibc counts them; only the difference between two readings is used.
size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_Enumerate(benchmark::State& state) {
    World& world = TheWorld();
    world.Use(state.range(0));
    size_t items = 0;
    double heapHeld = 0;
    for (auto _ : state) {
        // A new session for each iteration means no run profits from an earlier one's state;
        // making and releasing it is part of the measured time.
        Session session(&world.notify);
        // Read after the session is set up, so that its own memory is left out of the figure.
        const size_t before = HeapInUse();
        HREPLITEM item = nullptr;
        BOOL exists = FALSE;
        session.store->FindFirstItem(session.folder, &item, &exists);
        // The queue is fullest now: what the enumeration holds.
        heapHeld = static_cast<double>(HeapInUse() - before);
        items = 0;
        while (exists) {
            ++items;
            // Each item is freed before FindNextItem overwrites its handle.
            session.store->FreeObject(item);
            session.store->FindNextItem(session.folder, &item, &exists);
        }
        session.store->FindItemClose(session.folder);
    }
    // The counters describe the last iteration, since items and heapHeld are set anew in each one.
    // Megabytes are decimal: 12,500,000 bytes show as 12.5.
    state.counters["items"] = static_cast<double>(items);
    state.counters["heap_MB"] = heapHeld / 1e6;
    state.counters["store_MB"] = world.storeBytes[state.range(0)] / 1e6;
}

// GetPacket of 1,000 messages of the smaller store.
void BM_Packets(benchmark::State& state) {
    World& world = TheWorld();
    world.Use(20000);
    size_t built = 0;
    for (auto _ : state) {
        Session session(&world.notify);
        // A plain cast without QueryInterface: it relies on GetFolderInfo handing out the
        // handler's IReplObjHandler pointer as its IUnknown.
        auto* handler = reinterpret_cast<IReplObjHandler*>(session.handler);
        HREPLITEM item = nullptr;
        BOOL exists = FALSE;
        session.store->FindFirstItem(session.folder, &item, &exists);
        built = 0;
        // The loop goes on after the first 1,000 items so that all 20,000 are enumerated and
        // freed; the time therefore covers a whole enumeration besides the packets.
        for (size_t i = 0; exists; ++i) {
            if (i < kPackets && handler) {
                // The same structure goes to Setup and Reset, so it has to live across the
                // GetPacket between them.
                REPLSETUP setup = {};
                setup.cbStruct = sizeof setup;
                setup.fRead = TRUE;
                setup.hFolder = session.folder;
                setup.hItem = item;
                handler->Setup(&setup);
                LPBYTE data = nullptr;
                DWORD size = 0;
                // Counts a message only when its first packet is also its last. One that needs
                // more packets is reset after the first and not counted, so "packets" can stay
                // below 1,000.
                if (handler->GetPacket(&data, &size, 260000) == RWRN_LAST_PACKET) ++built;
                handler->Reset(&setup);
            }
            session.store->FreeObject(item);
            session.store->FindNextItem(session.folder, &item, &exists);
        }
        session.store->FindItemClose(session.folder);
    }
    state.counters["packets"] = static_cast<double>(built);
}

// The names and arguments form the keys main looks up, such as "BM_Enumerate/20000"; the real-time
// suffix the library prints is not part of them. Wall-clock time is used for the results.
BENCHMARK(BM_Enumerate)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Packets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qb::bench::FiguresReporter reporter;
    // The stores are generated before anything is timed.
    if (!qb::bench::RunBenchmarks(argc, argv, [] { TheWorld(); }, &reporter)) return 1;
    // These are medians when runs are repeated, and 0 for a benchmark the command line filtered
    // out, in which case no ratio is printed. With 100 ms and 210 ms the line shows 2.10.
    const double small = reporter.Time("BM_Enumerate/20000"), large = reporter.Time("BM_Enumerate/40000");
    if (small > 0 && large > 0)
        std::printf("enumeration of 40,000 against 20,000 messages: %.2f (aim <= 2.30)\n", large / small);
    // The aim is only printed, not enforced: a ratio of 2.50 also ends with 0.
    return 0;
}
