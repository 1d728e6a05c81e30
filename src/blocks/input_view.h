// The compressed bytes a blocks function looks at, held in memory: bytes
// [offset, offset + length) of the input, addressed by absolute bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

struct InputView {
    const uint8_t *bytes;
    uint64_t offset;
    uint64_t length;
};

inline uint64_t viewEndByte(const InputView &v) { return v.offset + v.length; }
inline uint64_t viewEndBit(const InputView &v) { return viewEndByte(v) * 8; }

inline bool viewHasBits(const InputView &v, uint64_t bit, int count) {
    return bit >= v.offset * 8 && bit + static_cast<uint64_t>(count) <= viewEndBit(v);
}

// The `count` bits (at most 56) from `bit` on, most significant first; the
// caller has checked viewHasBits.
inline uint64_t peekBits(const InputView &v, uint64_t bit, int count) {
    const uint8_t *p = v.bytes + (bit / 8 - v.offset);
    int skip = static_cast<int>(bit & 7);
    int needed = skip + count;
    int bytes = (needed + 7) / 8;
    uint64_t value = 0;
    for (int k = 0; k < bytes; k++) value = (value << 8) | p[k];
    value >>= bytes * 8 - needed;
    return value & ((uint64_t{1} << count) - 1);
}

inline uint64_t bitToByteCeil(uint64_t bit) { return (bit + 7) / 8; }

}  // namespace kelvo
