#include "decode/mtf_store.h"

namespace kelvo {

void resetMtfStore(DecoderState *s, const uint8_t *first) {
    constexpr int top = MTF_STORE_SIZE - MTF_ROWS * MTF_ROW_LENGTH;
    std::memcpy(s->mtfSlots + top, first, MTF_ROWS * MTF_ROW_LENGTH);
    for (int r = 0; r < MTF_ROWS; r++) s->mtfRowStart[r] = top + r * MTF_ROW_LENGTH;
    s->mtfCompactions = 0;
}

void copyMtfList(const DecoderState *s, uint8_t *list) {
    for (int r = 0; r < MTF_ROWS; r++)
        std::memcpy(list + r * MTF_ROW_LENGTH, s->mtfSlots + s->mtfRowStart[r], MTF_ROW_LENGTH);
}

void compactMtfStore(DecoderState *s) {
    // Rows only ever move down, so copying from the top down never overwrites
    // an entry that is still to be copied.
    int32_t d = MTF_STORE_SIZE - 1;
    for (int r = MTF_ROWS - 1; r >= 0; r--) {
        for (int c = MTF_ROW_LENGTH - 1; c >= 0; c--) s->mtfSlots[d--] = s->mtfSlots[s->mtfRowStart[r] + c];
        s->mtfRowStart[r] = d + 1;
    }
    s->mtfCompactions++;
}

}  // namespace kelvo
