// CRC-32 of block contents (polynomial 0x04C11DB7, most significant bit
// first, no reflection) and the combined stream CRC.
#pragma once

#include <cstdint>

namespace kelvo {

constexpr uint32_t CRC_POLYNOMIAL = 0x04C11DB7u;

// slice[k][b] is the CRC contribution of byte b followed by k zero bytes, so
// eight bytes can fold into the register with eight independent lookups;
// slice[0] is the byte-at-a-time table.
constexpr int CRC_SLICES = 8;
struct CrcTables {
    uint32_t slice[CRC_SLICES][256];
};
extern const CrcTables crcTables;

inline constexpr const uint32_t (&crcTable)[256] = crcTables.slice[0];

constexpr uint32_t CRC_START = 0xFFFFFFFFu;

inline uint32_t crcAddByte(uint32_t crc, uint8_t byte) {
    return (crc << 8) ^ crcTable[(crc >> 24) ^ byte];
}

// Adds `count` copies of one byte; used for run-length runs.
inline uint32_t crcAddRun(uint32_t crc, uint8_t byte, int count) {
    for (int i = 0; i < count; i++) crc = crcAddByte(crc, byte);
    return crc;
}

inline uint32_t crcCombineBlock(uint32_t combined, uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

}  // namespace kelvo
