// Move-to-front and zero-run coding of the sorted block into 16-bit symbols.
// Symbols overwrite sortedPositions behind the read position: symbol k uses
// bytes 2k..2k+1 while position i is read from bytes 4i..4i+3, and at most i
// symbols exist before position i is read.

#include <bit>
#include <cstring>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "encode/encode.h"

namespace kelvo {

namespace {

// The block bytes are read in sorted order, at random; this many positions
// ahead their lines are requested, far enough to cover a miss to memory.
constexpr int32_t MTF_PREFETCH_AHEAD = 32;

// The list is searched 16 entries at a time, so it has room for a whole
// vector past its last entry.
constexpr int LIST_ROOM = 256 + 16;

#if KELVO_HAVE_SSE2
// Lane k is all ones when k > r: the lanes a move of rank r < 16 leaves alone.
struct KeepMasks {
    alignas(16) uint8_t lanes[16][16];
    constexpr KeepMasks() : lanes() {
        for (int r = 0; r < 16; r++)
            for (int k = 0; k < 16; k++) lanes[r][k] = k > r ? 0xFF : 0;
    }
};
constexpr KeepMasks keepMasks;
#endif

// Finds d in the list and moves it to the front; returns its former rank.
// d is present among the first usedByteCount entries, and those are
// distinct, so the first match is the one.
inline int32_t moveToFront(uint8_t *list, uint8_t d) {
#if KELVO_HAVE_SSE2
    const __m128i needle = _mm_set1_epi8(static_cast<char>(d));
    const __m128i front = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
    unsigned match = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(front, needle)));
    if (match != 0) {
        // Within the first 16: shift the lanes up to the match by one and
        // put d in front, in one store.
        const int32_t r = std::countr_zero(match);
        const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(keepMasks.lanes[r]));
        const __m128i shifted = _mm_or_si128(_mm_slli_si128(front, 1), _mm_cvtsi32_si128(d));
        _mm_store_si128(reinterpret_cast<__m128i *>(list),
                        _mm_or_si128(_mm_and_si128(keep, front), _mm_andnot_si128(keep, shifted)));
        return r;
    }
    int32_t r = 16;
    for (;; r += 16) {
        match = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(list + r)), needle)));
        if (match != 0) break;
    }
    r += std::countr_zero(match);
    // Entries 0 .. r - 1 move up by one, highest chunk first so that no
    // chunk is read after it was overwritten; the front chunk last, with d.
    for (int32_t k = r - 16; k >= 0; k -= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(list + 1 + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(list + k)));
    _mm_store_si128(reinterpret_cast<__m128i *>(list),
                    _mm_or_si128(_mm_slli_si128(front, 1), _mm_cvtsi32_si128(d)));
    return r;
#else
    uint8_t held = list[0];
    int32_t r = 0;
    while (held != d) {
        r++;
        uint8_t next = list[r];
        list[r] = held;
        held = next;
    }
    list[0] = d;
    return r;
#endif
}

}  // namespace

void mapUsedBytes(EncoderState *s) {
    int32_t count = 0;
    for (int v = 0; v < 256; v++)
        if (s->byteUsed[v]) s->byteToIndex[v] = static_cast<uint8_t>(count++);
    s->usedByteCount = count;
}

void mtfEncodeBlock(EncoderState *s) {
    mapUsedBytes(s);
    const int32_t n = s->blockLength;
    const int32_t endSymbol = s->usedByteCount + 1;
    const int32_t *const sorted = s->sortedPositions;
    const uint8_t *const block = s->blockBytes;
    uint16_t *const out = s->mtfSymbols;
    int32_t *const freq = s->symbolFreq;

    for (int32_t i = 0; i <= endSymbol; i++) freq[i] = 0;

    // The transformed block, as dense indices, is gathered first: its loads
    // are at random, and in a loop of their own they do not wait on one
    // another.  It goes into the upper part of outputArea, which holds only
    // the block header so far (the rank tags are done with, the coded
    // symbols not yet written): the area has at least 2n + 40 bytes, the
    // header and the bytes carried over from the block before are fewer
    // than 24, and the gathered bytes take n and 16 of slack for the wide
    // reads of the run scan.
    uint8_t *const column = s->outputArea + n + 24;
    {
        uint8_t toIndex[256];
        std::memcpy(toIndex, s->byteToIndex, sizeof toIndex);
        const int32_t ahead = n > MTF_PREFETCH_AHEAD ? n - MTF_PREFETCH_AHEAD : 0;
        int32_t i = 0;
        for (; i < ahead; i++) {
            const int32_t later = sorted[i + MTF_PREFETCH_AHEAD];
            __builtin_prefetch(block + (later == 0 ? n - 1 : later - 1));
            const int32_t j = sorted[i] == 0 ? n - 1 : sorted[i] - 1;
            column[i] = toIndex[block[j]];
        }
        for (; i < n; i++) {
            const int32_t j = sorted[i] == 0 ? n - 1 : sorted[i] - 1;
            column[i] = toIndex[block[j]];
        }
        // A run that reaches the end is one of the last byte; slack that
        // differs from it stops the scan there.
        std::memset(column + n, column[n - 1] ^ 0xFF, 16);
    }

    // Entries past the used ones are never searched for; 0xFF is no dense
    // index unless all 256 values are used, and then there are none.
    alignas(16) uint8_t list[LIST_ROOM];
    std::memset(list, 0xFF, sizeof list);
    for (int32_t i = 0; i < s->usedByteCount; i++) list[i] = static_cast<uint8_t>(i);

    int32_t w = 0;
    int32_t zeros = 0;

    auto writeZeroRun = [&]() {
        int32_t z = zeros - 1;
        for (;;) {
            if (z & 1) {
                out[w++] = RUN_DIGIT_2;
                freq[RUN_DIGIT_2]++;
            } else {
                out[w++] = RUN_DIGIT_1;
                freq[RUN_DIGIT_1]++;
            }
            if (z < 2) break;
            z = (z - 2) / 2;
        }
        zeros = 0;
    };

    // A byte equal to the one before it is at the front of the list, so a
    // stretch of equal bytes is a run of rank 0, measured 16 bytes at a time.
    int32_t i = 0;
#if KELVO_HAVE_SSE2
    // The first 16 entries of the list stay in a register from one byte to
    // the next, so a move among them does not wait on a store and a load;
    // the list in memory is brought up to date for the rare deeper ranks.
    __m128i head = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
    uint8_t frontByte = list[0];
    while (i < n) {
        const uint8_t d = column[i];
        if (d == frontByte) {
            const __m128i front = _mm_set1_epi8(static_cast<char>(d));
            int32_t run = 0;
            for (;;) {
                const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + i + run)),
                                            front))) &
                                        0xFFFFu;
                if (differ != 0) {
                    run += std::countr_zero(differ);
                    break;
                }
                run += 16;
            }
            if (run > n - i) run = n - i;
            zeros += run;
            i += run;
            continue;
        }
        const unsigned match = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_set1_epi8(static_cast<char>(d)))));
        int32_t r;
        if (match != 0) {
            r = std::countr_zero(match);
            const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(keepMasks.lanes[r]));
            const __m128i shifted = _mm_or_si128(_mm_slli_si128(head, 1), _mm_cvtsi32_si128(d));
            head = _mm_or_si128(_mm_and_si128(keep, head), _mm_andnot_si128(keep, shifted));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i *>(list), head);
            r = moveToFront(list, d);
            head = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
        }
        frontByte = d;
        if (zeros > 0) writeZeroRun();
        out[w++] = static_cast<uint16_t>(r + 1);
        freq[r + 1]++;
        i++;
    }
#else
    while (i < n) {
        const uint8_t d = column[i];
        if (d == list[0]) {
            int32_t run = 1;
            while (i + run < n && column[i + run] == d) run++;
            zeros += run;
            i += run;
            continue;
        }
        const int32_t r = moveToFront(list, d);
        if (zeros > 0) writeZeroRun();
        out[w++] = static_cast<uint16_t>(r + 1);
        freq[r + 1]++;
        i++;
    }
#endif
    if (zeros > 0) writeZeroRun();
    out[w++] = static_cast<uint16_t>(endSymbol);
    freq[endSymbol]++;
    s->symbolCount = w;
}

}  // namespace kelvo
