// The decoder's bit reader: input bytes enter bitBuffer one at a time, and
// only when a bit of them is needed, so the bytes after a stream stay unread.
#pragma once

#include <cstdint>

#include "stream/decoder_state.h"

namespace kelvo {

// Reads n bits (1..20), most significant first.  False when the input ran
// out first; the bytes taken so far stay in bitBuffer for the next attempt.
inline bool readBits(DecoderState *s, int n, uint32_t *value) {
    while (s->bitCount < n) {
        JxStream *strm = s->owner;
        if (strm->availIn == 0) return false;
        s->bitBuffer = (s->bitBuffer << 8) | *strm->nextIn;
        s->bitCount += 8;
        strm->nextIn++;
        strm->availIn--;
        strm->totalIn++;
    }
    *value = (s->bitBuffer >> (s->bitCount - n)) & ((1u << n) - 1);
    s->bitCount -= n;
    return true;
}

}  // namespace kelvo
