// Move-to-front and zero-run coding of the sorted block into 16-bit symbols.
// The transformed block is gathered into a column of dense indices first,
// which reads every sorted position, so the symbols may take the memory of
// the sorted positions afterwards.
//
// Two loops code the column: the plain one, which is the reference, and,
// where SSE2 is there, one that measures runs and searches the list 16
// bytes at a time.  Tests hold them to the same symbols.

#include <bit>
#include <cstring>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "encode/encode.h"

namespace kelvo {

namespace {

// The block bytes are read in sorted order, at random; this many positions
// ahead their lines are requested, far enough to cover a miss to memory.
constexpr int32_t MTF_PREFETCH_AHEAD = 32;

// The list is searched 16 entries at a time, so it has room for a whole
// vector past its last entry.
constexpr int LIST_ROOM = 256 + 16;

#if KELVO_HAVE_SSE2
// Lane k is all ones when k > r: the lanes a move of rank r < 16 leaves alone.
struct KeepMasks {
    alignas(16) uint8_t lanes[16][16];
    constexpr KeepMasks() : lanes() {
        for (int r = 0; r < 16; r++)
            for (int k = 0; k < 16; k++) lanes[r][k] = k > r ? 0xFF : 0;
    }
};
constexpr KeepMasks keepMasks;
#endif

#if KELVO_HAVE_SSE2
// Finds d in the list and moves it to the front; returns its former rank.
// d is present among the first usedByteCount entries, and those are
// distinct, so the first match is the one.  Sixteen entries per compare.
inline int32_t moveToFrontVector(uint8_t *list, uint8_t d) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(d));
    const __m128i front = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
    unsigned match = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(front, needle)));
    if (match != 0) {
        // Within the first 16: shift the lanes up to the match by one and
        // put d in front, in one store.
        const int32_t r = std::countr_zero(match);
        const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(keepMasks.lanes[r]));
        const __m128i shifted = _mm_or_si128(_mm_slli_si128(front, 1), _mm_cvtsi32_si128(d));
        _mm_store_si128(reinterpret_cast<__m128i *>(list),
                        _mm_or_si128(_mm_and_si128(keep, front), _mm_andnot_si128(keep, shifted)));
        return r;
    }
    int32_t r = 16;
    for (;; r += 16) {
        match = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i *>(list + r)), needle)));
        if (match != 0) break;
    }
    r += std::countr_zero(match);
    // Entries 0 .. r - 1 move up by one, highest chunk first so that no
    // chunk is read after it was overwritten; the front chunk last, with d.
    for (int32_t k = r - 16; k >= 0; k -= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(list + 1 + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(list + k)));
    _mm_store_si128(reinterpret_cast<__m128i *>(list),
                    _mm_or_si128(_mm_slli_si128(front, 1), _mm_cvtsi32_si128(d)));
    return r;
}
#endif

// The same move one entry at a time: hold the front entry, and step through
// the list storing the held entry and holding the next until it is d.
inline int32_t moveToFrontPlain(uint8_t *list, uint8_t d) {
    uint8_t held = list[0];
    int32_t r = 0;
    while (held != d) {
        r++;
        uint8_t next = list[r];
        list[r] = held;
        held = next;
    }
    list[0] = d;
    return r;
}

// Symbols and their counts as the coding loop produces them; a zero run is
// written only when it ends.
struct SymbolSink {
    uint16_t *out;
    int32_t *freq;
    int32_t written;
    int32_t zeros;   // rank-0 positions not written yet

    void put(int32_t symbol) {
        out[written++] = static_cast<uint16_t>(symbol);
        freq[symbol]++;
    }

    // The pending zero run as bijective base-2 digits, least significant first.
    void putZeroRun() {
        int32_t z = zeros - 1;
        for (;;) {
            put((z & 1) ? RUN_DIGIT_2 : RUN_DIGIT_1);
            if (z < 2) break;
            z = (z - 2) / 2;
        }
        zeros = 0;
    }

    void putRank(int32_t r) {
        if (zeros > 0) putZeroRun();
        put(r + 1);
    }
};

// The dense index of each used byte value; returns how many are used.
int32_t mapUsedBytes(const uint8_t *byteUsed, uint8_t *toIndex) {
    int32_t count = 0;
    for (int v = 0; v < 256; v++)
        if (byteUsed[v]) toIndex[v] = static_cast<uint8_t>(count++);
    return count;
}

// Gathers the transformed block, as dense indices, into column[0..n) with
// 16 bytes of slack after it.  Its loads are at random, and in a loop of
// their own they do not wait on one another.
void gatherColumn(const SortedBlock &block, const uint8_t *toIndex, uint8_t *column) {
    const int32_t n = block.length;
    const int32_t *const sorted = block.sortedPositions;
    const uint8_t *const bytes = block.bytes;
    const int32_t ahead = n > MTF_PREFETCH_AHEAD ? n - MTF_PREFETCH_AHEAD : 0;
    int32_t i = 0;
    for (; i < ahead; i++) {
        const int32_t later = sorted[i + MTF_PREFETCH_AHEAD];
        __builtin_prefetch(bytes + (later == 0 ? n - 1 : later - 1));
        const int32_t j = sorted[i] == 0 ? n - 1 : sorted[i] - 1;
        column[i] = toIndex[bytes[j]];
    }
    for (; i < n; i++) {
        const int32_t j = sorted[i] == 0 ? n - 1 : sorted[i] - 1;
        column[i] = toIndex[bytes[j]];
    }
    // A run that reaches the end is one of the last byte; slack that
    // differs from it stops the scan there.
    std::memset(column + n, column[n - 1] ^ 0xFF, 16);
}

// Fills the list with the dense indices in order.  Entries past the used
// ones are never searched for; 0xFF is no dense index unless all 256 values
// are used, and then there are none.
void initList(uint8_t *list, int32_t usedByteCount) {
    std::memset(list, 0xFF, LIST_ROOM);
    for (int32_t i = 0; i < usedByteCount; i++) list[i] = static_cast<uint8_t>(i);
}

// The reference loop: every position is compared with the front of the
// list, a rank found by moveToFrontPlain.
SymbolSink codeColumnPlain(const uint8_t *column, int32_t n, uint8_t *list, SymbolSink sink) {
    int32_t i = 0;
    while (i < n) {
        const uint8_t d = column[i];
        if (d == list[0]) {
            int32_t run = 1;
            while (i + run < n && column[i + run] == d) run++;
            sink.zeros += run;
            i += run;
            continue;
        }
        sink.putRank(moveToFrontPlain(list, d));
        i++;
    }
    return sink;
}

#if KELVO_HAVE_SSE2
// The vector loop, for SSE2: a byte equal to the one before it is at the
// front of the list, so a stretch of equal bytes is a run of rank 0,
// measured 16 bytes at a time (the column's slack stops the last one).  The
// first 16 entries of the list stay in a register from one byte to the
// next, so a move among them does not wait on a store and a load; the list
// in memory is brought up to date for the rare deeper ranks.
SymbolSink codeColumnVector(const uint8_t *column, int32_t n, uint8_t *list, SymbolSink sink) {
    int32_t i = 0;
    __m128i head = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
    uint8_t frontByte = list[0];
    while (i < n) {
        const uint8_t d = column[i];
        if (d == frontByte) {
            const __m128i front = _mm_set1_epi8(static_cast<char>(d));
            int32_t run = 0;
            for (;;) {
                const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(column + i + run)),
                                            front))) &
                                        0xFFFFu;
                if (differ != 0) {
                    run += std::countr_zero(differ);
                    break;
                }
                run += 16;
            }
            if (run > n - i) run = n - i;
            sink.zeros += run;
            i += run;
            continue;
        }
        const unsigned match = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_set1_epi8(static_cast<char>(d)))));
        int32_t r;
        if (match != 0) {
            r = std::countr_zero(match);
            const __m128i keep = _mm_load_si128(reinterpret_cast<const __m128i *>(keepMasks.lanes[r]));
            const __m128i shifted = _mm_or_si128(_mm_slli_si128(head, 1), _mm_cvtsi32_si128(d));
            head = _mm_or_si128(_mm_and_si128(keep, head), _mm_andnot_si128(keep, shifted));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i *>(list), head);
            r = moveToFrontVector(list, d);
            head = _mm_load_si128(reinterpret_cast<const __m128i *>(list));
        }
        frontByte = d;
        sink.putRank(r);
        i++;
    }
    return sink;
}
#endif

// The sink goes in and out by value, so that its counts stay in registers
// however the symbol stores might alias them.
template <SymbolSink (*codeColumn)(const uint8_t *, int32_t, uint8_t *, SymbolSink)>
void mtfEncodeWith(const SortedBlock &block, uint8_t *column, SymbolBlock *out) {
    uint8_t toIndex[256];
    out->usedByteCount = mapUsedBytes(block.byteUsed, toIndex);
    const int32_t endSymbol = out->usedByteCount + 1;
    for (int32_t i = 0; i <= endSymbol; i++) out->symbolFreq[i] = 0;

    gatherColumn(block, toIndex, column);
    alignas(16) uint8_t list[LIST_ROOM];
    initList(list, out->usedByteCount);

    SymbolSink sink = codeColumn(column, block.length, list, SymbolSink{out->symbols, out->symbolFreq, 0, 0});
    if (sink.zeros > 0) sink.putZeroRun();
    sink.put(endSymbol);
    out->symbolCount = sink.written;
}

}  // namespace

void mtfEncodeBlockReference(const SortedBlock &block, uint8_t *column, SymbolBlock *out) {
    mtfEncodeWith<codeColumnPlain>(block, column, out);
}

void mtfEncodeBlock(const SortedBlock &block, uint8_t *column, SymbolBlock *out) {
#if KELVO_HAVE_SSE2
    mtfEncodeWith<codeColumnVector>(block, column, out);
#else
    mtfEncodeWith<codeColumnPlain>(block, column, out);
#endif
}

}  // namespace kelvo
