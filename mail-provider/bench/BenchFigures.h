// What the mail provider's and the platform's benchmarks share: a console
// reporter that keeps the figures main prints after the table, and the run
// of the benchmarks (five repetitions in turns unless the command line says
// otherwise).
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qb::bench {

// The console options the library gives its own reporter, for a reporter of
// ours (which the library leaves as it was made, colours and all): colour
// when --benchmark_color (or BENCHMARK_COLOR) says so, or, left at "auto",
// when the output is a terminal that shows colours. Without it the figures
// written to a file carry colour codes even with --benchmark_color=false.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
    const char* value = std::getenv("BENCHMARK_COLOR");
    const std::string flag = "--benchmark_color=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) value = argv[i] + flag.size();
    const std::string v = value ? value : "auto";
    bool color;
    if (v == "auto") {
        const char* term = std::getenv("TERM");
        color = ::isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0;
    } else {
        color = v == "true" || v == "yes" || v == "1" || v == "on" || v == "force";
    }
    return color ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

// Keeps, per "function/args" ("function" without arguments), the real time of a run (the median when runs
// are repeated) and the counters of its last run.
class FiguresReporter : public benchmark::ConsoleReporter {
public:
    void UseOptions(OutputOptions options) { output_options_ = options; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1)
                times_[key] = run.GetAdjustedRealTime();
            if (run.run_type != Run::RT_Aggregate)
                for (const auto& [name, counter] : run.counters) counters_[key][name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // 0 when the run did not take place.
    double Time(const std::string& key) const {
        auto it = times_.find(key);
        return it == times_.end() ? 0 : it->second;
    }
    double Counter(const std::string& key, const std::string& name) const {
        auto run = counters_.find(key);
        if (run == counters_.end()) return 0;
        auto it = run->second.find(name);
        return it == run->second.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, std::map<std::string, double>> counters_;
};

// Runs the benchmarks the command line selects, each repeated five times
// unless it says otherwise, after setUp (which is not measured). The
// repetitions of all of them take turns in a random order (unless the
// command line says otherwise), so that a change of the machine's load
// lands on every size alike rather than on the one that happened to run
// then. False for an argument the library does not know.
inline bool RunBenchmarks(int argc, char** argv, const std::function<void()>& setUp, FiguresReporter* reporter) {
    std::vector<char*> args(argv, argv + argc);
    auto given = [&](const char* prefix) {
        for (int i = 1; i < argc; ++i)
            if (std::string(argv[i]).rfind(prefix, 0) == 0) return true;
        return false;
    };
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
    reporter->UseOptions(ConsoleOptions(argc, argv));
    setUp();
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace qb::bench
