// One sorting attempt over a whole block.  Small blocks are shell-sorted
// outright; larger ones are split into 65536 buckets by their first two
// bytes and finished one first-byte group at a time, smallest group first.
// A finished group pays three times: it orders its own bucket of two equal
// bytes by a scan, it leaves rank tags that cut later comparisons short, and
// it puts every other group's bucket ending in its byte into order for free.

#include <cstdio>
#include <cstring>

#include "sort/sort.h"
#include "common/internal_error.h"

namespace kelvo {

namespace {

constexpr int32_t BUCKET_COUNT = 65536;
constexpr int32_t RANK_TAG_MAX = 65534;

// How many entries ahead the linear passes prefetch the block positions they
// are about to touch at random; far enough to cover a miss to memory.
constexpr int32_t PREFETCH_AHEAD = 24;

inline void prefetchRead(const void *p) { __builtin_prefetch(p, 0, 3); }
inline void prefetchWrite(const void *p) { __builtin_prefetch(p, 1, 3); }

inline int32_t bucketStart(const int32_t *pairBuckets, int32_t k) {
    return pairBuckets[k] & BUCKET_START_MASK;
}

inline bool overBudget(const BlockSort *s) {
    return s->workCount > s->workBudget && s->abortAllowed == 1;
}

void sortSmallBlock(BlockSort *s) {
    const int32_t n = s->blockLength;
    if (s->verbosity >= 4) std::fprintf(stderr, "        simpleSort ...\n");
    int32_t *sp = s->sortedPositions;
    for (int32_t i = 0; i < n; i++) sp[i] = i;
    simpleSort(s, 0, n - 1, 0);
    if (s->verbosity >= 4) std::fprintf(stderr, "        simpleSort done.\n");
}


inline int32_t predecessor(int32_t p, int32_t n) {
    return p == 0 ? n - 1 : p - 1;
}

// Everything a finished group g gives, in one walk over its entries.
// Bucket (g, g) holds exactly the rotations p with b[p] = g whose successor
// lies in group g, so its order follows from the group's other buckets: an
// upward walk fills it from below, a downward walk from above, each reading
// the entries it has just put there.  The rotations of bucket (c, g) are
// likewise those whose successors lie in group g, in the same order, so
// stepping back one position from each entry lays out every such bucket of
// an unfinished group c: from below in the upward walk, from above in the
// downward one, which meet where the upward walk stopped.  Each entry also
// gets its rank within the group, scaled down to fit in 16 bits, as its
// rank tag.
void finishGroup(BlockSort *s, int32_t g, const uint8_t *groupDone, bool tagRanks) {
    const int32_t n = s->blockLength;
    const uint8_t *__restrict b = s->blockBytes;
    int32_t *__restrict pb = s->pairBuckets;
    int32_t *__restrict sp = s->sortedPositions;
    uint16_t *__restrict t = s->rankTags;
    const int32_t start = bucketStart(pb, 256 * g);
    const int32_t end = bucketStart(pb, 256 * (g + 1));

    int shift = 0;
    while (((end - start) >> shift) > RANK_TAG_MAX) shift++;
    if (tagRanks && ((end - start - 1) >> shift) > 65535) reportInternalError(1002);

    // The cursors of the buckets (c, g): the upward walk stores at its
    // cursor, the downward walk just below its own.  Bucket (g, g) is one of
    // them.  A finished group c takes no entries: its cursors point at a
    // slot that is never read and do not move.  So an entry costs no branch
    // on which of the three it is, which follows the data.
    int32_t sink = 0;
    int32_t *fromBelow[256];
    int32_t *fromAbove[256];
    int32_t moves[256];
    for (int c = 0; c < 256; c++) {
        const bool done = groupDone[c] != 0;
        fromBelow[c] = done ? &sink : sp + bucketStart(pb, 256 * c + g);
        fromAbove[c] = done ? &sink + 1 : sp + bucketStart(pb, 256 * c + g + 1);
        moves[c] = done ? 0 : 1;
    }

    auto take = [&](int32_t k, int32_t **cursor, int32_t below, int32_t step) {
        const int32_t q = sp[k];
        if (tagRanks) {
            const uint16_t tag = static_cast<uint16_t>((k - start) >> shift);
            t[q] = tag;
            if (q < WRAP_COPY_LENGTH) t[q + n] = tag;
        }
        const int32_t p = predecessor(q, n);
        const uint8_t c = b[p];
        int32_t *const to = cursor[c];
        to[below] = p;
        cursor[c] = to + step * moves[c];
    };
    auto prefetchFor = [&](int32_t k) {
        const int32_t q = sp[k];
        prefetchRead(b + predecessor(q, n));
        if (tagRanks) prefetchWrite(t + q);
    };

    // Each walk ends where bucket (g, g) has been filled up to.  The
    // downward one steps before it takes, so that sp + k stays in the array.
    for (int32_t k = start; sp + k < fromBelow[g]; k++) {
        if (fromBelow[g] - (sp + k) > PREFETCH_AHEAD) prefetchFor(k + PREFETCH_AHEAD);
        take(k, fromBelow, 0, 1);
    }
    for (int32_t k = end; sp + k > fromAbove[g];) {
        k--;
        if ((sp + k) - fromAbove[g] >= PREFETCH_AHEAD) prefetchFor(k - PREFETCH_AHEAD);
        take(k, fromAbove, -1, -1);
    }

    for (int c = 0; c < 256; c++) pb[256 * c + g] |= BUCKET_SORTED_FLAG;
}

void sortLargeBlock(BlockSort *s) {
    const int32_t n = s->blockLength;
    int32_t *pb = s->pairBuckets;
    uint8_t groupDone[256] = {};
    int32_t groupOrder[256];
    int32_t sortedCount = 0;

    if (s->verbosity >= 4) std::fprintf(stderr, "        bucket sorting ...\n");
    placeIntoBuckets(s);
    orderGroups(pb, groupOrder);

    for (int i = 0; i < 256; i++) {
        const int32_t g = groupOrder[i];

        for (int32_t c = 0; c < 256; c++) {
            if (c == g) continue;
            const int32_t k = 256 * g + c;
            if ((pb[k] & BUCKET_SORTED_FLAG) == 0) {
                const int32_t lo = bucketStart(pb, k);
                const int32_t hi = bucketStart(pb, k + 1) - 1;
                if (hi > lo) {
                    if (s->verbosity >= 4)
                        std::fprintf(stderr, "        qsort [0x%x, 0x%x]   done %d   this %d\n", g, c,
                                     sortedCount, hi - lo + 1);
                    threeWayQuicksort(s, lo, hi, 2);
                    sortedCount += hi - lo + 1;
                    if (overBudget(s)) return;
                }
            }
            pb[k] |= BUCKET_SORTED_FLAG;
        }

        finishGroup(s, g, groupDone, i < 255);
        groupDone[g] = 1;
    }

    if (s->verbosity >= 4)
        std::fprintf(stderr, "        %d pointers, %d sorted, %d scanned\n", n, sortedCount,
                     n - sortedCount);
}

}  // namespace

void placeIntoBuckets(BlockSort *s) {
    const int32_t n = s->blockLength;
    const uint8_t *__restrict b = s->blockBytes;
    int32_t *__restrict pb = s->pairBuckets;
    int32_t *__restrict sp = s->sortedPositions;

    std::memset(pb, 0, sizeof(int32_t) * (BUCKET_COUNT + 1));
    // blockBytes[n] repeats blockBytes[0], so the last key needs no wrap.
    for (int32_t p = 0; p < n; p++) pb[(b[p] << 8) | b[p + 1]]++;
    for (int32_t k = 1; k <= BUCKET_COUNT; k++) pb[k] += pb[k - 1];
    const int32_t ahead = n > PREFETCH_AHEAD ? n - PREFETCH_AHEAD : 0;
    int32_t p = 0;
    for (; p < ahead; p++) {
        const int32_t later = (b[p + PREFETCH_AHEAD] << 8) | b[p + PREFETCH_AHEAD + 1];
        prefetchWrite(sp + pb[later] - 1);
        sp[--pb[(b[p] << 8) | b[p + 1]]] = p;
    }
    for (; p < n; p++) sp[--pb[(b[p] << 8) | b[p + 1]]] = p;
}

void orderGroups(const int32_t *pairBuckets, int32_t *groupOrder) {
    int32_t groupSize[256];
    for (int g = 0; g < 256; g++) {
        groupOrder[g] = g;
        groupSize[g] = pairBuckets[256 * (g + 1)] - pairBuckets[256 * g];
    }
    int h = 1;
    while (h <= 256) h = 3 * h + 1;
    do {
        h /= 3;
        for (int i = h; i <= 255; i++) {
            const int32_t v = groupOrder[i];
            int j = i;
            while (groupSize[groupOrder[j - h]] > groupSize[v]) {
                groupOrder[j] = groupOrder[j - h];
                j -= h;
                if (j <= h - 1) break;
            }
            groupOrder[j] = v;
        }
    } while (h != 1);
}


void sortRotations(BlockSort *s) {
    const int32_t n = s->blockLength;
    uint8_t *b = s->blockBytes;

    if (s->verbosity >= 4) std::fprintf(stderr, "        sort initialise ...\n");
    for (int32_t j = 0; j < WRAP_COPY_LENGTH; j++) b[n + j] = b[j % n];
    std::memset(s->rankTags, 0, sizeof(uint16_t) * (static_cast<size_t>(n) + WRAP_COPY_LENGTH));

    if (n <= SMALL_BLOCK_LIMIT)
        sortSmallBlock(s);
    else
        sortLargeBlock(s);
}

}  // namespace kelvo
