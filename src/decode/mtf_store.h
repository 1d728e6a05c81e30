// The move-to-front list, kept as 16 rows of 16 in a 4096-byte store.  It
// holds the block's bytes themselves rather than their dense indices, so a
// fetch needs no further lookup.  A fetch from row r shifts at most 15
// bytes inside that row and passes one byte across each of the r rows in
// front of it, instead of shifting up to 255 bytes of a flat list; the rows
// creep down the store and are packed back to its top once row 0 reaches
// slot 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "decode/decoder_state.h"

namespace kelvo {

// The list of the 256 entries in `first`, packed at the top of the store.
void resetMtfStore(DecoderState *s, const uint8_t *first);

// Packs the rows back to slots 3840..4095 in list order.
void compactMtfStore(DecoderState *s);

// The 256 entries in list order, the front first.
void copyMtfList(const DecoderState *s, uint8_t *list);

inline uint8_t mtfFront(const DecoderState *s) { return s->mtfSlots[s->mtfRowStart[0]]; }

// The fetches from row 1 or deeper since the store was last reset: each
// moves row 0 a slot down, and the store is compacted when it reaches 0.
inline int32_t mtfDeepFetches(const DecoderState *s) {
    constexpr int32_t top = MTF_STORE_SIZE - MTF_ROWS * MTF_ROW_LENGTH;
    return s->mtfCompactions * top + (top - s->mtfRowStart[0]);
}

#if KELVO_HAVE_SSE2
// Lane k is all ones when k <= c: the lanes that a move from column c shifts.
struct MovingLanes {
    alignas(16) uint8_t lanes[MTF_ROW_LENGTH][MTF_ROW_LENGTH];
    constexpr MovingLanes() : lanes() {
        for (int c = 0; c < MTF_ROW_LENGTH; c++)
            for (int k = 0; k < MTF_ROW_LENGTH; k++) lanes[c][k] = k <= c ? 0xFF : 0;
    }
};
inline constexpr MovingLanes movingLanes;
#endif

// Within the 16 bytes of one row: the entry at `column` goes to column 0,
// the ones before it move up one place, the ones after it stay.
inline uint8_t rotateIntoRowFront(uint8_t *row, int column) {
    uint8_t v = row[column];
#if KELVO_HAVE_SSE2
    // One blend of the row with itself shifted by a byte, instead of a
    // variable-length move.
    __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row));
    __m128i shifted = _mm_slli_si128(entries, 1);
    __m128i moving = _mm_load_si128(reinterpret_cast<const __m128i *>(movingLanes.lanes[column]));
    __m128i result = _mm_or_si128(_mm_and_si128(moving, shifted), _mm_andnot_si128(moving, entries));
    result = _mm_or_si128(result, _mm_cvtsi32_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(row), result);
#else
    std::memmove(row + 1, row, static_cast<size_t>(column));
    row[0] = v;
#endif
    return v;
}

// A fetch from row 1 or deeper: row `row` loses the entry, and each row in
// front of it hands its last entry on to the next and starts a slot lower.
inline uint8_t mtfFetchDeep(DecoderState *s, int row, int column) {
    uint8_t *slots = s->mtfSlots;
    int32_t *rowStart = s->mtfRowStart;
    uint8_t v = rotateIntoRowFront(slots + rowStart[row], column);
    slots[rowStart[row]] = slots[rowStart[row - 1] + MTF_ROW_LENGTH - 1];
    for (int q = row - 1; q > 0; q--) {
        int32_t moved = --rowStart[q];
        slots[moved] = slots[rowStart[q - 1] + MTF_ROW_LENGTH - 1];
    }
    int32_t front = --rowStart[0];
    slots[front] = v;
    if (front == 0) compactMtfStore(s);
    return v;
}

// Takes the entry at list position rank (1..255) and moves it to the front.
inline uint8_t mtfFetch(DecoderState *s, int rank) {
    if (rank < MTF_ROW_LENGTH) return rotateIntoRowFront(s->mtfSlots + s->mtfRowStart[0], rank);
    return mtfFetchDeep(s, rank >> 4, rank & (MTF_ROW_LENGTH - 1));
}

}  // namespace kelvo
