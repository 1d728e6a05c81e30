// The decoder's bit reader: input bytes enter bitBuffer one at a time, and
// only when a bit of them is needed, so the bytes after a stream stay unread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/endian.h"
#include "decode/decoder_state.h"

namespace kelvo {

// Tops bitBuffer up, a byte at a time, until it holds n bits (1..24) or
// the input is out; true when it holds them.
inline bool holdBits(DecoderState *s, int n) {
    while (s->bitCount < n) {
        JxStream *strm = s->owner;
        if (strm->availIn == 0) return false;
        s->bitBuffer = (s->bitBuffer << 8) | *strm->nextIn;
        s->bitCount += 8;
        strm->nextIn++;
        strm->availIn--;
        strm->totalIn++;
    }
    return true;
}

// Reads n bits (1..20), most significant first.  False when the input ran
// out first; the bytes taken so far stay in bitBuffer for the next attempt.
inline bool readBits(DecoderState *s, int n, uint32_t *value) {
    if (!holdBits(s, n)) return false;
    *value = (s->bitBuffer >> (s->bitCount - n)) & ((1u << n) - 1);
    s->bitCount -= n;
    return true;
}

// For loops that read many bits through a local 64-bit window: tops the
// window up to at least 56 bits while input lasts; called below 32.
inline void refillWindow(uint64_t &window, int &windowBits, const uint8_t *&in, const uint8_t *end) {
    if (end - in >= 8) {
        int take = (63 - windowBits) >> 3;
        window = (window << (take * 8)) | (loadBe64(in) >> (64 - take * 8));
        windowBits += take * 8;
        in += take;
        return;
    }
    while (windowBits <= 55 && in < end) {
        window = (window << 8) | *in++;
        windowBits += 8;
    }
}

}  // namespace kelvo
