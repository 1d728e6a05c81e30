// Forward block-sorting transform: orders all rotations of a block under a
// work budget, randomising the block and sorting again when it runs over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo.h"

namespace kelvo {

// Positions past the block that hold copies of its first ones, in the block
// bytes and in the rank tags, so that comparisons read ahead without
// wrapping.
constexpr int32_t WRAP_COPY_LENGTH = 20;

// Everything the sort of one block reads and writes; n is blockLength.
// Bytes of the rank area for blocks of up to `capacity` bytes.
inline size_t rotationRanksBytes(int32_t capacity) { return sizeof(int32_t) * static_cast<size_t>(capacity); }

struct BlockSort {
    uint8_t *blockBytes;       // n + WRAP_COPY_LENGTH: the block, then its wrap-around copies
    int32_t blockLength;       // n, at least 1
    int32_t *sortedPositions;  // n: the rotation order
    uint16_t *rankTags;        // n + WRAP_COPY_LENGTH: scratch of the bucket sort
    int32_t *pairBuckets;      // 65537: scratch
    uint8_t *byteUsed;         // 256 flags, rebuilt when the block is randomised
    int32_t workLimitFactor;   // 1 to 250
    int32_t verbosity;

    // The rank area of the attempt after randomising, rankCapacity entries.
    // Null until a block needs it; the sort then obtains it through hooks
    // (when not null) and leaves it here for the caller to keep and free.
    int32_t *rotationRanks;
    int32_t rankCapacity;
    JxStream *hooks;

    // The attempt under way.
    int32_t workCount;
    int32_t workBudget;
    uint8_t abortAllowed;

    // Results.
    uint8_t randomisedFlag;
    int32_t originPosition;
};

// Blocks up to this length are shell-sorted whole; longer ones go through
// the two-byte bucket sort.
constexpr int32_t SMALL_BLOCK_LIMIT = 4000;

// Marks a pairBuckets start whose bucket is already in final order.  Starts
// stay below 2^21, so the bit never collides with one.
constexpr int32_t BUCKET_SORTED_FLAG = 0x200000;
constexpr int32_t BUCKET_START_MASK = ~BUCKET_SORTED_FLAG;

// Shell sort increments, each 3h + 1 of the one before; the last exceeds
// every possible range.
constexpr int SHELL_INCREMENT_COUNT = 14;
extern const int32_t shellIncrements[SHELL_INCREMENT_COUNT];

// The quicksort hands ranges this small, or deeper than QUICKSORT_DEPTH_LIMIT
// bytes, to simpleSort.
constexpr int32_t QUICKSORT_SMALL_RANGE = 20;
constexpr int32_t QUICKSORT_DEPTH_LIMIT = 10;

// Pending (lo, hi, depth) ranges of one quicksort call.  Each partition
// pushes three parts and takes the greater one next, leaving the smaller and
// the equal part behind; taking a smaller or greater part drops the median's
// byte value from the range, so at most 255 such steps follow one another at
// one depth, and depths 0 to QUICKSORT_DEPTH_LIMIT are partitioned.  That
// bounds the pending ranges whatever the block, so the limit is never
// reached.  One spare entry: an iteration pops one triple and pushes three
// before the limit is tested again.
constexpr int QUICKSORT_STACK_LIMIT = (QUICKSORT_DEPTH_LIMIT + 1) * (2 * 255 + 1) + 2;

// Sorts the rotations of blockBytes[0..blockLength-1] into sortedPositions and
// sets originPosition and randomisedFlag.  Requires blockLength >= 1.  The
// first attempt's work count decides randomising and stays exact; its costs
// that count no work are bounded per entry (partitions: 255 per depth) or by
// the shell sort's own bound, and the attempt after randomising takes ways
// bounded on every block (docs/robustness.md, Compression time).
void sortBlock(BlockSort *s);

// The attempt after randomising, which no budget bounds: the same order and
// origin as sortRotations gives, in time near n log n on every block.  It
// needs the stream's rotationRanks area, which it obtains through the
// stream's hooks on first use; without it, it returns false and does
// nothing.
bool sortRandomisedBlock(BlockSort *s);

// XORs the randomisation sequence into the block and rebuilds byteUsed.
void randomiseBlock(BlockSort *s);

// One sorting attempt under workBudget/abortAllowed (small or bucket path).
// Gives up early when the work count passes the budget and aborting is allowed.
void sortRotations(BlockSort *s);

// Full rotation comparison: true when the rotation at x1 is greater than the
// one at x2.  The only place where work is counted: one unit per step of four
// equal positions after the first ten; the count saturates at INT32_MAX.
// Reads block and rankTags up to position n + 19, which the sort keeps as
// copies of positions 0..19.
bool rotationGreater(const uint8_t *block, const uint16_t *rankTags, int32_t n,
                     int32_t &workCount, int32_t x1, int32_t x2);

// Shell sort of sortedPositions[lo..hi], whose rotations share d bytes.
void simpleSort(BlockSort *s, int32_t lo, int32_t hi, int32_t d);

// Byte-wise three-way quicksort of sortedPositions[lo..hi] from depth d.
void threeWayQuicksort(BlockSort *s, int32_t lo, int32_t hi, int32_t d);

// Shell sort of the 256 groups into ascending size by their pairBuckets
// counts; ties keep whatever order these passes leave.
void orderGroups(const int32_t *pairBuckets, int32_t *groupOrder);

// What one attempt of the procedure does besides counting work: the full
// comparisons its shell sorts make, those that count no work included, and
// its quicksort's partitions with the entries they scan.
struct SortOperations {
    int64_t comparisons;
    int64_t partitions;
    int64_t partitioned;
};

// The procedure step by step, with the byte-by-byte comparison: the
// reference that sortRotations matches in order and work count.  Returns
// its operations.
SortOperations sortRotationsPlain(BlockSort *s);

// sortBlock with sortRotationsPlain for both attempts: the reference for
// the whole driver, whose second attempt can take time near n per
// comparison.
void sortBlockPlain(BlockSort *s);

// One shell sort of sortedPositions[lo..hi] at depth d, step by step: the
// reference that simpleSort matches in order, work count and the point
// where it gives up.
void simpleSortPlain(BlockSort *s, int32_t lo, int32_t hi, int32_t d);

// Counts, accumulates and places every rotation by its two-byte key into
// pairBuckets and sortedPositions; each bucket then holds its positions in
// decreasing order, the order the quicksort starts from.
void placeIntoBuckets(BlockSort *s);

// rotationGreater position by position, as the fast one must decide it.
bool plainRotationGreater(const uint8_t *block, const uint16_t *rankTags, int32_t n,
                          int32_t &workCount, int32_t x1, int32_t x2);

// The smallest p dividing n with block[i] = block[i mod p]; n when the
// block is no repetition.  scratch holds n entries.
int32_t primitivePeriod(const uint8_t *block, int32_t n, int32_t *scratch);

// order[0..n-1] = the rotations of block[0..n-1] in ascending order and
// rank[x] = the index of rotation x, when no two rotations are identical.
// Reads block[n] (a copy of block[0]); pairBuckets is scratch.
void sortDistinctRotations(const uint8_t *block, int32_t n, int32_t *order, int32_t *rank,
                           int32_t *pairBuckets);

// The procedure replayed on a block that repeats with the given period,
// whose rotations' classes (position modulo the period) have the ranks in
// classRank: sortedPositions ends as sortRotations leaves it, identical
// rotations included.  scratch holds period entries.  Counts no work, so it
// suits only an attempt that cannot give up.  Returns how many comparisons
// of identical rotations walked their rank tags and how many pairs of tags
// they read.
struct PeriodicReplayReads {
    int64_t walks;
    int64_t tagsRead;
};
PeriodicReplayReads sortPeriodicRotations(BlockSort *s, const int32_t *classRank, int32_t period, int32_t *scratch);

// Exchanges entries i + k and j + k for k = 0 .. count - 1; the runs do not
// overlap.
void swapRuns(int32_t *sortedPositions, int32_t i, int32_t j, int32_t count);

// The middle one of three byte values.
uint8_t medianOfThree(uint8_t a, uint8_t b, uint8_t c);

}  // namespace kelvo
