// The cost of one group of symbols under every table at once, the inner
// loop of table selection: each symbol's code lengths are packed into eight
// 16-bit lanes, one per table, and a group's cost is the lane-wise sum over
// its symbols.  A lane sums at most 50 x 20, so lanes never carry into each
// other.  The plain sum is the reference; the vector one must give the same
// eight costs.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace kelvo {

constexpr int COST_LANES = 8;

struct PackedLengths {
    alignas(16) uint16_t lanes[ALPHABET_MAX][COST_LANES];
};

// Sums the lanes of symbols[start..end] into cost[0..7], lane by lane.
inline void groupCostsPlain(const PackedLengths &packed, const uint16_t *symbols, int32_t start, int32_t end,
                            uint16_t *cost) {
    for (int t = 0; t < COST_LANES; t++) cost[t] = 0;
    for (int32_t i = start; i <= end; i++)
        for (int t = 0; t < COST_LANES; t++) cost[t] = static_cast<uint16_t>(cost[t] + packed.lanes[symbols[i]][t]);
}

#if KELVO_HAVE_SSE2
// For SSE2: the eight lanes of a symbol in one register, added in two sums
// so that each add waits on the one two symbols back.
inline void groupCostsVector(const PackedLengths &packed, const uint16_t *symbols, int32_t start, int32_t end,
                             uint16_t *cost) {
    auto lanesOf = [&](int32_t i) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(packed.lanes[symbols[i]]));
    };
    __m128i even = _mm_setzero_si128();
    __m128i odd = _mm_setzero_si128();
    int32_t i = start;
    for (; i < end; i += 2) {
        even = _mm_add_epi16(even, lanesOf(i));
        odd = _mm_add_epi16(odd, lanesOf(i + 1));
    }
    if (i == end) even = _mm_add_epi16(even, lanesOf(i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(cost), _mm_add_epi16(even, odd));
}
#endif

inline void groupCosts(const PackedLengths &packed, const uint16_t *symbols, int32_t start, int32_t end,
                       uint16_t *cost) {
#if KELVO_HAVE_SSE2
    groupCostsVector(packed, symbols, start, end, cost);
#else
    groupCostsPlain(packed, symbols, start, end, cost);
#endif
}

}  // namespace kelvo
