// The encoder's bit writer: fields of 1 to 24 bits, most significant bit
// first, into outputArea.  Bytes are stored only when room is needed, so up
// to 31 bits stay pending between calls.
#pragma once

#include <cstdint>

#include "stream/encoder_state.h"

namespace kelvo {

inline void resetBitWriter(EncoderState *s) {
    s->bitBuffer = 0;
    s->bitCount = 0;
}

inline void putBits(EncoderState *s, int count, uint32_t value) {
    uint32_t buf = s->bitBuffer;
    int32_t bits = s->bitCount;
    while (bits >= 8) {
        s->outputArea[s->outputCount++] = static_cast<uint8_t>(buf >> 24);
        buf <<= 8;
        bits -= 8;
    }
    s->bitBuffer = buf | (value << (32 - bits - count));
    s->bitCount = bits + count;
}

inline void putByte(EncoderState *s, uint8_t byte) { putBits(s, 8, byte); }

inline void putUint32(EncoderState *s, uint32_t value) {
    putBits(s, 8, (value >> 24) & 0xff);
    putBits(s, 8, (value >> 16) & 0xff);
    putBits(s, 8, (value >> 8) & 0xff);
    putBits(s, 8, value & 0xff);
}

inline void flushBits(EncoderState *s) {
    while (s->bitCount > 0) {
        s->outputArea[s->outputCount++] = static_cast<uint8_t>(s->bitBuffer >> 24);
        s->bitBuffer <<= 8;
        s->bitCount -= 8;
    }
}

}  // namespace kelvo
