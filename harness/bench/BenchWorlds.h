// What the harness's benchmarks share: a world of generated mail, one timed
// run registered at a time (so that runs of several sizes can go round by
// round), and the median of the rounds.
#pragma once

#include "WorldSetup.h"

#include <desktop/mailstore.h>
#include <qb/mailstore.h>
#include <qb/world.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qb::bench {

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One run of `fn` for `arg`, which times itself (SetIterationTime).
inline void RegisterRun(const char* name, void (*fn)(benchmark::State&), size_t arg) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(static_cast<int64_t>(arg))
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// A new world, made and opened in `folder`.
inline bool OpenNewWorld(const std::string& folder, qb::harness::SimWorld* world) {
    std::string error;
    if (FAILED(qb::harness::CreateSimWorld(folder, &error)) ||
        FAILED(qb::harness::OpenSimWorld(folder, world, &error))) {
        std::fprintf(stderr, "world: %s\n", error.c_str());
        return false;
    }
    return true;
}

// A new world whose desktop Inbox holds `count` generated messages (bodies
// of a few hundred bytes, every `attachmentEvery`-th with a small text
// attachment, as the mail client's generator makes them), opened.
inline bool MakeMailWorld(const std::string& folder, size_t count, unsigned attachmentEvery,
                          qb::harness::SimWorld* world) {
    if (!OpenNewWorld(folder, world)) return false;
    qb::MachineScope onDesktop(qb::Desktop());
    qb::DesktopMailStore store;
    if (FAILED(qb::DesktopMailStore::Open("", &store))) return false;
    qb::GenerateOptions options;
    options.attachmentEvery = attachmentEvery;
    return SUCCEEDED(store.Generate(store.SpecialFolder(FOLDER_INBOX), count, options));
}

}  // namespace qb::bench
