// jxParallelCompressMemory and jxParallelDecompressMemory bound what the
// parallel functions take from the heap.  The test binary interposes
// malloc and its kin and keeps the peak of the bytes held, so that every
// allocation counts: the library's, its decoders' and its threads'.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelvo.h"
#include "kelvo_parallel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers put their own malloc in place, so the counting wrappers are compiled out and the
// peak tests skip themselves.
#define KELVO_COUNTED_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELVO_COUNTED_HEAP 0
#endif
#endif
#ifndef KELVO_COUNTED_HEAP
#if defined(__GLIBC__)
#define KELVO_COUNTED_HEAP 1
#else
#define KELVO_COUNTED_HEAP 0
#endif
#endif

namespace {

// The sum of the usable sizes of the live blocks. It is atomic because worker threads allocate at
// the same time, and constant-initialised because malloc already runs before main.
std::atomic<long long> heldBytes{0};
std::atomic<long long> peakBytes{0};

}  // namespace

#if KELVO_COUNTED_HEAP
namespace {

void counted(void *p) {
    if (p == nullptr) return;
    // The usable size is counted, not the requested one, because free gets only the pointer and
    // must subtract exactly what was added here.
    long long now = heldBytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                    static_cast<long long>(malloc_usable_size(p));
    long long peak = peakBytes.load();
    // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
    // value. With now 500 and peak 300, a rival store of 600 makes the exchange fail, peak becomes
    // 600 and nothing is written.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

// Must run while the block is still live, because its size is read from it.
void uncounted(void *p) {
    if (p != nullptr) heldBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

extern "C" {
// The wrappers call these glibc entry points because calling malloc or free by name would lead
// back into the wrappers and recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) noexcept {
    void *p = __libc_malloc(n);
    counted(p);
    return p;
}
void *calloc(size_t count, size_t n) noexcept {
    void *p = __libc_calloc(count, n);
    counted(p);
    return p;
}
void *realloc(void *old, size_t n) noexcept {
    // The old size has to be read before the call, which may free or move the block. If the call
    // fails, the same amount is added back below.
    uncounted(old);
    void *p = __libc_realloc(old, n);
    // A failed realloc keeps the old block.
    counted(p != nullptr || n == 0 ? p : old);
    return p;
}
void *memalign(size_t alignment, size_t n) noexcept {
    void *p = __libc_memalign(alignment, n);
    counted(p);
    return p;
}
// Not counted here, since memalign already does it.
void *aligned_alloc(size_t alignment, size_t n) noexcept { return memalign(alignment, n); }
int posix_memalign(void **out, size_t alignment, size_t n) noexcept {
    void *p = memalign(alignment, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) noexcept {
    uncounted(p);
    __libc_free(p);
}
}
#endif

namespace {

// The peak of the bytes held while `run` goes, above what was held before.
template <typename Run>
long long peakDuring(Run run) {
    long long before = heldBytes.load();
    // Starting the peak at the current level means the result is never negative, and blocks that
    // `run` frees before it returns still show. Only one measurement can go on at a time, as both
    // counters are global.
    peakBytes.store(before);
    run();
    return peakBytes.load() - before;
}

// Text-like bytes, so that blocks fill to their limit and code quickly.
std::vector<uint8_t> sampleInput(size_t length) {
    std::vector<uint8_t> data(length);
    uint32_t x = 12345;
    for (size_t i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        // The high bits are used because the low bits of such a generator repeat after a few
        // steps. The fixed seed gives the same bytes on each run.
        data[i] = static_cast<uint8_t>("etaoin shrdlu\n"[(x >> 16) % 14]);
    }
    return data;
}

const int THREAD_COUNTS[] = {1, 2, 4};

class ParallelMemory : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!KELVO_COUNTED_HEAP) GTEST_SKIP() << "the heap is the sanitizer's here";
    }
};

// Checks the figures against each other without measuring the heap, so it needs no counted heap
// and also runs under the sanitizers.
TEST(ParallelMemoryFigures, OutOfRangeAndGrowing) {
    EXPECT_EQ(jxParallelCompressMemory(0, 1), 0u);
    EXPECT_EQ(jxParallelCompressMemory(10, 1), 0u);
    EXPECT_EQ(jxParallelCompressMemory(9, -1), 0u);
    EXPECT_EQ(jxParallelDecompressMemory(9, 2, 1), 0u);
    EXPECT_EQ(jxParallelDecompressMemory(0, 0, 1), 0u);
    EXPECT_EQ(jxParallelDecompressMemory(9, 0, -1), 0u);
    // 0 threads is the usable CPUs' count.
    EXPECT_EQ(jxParallelCompressMemory(9, 0), jxParallelCompressMemory(9, jxParallelUsableCpus()));
    EXPECT_EQ(jxParallelDecompressMemory(9, 1, 0), jxParallelDecompressMemory(9, 1, jxParallelUsableCpus()));
    for (int level = 1; level <= 9; level++) {
        EXPECT_LT(jxParallelCompressMemory(level, 2), jxParallelCompressMemory(level, 3));
        EXPECT_LT(jxParallelDecompressMemory(level, 0, 2), jxParallelDecompressMemory(level, 0, 3));
        // Low memory mode must promise less than fast mode at the same level and thread count.
        EXPECT_LT(jxParallelDecompressMemory(level, 1, 4), jxParallelDecompressMemory(level, 0, 4));
        if (level > 1) {
            EXPECT_LT(jxParallelCompressMemory(level - 1, 4), jxParallelCompressMemory(level, 4));
            EXPECT_LT(jxParallelDecompressMemory(level - 1, 0, 4), jxParallelDecompressMemory(level, 0, 4));
        }
    }
}

TEST_P(ParallelMemory, FiguresBoundThePeakOfEveryFunction) {
    const int level = GetParam();
    // Three blocks and a part: each worker has a block, with one to join.
    const std::vector<uint8_t> input = sampleInput(static_cast<size_t>(level) * 100000 * 3 + 12345);
    // Room for input that hardly shrinks: at level 1, 312345 + 6246 + 1000 = 319591 bytes. Both
    // vectors are allocated before any measurement, so they stay out of the peaks.
    std::vector<uint8_t> packed(input.size() + input.size() / 50 + 1000);
    std::vector<uint8_t> unpacked(input.size());
    static char fileBuffer[3][BUFSIZ];

    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(testing::Message() << "level " << level << ", " << threads << " threads");
        const unsigned long long compressFigure = jxParallelCompressMemory(level, threads);
        // Capacity on the way in, packed length on the way out, so it is set afresh for each
        // thread count.
        unsigned int packedLength = static_cast<unsigned int>(packed.size());
        int rc = JX_OK;
        long long peak = peakDuring([&] {
            rc = jxParallelBuffToBuffCompress(packed.data(), &packedLength, input.data(),
                                              static_cast<unsigned int>(input.size()), level, 0, 0, threads);
        });
        ASSERT_EQ(rc, JX_OK);
        // Without this, wrappers that were not linked in would leave a peak of 0 and every bound
        // would hold trivially.
        EXPECT_GT(peak, 0);
        EXPECT_LE(static_cast<unsigned long long>(peak), compressFigure);

        FILE *in = std::tmpfile();
        FILE *out = std::tmpfile();
        ASSERT_TRUE(in != nullptr && out != nullptr);
        // The FILEs' own buffers are stdio's, not the library's.
        setvbuf(in, fileBuffer[0], _IOFBF, sizeof fileBuffer[0]);
        setvbuf(out, fileBuffer[1], _IOFBF, sizeof fileBuffer[1]);
        ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), in), input.size());
        std::rewind(in);
        peak = peakDuring([&] { rc = jxParallelCompressFile(in, out, level, 0, 0, threads, nullptr, nullptr); });
        ASSERT_EQ(rc, JX_OK);
        EXPECT_LE(static_cast<unsigned long long>(peak), compressFigure);

        for (int lowMemory = 0; lowMemory <= 1; lowMemory++) {
            SCOPED_TRACE(lowMemory ? "low memory" : "fast");
            const unsigned long long figure = jxParallelDecompressMemory(level, lowMemory, threads);
            unsigned int unpackedLength = static_cast<unsigned int>(unpacked.size());
            peak = peakDuring([&] {
                rc = jxParallelBuffToBuffDecompress(unpacked.data(), &unpackedLength, packed.data(), packedLength,
                                                    lowMemory, 0, threads);
            });
            ASSERT_EQ(rc, JX_OK);
            ASSERT_EQ(unpackedLength, input.size());
            EXPECT_GT(peak, 0);
            EXPECT_LE(static_cast<unsigned long long>(peak), figure);

            // `out` holds the stream written by jxParallelCompressFile, and each of the two modes
            // reads it from the start. The C library also requires repositioning between writing
            // and reading a FILE.
            std::rewind(out);
            FILE *sink = std::tmpfile();
            ASSERT_TRUE(sink != nullptr);
            setvbuf(sink, fileBuffer[2], _IOFBF, sizeof fileBuffer[2]);
            peak = peakDuring([&] {
                rc = jxParallelDecompressFile(out, sink, lowMemory, 0, threads, nullptr, nullptr, nullptr);
            });
            ASSERT_EQ(rc, JX_OK);
            EXPECT_LE(static_cast<unsigned long long>(peak), figure);
            std::fclose(sink);
        }
        std::fclose(in);
        std::fclose(out);
    }
}

// Range excludes its end, so this runs levels 1 to 9.
INSTANTIATE_TEST_SUITE_P(EveryLevel, ParallelMemory, testing::Range(1, 10));

}  // namespace
