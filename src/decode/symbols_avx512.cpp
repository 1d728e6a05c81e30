#include "decode/symbols_avx512.h"

#if KELVO_HAVE_AVX512_LIST
#include <immintrin.h>

// Everything the loop includes comes first, built as for the rest of the
// library; only what follows is built for AVX-512.
#include "common/cpu_features.h"
#include "decode/bit_reader.h"
#include "decode/decode.h"
#include "decode/mtf_store.h"
#include "common/format.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi")
// The intrinsics' undefined operands look uninitialised to this warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "decode/symbol_loop.h"

namespace kelvo {
namespace {

struct ListLanes {
    // Lane i takes lane i - 1 of the same part, lane 0 lane 63 of the other.
    alignas(64) uint8_t shiftUp[64];
    // Lane i of part k is list position 64k + i.
    alignas(64) uint8_t position[4][64];
    constexpr ListLanes() : shiftUp(), position() {
        for (int i = 0; i < 64; i++) {
            shiftUp[i] = static_cast<uint8_t>(i == 0 ? 64 + 63 : i - 1);
            for (int k = 0; k < 4; k++) position[k][i] = static_cast<uint8_t>(64 * k + i);
        }
    }
};
constexpr ListLanes listLanes;

// The list, position 64k + i in lane i of part k.  Four named values, not
// an array, so that they stay in registers.
struct RegisterList {
    __m512i part0, part1, part2, part3;
    int32_t deep = 0;

    explicit RegisterList(const DecoderState *s) {
        alignas(64) uint8_t list[MTF_ROWS * MTF_ROW_LENGTH];
        copyMtfList(s, list);
        part0 = _mm512_load_si512(list);
        part1 = _mm512_load_si512(list + 64);
        part2 = _mm512_load_si512(list + 128);
        part3 = _mm512_load_si512(list + 192);
    }

    void save(DecoderState *s) const {
        alignas(64) uint8_t list[MTF_ROWS * MTF_ROW_LENGTH];
        _mm512_store_si512(list, part0);
        _mm512_store_si512(list + 64, part1);
        _mm512_store_si512(list + 128, part2);
        _mm512_store_si512(list + 192, part3);
        resetMtfStore(s, list);
        s->deepFetches += deep;
    }

    uint8_t front() const { return static_cast<uint8_t>(_mm512_cvtsi512_si32(part0)); }

    // Lanes at positions up to rank take the lane below them; below part
    // 0 lies the fetched entry.
    static __m512i moved(__m512i part, __m512i below, int k, __m512i r) {
        const __m512i up = _mm512_load_si512(listLanes.shiftUp);
        const __mmask64 moving = _mm512_cmple_epu8_mask(_mm512_load_si512(listLanes.position[k]), r);
        return _mm512_mask_mov_epi8(part, moving, _mm512_permutex2var_epi8(part, up, below));
    }

    // Positions 0 to rank - 1 move up one, the entry at rank goes to 0.
    uint8_t fetch(int rank) {
        deep += rank >= MTF_ROW_LENGTH;
        const __m512i r = _mm512_set1_epi8(static_cast<char>(rank));
        // The entry, in every lane: one 128-entry permute on each half of
        // the list, the half chosen by the rank's top bit.
        const __m512i low = _mm512_permutex2var_epi8(part0, r, part1);
        const __m512i high = _mm512_permutex2var_epi8(part2, r, part3);
        const __mmask64 inHigh = static_cast<__mmask64>(0) - static_cast<__mmask64>(rank >> 7);
        const __m512i v = _mm512_mask_blend_epi8(inHigh, low, high);
        part3 = moved(part3, part2, 3, r);
        part2 = moved(part2, part1, 2, r);
        part1 = moved(part1, part0, 1, r);
        part0 = moved(part0, v, 0, r);
        return static_cast<uint8_t>(_mm512_cvtsi512_si32(v));
    }
};

}  // namespace

int decodeSymbolsRegisterList(DecoderState *s) {
    if (s->lowMemoryMode) return decodeSymbolsInto<true, RegisterList>(s, s->smallLinksLow);
    return decodeSymbolsInto<true, RegisterList>(s, s->fastLinks);
}

}  // namespace kelvo

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace kelvo {

bool registerListUsable() { return cpuFeatures().avx512BytePermutes; }

}  // namespace kelvo

#endif
