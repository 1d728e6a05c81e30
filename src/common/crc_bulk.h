// The block CRC over a run of bytes at a time (the decoder's output, the
// compressor's input): sixteen or eight bytes per step, giving exactly the
// value of crcAddByte byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

uint32_t crcAddBytes(uint32_t crc, const uint8_t *bytes, size_t count);

// `count` copies of one byte (a run of the compressor's input), eight per step.
uint32_t crcAddRepeats(uint32_t crc, uint8_t byte, size_t count);

}  // namespace kelvo
