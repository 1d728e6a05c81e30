// The move-to-front list of dense byte indices, kept as 16 rows of 16 in a
// 4096-byte store.  A fetch from row r shifts at most 15 bytes inside that
// row and passes one byte across each of the r rows in front of it, instead
// of shifting up to 255 bytes of a flat list; the rows creep down the store
// and are packed back to its top once row 0 reaches slot 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/decoder_state.h"

namespace kelvo {

// The identity list, packed at the top of the store.
void resetMtfStore(DecoderState *s);

// Packs the rows back to slots 3840..4095 in list order.
void compactMtfStore(DecoderState *s);

inline uint8_t mtfFront(const DecoderState *s) { return s->mtfSlots[s->mtfRowStart[0]]; }

// Takes the index at list position rank (1..255) and moves it to the front.
inline uint8_t mtfFetch(DecoderState *s, int rank) {
    uint8_t *slots = s->mtfSlots;
    int32_t *rowStart = s->mtfRowStart;
    if (rank < MTF_ROW_LENGTH) {
        int32_t start = rowStart[0];
        uint8_t v = slots[start + rank];
        std::memmove(slots + start + 1, slots + start, static_cast<size_t>(rank));
        slots[start] = v;
        return v;
    }
    int row = rank >> 4;
    int column = rank & (MTF_ROW_LENGTH - 1);
    int32_t start = rowStart[row];
    uint8_t v = slots[start + column];
    std::memmove(slots + start + 1, slots + start, static_cast<size_t>(column));
    rowStart[row] = start + 1;
    for (int q = row; q > 0; q--) {
        int32_t moved = --rowStart[q];
        slots[moved] = slots[rowStart[q - 1] + MTF_ROW_LENGTH - 1];
    }
    int32_t front = --rowStart[0];
    slots[front] = v;
    if (front == 0) compactMtfStore(s);
    return v;
}

}  // namespace kelvo
