// parallel_decompress_bench.cpp - parallel decompression against the thread
// count, and against the serial decoder.
//
//   parallel_decompress_bench [--corpus=DIR] [Google Benchmark flags]
//
// BM_Threads: the whole corpus twice over (8 real files' worth, about 140
// level-9 blocks) through jxParallelBuffToBuffDecompress; bytes_per_second
// counts output bytes.  Threads 1 is the serial decoder on the calling
// thread.  Run with --benchmark_counters_tabular=true and read the curve off
// the MB/s column; `speedup` is against the last single-thread time of the
// same run.  On a machine shared with other work, compare the best of
// several repetitions (--benchmark_repetitions=5): single-thread times then
// suffer from the others as much as the parallel ones do.
//
// BM_MarkerPatterns: a crafted stream whose coded data holds a block
// marker pattern in every 12 bytes; parallel decoding must stay within a small
// multiple of the serial time (threads 1).
//
// BM_RepeatedCalls: one call after another, one thread, on a prefix of the
// first corpus file, as a caller decodes many short messages; what a call
// costs besides decoding (its decoder's arrays and their pages) shows
// against the bytes it decodes.
//
// BM_MatchesSerial: one pass per corpus file comparing the parallel result
// (threads 1, 2, 3 and 8, both memory modes) with the serial decoder's;
// fails with an error on any difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "kelvo.h"
#include "kelvo_parallel.h"
#include "parallel/marker_scan.h"
#include "common/crc.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes compress(const Bytes &input, int level) {
    Bytes out(input.size() + input.size() / 50 + 4096);
    unsigned len = static_cast<unsigned>(out.size());
    int rc = jxParallelBuffToBuffCompress(out.data(), &len, input.data(), static_cast<unsigned>(input.size()), level,
                                          0, 0, 0);
    if (rc != JX_OK) return {};
    out.resize(len);
    return out;
}

const Bytes &corpusTwice() { return kelvo::bench::corpusTwiceOver(); }

const Bytes &corpusStream() {
    static const Bytes stream = compress(corpusTwice(), 9);
    return stream;
}

// Blocks of a stream that holds no marker pattern but its block markers.
int blockCount(const Bytes &stream) {
    kelvo::MarkerScan scan;
    kelvo::startMarkerScan(&scan, 32);
    int blocks = 0;
    uint64_t bit;
    while (kelvo::findNextMarker(&scan, stream.data() + scan.nextByte, stream.size() - scan.nextByte, &bit)) blocks++;
    return blocks;
}

// ---------------------------------------------------------------- crafted

struct BitWriter {
    Bytes bytes;
    uint64_t pending = 0;
    int bits = 0;
    void put(uint64_t value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            pending = (pending << 1) | ((value >> i) & 1);
            if (++bits == 8) {
                bytes.push_back(static_cast<unsigned char>(pending));
                pending = 0;
                bits = 0;
            }
        }
    }
    Bytes finish() {
        Bytes b = bytes;
        if (bits > 0) b.push_back(static_cast<unsigned char>(pending << (8 - bits)));
        return b;
    }
};

// A block that uses byte values 0..253 and gives all 256 symbols 8-bit
// codes, so that the coded symbols are the symbol values themselves.
void putMarkerBlock(BitWriter &w, uint32_t crc, const std::vector<int> &symbols, uint32_t origin) {
    w.put(0x314159265359ull, 48);
    w.put(crc, 32);
    w.put(0, 1);
    w.put(origin, 24);
    w.put(0xFFFF, 16);
    for (int r = 0; r < 16; r++) w.put(r == 15 ? 0xFFFC : 0xFFFF, 16);
    w.put(2, 3);
    size_t groups = (symbols.size() + 49) / 50;
    w.put(groups, 15);
    for (size_t g = 0; g < groups; g++) w.put(0, 1);
    for (int t = 0; t < 2; t++) {
        w.put(8, 5);
        for (int s = 0; s < 256; s++) w.put(0, 1);
    }
    for (int s : symbols) w.put(static_cast<uint64_t>(s), 8);
}

Bytes decodeSerially(const Bytes &stream, size_t room, int *result) {
    Bytes out(room);
    unsigned len = static_cast<unsigned>(room);
    *result = jxParallelBuffToBuffDecompress(out.data(), &len, stream.data(), static_cast<unsigned>(stream.size()), 0,
                                             0, 1);
    out.resize(len);
    return out;
}

uint32_t blockCrc(const Bytes &bytes) {
    uint32_t crc = kelvo::CRC_START;
    for (unsigned char b : bytes) crc = kelvo::crcAddByte(crc, b);
    return ~crc;
}

const Bytes &markerStream() {
    static const Bytes stream = [] {
        const int blockCount = 150;
        const size_t symbolCount = 120000;
        const unsigned char marker[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
        std::vector<std::vector<int>> blocks;
        std::vector<uint32_t> crcs;
        uint32_t x = 12345;
        for (int b = 0; b < blockCount; b++) {
            for (;;) {
                std::vector<int> symbols;
                // The six bytes of the block marker, then six random byte
                // symbols, over and over.
                for (size_t i = 0; i < symbolCount; i++) {
                    x = x * 1664525u + 1013904223u;
                    symbols.push_back(i % 12 < 6 ? marker[i % 6] : 2 + static_cast<int>((x >> 16) % 253));
                }
                symbols.push_back(255);
                // The CRC is that of whatever the block decodes to.
                BitWriter w;
                w.put(0x4A5868, 24);
                w.put('9', 8);
                putMarkerBlock(w, 0, symbols, 77);
                w.put(0x177245385090ull, 48);
                w.put(0, 32);
                int rc;
                Bytes out = decodeSerially(w.finish(), 2 * symbolCount, &rc);
                BitWriter v;
                v.put(0x4A5868, 24);
                v.put('9', 8);
                uint32_t crc = blockCrc(out);
                putMarkerBlock(v, crc, symbols, 77);
                v.put(0x177245385090ull, 48);
                v.put(crc, 32);
                decodeSerially(v.finish(), 2 * symbolCount, &rc);
                if (rc != JX_OK) continue;  // a block ending in four equal bytes; try others
                blocks.push_back(symbols);
                crcs.push_back(crc);
                break;
            }
        }
        BitWriter w;
        w.put(0x4A5868, 24);
        w.put('9', 8);
        uint32_t combined = 0;
        for (size_t i = 0; i < blocks.size(); i++) {
            putMarkerBlock(w, crcs[i], blocks[i], 77);
            combined = kelvo::crcCombineBlock(combined, crcs[i]);
        }
        w.put(0x177245385090ull, 48);
        w.put(combined, 32);
        return w.finish();
    }();
    return stream;
}

// ---------------------------------------------------------------- benchmarks

double singleThreadSeconds = 0;

void decodeLoop(benchmark::State &state, const Bytes &stream, size_t expected, int threads, int lowMemory) {
    if (stream.empty()) {
        state.SkipWithError("no input (corpus missing?)");
        return;
    }
    Bytes out(expected + 1);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        unsigned len = static_cast<unsigned>(out.size());
        int rc = jxParallelBuffToBuffDecompress(out.data(), &len, stream.data(), static_cast<unsigned>(stream.size()),
                                                lowMemory, 0, threads);
        if (rc != JX_OK || len != expected) {
            state.SkipWithError(("decompression failed with result " + std::to_string(rc)).c_str());
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(expected));
    state.counters["threads"] = threads;
    state.counters["compressed_MB"] = static_cast<double>(stream.size()) / 1e6;
    if (threads == 1 && lowMemory == 0) singleThreadSeconds = seconds;
    if (singleThreadSeconds > 0) state.counters["speedup"] = singleThreadSeconds / seconds;
}

void BM_Threads(benchmark::State &state) {
    static const int blocks = blockCount(corpusStream());
    decodeLoop(state, corpusStream(), corpusTwice().size(), static_cast<int>(state.range(0)),
               static_cast<int>(state.range(1)));
    state.counters["blocks"] = blocks;
}
BENCHMARK(BM_Threads)
    ->ArgNames({"threads", "lowMemory"})
    ->ArgsProduct({{1, 2, 4, 8, 12, 15}, {0}})
    ->Args({1, 1})
    ->Args({15, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

void BM_MarkerPatterns(benchmark::State &state) {
    static const size_t expected = [] {
        int rc;
        return decodeSerially(markerStream(), 64u << 20, &rc).size();
    }();
    decodeLoop(state, markerStream(), expected, static_cast<int>(state.range(0)), 0);
}
BENCHMARK(BM_MarkerPatterns)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RepeatedCalls(benchmark::State &state) {
    struct Prefix {
        Bytes stream;
        size_t length = 0;
    };
    static std::map<int64_t, Prefix> prefixes;
    Prefix &p = prefixes[state.range(0)];
    if (p.stream.empty()) {
        const Bytes &input = kelvo::bench::loadCorpusFile(kelvo::bench::corpusFiles[0].name);
        p.length = std::min(input.size(), static_cast<size_t>(state.range(0)));
        p.stream = compress(Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(p.length)), 9);
    }
    decodeLoop(state, p.length > 0 ? p.stream : Bytes{}, p.length, 1, 0);
}
BENCHMARK(BM_RepeatedCalls)->ArgName("bytes")->Arg(1 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

void BM_MatchesSerial(benchmark::State &state) {
    const auto &file = kelvo::bench::corpusFiles[state.range(0)];
    const Bytes &input = kelvo::bench::loadCorpusFile(file.name);
    if (input.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    state.SetLabel(file.label);
    for (auto _ : state) {
        for (int level : {1, 9}) {
            Bytes stream = compress(input, level);
            for (int lowMemory = 0; lowMemory <= 1; lowMemory++) {
                Bytes serial(input.size() + 1);
                unsigned serialLen = static_cast<unsigned>(serial.size());
                int serialRc = jxBuffToBuffDecompress(serial.data(), &serialLen, stream.data(),
                                                      static_cast<unsigned>(stream.size()), lowMemory, 0);
                serial.resize(serialLen);
                for (int threads : {1, 2, 3, 8}) {
                    Bytes out(input.size() + 1);
                    unsigned len = static_cast<unsigned>(out.size());
                    int rc = jxParallelBuffToBuffDecompress(out.data(), &len, stream.data(),
                                                            static_cast<unsigned>(stream.size()), lowMemory, 0, threads);
                    out.resize(len);
                    if (rc != serialRc || out != serial || out != input) {
                        state.SkipWithError(("differs from the serial decoder: level " + std::to_string(level) +
                                             ", threads " + std::to_string(threads) + ", lowMemory " +
                                             std::to_string(lowMemory))
                                                .c_str());
                        return;
                    }
                }
            }
        }
    }
}
BENCHMARK(BM_MatchesSerial)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) { return kelvo::bench::runBenchmarks(argc, argv); }
