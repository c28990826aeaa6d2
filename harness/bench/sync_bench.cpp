// The first synchronization of a world whose desktop Inbox holds 1,000 and
// 2,000 messages (bodies of a few hundred bytes, every third message with a
// small text attachment, as the mail client's generator makes them): both
// managers, the mail and contacts providers on the desktop, the device
// provider and its notification service on the device. Each run gets a
// fresh world; making it, filling its store and letting the device settle
// are not timed, only the sync is.
//
// Against it, a plain durable copy of the same message files from the
// desktop machine's folder to the device machine's folder, each file
// written and flushed (fsync) on its own.
//
// Runs of the three are interleaved at random, so that both sizes see the
// same machine. Printed: the 2,000 against the 1,000 message sync (linear
// growth is 2.0; the aim is at most 2.2) and the 2,000-message sync
// against the copy.
#include "DeviceAgent.h"
#include "SyncRun.h"
#include "WorldSetup.h"

#include <desktop/mailstore.h>
#include <qb/mailstore.h>
#include <qb/tempworld.h>
#include <qb/world.h>

#include "BenchFigures.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qb::harness::SimWorld;

constexpr unsigned kAttachmentEvery = 3;

// A world with `count` generated Inbox messages, opened.
bool MakeWorld(const std::string& folder, size_t count, SimWorld* world) {
    std::string error;
    if (FAILED(qb::harness::CreateSimWorld(folder, &error)) ||
        FAILED(qb::harness::OpenSimWorld(folder, world, &error))) {
        std::fprintf(stderr, "world: %s\n", error.c_str());
        return false;
    }
    qb::MachineScope onDesktop(qb::Desktop());
    qb::DesktopMailStore store;
    if (FAILED(qb::DesktopMailStore::Open("", &store))) return false;
    qb::GenerateOptions options;
    options.attachmentEvery = kAttachmentEvery;
    return SUCCEEDED(store.Generate(store.SpecialFolder(FOLDER_INBOX), count, options));
}

// The host folder of the desktop's mail store.
std::string StoreFolder() {
    qb::MachineScope onDesktop(qb::Desktop());
    qb::DesktopMailStore store;
    std::string host;
    if (FAILED(qb::DesktopMailStore::Open("", &store)) || !qb::Desktop().HostPath(store.Folder(), &host)) return {};
    return host;
}

void BM_FirstSync(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    size_t sent = 0;
    for (auto _ : state) {
        qb::TempFolder root("qbsyncbench");
        SimWorld world;
        if (!MakeWorld(root.Path() + "/world", count, &world)) {
            state.SkipWithError("cannot make the world");
            break;
        }
        qb::harness::SettleDevice();
        qb::harness::SyncReport report;
        {
            qb::harness::DeviceAgent agent(world.partnerBit);
            if (FAILED(agent.Connect(qb::harness::SessionTypes()))) {
                state.SkipWithError("the agent does not connect");
                qb::harness::CloseSimWorld();
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            report = qb::harness::RunSync(world, agent);
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            agent.Disconnect();
        }
        qb::harness::CloseSimWorld();
        sent = 0;
        for (const qb::harness::TypeSync& t : report.types)
            if (t.type == "Message") sent = t.result.toDevice.size();
        if (!report.Succeeded() || sent != count) {
            state.SkipWithError("the sync did not carry every message");
            break;
        }
    }
    state.counters["messages"] = static_cast<double>(sent);
}

// The generated store of 2,000 messages, made once; each run copies its
// message files to a fresh folder of the device machine.
struct CopySource {
    qb::TempFolder root{"qbcopybench"};
    std::vector<fs::path> files;
    std::string deviceRoot;
    double bytes = 0;

    CopySource() {
        SimWorld world;
        if (!MakeWorld(root.Path() + "/world", 2000, &world)) return;
        deviceRoot = qb::Device().Root();
        const std::string store = StoreFolder();
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(store, ec))
            if (entry.is_regular_file() && entry.path().extension() == ".eml") {
                files.push_back(entry.path());
                bytes += static_cast<double>(entry.file_size());
            }
        qb::harness::CloseSimWorld();
    }
};

CopySource& Source() {
    static CopySource source;
    return source;
}

bool CopyDurably(const fs::path& from, const fs::path& to, std::vector<char>* buffer) {
    std::ifstream in(from, std::ios::binary);
    buffer->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < buffer->size()) {
        const ssize_t n = ::write(fd, buffer->data() + done, buffer->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == buffer->size() && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

void BM_DurableCopy(benchmark::State& state) {
    CopySource& source = Source();
    if (source.files.size() != 2000) {
        state.SkipWithError("no store to copy");
        return;
    }
    std::vector<char> buffer;
    int run = 0;
    for (auto _ : state) {
        const fs::path target = fs::path(source.deviceRoot) / ("copy-" + std::to_string(run++));
        fs::create_directories(target);
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (const fs::path& file : source.files) ok = CopyDurably(file, target / file.filename(), &buffer) && ok;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::error_code ec;
        fs::remove_all(target, ec);
        if (!ok) {
            state.SkipWithError("a copy failed");
            break;
        }
    }
    state.counters["files"] = static_cast<double>(source.files.size());
    state.counters["MB"] = source.bytes / 1e6;
}

BENCHMARK(BM_FirstSync)->Arg(1000)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableCopy)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Runs of the sizes take turns unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_enable_random", 0) == 0;
    if (!given) args.push_back(interleave.data());

    qb::bench::FiguresReporter reporter;
    // The copy's store is made before anything is timed.
    if (!qb::bench::RunBenchmarks(static_cast<int>(args.size()), args.data(), [] { Source(); }, &reporter)) return 1;
    const double small = reporter.Time("BM_FirstSync/1000"), large = reporter.Time("BM_FirstSync/2000"),
                 copy = reporter.Time("BM_DurableCopy/2000");
    if (small > 0 && large > 0)
        std::printf("first sync of 2,000 against 1,000 messages: %.2f (aim <= 2.20)\n", large / small);
    if (large > 0 && copy > 0)
        std::printf("first sync of 2,000 messages against a durable copy of their files: %.2f\n", large / copy);
    return 0;
}
