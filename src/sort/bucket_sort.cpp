// One sorting attempt over a whole block.  Small blocks are shell-sorted
// outright; larger ones are split into 65536 buckets by their first two
// bytes and finished one first-byte group at a time, smallest group first.
// A finished group pays three times: it orders its own bucket of two equal
// bytes by a scan, it leaves rank tags that cut later comparisons short, and
// it puts every other group's bucket ending in its byte into order for free.

#include <cstdio>
#include <cstring>

#include "sort/sort.h"
#include "stream/internal_error.h"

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

inline bool overBudget(const EncoderState *s) {
    return s->workCount > s->workBudget && s->abortAllowed == 1;
}

void sortSmallBlock(EncoderState *s) {
    const int32_t n = s->blockLength;
    if (s->verbosity >= 4) std::fprintf(stderr, "        simpleSort ...\n");
    int32_t *sp = s->sortedPositions;
    for (int32_t i = 0; i < n; i++) sp[i] = i;
    simpleSort(s, 0, n - 1, 0);
    if (s->verbosity >= 4) std::fprintf(stderr, "        simpleSort done.\n");
}

// Counts, accumulates and places every rotation by its two-byte key; each
// bucket then holds its positions in decreasing order, the order the
// quicksort starts from.
void placeIntoBuckets(EncoderState *s) {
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

// Shell sort of the 256 groups into ascending size; ties keep whatever order
// these passes leave.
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

inline int32_t predecessor(int32_t p, int32_t n) {
    return p == 0 ? n - 1 : p - 1;
}

// Bucket (g, g) holds exactly the rotations p with b[p] = g whose successor
// lies in group g, so once the group's other buckets are ordered, its order
// follows from theirs: the upward scan fills it from below, the downward
// scan from above.
void scanEqualPairBucket(EncoderState *s, int32_t g) {
    const int32_t n = s->blockLength;
    const uint8_t *__restrict b = s->blockBytes;
    int32_t *__restrict pb = s->pairBuckets;
    int32_t *__restrict sp = s->sortedPositions;
    const uint8_t gb = static_cast<uint8_t>(g);

    int32_t put = bucketStart(pb, 256 * g + g);
    for (int32_t k = bucketStart(pb, 256 * g); k < put; k++) {
        if (k + PREFETCH_AHEAD < put) prefetchRead(b + predecessor(sp[k + PREFETCH_AHEAD], n));
        const int32_t p = predecessor(sp[k], n);
        if (b[p] == gb) sp[put++] = p;
    }

    put = bucketStart(pb, 256 * g + g + 1) - 1;
    for (int32_t k = bucketStart(pb, 256 * (g + 1)) - 1; k > put; k--) {
        if (k - PREFETCH_AHEAD > put) prefetchRead(b + predecessor(sp[k - PREFETCH_AHEAD], n));
        const int32_t p = predecessor(sp[k], n);
        if (b[p] == gb) sp[put--] = p;
    }

    pb[256 * g + g] |= BUCKET_SORTED_FLAG;
}

// Records each rotation's rank within the finished group g, scaled down so
// that it fits in 16 bits.
void setRankTags(EncoderState *s, int32_t g) {
    const int32_t n = s->blockLength;
    const int32_t *__restrict sp = s->sortedPositions;
    uint16_t *__restrict t = rankTagsOf(s);
    const int32_t start = bucketStart(s->pairBuckets, 256 * g);
    const int32_t size = bucketStart(s->pairBuckets, 256 * (g + 1)) - start;

    int shift = 0;
    while ((size >> shift) > RANK_TAG_MAX) shift++;

    for (int32_t j = 0; j < size; j++) {
        if (j + PREFETCH_AHEAD < size) prefetchWrite(t + sp[start + j + PREFETCH_AHEAD]);
        const int32_t p = sp[start + j];
        const uint16_t tag = static_cast<uint16_t>(j >> shift);
        t[p] = tag;
        if (p < 20) t[p + n] = tag;
    }
    if (((size - 1) >> shift) > 65535) reportInternalError(1002);
}

// The rotations of bucket (c, g) are those whose successors lie in group g;
// walking the finished group in order and stepping back one position lays
// every such bucket of an unfinished group c out in final order.
void fillFromGroup(EncoderState *s, int32_t g, const uint8_t *groupDone) {
    const int32_t n = s->blockLength;
    const uint8_t *__restrict b = s->blockBytes;
    int32_t *__restrict pb = s->pairBuckets;
    int32_t *__restrict sp = s->sortedPositions;

    int32_t fillCursor[256];
    for (int c = 0; c < 256; c++) fillCursor[c] = bucketStart(pb, 256 * c + g);

    const int32_t end = bucketStart(pb, 256 * (g + 1));
    for (int32_t j = bucketStart(pb, 256 * g); j < end; j++) {
        if (j + PREFETCH_AHEAD < end) prefetchRead(b + predecessor(sp[j + PREFETCH_AHEAD], n));
        const int32_t p = predecessor(sp[j], n);
        const uint8_t c = b[p];
        if (groupDone[c] == 0) sp[fillCursor[c]++] = p;
    }

    for (int c = 0; c < 256; c++) pb[256 * c + g] |= BUCKET_SORTED_FLAG;
}

void sortLargeBlock(EncoderState *s) {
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

        scanEqualPairBucket(s, g);
        groupDone[g] = 1;

        if (i < 255) setRankTags(s, g);
        fillFromGroup(s, g, groupDone);
    }

    if (s->verbosity >= 4)
        std::fprintf(stderr, "        %d pointers, %d sorted, %d scanned\n", n, sortedCount,
                     n - sortedCount);
}

}  // namespace

void sortRotations(EncoderState *s) {
    const int32_t n = s->blockLength;
    uint8_t *b = s->blockBytes;

    if (s->verbosity >= 4) std::fprintf(stderr, "        sort initialise ...\n");
    for (int32_t j = 0; j < 20; j++) b[n + j] = b[j % n];
    std::memset(rankTagsOf(s), 0, sizeof(uint16_t) * (static_cast<size_t>(n) + 20));

    if (n <= SMALL_BLOCK_LIMIT)
        sortSmallBlock(s);
    else
        sortLargeBlock(s);
}

}  // namespace kelvo
