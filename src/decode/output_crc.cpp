// Table k gives the CRC contribution of a byte followed by k zero bytes, so
// eight bytes fold into the register with eight independent lookups instead
// of a chain of eight.

#include "decode/output_crc.h"

#include <array>

#include "stream/crc.h"

namespace kelvo {
namespace {

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr uint32_t crcOfTopByte(uint32_t top) {
    uint32_t r = top << 24;
    for (int bit = 0; bit < 8; bit++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    return r;
}

constexpr SliceTables makeSliceTables() {
    SliceTables t{};
    for (uint32_t i = 0; i < 256; i++) t[0][i] = crcOfTopByte(i);
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr SliceTables sliceTables = makeSliceTables();

inline uint32_t loadBigEndian32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

uint32_t crcAddBytes(uint32_t crc, const uint8_t *bytes, size_t count) {
    const auto &t = sliceTables;
    while (count >= 8) {
        uint32_t x = crc ^ loadBigEndian32(bytes);
        uint32_t y = loadBigEndian32(bytes + 4);
        crc = t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^ t[4][x & 0xFF] ^
              t[3][y >> 24] ^ t[2][(y >> 16) & 0xFF] ^ t[1][(y >> 8) & 0xFF] ^ t[0][y & 0xFF];
        bytes += 8;
        count -= 8;
    }
    while (count-- > 0) crc = crcAddByte(crc, *bytes++);
    return crc;
}

}  // namespace kelvo
