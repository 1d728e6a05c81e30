// Rotation comparison, shell sort and byte-wise three-way quicksort.
//
// rotationGreater decides almost every comparison of the sort and dominates
// its time.  It walks positions in steps of four, each step comparing byte
// and rank tag interleaved, and counts one work unit per equal step.  Rather
// than one branch per byte it finds the first differing byte or tag of a
// step with wide loads, and during long equal stretches it takes four steps
// per SIMD compare.  The decision and the work count are the same as those
// of the position-by-position walk.
//
// Wrapping: blockBytes and rankTags hold copies of positions 0..19 at
// n..n+19, so every position q < n + 20 reads the same value as q mod n.
// The walk therefore keeps its positions reduced below n, which lets a step
// of up to 20 positions read straight ahead.

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "sort/sort.h"
#include "common/endian.h"
#include "common/internal_error.h"

namespace kelvo {

const int32_t shellIncrements[SHELL_INCREMENT_COUNT] = {
    1, 4, 13, 40, 121, 364, 1093, 3280, 9841, 29524, 88573, 265720, 797161, 2391484};

namespace {

// hi stays below 2^21 (an empty part may push lo - 1 = -1) and a pushed depth
// is at most QUICKSORT_DEPTH_LIMIT + 1, so both share one word and the stack,
// held in the call's frame, takes 8 bytes per range.
struct PendingRange {
    int32_t lo;
    int32_t hiAndDepth;
};

constexpr int DEPTH_BITS = 4;
static_assert(QUICKSORT_DEPTH_LIMIT + 1 < (1 << DEPTH_BITS), "a pushed depth must fit its bits");

inline PendingRange pendingRange(int32_t lo, int32_t hi, int32_t depth) {
    return {lo, static_cast<int32_t>((static_cast<uint32_t>(hi) << DEPTH_BITS) | static_cast<uint32_t>(depth))};
}

// A crafted, highly repetitive block can cost more work units than the
// 32-bit count holds, above all in the attempt that has no budget.  The count
// is kept in 64 bits and stored saturated: every test against a budget gives
// the answer the exact count would.
inline int32_t saturatedWork(int64_t work) {
    return work > INT32_MAX ? INT32_MAX : static_cast<int32_t>(work);
}

// Comparisons wait on memory far more than on arithmetic, so simpleSort
// prefetches the bytes and tags of the insertion this many ahead.
constexpr int32_t SHELL_PREFETCH_AHEAD = 2;

// Bytes and tags are loaded little-endian: byte or tag k of the loaded word
// is its k-th lane, so a count of trailing zeros finds the first difference.
inline uint64_t loadTagsLe64(const uint16_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        // Tags are native 16-bit values; put tag 0 into the low lane.
        v = ((v & 0xFFFF) << 48) | ((v & 0xFFFF0000ull) << 16) | ((v >> 16) & 0xFFFF0000ull) | (v >> 48);
    }
    return v;
}

// The first six bytes at p as one number, the first byte most significant,
// so that comparing two of them compares the bytes in order.
inline uint64_t leadingBytes(const uint8_t *p) { return loadBe64(p) >> 16; }

inline int32_t reducedPosition(int32_t p, int32_t n) {
    if (p >= n) p = (p - n >= n) ? p % n : p - n;
    return p;
}

// Walks on from positions p1 and p2 (both below n) in steps of four, with
// `remaining` and `work` as the position-by-position walk has them there.
[[gnu::noinline]] bool walkOn(const uint8_t *__restrict b, const uint16_t *__restrict t, int32_t n,
                              int64_t &workCount, int32_t p1, int32_t p2, int32_t remaining,
                              int64_t work) {
#if KELVO_HAVE_SSE2
    // Four steps at once while none of them can be the one that ends the
    // walk on the remaining count.
    while (remaining >= 16) {
        const __m128i bytesEqual =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p1)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p2)));
        const __m128i tagsEqualLow =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p1)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p2)));
        const __m128i tagsEqualHigh =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p1 + 8)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p2 + 8)));
        const __m128i bothEqual =
            _mm_and_si128(bytesEqual, _mm_packs_epi16(tagsEqualLow, tagsEqualHigh));
        const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(bothEqual)) & 0xFFFFu;
        if (differ != 0) {
            const int k = std::countr_zero(differ);
            workCount = work + (k >> 2);
            if (b[p1 + k] != b[p2 + k]) return b[p1 + k] > b[p2 + k];
            return t[p1 + k] > t[p2 + k];
        }
        p1 += 16;
        p2 += 16;
        if (p1 >= n) p1 -= n;
        if (p2 >= n) p2 -= n;
        remaining -= 16;
        work += 4;
    }
#endif

    for (;;) {
        const uint32_t bytesDiffer = loadLe32(b + p1) ^ loadLe32(b + p2);
        const uint64_t tagsDiffer = loadTagsLe64(t + p1) ^ loadTagsLe64(t + p2);
        if ((bytesDiffer | tagsDiffer) != 0) {
            workCount = work;
            // A byte is compared before the tag at its own position, and both
            // before anything further on.  An empty byte mask yields 4 and an
            // empty tag mask 3, which still leaves the other side first.
            const int kb = std::countr_zero(static_cast<uint64_t>(bytesDiffer) | (1ull << 32)) >> 3;
            const int kt = std::countr_zero(tagsDiffer | (1ull << 63)) >> 4;
            if (kb <= kt) return b[p1 + kb] > b[p2 + kb];
            return t[p1 + kt] > t[p2 + kt];
        }
        p1 += 4;
        p2 += 4;
        if (p1 >= n) p1 -= n;
        if (p2 >= n) p2 -= n;
        remaining -= 4;
        work++;
        if (remaining < 0) {
            workCount = work;
            return false;
        }
    }
}

// The first 22 positions of one rotation, loaded once for the many
// comparisons of an insertion: its first six bytes as a number, and the
// bytes and tags of its seventh to 22nd positions, the first four steps of
// the walk.  One cache line each, so that reading a probe of the gathered
// array never touches two.
struct alignas(64) Probe {
    uint64_t lead;
    int32_t seventh;  // the seventh position, reduced below n
#if KELVO_HAVE_SSE2
    __m128i bytes;
    __m128i tagsLow;
    __m128i tagsHigh;
#endif
};

[[gnu::always_inline]] inline Probe makeProbe(const uint8_t *__restrict b,
                                              const uint16_t *__restrict t, int32_t n, int32_t x) {
    Probe p;
    p.lead = leadingBytes(b + x);
    p.seventh = reducedPosition(x + 6, n);
#if KELVO_HAVE_SSE2
    p.bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + p.seventh));
    p.tagsLow = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p.seventh));
    p.tagsHigh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + p.seventh + 8));
#else
    // The portable comparison walks from the seventh position itself.
    (void)t;
#endif
    return p;
}

// Whether the probe u is greater than the probe v.  Past the six leading
// bytes, the first four steps are settled from masks of the differing and
// of the greater positions: the lowest differing one is the first
// difference, and whether byte or tag decides there needs no branch.
[[gnu::always_inline]] inline bool probeGreater(const uint8_t *__restrict b,
                                                const uint16_t *__restrict t, int32_t n,
                                                int64_t &workCount, const Probe &u,
                                                const Probe &v) {
#if KELVO_HAVE_SSE2
    const __m128i zero = _mm_setzero_si128();
    const unsigned bytesEqual =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(u.bytes, v.bytes)));
    const unsigned tagsEqual = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpeq_epi16(u.tagsLow, v.tagsLow), _mm_cmpeq_epi16(u.tagsHigh, v.tagsHigh))));
    // Unsigned "not greater": min(a, b) == a for bytes, a -sat b == 0 for tags.
    const unsigned bytesNotGreater = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(u.bytes, v.bytes), u.bytes)));
    const unsigned tagsNotGreater = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpeq_epi16(_mm_subs_epu16(u.tagsLow, v.tagsLow), zero),
                        _mm_cmpeq_epi16(_mm_subs_epu16(u.tagsHigh, v.tagsHigh), zero))));
    // A step can end the walk on the remaining count only when n < 16; such
    // blocks take the walk for every comparison that gets this far.
    const unsigned differ = n >= 16 ? ~(bytesEqual & tagsEqual) & 0xFFFFu : 0u;
    const unsigned greater = (~bytesNotGreater | (~tagsNotGreater & bytesEqual)) & differ;

    if (u.lead != v.lead) return u.lead > v.lead;
    if (differ == 0) {
        if (n < 16) return walkOn(b, t, n, workCount, u.seventh, v.seventh, n, workCount);
        // The four steps were equal; the walk goes on behind them.
        int32_t q1 = u.seventh + 16, q2 = v.seventh + 16;
        if (q1 >= n) q1 -= n;
        if (q2 >= n) q2 -= n;
        return walkOn(b, t, n, workCount, q1, q2, n - 16, workCount + 4);
    }
    workCount += std::countr_zero(differ) >> 2;
    return (greater & differ & (0u - differ)) != 0;
#else
    if (u.lead != v.lead) return u.lead > v.lead;
    return walkOn(b, t, n, workCount, u.seventh, v.seventh, n, workCount);
#endif
}

// Whether the rotation at x1 is greater than the probe's.
[[gnu::always_inline]] inline bool greaterThanProbe(const uint8_t *__restrict b,
                                                    const uint16_t *__restrict t, int32_t n,
                                                    int64_t &workCount, int32_t x1,
                                                    const Probe &v) {
    return probeGreater(b, t, n, workCount, makeProbe(b, t, n, x1), v);
}

}  // namespace

bool rotationGreater(const uint8_t *block, const uint16_t *rankTags, int32_t n, int32_t &workCount,
                     int32_t x1, int32_t x2) {
    int64_t work = workCount;
    const bool greater =
        greaterThanProbe(block, rankTags, n, work, x1, makeProbe(block, rankTags, n, x2));
    workCount = saturatedWork(work);
    return greater;
}

namespace {

// Both called once per partition, most of them of a few dozen entries,
// where a call costs more than the work; the quicksort takes these copies
// in line.
[[gnu::always_inline]] inline void exchangeRuns(int32_t *__restrict a, int32_t *__restrict c,
                                                int32_t count) {
    for (int32_t k = 0; k < count; k++) {
        const int32_t tmp = a[k];
        a[k] = c[k];
        c[k] = tmp;
    }
}

[[gnu::always_inline]] inline uint8_t middleByte(uint8_t a, uint8_t b, uint8_t c) {
    if (a > b) {
        const uint8_t tmp = a;
        a = b;
        b = tmp;
    }
    if (b > c) {
        b = c;
        if (a > b) b = a;
    }
    return b;
}

}  // namespace

void swapRuns(int32_t *sortedPositions, int32_t i, int32_t j, int32_t count) {
    exchangeRuns(sortedPositions + i, sortedPositions + j, count);
}

uint8_t medianOfThree(uint8_t a, uint8_t b, uint8_t c) { return middleByte(a, b, c); }

namespace {

// Ranges up to this size are shell-sorted in a local copy.
constexpr int32_t LOCAL_SORT_LIMIT = 64;

// Ranges up to this size are first tried with a count of the numbers below
// each entry's.
constexpr int32_t RANK_SORT_LIMIT = QUICKSORT_SMALL_RANGE;
static_assert(RANK_SORT_LIMIT < 64, "the places taken must fit a word");

// A rotation's first ten positions as one number, in the order the full
// comparison takes them: six bytes, then byte and tag of the seventh to
// ninth positions and the tenth byte.  Two rotations whose numbers differ
// differ within those positions, where the full comparison settles them
// without counting work.
__extension__ typedef unsigned __int128 SortKey;

inline SortKey sortKey(const uint8_t *b, const uint16_t *t, int32_t x) {
    const uint64_t high = (leadingBytes(b + x) << 16) | (static_cast<uint64_t>(b[x + 6]) << 8) |
                          (t[x + 6] >> 8);
    const uint64_t low = (static_cast<uint64_t>(t[x + 6] & 0xFF) << 56) |
                         (static_cast<uint64_t>(b[x + 7]) << 48) |
                         (static_cast<uint64_t>(t[x + 7]) << 32) |
                         (static_cast<uint64_t>(b[x + 8]) << 24) |
                         (static_cast<uint64_t>(t[x + 8]) << 8) | b[x + 9];
    return (static_cast<SortKey>(high) << 64) | low;
}

// The passes of the shell sort over the count entries of a range, from the
// increment at incrementIndex down to 1: insert(i, h) puts entry i in its
// place among the entries h, 2h, ... before it.  After every third
// insertion of a pass the sort gives up once the work is over the budget.
template <typename Insert>
[[gnu::always_inline]] inline void shellPasses(int32_t count, int incrementIndex, const int64_t &work,
                                               int32_t budget, bool mayAbort, Insert &&insert) {
    for (; incrementIndex >= 0; incrementIndex--) {
        const int32_t h = shellIncrements[incrementIndex];
        int insertions = 0;
        for (int32_t i = h; i < count; i++) {
            insert(i, h);
            if (++insertions == 3) {
                insertions = 0;
                if (work > budget && mayAbort) return;
            }
        }
    }
}

// The chain of each place of a small range under the increments it is
// sorted with, 1, 4 and 13, rather than a division per entry and pass.
struct SmallChains {
    uint8_t of[3][RANK_SORT_LIMIT];
    constexpr SmallChains() : of() {
        const int32_t increment[3] = {1, 4, 13};
        for (int k = 0; k < 3; k++)
            for (int32_t i = 0; i < RANK_SORT_LIMIT; i++) of[k][i] = static_cast<uint8_t>(i % increment[k]);
    }
};
inline constexpr SmallChains smallChains;
static_assert(RANK_SORT_LIMIT <= 40, "a small range is sorted with increments up to 13");

// The work the shell sort of a small range would count and the order it
// would end in, found without running it, when the range's only equal
// ten-position numbers come in pairs.  Only the comparisons within a pair
// count work, as no other two entries agree on ten positions.  In a pass an
// entry is compared with every greater entry ahead of it in its chain and
// with the greatest lesser one there, if any, since that part of the chain
// is sorted by then.  The two of a pair have neighbouring ranks, so they are
// compared in a pass exactly when they share its chain, each time for the
// same work.  A pass leaves every chain sorted, which moves each entry to
// the place its rank has in its chain.  place[i] is how many numbers are
// below entry i's, and missing marks the places no entry took: each follows
// the lower place of a pair.
//
// Leaves order and count to the shell sort when the two of a pair might be
// one and the same rotation (their order is then the one the sort leaves)
// and when the count may pass the budget, where the sort gives up at a
// point of its own.
bool countedShellSort(const uint8_t *__restrict b, const uint16_t *__restrict t, int32_t n,
                      int32_t d, const int32_t *pos, const int32_t *place, uint64_t missing,
                      int32_t count, int incrementIndex, int64_t &work, int32_t budget,
                      bool mayAbort, int32_t *__restrict out) {
    // The entry of each rank, the two of a pair in the order met for now,
    // and the pairs by their lower rank.
    int32_t entryAt[RANK_SORT_LIMIT];
    int32_t next[RANK_SORT_LIMIT];
    for (int32_t i = 0; i < count; i++) next[i] = i;
    for (int32_t i = 0; i < count; i++) entryAt[next[place[i]]++] = i;
    int32_t pairLow[RANK_SORT_LIMIT / 2];
    int64_t pairWork[RANK_SORT_LIMIT / 2];
    int pairs = 0;
    for (; missing != 0; missing &= missing - 1) {
        const int32_t low = std::countr_zero(missing) - 1;
        int64_t w = 0;
        const int32_t first = entryAt[low], second = entryAt[low + 1];
        const bool greater = greaterThanProbe(b, t, n, w, pos[first] + d, makeProbe(b, t, n, pos[second] + d));
        // Rotations that agree this far may be one and the same.
        if (4 * w + 40 >= n) return false;
        if (greater) {
            entryAt[low] = second;
            entryAt[low + 1] = first;
        }
        pairLow[pairs] = low;
        pairWork[pairs++] = w;
    }

    // Where the entry of each rank stands before the pass.
    int32_t at[RANK_SORT_LIMIT];
    for (int32_t r = 0; r < count; r++) at[r] = entryAt[r];
    int64_t counted = 0;
    for (; incrementIndex >= 0; incrementIndex--) {
        const uint8_t *chainOf = smallChains.of[incrementIndex];
        for (int k = 0; k < pairs; k++) {
            const int32_t r = pairLow[k];
            counted += chainOf[at[r]] == chainOf[at[r + 1]] ? pairWork[k] : 0;
        }
        if (incrementIndex == 0) break;
        const int32_t h = shellIncrements[incrementIndex];
        int32_t filled[RANK_SORT_LIMIT] = {};
        for (int32_t r = 0; r < count; r++) {
            const int32_t chain = chainOf[at[r]];
            at[r] = chain + h * filled[chain]++;
        }
    }
    if (mayAbort && work + counted > budget) return false;
    work += counted;
    for (int32_t r = 0; r < count; r++) out[r] = pos[entryAt[r]];
    return true;
}

// Whether no two of the count numbers (at most LOCAL_SORT_LIMIT) are equal,
// by a hash table of them that is at most half full.
template <typename Slot, int32_t LIMIT>
bool keysAllDifferUpTo(const SortKey *key, int32_t count) {
    static_assert(LIMIT < (int64_t{1} << (8 * sizeof(Slot))), "an entry's index must fit its slot");
    int bits = 1;
    while ((int32_t{1} << bits) < 2 * count) bits++;
    Slot slot[2 * LIMIT];  // entry + 1, or 0 when free
    const uint32_t mask = (uint32_t{1} << bits) - 1;
    std::memset(slot, 0, sizeof(Slot) << bits);
    for (int32_t i = 0; i < count; i++) {
        const uint64_t high = static_cast<uint64_t>(key[i] >> 64), low = static_cast<uint64_t>(key[i]);
        uint32_t h = static_cast<uint32_t>(((high * 0x9E3779B97F4A7C15ull) ^ (low * 0xC2B2AE3D27D4EB4Full)) >> (64 - bits));
        for (; slot[h] != 0; h = (h + 1) & mask)
            if (key[slot[h] - 1] == key[i]) return false;
        slot[h] = static_cast<Slot>(i + 1);
    }
    return true;
}

bool keysAllDiffer(const SortKey *key, int32_t count) {
    return keysAllDifferUpTo<uint8_t, LOCAL_SORT_LIMIT>(key, count);
}

// What the strategies for a range of at most LOCAL_SORT_LIMIT entries
// share: a local copy of its positions and of the numbers of their first
// ten positions at depth d, and the attempt's budget.
struct LocalRange {
    const uint8_t *b;
    const uint16_t *t;
    int32_t n;
    int32_t d;
    int32_t count;
    int incrementIndex;
    int32_t budget;
    bool mayAbort;
    SortKey key[LOCAL_SORT_LIMIT];
    int32_t pos[LOCAL_SORT_LIMIT];
};

// For a range of at most RANK_SORT_LIMIT entries.  When its numbers all
// differ it has one order, and the shell sort would count no work for it:
// each entry's place is how many numbers are below its own, counted without
// a branch on the data, where the insertions branch on every comparison.
// Two equal numbers get the same place, which leaves a place empty; when
// such ties come only in pairs, countedShellSort gives order and count.
// Returns false, having changed nothing, when the shell sort must decide.
bool placeByKeyCounts(LocalRange &r, int64_t &work, int32_t *__restrict out) {
    const int32_t count = r.count;
    const SortKey *key = r.key;
    int32_t place[RANK_SORT_LIMIT];
    uint64_t taken = 0;
    // Two entries per sweep over the numbers: one load of each number
    // serves both, and the two counts do not wait on each other.
    int32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const SortKey own = key[i], next = key[i + 1];
        int32_t below = 0, belowNext = 0;
        for (int32_t j = 0; j < count; j++) {
            below += key[j] < own;
            belowNext += key[j] < next;
        }
        place[i] = below;
        place[i + 1] = belowNext;
        taken |= (uint64_t{1} << below) | (uint64_t{1} << belowNext);
    }
    if (i < count) {
        const SortKey own = key[i];
        int32_t below = 0;
        for (int32_t j = 0; j < count; j++) below += key[j] < own;
        place[i] = below;
        taken |= uint64_t{1} << below;
    }
    const uint64_t missing = ~taken & ((uint64_t{1} << count) - 1);
    if (missing == 0) {
        for (int32_t k = 0; k < count; k++) out[place[k]] = r.pos[k];
        return true;
    }
    // Ties only in pairs: no two places in a row left empty.
    return (missing & (missing >> 1)) == 0 &&
           countedShellSort(r.b, r.t, r.n, r.d, r.pos, place, missing, count, r.incrementIndex, work,
                            r.budget, r.mayAbort, out);
}

// For a range of more than RANK_SORT_LIMIT entries whose numbers all
// differ: it has one order too, and the shell sort would count no work,
// but counting the numbers below each one would cost more than the shell
// sort, so a sort of the numbers places the entries.  Returns false,
// having changed nothing, when two numbers are alike.
bool sortByDistinctKeys(const LocalRange &r, int32_t *__restrict out) {
    if (!keysAllDiffer(r.key, r.count)) return false;
    uint8_t order[LOCAL_SORT_LIMIT];
    for (int32_t i = 0; i < r.count; i++) order[i] = static_cast<uint8_t>(i);
    std::sort(order, order + r.count, [&](uint8_t x, uint8_t y) { return r.key[x] < r.key[y]; });
    for (int32_t i = 0; i < r.count; i++) out[i] = r.pos[order[i]];
    return true;
}

// One insertion of the shell sort over local copies of a range's positions
// and their ten-position numbers.  Comparisons that the numbers settle
// count no work and read nothing from the block; the others take the full
// comparison, with the inserted entry's probe loaded once for them.
[[gnu::always_inline]] inline void insertOnKeys(const uint8_t *__restrict b, const uint16_t *__restrict t,
                                                int32_t n, int32_t d, SortKey *key, int32_t *pos,
                                                int64_t &work, int32_t i, int32_t h) {
    const int32_t v = pos[i];
    const SortKey vKey = key[i];
    Probe probe;
    bool probeLoaded = false;
    int32_t j = i;
    while (true) {
        const SortKey uKey = key[j - h];
        bool greater;
        if (uKey != vKey) {
            greater = uKey > vKey;
        } else {
            if (!probeLoaded) {
                probe = makeProbe(b, t, n, v + d);
                probeLoaded = true;
            }
            greater = greaterThanProbe(b, t, n, work, pos[j - h] + d, probe);
        }
        if (!greater) break;
        pos[j] = pos[j - h];
        key[j] = uKey;
        j -= h;
        if (j < h) break;
    }
    pos[j] = v;
    key[j] = vKey;
}

// Any range of at most LOCAL_SORT_LIMIT entries: the shell sort itself on
// the local copy.  Most comparisons are settled by the numbers, where the
// full comparison would return before counting any work, so they need no
// load from the block; only equal ones take the full comparison.
void shellSortOnKeys(LocalRange &r, int64_t &work, int32_t *__restrict out) {
    SortKey *key = r.key;
    int32_t *pos = r.pos;
    const uint8_t *b = r.b;
    const uint16_t *t = r.t;
    const int32_t n = r.n, d = r.d;
    shellPasses(r.count, r.incrementIndex, work, r.budget, r.mayAbort,
                [&](int32_t i, int32_t h) { insertOnKeys(b, t, n, d, key, pos, work, i, h); });
    std::memcpy(out, pos, sizeof(int32_t) * static_cast<size_t>(r.count));
}

// A range of at most LOCAL_SORT_LIMIT entries, by the first of the
// strategies above that applies.  Each gives the order, the work count and
// the point of giving up of the plain shell sort.
void simpleSortLocal(BlockSort *s, int32_t lo, int32_t count, int32_t d, int incrementIndex) {
    int32_t *__restrict sp = s->sortedPositions + lo;
    LocalRange r;
    r.b = s->blockBytes;
    r.t = s->rankTags;
    r.n = s->blockLength;
    r.d = d;
    r.count = count;
    r.incrementIndex = incrementIndex;
    r.budget = s->workBudget;
    r.mayAbort = s->abortAllowed == 1;
    int64_t work = s->workCount;

    // The entries' bytes and tags lie scattered over the block and mostly
    // miss the cache; asking for all of them first lets the misses overlap.
    for (int32_t i = 0; i < count; i++) {
        __builtin_prefetch(r.b + sp[i] + d);
        __builtin_prefetch(r.t + sp[i] + d + 6);
    }
    for (int32_t i = 0; i < count; i++) {
        r.pos[i] = sp[i];
        r.key[i] = sortKey(r.b, r.t, r.pos[i] + d);
    }

    // The direct placements give up nowhere, so they are for attempts whose
    // count is not over the budget already.
    const bool underBudget = !(work > r.budget && r.mayAbort);
    if (underBudget && count <= RANK_SORT_LIMIT && placeByKeyCounts(r, work, sp)) {
        s->workCount = saturatedWork(work);
        return;
    }
    if (underBudget && count > RANK_SORT_LIMIT && sortByDistinctKeys(r, sp)) return;
    shellSortOnKeys(r, work, sp);
    s->workCount = saturatedWork(work);
}

// Ranges up to this size, and larger than LOCAL_SORT_LIMIT, are shell-sorted
// on probes gathered once: 64 bytes per entry on the stack.
constexpr int32_t PROBE_SORT_LIMIT = 1024;

// How far ahead the gathering of probes asks for the entries' lines.
constexpr int32_t PROBE_PREFETCH_AHEAD = 16;

// A range of LOCAL_SORT_LIMIT to PROBE_SORT_LIMIT entries.  When its
// ten-position numbers all differ, a sort of them gives the shell sort's
// result; otherwise its rotations share many bytes.  Each entry's probe,
// its first 22 positions, is loaded once; a comparison that the
// ten-position numbers do not settle then reads two probes from the stack
// instead of two rotations from the block, and goes to the block only when
// the rotations agree on all 22.  The passes, their
// comparisons and their results, the work count and the points where it
// gives up are those of the plain shell sort.
void shellSortOnProbes(BlockSort *s, int32_t lo, int32_t count, int32_t d, int incrementIndex) {
    int32_t *__restrict sp = s->sortedPositions + lo;
    const uint8_t *b = s->blockBytes;
    const uint16_t *t = s->rankTags;
    const int32_t n = s->blockLength;
    const int32_t budget = s->workBudget;
    const bool mayAbort = s->abortAllowed == 1;
    int64_t work = s->workCount;

    Probe probes[PROBE_SORT_LIMIT];
    SortKey key[PROBE_SORT_LIMIT];
    int32_t pos[PROBE_SORT_LIMIT];
    // Entry i of the range is probes[order[i]].
    uint16_t order[PROBE_SORT_LIMIT];
    static_assert(PROBE_SORT_LIMIT <= 65536, "an entry's index must fit its slot in order");
    for (int32_t i = 0; i < count; i++) {
        if (i + PROBE_PREFETCH_AHEAD < count) {
            const int32_t later = sp[i + PROBE_PREFETCH_AHEAD] + d;
            __builtin_prefetch(b + later);
            __builtin_prefetch(t + later + 6);
            __builtin_prefetch(t + later + 21);
        }
        pos[i] = sp[i];
        probes[i] = makeProbe(b, t, n, pos[i] + d);
        key[i] = sortKey(b, t, pos[i] + d);
        order[i] = static_cast<uint16_t>(i);
    }

    // Ten-position numbers that all differ give the order with no work, as
    // in the small ranges; their lines were loaded for the probes anyway.
    if (!(work > budget && mayAbort) && keysAllDifferUpTo<uint16_t, PROBE_SORT_LIMIT>(key, count)) {
        std::sort(order, order + count, [&](uint16_t x, uint16_t y) { return key[x] < key[y]; });
        for (int32_t i = 0; i < count; i++) sp[i] = pos[order[i]];
        return;
    }

    shellPasses(count, incrementIndex, work, budget, mayAbort, [&](int32_t i, int32_t h) {
        const uint16_t v = order[i];
        const Probe &probe = probes[v];
        const SortKey vKey = key[v];
        int32_t j = i;
        while (true) {
            const uint16_t u = order[j - h];
            const bool greater = key[u] != vKey ? key[u] > vKey : probeGreater(b, t, n, work, probes[u], probe);
            if (!greater) break;
            order[j] = u;
            j -= h;
            if (j < h) break;
        }
        order[j] = v;
    });
    for (int32_t i = 0; i < count; i++) sp[i] = pos[order[i]];
    s->workCount = saturatedWork(work);
}

// Ranges up to this size, and larger than PROBE_SORT_LIMIT, are first
// checked for ten-position numbers that all differ, with the numbers' high
// halves and the check's table on the stack: ten bytes per entry.
constexpr int32_t DISTINCT_CHECK_LIMIT = 8192;

// The indexes 0 .. count - 1 (count at most 65535) in ascending order of
// their numbers, equal ones in ascending order of index: a radix sort by
// bytes from the lowest up, which skips a byte all numbers share.
// Comparison sorts mispredict about every second comparison of numbers
// that differ at random.  The result is in one of the two areas of count
// entries each.
uint16_t *orderByHighHalves(const uint64_t *key, int32_t count, uint16_t *order, uint16_t *spare) {
    uint16_t counts[8][256] = {};
    for (int32_t i = 0; i < count; i++) {
        const uint64_t k = key[i];
        for (int byte = 0; byte < 8; byte++) counts[byte][(k >> (8 * byte)) & 0xFF]++;
    }
    for (int32_t i = 0; i < count; i++) order[i] = static_cast<uint16_t>(i);
    for (int byte = 0; byte < 8; byte++) {
        uint16_t *c = counts[byte];
        if (c[(key[0] >> (8 * byte)) & 0xFF] == count) continue;
        uint16_t sum = 0;
        for (int v = 0; v < 256; v++) {
            const uint16_t here = c[v];
            c[v] = sum;
            sum = static_cast<uint16_t>(sum + here);
        }
        for (int32_t i = 0; i < count; i++) {
            const uint16_t x = order[i];
            spare[c[(key[x] >> (8 * byte)) & 0xFF]++] = x;
        }
        std::swap(order, spare);
    }
    return order;
}

// For a range of PROBE_SORT_LIMIT to DISTINCT_CHECK_LIMIT entries whose
// ten-position numbers all differ: the shell sort would count no work and
// end in the order of the numbers, so a sort by them gives its result.
// Each entry's number is loaded once; its high half, which decides nearly
// every comparison, is kept, and the low half is loaded again only where
// two high halves are equal.  Whether the numbers differ is found first,
// without moving an entry, by a hash table of the entries' indexes that
// compares the numbers on a clash.  Returns false, having changed nothing,
// when two are alike, and also when the entries come nearly in order or in
// reverse order, which the shell sort passes through faster.
bool sortLargeByDistinctKeys(BlockSort *s, int32_t lo, int32_t count, int32_t d) {
    static_assert(DISTINCT_CHECK_LIMIT < 65536, "an entry's index must fit its slot");
    int32_t *__restrict sp = s->sortedPositions + lo;
    const uint8_t *b = s->blockBytes;
    const uint16_t *t = s->rankTags;
    int bits = 1;
    while ((int32_t{1} << bits) < 2 * count) bits++;
    // The table is done with before the order is made.
    union {
        uint16_t slot[2 * DISTINCT_CHECK_LIMIT];  // entry + 1, or 0 when free
        uint16_t order[2 * DISTINCT_CHECK_LIMIT];  // the order and its spare
    } ids;
    // The high halves are done with before the positions are laid out.
    union {
        uint64_t high[DISTINCT_CHECK_LIMIT];
        int32_t sorted[DISTINCT_CHECK_LIMIT];
    } area;
    uint64_t *high = area.high;
    const uint32_t mask = (uint32_t{1} << bits) - 1;
    std::memset(ids.slot, 0, sizeof(uint16_t) << bits);
    auto lowHalf = [&](int32_t i) { return static_cast<uint64_t>(sortKey(b, t, sp[i] + d)); };
    // Nearly monotone means fewer than one in MONOTONE_SHARE neighbours out
    // of step with the rest; judged first on a sample at the start.
    constexpr int32_t MONOTONE_SHARE = 16, SAMPLE = 128;
    auto nearlyMonotone = [&](int32_t descents, int32_t seen) {
        return descents * MONOTONE_SHARE < seen || (seen - descents) * MONOTONE_SHARE < seen;
    };
    int32_t descents = 0;
    SortKey previous = 0;
    for (int32_t i = 0; i < count; i++) {
        if (i + PROBE_PREFETCH_AHEAD < count) {
            __builtin_prefetch(b + sp[i + PROBE_PREFETCH_AHEAD] + d);
            __builtin_prefetch(t + sp[i + PROBE_PREFETCH_AHEAD] + d + 6);
        }
        const SortKey key = sortKey(b, t, sp[i] + d);
        descents += i > 0 && key < previous;
        previous = key;
        if (i == SAMPLE && nearlyMonotone(descents, SAMPLE)) return false;
        const uint64_t keyHigh = static_cast<uint64_t>(key >> 64), keyLow = static_cast<uint64_t>(key);
        high[i] = keyHigh;
        uint32_t h = static_cast<uint32_t>(((keyHigh * 0x9E3779B97F4A7C15ull) ^ (keyLow * 0xC2B2AE3D27D4EB4Full)) >> (64 - bits));
        for (; ids.slot[h] != 0; h = (h + 1) & mask) {
            const int32_t other = ids.slot[h] - 1;
            if (high[other] == keyHigh && lowHalf(other) == keyLow) return false;
        }
        ids.slot[h] = static_cast<uint16_t>(i + 1);
    }
    if (nearlyMonotone(descents, count - 1)) return false;
    uint16_t *order = orderByHighHalves(high, count, ids.order, ids.order + DISTINCT_CHECK_LIMIT);
    // Equal high halves stand together in the order the entries came in;
    // their low halves, loaded once each for the runs up to LOW_RUN_LIMIT
    // long, put them in place.
    constexpr int32_t LOW_RUN_LIMIT = 512;
    uint64_t low[LOW_RUN_LIMIT];
    uint16_t *run = order;
    for (int32_t i = 0; i + 1 < count;) {
        int32_t end = i + 1;
        while (end < count && high[run[end]] == high[run[i]]) end++;
        const int32_t length = end - i;
        if (length > LOW_RUN_LIMIT) {
            std::sort(run + i, run + end, [&](uint16_t x, uint16_t y) { return lowHalf(x) < lowHalf(y); });
        } else if (length > 1) {
            // Indexes into low: the run's entries in their present order.
            uint16_t local[LOW_RUN_LIMIT];
            uint16_t entry[LOW_RUN_LIMIT];
            for (int32_t k = 0; k < length; k++) {
                entry[k] = run[i + k];
                low[k] = lowHalf(entry[k]);
                local[k] = static_cast<uint16_t>(k);
            }
            std::sort(local, local + length, [&](uint16_t x, uint16_t y) { return low[x] < low[y]; });
            for (int32_t k = 0; k < length; k++) run[i + k] = entry[local[k]];
        }
        i = end;
    }
    int32_t *sorted = area.sorted;
    for (int32_t i = 0; i < count; i++) sorted[i] = sp[order[i]];
    std::memcpy(sp, sorted, sizeof(int32_t) * static_cast<size_t>(count));
    return true;
}

// Ranges up to this size, and larger than PROBE_SORT_LIMIT, are shell-sorted
// on a local copy of their ten-position numbers: 20 bytes per entry on the
// stack, no more than the probes of the smaller ranges take.
constexpr int32_t KEY_SORT_LIMIT = 4096;

// A range of PROBE_SORT_LIMIT to KEY_SORT_LIMIT entries: the shell sort on
// a local copy of its positions and their ten-position numbers, as for the
// ranges of at most LOCAL_SORT_LIMIT.
void shellSortOnLargeKeys(BlockSort *s, int32_t lo, int32_t count, int32_t d, int incrementIndex) {
    int32_t *__restrict sp = s->sortedPositions + lo;
    const uint8_t *b = s->blockBytes;
    const uint16_t *t = s->rankTags;
    const int32_t n = s->blockLength;
    int64_t work = s->workCount;
    SortKey key[KEY_SORT_LIMIT];
    int32_t pos[KEY_SORT_LIMIT];
    for (int32_t i = 0; i < count; i++) {
        if (i + PROBE_PREFETCH_AHEAD < count) {
            const int32_t later = sp[i + PROBE_PREFETCH_AHEAD] + d;
            __builtin_prefetch(b + later);
            __builtin_prefetch(t + later + 6);
        }
        pos[i] = sp[i];
        key[i] = sortKey(b, t, pos[i] + d);
    }
    shellPasses(count, incrementIndex, work, s->workBudget, s->abortAllowed == 1,
                [&](int32_t i, int32_t h) { insertOnKeys(b, t, n, d, key, pos, work, i, h); });
    std::memcpy(sp, pos, sizeof(int32_t) * static_cast<size_t>(count));
    s->workCount = saturatedWork(work);
}

// A range of more than KEY_SORT_LIMIT entries: the shell sort in place,
// each insertion's probe loaded once and the entries of the next
// comparisons asked for ahead.
void shellSortInPlace(BlockSort *s, int32_t lo, int32_t hi, int32_t d, int incrementIndex) {
    const int32_t count = hi - lo + 1;
    int32_t *__restrict sp = s->sortedPositions;
    const uint8_t *b = s->blockBytes;
    const uint16_t *t = s->rankTags;
    const int32_t n = s->blockLength;
    const int32_t budget = s->workBudget;
    const bool mayAbort = s->abortAllowed == 1;
    int64_t work = s->workCount;
    shellPasses(count, incrementIndex, work, budget, mayAbort, [&](int32_t entry, int32_t h) {
        const int32_t i = lo + entry;
        {
            // Clamped rather than tested, to spare a branch.
            const int32_t ahead = i + SHELL_PREFETCH_AHEAD <= hi ? i + SHELL_PREFETCH_AHEAD : hi;
            __builtin_prefetch(b + sp[ahead] + d);
            __builtin_prefetch(b + sp[ahead - h] + d);
            __builtin_prefetch(t + sp[ahead] + d + 6);
            __builtin_prefetch(t + sp[ahead - h] + d + 6);
        }
        const int32_t v = sp[i];
        const Probe probe = makeProbe(b, t, n, v + d);
        const int32_t stopAt = lo + h - 1;
        int32_t j = i;
        while (true) {
            // The entry this insertion compares next if it moves on.
            {
                const int32_t next = j - 2 * h >= lo ? j - 2 * h : lo;
                __builtin_prefetch(b + sp[next] + d);
                __builtin_prefetch(t + sp[next] + d + 6);
            }
            if (!greaterThanProbe(b, t, n, work, sp[j - h] + d, probe)) break;
            sp[j] = sp[j - h];
            j -= h;
            if (j <= stopAt) break;
        }
        sp[j] = v;
    });
    s->workCount = saturatedWork(work);
}

}  // namespace

void simpleSort(BlockSort *s, int32_t lo, int32_t hi, int32_t d) {
    const int32_t count = hi - lo + 1;
    if (count < 2) return;

    int incrementIndex = 0;
    while (shellIncrements[incrementIndex + 1] < count) incrementIndex++;
    if (count <= LOCAL_SORT_LIMIT) {
        simpleSortLocal(s, lo, count, d, incrementIndex);
        return;
    }
    if (count <= PROBE_SORT_LIMIT) {
        shellSortOnProbes(s, lo, count, d, incrementIndex);
        return;
    }
    const bool underBudget = !(s->workCount > s->workBudget && s->abortAllowed == 1);
    if (count <= DISTINCT_CHECK_LIMIT && underBudget && sortLargeByDistinctKeys(s, lo, count, d)) return;
    if (count <= KEY_SORT_LIMIT)
        shellSortOnLargeKeys(s, lo, count, d, incrementIndex);
    else
        shellSortInPlace(s, lo, hi, d, incrementIndex);
}

void threeWayQuicksort(BlockSort *s, int32_t lo, int32_t hi, int32_t d) {
    PendingRange stack[QUICKSORT_STACK_LIMIT + 1];
    int pending = 0;
    int32_t *__restrict sp = s->sortedPositions;
    const uint8_t *b = s->blockBytes;

    stack[pending++] = pendingRange(lo, hi, d);
    while (pending > 0) {
        if (pending >= QUICKSORT_STACK_LIMIT) reportInternalError(1001);
        const PendingRange r = stack[--pending];
        lo = r.lo;
        hi = r.hiAndDepth >> DEPTH_BITS;
        d = r.hiAndDepth & ((1 << DEPTH_BITS) - 1);

        if (hi - lo < QUICKSORT_SMALL_RANGE || d > QUICKSORT_DEPTH_LIMIT) {
            simpleSort(s, lo, hi, d);
            if (s->workCount > s->workBudget && s->abortAllowed == 1) return;
            continue;
        }

        const uint8_t *bd = b + d;
        {
            // When every rotation of the range has the same next byte, the
            // partition leaves the range as it is and takes it one byte
            // deeper; a range that shares several bytes would pass through
            // one such partition per byte.  A scan of the next eight bytes
            // finds how many are shared and goes that much deeper at once,
            // and stops at the first rotation whose next byte differs.
            const uint64_t lead = loadLe64(bd + sp[lo]);
            uint64_t differ = 0;
            int32_t i = lo + 1;
            for (; i + 3 <= hi && (differ & 0xFF) == 0; i += 4)
                differ |= (loadLe64(bd + sp[i]) ^ lead) | (loadLe64(bd + sp[i + 1]) ^ lead) |
                          (loadLe64(bd + sp[i + 2]) ^ lead) | (loadLe64(bd + sp[i + 3]) ^ lead);
            for (; i <= hi && (differ & 0xFF) == 0; i++) differ |= loadLe64(bd + sp[i]) ^ lead;
            if ((differ & 0xFF) == 0) {
                const int32_t shared = differ != 0 ? std::countr_zero(differ) >> 3 : 8;
                const int32_t deeper = d + shared <= QUICKSORT_DEPTH_LIMIT + 1 ? d + shared : QUICKSORT_DEPTH_LIMIT + 1;
                stack[pending++] = pendingRange(lo, hi, deeper);
                continue;
            }
        }
        const int32_t med = middleByte(bd[sp[lo]], bd[sp[hi]], bd[sp[(lo + hi) >> 1]]);

        // Pointers rather than indices: the scans then need no base
        // register, which keeps all four bounds in registers.  The upper
        // bounds point one past their entry, so that none points below lo.
        int32_t *ltLoP = sp + lo, *unLoP = sp + lo, *gtHiEnd = sp + hi + 1, *unHiEnd = sp + hi + 1;
        for (;;) {
            while (unLoP < unHiEnd) {
                const int32_t x = *unLoP;
                const int32_t c = bd[x];
                if (c == med) {
                    *unLoP = *ltLoP;
                    *ltLoP = x;
                    ltLoP++;
                    unLoP++;
                    continue;
                }
                if (c > med) break;
                unLoP++;
            }
            while (unLoP < unHiEnd) {
                const int32_t x = unHiEnd[-1];
                const int32_t c = bd[x];
                if (c == med) {
                    unHiEnd[-1] = gtHiEnd[-1];
                    gtHiEnd[-1] = x;
                    gtHiEnd--;
                    unHiEnd--;
                    continue;
                }
                if (c < med) break;
                unHiEnd--;
            }
            if (unLoP >= unHiEnd) break;
            const int32_t tmp = *unLoP;
            *unLoP = unHiEnd[-1];
            unHiEnd[-1] = tmp;
            unLoP++;
            unHiEnd--;
        }
        const int32_t ltLo = static_cast<int32_t>(ltLoP - sp), unLo = static_cast<int32_t>(unLoP - sp);
        const int32_t gtHi = static_cast<int32_t>(gtHiEnd - sp) - 1;
        const int32_t unHi = static_cast<int32_t>(unHiEnd - sp) - 1;

        if (gtHi < ltLo) {
            stack[pending++] = pendingRange(lo, hi, d + 1);
            continue;
        }

        int32_t k = ltLo - lo < unLo - ltLo ? ltLo - lo : unLo - ltLo;
        exchangeRuns(sp + lo, sp + unLo - k, k);
        k = hi - gtHi < gtHi - unHi ? hi - gtHi : gtHi - unHi;
        exchangeRuns(sp + unLo, sp + hi - k + 1, k);

        const int32_t lastLess = lo + (unLo - ltLo) - 1;
        const int32_t firstGreater = hi - (gtHi - unHi) + 1;
        stack[pending++] = pendingRange(lo, lastLess, d);
        stack[pending++] = pendingRange(lastLess + 1, firstGreater - 1, d + 1);
        stack[pending++] = pendingRange(firstGreater, hi, d);
    }
}

}  // namespace kelvo
