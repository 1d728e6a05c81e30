// threads_bench.cpp - the library alone, driven as the Python package's
// threads benchmark (bench/python_bench.py --only threads) drives it: eight
// buffers of 6 MiB cut from the first four corpus files joined, each
// compressed or decompressed in one call on the calling thread, from one
// thread or from eight at once.  Beside that benchmark's figures, these
// tell the package's share of the scaling from the library's.
//
//   threads_bench [--corpus=DIR] [Google Benchmark flags]
//
// A round starts the threads, each doing its share, and joins them; its
// wall time is the figure.  Layouts, as in the Python benchmark:
//   InTurn/threads:N  each of N threads takes all eight buffers in turn,
//                     starting at a buffer of its own: equal work.
//   Each/threads:8    thread i takes buffer i alone: the slowest buffer
//                     sets the time (decoding time follows the compressed
//                     size).
// The speedup of either is its bytes_per_second over that of
// InTurn/threads:1.  Every decompression writes into fresh memory, as a
// new bytes object is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "corpus.h"
#include "kelvo.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int BUFFERS = 8;

struct Buffers {
    std::vector<Bytes> plain, packed;
};

const Buffers &buffers() {
    static const Buffers all = [] {
        Buffers b;
        Bytes joined;
        for (int i = 0; i < 4; i++) {
            const Bytes &part = kelvo::bench::loadCorpusFile(kelvo::bench::corpusFiles[i].name);
            if (part.empty()) return b;
            joined.insert(joined.end(), part.begin(), part.end());
        }
        std::size_t size = std::min<std::size_t>(std::size_t(6) << 20, joined.size() / BUFFERS);
        for (int i = 0; i < BUFFERS; i++) {
            Bytes plain(joined.begin() + i * size, joined.begin() + (i + 1) * size);
            Bytes packed(size + size / 50 + 4096);
            unsigned packedLen = static_cast<unsigned>(packed.size());
            if (jxBuffToBuffCompress(packed.data(), &packedLen, plain.data(),
                                     static_cast<unsigned>(size), 9, 0, 0) != JX_OK)
                return Buffers{};
            packed.resize(packedLen);
            b.plain.push_back(std::move(plain));
            b.packed.push_back(std::move(packed));
        }
        return b;
    }();
    return all;
}

// One stream decoded into fresh memory, reserved as the package reserves
// it for a result of unknown size.
bool decompressOne(const Bytes &packed) {
    std::size_t room = std::min(packed.size() * 16, std::size_t(1) << 28) + 4096;
    auto *out = static_cast<unsigned char *>(std::malloc(room));
    if (!out) return false;
    JxStream strm;
    std::memset(&strm, 0, sizeof strm);
    int r = jxDecompressInit(&strm, 0, 0);
    if (r == JX_OK) {
        strm.nextIn = packed.data();
        strm.availIn = static_cast<unsigned>(packed.size());
        strm.nextOut = out;
        strm.availOut = static_cast<unsigned>(room);
        r = jxDecompress(&strm);
        jxDecompressEnd(&strm);
    }
    benchmark::DoNotOptimize(out);
    std::free(out);
    return r == JX_END_OF_STREAM;
}

bool compressOne(const Bytes &plain) {
    std::vector<unsigned char> out(plain.size() + plain.size() / 50 + 4096);
    unsigned outLen = static_cast<unsigned>(out.size());
    return jxBuffToBuffCompress(out.data(), &outLen, plain.data(),
                                static_cast<unsigned>(plain.size()), 9, 0, 0) == JX_OK;
}

// One round: `threads` threads started, each doing its share, and joined;
// the round's wall time is the figure, as for Python threads.
template <bool Decompress, bool InTurn>
void BM_EightBuffers(benchmark::State &state) {
    const Buffers &b = buffers();
    if (b.plain.empty()) {
        state.SkipWithError("no corpus");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::atomic<bool> failed{false};
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> running;
        for (int t = 0; t < threads; t++) {
            running.emplace_back([&, t] {
                for (int k = 0; k < (InTurn ? BUFFERS : 1); k++) {
                    int i = (t + k) % BUFFERS;
                    if (!(Decompress ? decompressOne(b.packed[i]) : compressOne(b.plain[i])))
                        failed = true;
                }
            });
        }
        for (std::thread &t : running) t.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (failed) {
            state.SkipWithError("the library failed");
            return;
        }
        for (int t = 0; t < threads; t++)
            for (int k = 0; k < (InTurn ? BUFFERS : 1); k++)
                bytes += b.plain[(t + k) % BUFFERS].size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void Rounds(benchmark::internal::Benchmark *b) {
    b->ArgName("threads")->UseManualTime()->Unit(benchmark::kMillisecond);
}

// InTurn on one thread is the baseline of both layouts.
BENCHMARK(BM_EightBuffers<true, true>)->Name("Decompress/InTurn")->Arg(1)->Arg(BUFFERS)->Apply(Rounds);
BENCHMARK(BM_EightBuffers<true, false>)->Name("Decompress/Each")->Arg(BUFFERS)->Apply(Rounds);
BENCHMARK(BM_EightBuffers<false, true>)->Name("Compress/InTurn")->Arg(1)->Arg(BUFFERS)->Apply(Rounds);
BENCHMARK(BM_EightBuffers<false, false>)->Name("Compress/Each")->Arg(BUFFERS)->Apply(Rounds);

}  // namespace

int main(int argc, char **argv) { return kelvo::bench::runBenchmarks(argc, argv); }
