// compress_bench.cpp - compression throughput of the stream functions on the
// benchmark corpus, at block size levels 1 and 9.
//
//   compress_bench [--corpus=DIR] [Google Benchmark flags]
//
// bytes_per_second counts input bytes; the ratio counter is input size over
// compressed size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corpus.h"
#include "kelvo.h"

namespace {

// Block sorting never grows data by much more than its headers; this bound
// leaves room to spare so a benchmark never measures a full output buffer.
std::size_t outputRoom(std::size_t inputSize) { return inputSize + inputSize / 50 + 4096; }

// One whole stream through jxCompressInit, jxCompress (finish) and
// jxCompressEnd.  Returns the compressed size, or a negative result code.
long long compressOnce(const std::vector<unsigned char> &input, std::vector<unsigned char> &output,
                       int level) {
    JxStream strm{};
    int rc = jxCompressInit(&strm, level, 0, 0);
    if (rc != JX_OK) return rc;
    strm.nextIn = input.data();
    strm.availIn = static_cast<unsigned int>(input.size());
    strm.nextOut = output.data();
    strm.availOut = static_cast<unsigned int>(output.size());
    do {
        rc = jxCompress(&strm, JX_ACTION_FINISH);
    } while (rc == JX_FINISHING);
    long long produced = static_cast<long long>(output.size() - strm.availOut);
    jxCompressEnd(&strm);
    if (rc != JX_END_OF_STREAM) return rc < 0 ? rc : JX_SEQUENCE_ERROR;
    return produced;
}

void compressCorpusFile(benchmark::State &state, const char *name, int level) {
    const std::vector<unsigned char> &input = kelvo::bench::loadCorpusFile(name);
    if (input.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    std::vector<unsigned char> output(outputRoom(input.size()));
    long long compressed = 0;
    for (auto _ : state) {
        compressed = compressOnce(input, output, level);
        if (compressed <= 0) {
            state.SkipWithError(("compression failed with result " + std::to_string(compressed)).c_str());
            break;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
    if (compressed > 0) {
        state.counters["ratio"] = static_cast<double>(input.size()) / static_cast<double>(compressed);
        state.counters["compressed"] = static_cast<double>(compressed);
    }
}

[[maybe_unused]] const bool registered = [] {
    for (const kelvo::bench::CorpusFile &file : kelvo::bench::corpusFiles) {
        for (int level : {1, 9}) {
            std::string name = std::string("compress/") + file.label + "/level:" + std::to_string(level);
            benchmark::RegisterBenchmark(name.c_str(), compressCorpusFile, file.name, level)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char **argv) { return kelvo::bench::runBenchmarks(argc, argv); }
