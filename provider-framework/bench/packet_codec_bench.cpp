// Builds and reads packets of about 200 KB of mixed properties and compares
// the throughput with memcpy of the same bytes. The last line printed is the
// ratio (build + read against one memcpy of the packet).
#include "PacketCodec.h"

#include <BenchFigures.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Mix stops adding once its running size reaches kTarget - 8192 = 196608. The largest property
// adds 8 + 4160 = 4168 bytes, so the total stays below these 204800.
constexpr UINT kTarget = 200 * 1024;

// The properties of one packet: numbers, times, texts of a few dozen to a
// few hundred characters and binaries from records to attachment-sized
// blocks, in a fixed pseudo-random mix.
struct Mix {
    struct Prop {
        DWORD tag;
        std::u16string text;
        std::vector<BYTE> bytes;
        ULONGLONG number;
        PACKETBLOB blob;
    };
    std::vector<Prop> props;

    Mix() {
        unsigned seed = 12345;
        // A linear congruential step; unsigned arithmetic wraps by definition. The low 8 bits are
        // dropped because they repeat with short periods, which leaves 24-bit results. The seed is
        // fixed, so adding or moving a next() call changes the properties generated after it.
        auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
        UINT size = 4;
        for (WORD id = 1; size < kTarget - 8192; ++id) {
            Prop p{};
            switch (next() % 8) {
            case 0: p.tag = PacketTag(id, PKT_TYPE_I4); size += 8; break;
            case 1: p.tag = PacketTag(id, PKT_TYPE_I2); size += 8; break;
            case 2: p.tag = PacketTag(id, PKT_TYPE_FILETIME); size += 12; break;
            case 3: p.tag = PacketTag(id, PKT_TYPE_R8); size += 12; break;
            case 4:
            case 5: {
                p.tag = PacketTag(id, PKT_TYPE_UNICODE);
                size_t len = 16 + next() % 400;
                for (size_t i = 0; i < len; ++i) p.text += static_cast<char16_t>(u'a' + next() % 26);
                // Tag, then the text with its NUL in 16-bit units, rounded up to 4 bytes: 16
                // characters give 34 bytes, padded to 36, so 40 with the tag.
                size += 4 + static_cast<UINT>((2 * (len + 1) + 3) & ~size_t(3));
                break;
            }
            default: {
                p.tag = PacketTag(id, next() % 2 ? PKT_TYPE_BINARY : PKT_TYPE_BLOB);
                p.bytes.resize(64 + next() % 4096);
                for (BYTE& b : p.bytes) b = static_cast<BYTE>(next());
                size += 8 + static_cast<UINT>((p.bytes.size() + 3) & ~size_t(3));
                break;
            }
            }
            p.number = next();
            // The blob points into this property's own bytes. The move below, and the moves when
            // props grows, hand over the same heap block, so the pointer stays good; copying a
            // Prop would leave it pointing at the source's bytes.
            p.blob = {static_cast<DWORD>(p.bytes.size()), p.bytes.data()};
            props.push_back(std::move(p));
        }
    }

    const void* Value(const Prop& p) const {
        switch (PacketTagType(p.tag)) {
        case PKT_TYPE_UNICODE: return p.text.c_str();
        case PKT_TYPE_BINARY:
        case PKT_TYPE_BLOB: return &p.blob;
        default: return &p.number;
        }
    }

    void Build(CPacketBuffer* w) const {
        ResetPacket(w, PACKET_MAX_SIZE);  // the manager's recommended size
        for (const Prop& p : props) AppendProperty(w, p.tag, Value(p));
    }
};

// Generated once, at the first call, so the benchmarks all work on the same properties.
const Mix& TheMix() {
    static const Mix mix;
    return mix;
}

// Folds something from each value into a sum that has no meaning but gives the optimizer a result
// it cannot drop. Of a blob just the size is read, so its contents are not touched here.
ULONGLONG Read(const BYTE* packet, UINT size) {
    ULONGLONG sum = 0;
    for (const auto& [tag, v] : CPacketWalk(packet, size)) {
        switch (PacketTagType(tag)) {
        case PKT_TYPE_I2: sum += PacketReadU16(v); break;
        case PKT_TYPE_I4: sum += PacketReadU32(v); break;
        case PKT_TYPE_R8:
        case PKT_TYPE_FILETIME: sum += PacketReadU64(v); break;
        case PKT_TYPE_BINARY:
        case PKT_TYPE_BLOB: sum += PacketBlobSize(v); break;
        default: sum += reinterpret_cast<uintptr_t>(v); break;  // the text was scanned for its NUL
        }
    }
    return sum;
}

void BM_Memcpy(benchmark::State& state) {
    CPacketBuffer w;
    TheMix().Build(&w);
    const UINT size = PacketSize(&w);
    std::vector<BYTE> dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), w.m_pStart, size);
        benchmark::DoNotOptimize(dst.data());
        // Makes the copied bytes count as observed, so the memcpy cannot be removed as a dead
        // store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_Build(benchmark::State& state) {
    CPacketBuffer w;
    for (auto _ : state) {
        TheMix().Build(&w);
        benchmark::DoNotOptimize(w.m_pStart);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PacketSize(&w));
}

void BM_Read(benchmark::State& state) {
    CPacketBuffer w;
    TheMix().Build(&w);
    for (auto _ : state) benchmark::DoNotOptimize(Read(w.m_pStart, PacketSize(&w)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PacketSize(&w));
}

void BM_BuildAndRead(benchmark::State& state) {
    CPacketBuffer w;
    for (auto _ : state) {
        TheMix().Build(&w);
        benchmark::DoNotOptimize(Read(w.m_pStart, PacketSize(&w)));
    }
    // The packet counts once although it is written and then read, so this is the rate of a round
    // trip: building at 2 GB/s and reading at 2 GB/s would show as 1 GB/s.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * PacketSize(&w));
    state.counters["packet_bytes"] = PacketSize(&w);
}

// The function names become the run names, and main looks up the rates by these strings, so a
// renamed benchmark needs the same change there.
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Build);
BENCHMARK(BM_Read);
BENCHMARK(BM_BuildAndRead);

// Keeps the bytes-per-second of every run so main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
    // With repetitions the median counts (the machine may be busy with
    // other work); a single run counts as it is.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            // Repetitions and their aggregate rows share one function name. The first repetition
            // fills the rate, later ones leave it alone, and the median row replaces it; other
            // aggregates are passed over.
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") rates[name] = it->second.value;
            } else if (!rates.count(name) || !run.repetitions || run.repetitions == 1) {
                rates[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions unless told otherwise: the ratio is taken from medians.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) args.push_back(repetitions.data());
    // argc is taken before the closing null is added, which keeps argv[argc] null. argv is set
    // after the last push_back because growth may move the array.
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(qb::bench::ConsoleOptions(argc, argv));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A filter may have left BM_Memcpy out; operator[] then yields 0, and the test below skips the
    // ratios instead of dividing by zero.
    const double copy = reporter.rates["BM_Memcpy"];
    if (copy > 0) {
        for (const char* name : {"BM_Build", "BM_Read", "BM_BuildAndRead"})
            if (reporter.rates.count(name)) std::printf("%s / memcpy: %.2f\n", name, reporter.rates[name] / copy);
        if (reporter.rates.count("BM_BuildAndRead"))
            std::printf("packet build+read throughput as a ratio to memcpy: %.2f (aim >= 0.30)\n",
                        reporter.rates["BM_BuildAndRead"] / copy);
    }
    // The ratio is just printed: a value under the aim does not change the exit code.
    return 0;
}
