// parallel_bench.cpp - throughput of the parallel compressor against the
// thread count, on corpus inputs of at least 100 blocks.
//
//   parallel_bench [--corpus=DIR] [Google Benchmark flags]
//
// Each input is compressed once by the serial one-shot function first; a
// parallel result that differs from it in any byte stops that benchmark
// with an error, so every figure is for identical output.  bytes_per_second
// counts input bytes; "speedup" is against the same input's 1-thread run.
// On a shared machine, --benchmark_repetitions=5 and the medians give a
// steadier curve.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "kelvo.h"
#include "kelvo_parallel.h"
#include "stream/compress_stage.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int THREAD_COUNTS[] = {1, 2, 4, 8, 15};

struct Input {
    std::string label;
    int level;
    Bytes bytes;
    Bytes serial;   // the serial stream's bytes, made on first use
};

std::size_t outputRoom(std::size_t n) { return n + n / 50 + 4096; }

// Level 1 on each corpus file gives 100 or more blocks of 100 kB; level 9
// on the four files twice over gives about 135 blocks of 900 kB.
std::vector<Input> &inputs() {
    static std::vector<Input> all = [] {
        std::vector<Input> v;
        for (const kelvo::bench::CorpusFile &file : kelvo::bench::corpusFiles)
            v.push_back(Input{file.label, 1, {}, {}});
        v.push_back(Input{"corpus-twice", 9, {}, {}});
        return v;
    }();
    return all;
}

const Bytes &bytesOf(Input &in) {
    if (!in.bytes.empty()) return in.bytes;
    const bool twice = in.label == "corpus-twice";
    for (int round = 0; round < (twice ? 2 : 1); round++) {
        for (const kelvo::bench::CorpusFile &file : kelvo::bench::corpusFiles) {
            if (in.label != file.label && !twice) continue;
            const Bytes &part = kelvo::bench::loadCorpusFile(file.name);
            if (part.empty()) {
                in.bytes.clear();
                return in.bytes;
            }
            in.bytes.insert(in.bytes.end(), part.begin(), part.end());
        }
    }
    return in.bytes;
}

const Bytes &serialOf(Input &in) {
    if (in.serial.empty()) {
        const Bytes &src = bytesOf(in);
        in.serial.resize(outputRoom(src.size()));
        unsigned int len = static_cast<unsigned int>(in.serial.size());
        int rc = jxBuffToBuffCompress(in.serial.data(), &len, src.data(), static_cast<unsigned int>(src.size()),
                                      in.level, 0, 0);
        in.serial.resize(rc == JX_OK ? len : 0);
    }
    return in.serial;
}

// The number of blocks the input stage cuts the input into.
int blockCount(const Bytes &src, int level) {
    JxStream strm{};
    if (jxCompressInit(&strm, level, 0, 0) != JX_OK) return 0;
    kelvo::BlockInput *s = &static_cast<kelvo::EncoderState *>(strm.state)->input;
    size_t at = 0;
    int blocks = 0;
    for (;;) {
        uint32_t taken = 0;
        size_t left = src.size() - at;
        kelvo::absorbInput(s, src.data() + at, static_cast<uint32_t>(left < (1u << 30) ? left : 1u << 30), &taken);
        at += taken;
        if (at == src.size()) {
            kelvo::closeRun(s);
            if (s->length > 0) blocks++;
            break;
        }
        blocks++;
        kelvo::startInputBlock(s);
    }
    jxCompressEnd(&strm);
    return blocks;
}

std::map<std::string, double> singleThreadSeconds;

void compressInParallel(benchmark::State &state, Input *in, int threads) {
    const Bytes &src = bytesOf(*in);
    if (src.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    const Bytes &serial = serialOf(*in);
    Bytes out(outputRoom(src.size()));
    unsigned int len = 0;
    for (auto _ : state) {
        len = static_cast<unsigned int>(out.size());
        int rc = jxParallelBuffToBuffCompress(out.data(), &len, src.data(), static_cast<unsigned int>(src.size()),
                                              in->level, 0, 0, threads);
        if (rc != JX_OK) {
            state.SkipWithError(("compression failed with result " + std::to_string(rc)).c_str());
            return;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (len != serial.size() || !std::equal(serial.begin(), serial.end(), out.begin())) {
        state.SkipWithError("output differs from the serial stream");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
    state.counters["blocks"] = blockCount(src, in->level);
    state.counters["ratio"] = static_cast<double>(src.size()) / static_cast<double>(len);
}

// The speedup needs the 1-thread time of the same input, measured before:
// benchmarks run in the order they were registered.  With repetitions, each
// aggregate (the median, say) is set against the same aggregate.
class SpeedupReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> shown = runs;
        for (Run &r : shown) {
            if (r.error_occurred || r.iterations == 0) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median" && r.aggregate_name != "mean")
                continue;
            std::string name = r.run_name.str();
            std::string key = name.substr(0, name.find("/threads:")) + "/" + r.aggregate_name;
            double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (name.find("/threads:1/") != std::string::npos) singleThreadSeconds[key] = seconds;
            auto one = singleThreadSeconds.find(key);
            if (one != singleThreadSeconds.end()) r.counters["speedup"] = one->second / seconds;
        }
        ConsoleReporter::ReportRuns(shown);
    }
};

[[maybe_unused]] const bool registered = [] {
    for (Input &in : inputs()) {
        for (int threads : THREAD_COUNTS) {
            std::string name = "parallel/" + in.label + "/level:" + std::to_string(in.level) +
                               "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), compressInParallel, &in, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char **argv) {
    kelvo::bench::takeCorpusArgument(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("corpus", kelvo::bench::corpusDirectory());
    SpeedupReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
