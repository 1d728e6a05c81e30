// decompress_bench.cpp - decompression throughput of the stream functions on
// the benchmark corpus, in the fast and the low-memory mode, for streams
// written at block size levels 1 and 9.
//
//   decompress_bench [--corpus=DIR] [Google Benchmark flags]
//
// bytes_per_second counts decompressed bytes.  Each stream is compressed
// once, before its first measurement.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corpus.h"
#include "kelvo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The compressed form of one corpus file at one level, made on first use.
const Bytes &compressedCorpusFile(const char *name, int level) {
    static std::map<std::pair<std::string, int>, Bytes> made;
    auto key = std::make_pair(std::string(name), level);
    if (auto it = made.find(key); it != made.end()) return it->second;
    Bytes &out = made[key];
    const Bytes &input = kelvo::bench::loadCorpusFile(name);
    if (input.empty()) return out;
    out.resize(input.size() + input.size() / 50 + 4096);
    unsigned int length = static_cast<unsigned int>(out.size());
    if (jxBuffToBuffCompress(out.data(), &length, input.data(), static_cast<unsigned int>(input.size()), level,
                             0, 0) != JX_OK) {
        out.clear();
        return out;
    }
    out.resize(length);
    return out;
}

// One whole stream through jxDecompressInit, jxDecompress and
// jxDecompressEnd into a buffer of the right size.  Returns the result of
// the last jxDecompress call.
int decompressOnce(const Bytes &stream, Bytes &output, int lowMemory) {
    JxStream strm{};
    int rc = jxDecompressInit(&strm, 0, lowMemory);
    if (rc != JX_OK) return rc;
    strm.nextIn = stream.data();
    strm.availIn = static_cast<unsigned int>(stream.size());
    strm.nextOut = output.data();
    strm.availOut = static_cast<unsigned int>(output.size());
    do {
        rc = jxDecompress(&strm);
    } while (rc == JX_OK && strm.availIn > 0 && strm.availOut > 0);
    jxDecompressEnd(&strm);
    return rc;
}

void decompressCorpusFile(benchmark::State &state, const char *name, int level, int lowMemory) {
    const Bytes &input = kelvo::bench::loadCorpusFile(name);
    const Bytes &stream = compressedCorpusFile(name, level);
    if (input.empty() || stream.empty()) {
        state.SkipWithError("corpus file missing or not compressed");
        return;
    }
    Bytes output(input.size());
    for (auto _ : state) {
        int rc = decompressOnce(stream, output, lowMemory);
        if (rc != JX_END_OF_STREAM) {
            state.SkipWithError(("decompression failed with result " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    if (output != input) state.SkipWithError("decompressed bytes differ from the original");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
    state.counters["compressed"] = static_cast<double>(stream.size());
}

[[maybe_unused]] const bool registered = [] {
    for (const kelvo::bench::CorpusFile &file : kelvo::bench::corpusFiles) {
        for (int level : {1, 9}) {
            for (int lowMemory : {0, 1}) {
                std::string name = std::string("decompress/") + file.label + "/level:" + std::to_string(level) +
                                   (lowMemory ? "/low-memory" : "/fast");
                benchmark::RegisterBenchmark(name.c_str(), decompressCorpusFile, file.name, level, lowMemory)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

}  // namespace

int main(int argc, char **argv) { return kelvo::bench::runBenchmarks(argc, argv); }
