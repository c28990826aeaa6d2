// Creates 5,000 and 10,000 new files in one folder through CreateFileW, as
// a read of a mail with thousands of attachments does, the runs of the two
// sizes taking turns, and prints the ratio of the two median times (linear
// growth: at most about 2.2). Every new name
// is looked up without regard to case among the folder's names first.
// Figures of the first measurement, when each such look-up read the whole
// folder: 4.7 s and 20.9 s (ratio 4.41).
#include <qb/tempworld.h>
#include <qb/text.h>
#include <qb/world.h>
#include <win/files.h>
#include <win/kernel.h>

#include "BenchFigures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

std::u16string Name(const std::u16string& folder, int i) {
    return folder + u"\\Part " + qb::ToUtf16(std::to_string(i)) + u".txt";
}

void BM_CreateFilesInOneFolder(benchmark::State& state) {
    qb::TempWorld world("qbcreatebench");
    world.Open();
    const int count = static_cast<int>(state.range(0));
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::u16string folder = u"C:\\Run " + qb::ToUtf16(std::to_string(run++));
        if (!CreateDirectoryW(folder.c_str(), nullptr)) state.SkipWithError("CreateDirectoryW failed");
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            HANDLE f = CreateFileW(Name(folder, i).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (f == INVALID_HANDLE_VALUE) {
                state.SkipWithError("CreateFileW failed");
                break;
            }
            CloseHandle(f);
        }
    }
    state.counters["files"] = count;
}

BENCHMARK(BM_CreateFilesInOneFolder)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qb::bench::FiguresReporter reporter;
    if (!qb::bench::RunBenchmarks(argc, argv, [] {}, &reporter)) return 1;
    const double small = reporter.Time("BM_CreateFilesInOneFolder/5000");
    const double large = reporter.Time("BM_CreateFilesInOneFolder/10000");
    if (small > 0 && large > 0)
        std::printf("creation of 10,000 against 5,000 files in one folder: %.2f (aim <= 2.20)\n", large / small);
    return 0;
}
