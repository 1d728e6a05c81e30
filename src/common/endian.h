// Unaligned loads and stores of 32 and 64-bit words in a stated byte
// order, whatever the machine's own.  Every multi-byte access to stream
// bytes or block bytes goes through these.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kelvo {

namespace endian_detail {

template <typename Word>
inline Word load(const void *p) {
    Word v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename Word>
inline void store(void *p, Word v) {
    std::memcpy(p, &v, sizeof v);
}

inline uint32_t swapped(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swapped(uint64_t v) { return __builtin_bswap64(v); }

template <typename Word>
inline Word fromLittle(Word v) {
    if constexpr (std::endian::native == std::endian::big) v = swapped(v);
    return v;
}

template <typename Word>
inline Word fromBig(Word v) {
    if constexpr (std::endian::native == std::endian::little) v = swapped(v);
    return v;
}

}  // namespace endian_detail

// Little-endian: the byte at p is the lowest, so a count of trailing zeros
// of a difference finds the first differing byte.
inline uint32_t loadLe32(const void *p) { return endian_detail::fromLittle(endian_detail::load<uint32_t>(p)); }
inline uint64_t loadLe64(const void *p) { return endian_detail::fromLittle(endian_detail::load<uint64_t>(p)); }
inline void storeLe32(void *p, uint32_t v) { endian_detail::store(p, endian_detail::fromLittle(v)); }
inline void storeLe64(void *p, uint64_t v) { endian_detail::store(p, endian_detail::fromLittle(v)); }

// Big-endian: the byte at p is the highest, as the stream's bit order has it.
inline uint32_t loadBe32(const void *p) { return endian_detail::fromBig(endian_detail::load<uint32_t>(p)); }
inline uint64_t loadBe64(const void *p) { return endian_detail::fromBig(endian_detail::load<uint64_t>(p)); }
inline void storeBe32(void *p, uint32_t v) { endian_detail::store(p, endian_detail::fromBig(v)); }
inline void storeBe64(void *p, uint64_t v) { endian_detail::store(p, endian_detail::fromBig(v)); }

}  // namespace kelvo
