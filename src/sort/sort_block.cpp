// The sort driver: one attempt under a budget proportional to the block
// length, and, when that attempt costs more, a second one over the
// randomised block that is never abandoned.  Randomising breaks up the long
// repeats that make the comparisons expensive.

#include <cstdio>

#include "common/simd.h"
#if KELVO_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "sort/sort.h"
#include "common/hooks.h"
#include "common/internal_error.h"
#include "common/randomise.h"

namespace kelvo {

namespace {

// A one-byte block has n - 1 = 0; its ratio is shown as 0 rather than 0 / 0.
double workRatio(int32_t workCount, int32_t n) {
    return n > 1 ? static_cast<double>(workCount) / static_cast<double>(n - 1) : 0.0;
}

// The index of the first entry equal to 0, or -1; sixteen entries per step.
int32_t firstZeroEntry(const int32_t *sp, int32_t n) {
    int32_t i = 0;
#if KELVO_HAVE_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i *v = reinterpret_cast<const __m128i *>(sp + i);
        const __m128i a = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
        const __m128i b = _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3));
        // Entries are below 2^21, so saturation keeps every nonzero one nonzero.
        const unsigned zeros =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero)));
        if (zeros != 0) break;
    }
#endif
    for (; i < n; i++)
        if (sp[i] == 0) return i;
    return -1;
}

// The stream's rank area, obtained once through its hooks when a block
// first needs it; null when it cannot be had.
int32_t *rotationRanksOf(BlockSort *s) {
    if (s->rotationRanks == nullptr && s->hooks != nullptr && s->rankCapacity >= s->blockLength)
        s->rotationRanks = static_cast<int32_t *>(
            streamAlloc(s->hooks, rotationRanksBytes(s->rankCapacity)));
    return s->rotationRanks;
}

// Work units per block byte that the procedure itself may spend on a
// randomised block before the methods bounded on every block take over.
// Randomising mostly breaks the long repeats up, and the procedure is then
// the fastest way to the order; a block built to stay repetitive costs this
// much more.  Randomised blocks of machine tables take up to about 80.
constexpr int32_t RANDOMISED_TRY_FACTOR = 100;

// The attempt after randomising, which never gives up: a try of the
// procedure under RANDOMISED_TRY_FACTOR, which ends exactly as an attempt
// without a budget when its count stays within it, else the bounded ones.
void sortRandomisedAttempt(BlockSort *s) {
    const int32_t n = s->blockLength;
    s->workCount = 0;
    s->workBudget = RANDOMISED_TRY_FACTOR * (n - 1);
    s->abortAllowed = 1;
    sortRotations(s);
    const bool tried = s->workCount <= s->workBudget;
    s->workBudget = 0;
    s->abortAllowed = 0;
    if (tried) return;
    s->workCount = 0;
    if (!sortRandomisedBlock(s)) sortRotations(s);
}

}  // namespace

bool sortRandomisedBlock(BlockSort *s) {
    int32_t *ranks = rotationRanksOf(s);
    if (ranks == nullptr) return false;
    const int32_t n = s->blockLength;
    uint8_t *b = s->blockBytes;
    for (int32_t j = 0; j < WRAP_COPY_LENGTH; j++) b[n + j] = b[j % n];
    const int32_t period = primitivePeriod(b, n, ranks);
    if (period == n) {
        if (s->verbosity >= 4) std::fprintf(stderr, "        sort initialise ...\n");
        sortDistinctRotations(b, n, s->sortedPositions, ranks, s->pairBuckets);
        return true;
    }
    // The rotations of one class are identical; the procedure itself
    // decides their order, replayed with the classes' ranks.
    sortDistinctRotations(b, period, s->sortedPositions, ranks, s->pairBuckets);
    // The period divides n and is below it, so ranks has room past the
    // classes' ranks for the replay's scratch.
    sortPeriodicRotations(s, ranks, period, ranks + period);
    return true;
}

void randomiseBlock(BlockSort *s) {
    const int32_t n = s->blockLength;
    uint8_t *b = s->blockBytes;
    int32_t flipCountdown, flipTableIndex;
    resetFlipSequence(flipCountdown, flipTableIndex);
    for (int c = 0; c < 256; c++) s->byteUsed[c] = 0;
    for (int32_t i = 0; i < n; i++) {
        b[i] ^= static_cast<uint8_t>(nextFlipMask(flipCountdown, flipTableIndex));
        s->byteUsed[b[i]] = 1;
    }
}

namespace {

// The driver, with the fast attempts or with the plain procedure for both.
void driveAttempts(BlockSort *s, bool plain) {
    const int32_t n = s->blockLength;

    s->workCount = 0;
    s->workBudget = s->workLimitFactor * (n - 1);
    s->randomisedFlag = 0;
    s->abortAllowed = 1;

    if (plain)
        sortRotationsPlain(s);
    else
        sortRotations(s);

    if (s->verbosity >= 3)
        std::fprintf(stderr, "      %d work, %d block, ratio %5.2f\n", s->workCount, n - 1,
                     workRatio(s->workCount, n));

    if (s->workCount > s->workBudget && s->abortAllowed == 1) {
        if (s->verbosity >= 2) std::fprintf(stderr, "    sorting aborted; randomising block\n");
        randomiseBlock(s);
        s->workCount = 0;
        s->workBudget = 0;
        s->randomisedFlag = 1;
        if (plain) {
            s->abortAllowed = 0;
            sortRotationsPlain(s);
        } else {
            sortRandomisedAttempt(s);
        }
        if (s->verbosity >= 3)
            std::fprintf(stderr, "      %d work, %d block, ratio %f\n", s->workCount, n - 1,
                         workRatio(s->workCount, n));
    }

    s->originPosition = firstZeroEntry(s->sortedPositions, n);
    if (s->originPosition == -1) reportInternalError(1003);
}

}  // namespace

void sortBlock(BlockSort *s) { driveAttempts(s, false); }

void sortBlockPlain(BlockSort *s) { driveAttempts(s, true); }

}  // namespace kelvo
