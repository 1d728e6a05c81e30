// Eight bytes fold into the register through the sliced tables, with eight
// independent lookups instead of a chain of eight.
//
// Where the processor multiplies polynomials over GF(2) (x86-64 with
// PCLMULQDQ), long runs go 16 bytes per step instead: the CRC register is
// the message as a polynomial times x^32 mod P, so a running 128-bit
// remainder R can take each next 16 bytes D as R x^128 + D, with R x^128
// reduced through the 32-bit constants x^192 mod P and x^128 mod P; the
// CRC of the run is then the CRC of the last R's 16 bytes from zero.  Runs
// of 64 bytes and more keep four such remainders, each over every fourth
// 16 bytes, and join them at the end.

#include "common/crc_bulk.h"

#include "common/simd.h"
#if KELVO_HAVE_CLMUL
#include <immintrin.h>
#endif

#include "common/cpu_features.h"
#include "common/crc.h"
#include "common/endian.h"

namespace kelvo {
namespace {

// Eight bytes as two big-endian words, x holding the first four.
inline uint32_t crcAdd8(uint32_t crc, uint32_t x, uint32_t y) {
    const auto &t = crcTables.slice;
    x ^= crc;
    return t[7][x >> 24] ^ t[6][(x >> 16) & 0xFF] ^ t[5][(x >> 8) & 0xFF] ^ t[4][x & 0xFF] ^
           t[3][y >> 24] ^ t[2][(y >> 16) & 0xFF] ^ t[1][(y >> 8) & 0xFF] ^ t[0][y & 0xFF];
}

uint32_t crcSliced(uint32_t crc, const uint8_t *bytes, size_t count) {
    for (; count >= 8; count -= 8, bytes += 8) crc = crcAdd8(crc, loadBe32(bytes), loadBe32(bytes + 4));
    while (count-- > 0) crc = crcAddByte(crc, *bytes++);
    return crc;
}

#if KELVO_HAVE_CLMUL
// x^n mod P, bit i the coefficient of x^i.
constexpr uint32_t xPowerModP(int n) {
    uint32_t r = 1;
    for (int i = 0; i < n; i++) r = (r & 0x80000000u) ? (r << 1) ^ CRC_POLYNOMIAL : r << 1;
    return r;
}

// R x^w + D for 128-bit R and D, kept to 128 bits, where fold holds
// x^(w+64) mod P in its upper half and x^w mod P in its lower.
[[gnu::target("pclmul,ssse3")]] inline __m128i foldInto(__m128i r, __m128i fold, __m128i d) {
    const __m128i high = _mm_clmulepi64_si128(r, fold, 0x11);
    const __m128i low = _mm_clmulepi64_si128(r, fold, 0x00);
    return _mm_xor_si128(_mm_xor_si128(high, low), d);
}

// 16 bytes as a 128-bit value, the first byte highest.
[[gnu::target("pclmul,ssse3")]] inline __m128i pieceAt(const uint8_t *bytes, __m128i reverse) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)), reverse);
}

// For count a positive multiple of 16.  From 64 bytes on, four remainders
// run side by side, each folded by 512 bits per step over every fourth 16
// bytes, so that the multiplications do not wait on one another; they are
// then folded into one, which takes the last 16-byte pieces.
[[gnu::target("pclmul,ssse3")]] uint32_t crcFolded(uint32_t crc, const uint8_t *bytes, size_t count) {
    // Bytes reversed, so that the first is the highest-order part of R.
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i fold = _mm_set_epi64x(xPowerModP(192), xPowerModP(128));
    // The register's value enters as the first four bytes' partner.
    __m128i r = _mm_xor_si128(pieceAt(bytes, reverse), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    size_t i = 16;
    if (count >= 64) {
        const __m128i fold4 = _mm_set_epi64x(xPowerModP(576), xPowerModP(512));
        __m128i r1 = pieceAt(bytes + 16, reverse);
        __m128i r2 = pieceAt(bytes + 32, reverse);
        __m128i r3 = pieceAt(bytes + 48, reverse);
        for (i = 64; i + 64 <= count; i += 64) {
            r = foldInto(r, fold4, pieceAt(bytes + i, reverse));
            r1 = foldInto(r1, fold4, pieceAt(bytes + i + 16, reverse));
            r2 = foldInto(r2, fold4, pieceAt(bytes + i + 32, reverse));
            r3 = foldInto(r3, fold4, pieceAt(bytes + i + 48, reverse));
        }
        r = foldInto(foldInto(foldInto(r, fold, r1), fold, r2), fold, r3);
    }
    for (; i < count; i += 16) r = foldInto(r, fold, pieceAt(bytes + i, reverse));
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm_shuffle_epi8(r, reverse));
    return crcSliced(0, last, sizeof last);
}

inline bool canFold() { return cpuFeatures().carrylessMultiply; }
#endif

}  // namespace

uint32_t crcAddRepeats(uint32_t crc, uint8_t byte, size_t count) {
    const uint32_t four = 0x01010101u * byte;
    for (; count >= 8; count -= 8) crc = crcAdd8(crc, four, four);
    for (; count > 0; count--) crc = crcAddByte(crc, byte);
    return crc;
}

uint32_t crcAddBytes(uint32_t crc, const uint8_t *bytes, size_t count) {
#if KELVO_HAVE_CLMUL
    // Below a few steps the tables are as quick.
    if (count >= 64 && canFold()) {
        const size_t head = count & 15;
        crc = crcSliced(crc, bytes, head);
        return crcFolded(crc, bytes + head, count - head);
    }
#endif
    return crcSliced(crc, bytes, count);
}

}  // namespace kelvo
