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

// A stretch of many fields, written through a 64-bit accumulator held in
// locals: it stores four bytes at a time, without the byte loop of putBits.
// endFields leaves bitBuffer, bitCount and outputCount exactly as putBits
// would have after the same fields, pending whole bytes included, so a
// stretch may end anywhere, a flush or the next block's fields following.
// Bytes it stored past that outputCount are complete bytes of the stream,
// which putBits stores there again.
struct FieldRun {
    uint8_t *out;
    int32_t count;       // bytes stored
    uint64_t acc;        // bits not stored yet, the oldest at bit 63
    int32_t bits;        // how many, below 32 between fields
    int32_t lastLength;  // of the last field, -1 before the first
};

inline FieldRun beginFields(const EncoderState *s) {
    return FieldRun{s->outputArea, s->outputCount, static_cast<uint64_t>(s->bitBuffer) << 32,
                    s->bitCount, -1};
}

// count 1 to 24; value below 2 to the power count.
inline void putField(FieldRun &r, int count, uint32_t value) {
    r.acc |= static_cast<uint64_t>(value) << (64 - r.bits - count);
    r.bits += count;
    r.lastLength = count;
    if (r.bits >= 32) {
        const uint32_t word = static_cast<uint32_t>(r.acc >> 32);
        r.out[r.count] = static_cast<uint8_t>(word >> 24);
        r.out[r.count + 1] = static_cast<uint8_t>(word >> 16);
        r.out[r.count + 2] = static_cast<uint8_t>(word >> 8);
        r.out[r.count + 3] = static_cast<uint8_t>(word);
        r.count += 4;
        r.acc <<= 32;
        r.bits -= 32;
    }
}

inline void endFields(EncoderState *s, FieldRun &r) {
    if (r.lastLength < 0) return;  // nothing written, nothing stored
    while (r.bits >= 8) {
        r.out[r.count++] = static_cast<uint8_t>(r.acc >> 56);
        r.acc <<= 8;
        r.bits -= 8;
    }
    // putBits stores whole bytes only before the next field, so it would
    // hold everything from the byte in which the last field began.
    const int64_t total = 8 * static_cast<int64_t>(r.count) + r.bits;
    const int32_t held = static_cast<int32_t>((total - r.lastLength) / 8);
    uint32_t buffer = 0;
    for (int32_t k = held; k < r.count; k++) buffer |= static_cast<uint32_t>(r.out[k]) << (24 - 8 * (k - held));
    buffer |= static_cast<uint32_t>(r.acc >> 32) >> (8 * (r.count - held));
    s->bitBuffer = buffer;
    s->bitCount = static_cast<int32_t>(total - 8 * static_cast<int64_t>(held));
    s->outputCount = held;
}

inline void flushBits(EncoderState *s) {
    while (s->bitCount > 0) {
        s->outputArea[s->outputCount++] = static_cast<uint8_t>(s->bitBuffer >> 24);
        s->bitBuffer <<= 8;
        s->bitCount -= 8;
    }
}

}  // namespace kelvo
