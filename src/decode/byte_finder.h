// The byte value at a position of a block from its 257 cumulative counts,
// as findByteForPosition gives it, with two short rounds of comparisons
// instead of eight dependent probes: first against every sixteenth count,
// then against the sixteen counts of the group found.  Its latency matters
// where the walk's bytes are compared as soon as they are known.
#pragma once

#include <cstdint>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "decode/decode.h"

namespace kelvo {

struct ByteFinder {
    const int32_t *cumulativeCounts;
#if KELVO_HAVE_SSE2
    // every16[j] = cumulativeCounts[16 (j + 1)] for j < 15; the last one is
    // above every position.
    alignas(16) int32_t every16[16];

    // The number of the 16 values at v above p.
    static int countAbove(const int32_t *v, __m128i p) {
        __m128i a = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v)), p);
        __m128i b = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 4)), p);
        __m128i c = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 8)), p);
        __m128i d = _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 12)), p);
        __m128i sum = _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
        return -_mm_cvtsi128_si32(sum);
    }
#endif

    explicit ByteFinder(const int32_t *counts) : cumulativeCounts(counts) {
#if KELVO_HAVE_SSE2
        for (int j = 0; j < 15; j++) every16[j] = counts[16 * (j + 1)];
        every16[15] = INT32_MAX;
#endif
    }

    // For 0 <= p < cumulativeCounts[256] over counts that never decrease.
    int at(int32_t p) const {
#if KELVO_HAVE_SSE2
        __m128i v = _mm_set1_epi32(p);
        int group = 16 - countAbove(every16, v);
        return 16 * group + 16 - countAbove(cumulativeCounts + 16 * group + 1, v);
#else
        return findByteForPosition(p, cumulativeCounts);
#endif
    }
};

// Fills byteOfBucket from cumulativeCounts for a block of blockLength.
inline void fillByteBuckets(uint16_t *byteOfBucket, const int32_t *cumulativeCounts, int32_t blockLength) {
    ByteFinder finder(cumulativeCounts);
    const int32_t buckets = ((blockLength - 1) >> BYTE_BUCKET_SHIFT) + 1;
    for (int32_t k = 0; k < buckets; k++) {
        const int32_t first = k << BYTE_BUCKET_SHIFT;
        int32_t last = first + (1 << BYTE_BUCKET_SHIFT) - 1;
        if (last >= blockLength) last = blockLength - 1;
        const int b = finder.at(first);
        byteOfBucket[k] = cumulativeCounts[b + 1] > last ? static_cast<uint16_t>(b) : BYTE_BUCKET_MIXED;
    }
}

// The byte at a position: one table read for most positions, the two
// rounds of comparisons for those in a bucket where the byte changes.
struct BucketByteFinder {
    const uint16_t *byteOfBucket;
    ByteFinder finder;
    int at(int32_t p) const {
        const uint16_t b = byteOfBucket[p >> BYTE_BUCKET_SHIFT];
        return b != BYTE_BUCKET_MIXED ? b : finder.at(p);
    }
};

}  // namespace kelvo
