// The CRC tables, computed by the compiler.  Entry b of the first is the
// remainder of byte b shifted to the top of 32 bits, divided by the
// polynomial most significant bit first; each later table is the one before
// it advanced by one zero byte.

#include "common/crc.h"

namespace kelvo {
namespace {

constexpr uint32_t crcOfTopByte(uint32_t top) {
    uint32_t r = top << 24;
    for (int bit = 0; bit < 8; bit++) r = (r & 0x80000000u) ? (r << 1) ^ CRC_POLYNOMIAL : r << 1;
    return r;
}

constexpr CrcTables makeCrcTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; i++) t.slice[0][i] = crcOfTopByte(i);
    for (int k = 1; k < CRC_SLICES; k++)
        for (uint32_t i = 0; i < 256; i++)
            t.slice[k][i] = (t.slice[k - 1][i] << 8) ^ t.slice[0][t.slice[k - 1][i] >> 24];
    return t;
}

}  // namespace

alignas(64) constexpr CrcTables crcTables = makeCrcTables();

}  // namespace kelvo
