// The block CRC over a run of output bytes at a time: eight bytes per step
// through eight tables, giving exactly the value of crcAddByte byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvo {

uint32_t crcAddBytes(uint32_t crc, const uint8_t *bytes, size_t count);

}  // namespace kelvo
