// blocks_bench.cpp - listing, salvage and random access against parallel
// decompression, on the corpus.
//
//   blocks_bench [--corpus=DIR] [Google Benchmark flags]
//
// BM_Decompress, BM_Scan, BM_Salvage: the whole corpus twice over at level
// 9 through jxParallelBuffToBuffDecompress, jxScanBuffer
// and jxSalvageBuffer (its bytes handed to a callback that drops them);
// bytes_per_second counts uncompressed bytes, the argument is the thread
// count.  The scan and salvage decode every block, as decompression does,
// and should keep up with it.  All three read the same compressed bytes
// from memory (no file is mapped or read); decompression writes into one
// destination kept from iteration to iteration, the scan drops the bytes,
// and salvage holds each block's bytes until its turn, as it must to hand
// over only blocks whose CRC matched.
//
// BM_RangeMiddle: 1 MB at the middle through the block list, against
// BM_DecompressToMiddle, parallel decompression of everything before and
// up to the same place; `blocks` is how many blocks the range read decoded.
//
// KELVO_BLOCKS_BENCH_FILE=FILE.jx measures a compressed file of one's own
// instead of the corpus.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "corpus.h"
#include "kelvo.h"
#include "kelvo_blocks.h"
#include "kelvo_parallel.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes &corpusTwice() { return kelvo::bench::corpusTwiceOver(); }

// KELVO_BLOCKS_BENCH_FILE names a compressed file to use instead (as
// bench/blocks_big.sh does with its 1 GB one).
const char *givenFile() { return std::getenv("KELVO_BLOCKS_BENCH_FILE"); }

Bytes readFile(const char *path) {
    Bytes b;
    if (FILE *f = std::fopen(path, "rb")) {
        unsigned char chunk[1 << 16];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return b;
}

const Bytes &corpusStream() {
    static const Bytes stream = [] {
        if (givenFile() != nullptr) return readFile(givenFile());
        const Bytes &input = corpusTwice();
        Bytes out(input.size() + input.size() / 50 + 4096);
        unsigned len = static_cast<unsigned>(out.size());
        if (jxParallelBuffToBuffCompress(out.data(), &len, input.data(), static_cast<unsigned>(input.size()), 9, 0, 0,
                                         0) != JX_OK)
            return Bytes{};
        out.resize(len);
        return out;
    }();
    return stream;
}

// The size of the decompressed stream.
uint64_t plainSize() {
    static const uint64_t size = [] {
        if (givenFile() == nullptr) return static_cast<uint64_t>(corpusTwice().size());
        JxBlockList list = {};
        uint64_t n = jxScanBuffer(&list, corpusStream().data(), corpusStream().size(), 0) == JX_OK ? list.outputSize : 0;
        jxBlockListFree(&list);
        return n;
    }();
    return size;
}

bool ready(benchmark::State &state) {
    if (corpusStream().empty() || plainSize() == 0) {
        state.SkipWithError("no corpus");
        return false;
    }
    return true;
}

void BM_Decompress(benchmark::State &state) {
    if (!ready(state)) return;
    const Bytes &stream = corpusStream();
    Bytes out(plainSize());
    for (auto _ : state) {
        unsigned len = static_cast<unsigned>(out.size());
        if (jxParallelBuffToBuffDecompress(out.data(), &len, stream.data(), static_cast<unsigned>(stream.size()), 0, 0,
                                           static_cast<int>(state.range(0))) != JX_OK)
            state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainSize()));
}

void BM_Scan(benchmark::State &state) {
    if (!ready(state)) return;
    const Bytes &stream = corpusStream();
    JxBlockList list = {};
    for (auto _ : state) {
        if (jxScanBuffer(&list, stream.data(), stream.size(), static_cast<int>(state.range(0))) != JX_OK ||
            list.outputSize != plainSize())
            state.SkipWithError("scan failed");
    }
    state.counters["blocks"] = static_cast<double>(list.blockCount);
    jxBlockListFree(&list);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainSize()));
}

int drop(void *, const void *data, size_t) {
    benchmark::DoNotOptimize(data);
    return 0;
}

void BM_Salvage(benchmark::State &state) {
    if (!ready(state)) return;
    const Bytes &stream = corpusStream();
    JxBlockList list = {};
    for (auto _ : state) {
        if (jxSalvageBuffer(&list, stream.data(), stream.size(), drop, nullptr, static_cast<int>(state.range(0))) !=
                JX_OK ||
            list.outputSize != plainSize())
            state.SkipWithError("salvage failed");
    }
    jxBlockListFree(&list);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainSize()));
}

constexpr uint64_t RANGE = 1 << 20;

void BM_RangeMiddle(benchmark::State &state) {
    if (!ready(state)) return;
    const Bytes &stream = corpusStream();
    JxBlockList list = {};
    if (jxScanBuffer(&list, stream.data(), stream.size(), 0) != JX_OK) state.SkipWithError("scan failed");
    uint64_t middle = list.outputSize / 2;
    Bytes out(RANGE);
    unsigned long long decoded = 0;
    for (auto _ : state) {
        if (jxReadRangeBuffer(&list, stream.data(), stream.size(), middle, middle + RANGE, out.data(),
                              static_cast<int>(state.range(0)), &decoded) != JX_OK)
            state.SkipWithError("range read failed");
    }
    state.counters["blocks"] = static_cast<double>(decoded);
    jxBlockListFree(&list);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RANGE));
}

void BM_DecompressToMiddle(benchmark::State &state) {
    if (!ready(state)) return;
    const Bytes &stream = corpusStream();
    // The destination ends where the range read's range ends: decoding stops there.
    Bytes out(plainSize() / 2 + RANGE);
    for (auto _ : state) {
        unsigned len = static_cast<unsigned>(out.size());
        int rc = jxParallelBuffToBuffDecompress(out.data(), &len, stream.data(), static_cast<unsigned>(stream.size()),
                                                0, 0, static_cast<int>(state.range(0)));
        if (rc != JX_OUTBUFF_FULL) state.SkipWithError("unexpected result");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void threadCounts(benchmark::internal::Benchmark *b) {
    for (int t : {1, 2, 4, 8, 0}) b->Arg(t);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Decompress)->Apply(threadCounts);
BENCHMARK(BM_Scan)->Apply(threadCounts);
BENCHMARK(BM_Salvage)->Apply(threadCounts);
BENCHMARK(BM_RangeMiddle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressToMiddle)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return kelvo::bench::runBenchmarks(argc, argv); }
