// The encoder's bit writer: fields of 1 to 24 bits, most significant bit
// first, into its output bytes.  Bytes are stored only when room is needed,
// so up to 31 bits stay pending between calls.  Nothing is bounds-checked:
// the output holds one block's bits with room to spare.
#pragma once

#include <cstdint>

namespace kelvo {

struct BitWriter {
    uint8_t *out;       // receives every completed byte
    int32_t count;      // bytes stored in out
    uint32_t buffer;    // pending bits, the oldest at bit 31
    int32_t bitCount;   // pending bits, 0 to 31 between calls (below 0 only after flushBits)
};

inline void resetBitWriter(BitWriter *w) {
    w->buffer = 0;
    w->bitCount = 0;
}

inline void putBits(BitWriter *w, int count, uint32_t value) {
    uint32_t buf = w->buffer;
    int32_t bits = w->bitCount;
    while (bits >= 8) {
        w->out[w->count++] = static_cast<uint8_t>(buf >> 24);
        buf <<= 8;
        bits -= 8;
    }
    w->buffer = buf | (value << (32 - bits - count));
    w->bitCount = bits + count;
}

inline void putByte(BitWriter *w, uint8_t byte) { putBits(w, 8, byte); }

inline void putUint32(BitWriter *w, uint32_t value) {
    putBits(w, 8, (value >> 24) & 0xff);
    putBits(w, 8, (value >> 16) & 0xff);
    putBits(w, 8, (value >> 8) & 0xff);
    putBits(w, 8, value & 0xff);
}

// A stretch of many fields, written through a 64-bit accumulator held in
// locals: it stores four bytes at a time, without the byte loop of putBits.
// endFields leaves buffer, bitCount and count exactly as putBits
// would have after the same fields, pending whole bytes included, so a
// stretch may end anywhere, a flush or the next block's fields following.
// Bytes it stored past that count are complete bytes of the stream,
// which putBits stores there again.
struct FieldRun {
    uint8_t *out;
    int32_t count;       // bytes stored
    uint64_t acc;        // bits not stored yet, the oldest at bit 63
    int32_t bits;        // how many, below 32 between fields
    int32_t lastLength;  // of the last field, -1 before the first
};

inline FieldRun beginFields(const BitWriter *w) {
    return FieldRun{w->out, w->count, static_cast<uint64_t>(w->buffer) << 32, w->bitCount, -1};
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

inline void endFields(BitWriter *w, FieldRun &r) {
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
    w->buffer = buffer;
    w->bitCount = static_cast<int32_t>(total - 8 * static_cast<int64_t>(held));
    w->count = held;
}

inline void flushBits(BitWriter *w) {
    while (w->bitCount > 0) {
        w->out[w->count++] = static_cast<uint8_t>(w->buffer >> 24);
        w->buffer <<= 8;
        w->bitCount -= 8;
    }
}

}  // namespace kelvo
