// The sorting procedure written out step by step, with the comparison of
// two rotations as a parameter.  With the byte-by-byte comparison it is the
// plain reference that the fast paths must match in order and work count;
// with a comparison by known ranks it replays the procedure on a periodic
// block, whose identical rotations end up in whatever order the procedure
// leaves them, in time that does not grow with how much they share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/internal_error.h"
#include "sort/sort.h"

namespace kelvo::faithful {

// Greater is called as greater(x1, x2) with positions up to n + 19 and
// adds any work it counts to the attempt's count; greater.tagsChanged() is
// called whenever rank tags are set.
template <typename Greater>
struct Procedure {
    BlockSort *s;
    // Held by reference, so whatever the comparison gathers stays with the caller after the run:
    // sortPeriodicRotations reads its counts that way.
    Greater &greater;
    SortOperations operations{};

    // With abortAllowed other than 1 the sort runs to its end however large the count grows.
    bool overBudget() const { return s->workCount > s->workBudget && s->abortAllowed == 1; }

    // Shell sort of entries lo to hi whose rotations already agree in their first d bytes. A
    // return over budget comes only after the held entry is stored, so the range still contains
    // each of its positions once.
    void simpleSort(int32_t lo, int32_t hi, int32_t d) {
        const int32_t count = hi - lo + 1;
        if (count < 2) return;
        int32_t *sp = s->sortedPositions;
        int hp = 0;
        while (shellIncrements[hp + 1] < count) hp++;
        for (; hp >= 0; hp--) {
            const int32_t h = shellIncrements[hp];
            int insertions = 0;
            for (int32_t i = lo + h; i <= hi; i++) {
                const int32_t v = sp[i];
                int32_t j = i;
                // Counts the comparison that ends the loop too. An entry moves only past strictly
                // greater ones, so two that compare equal stay put.
                while (operations.comparisons++, greater(sp[j - h] + d, v + d)) {
                    sp[j] = sp[j - h];
                    j -= h;
                    // Another step would compare with an entry below lo: with lo = 10 and h = 4, j
                    // = 13 would reach back to 9.
                    if (j <= lo + h - 1) break;
                }
                sp[j] = v;
                // The spacing of these checks decides where an attempt gives up, and so the work
                // count it ends with. The counter restarts with each increment.
                if (++insertions == 3) {
                    insertions = 0;
                    if (overBudget()) return;
                }
            }
        }
    }

    void quicksort(int32_t lo0, int32_t hi0, int32_t d0) {
        struct Range {
            int32_t lo, hi, d;
        };
        // A round that starts with QUICKSORT_STACK_LIMIT - 1 ranges takes one and adds up to
        // three, which fills the extra slot exactly.
        Range stack[QUICKSORT_STACK_LIMIT + 1];
        int pending = 0;
        int32_t *sp = s->sortedPositions;
        const uint8_t *b = s->blockBytes;
        stack[pending++] = {lo0, hi0, d0};
        while (pending > 0) {
            if (pending >= QUICKSORT_STACK_LIMIT) reportInternalError(1001);
            const Range r = stack[--pending];
            const int32_t lo = r.lo, hi = r.hi, d = r.d;
            if (hi - lo < QUICKSORT_SMALL_RANGE || d > QUICKSORT_DEPTH_LIMIT) {
                simpleSort(lo, hi, d);
                if (overBudget()) return;
                continue;
            }
            const int32_t med = medianOfThree(b[sp[lo] + d], b[sp[hi] + d], b[sp[(lo + hi) / 2] + d]);
            operations.partitions++;
            operations.partitioned += hi - lo + 1;
            // Throughout the split, [lo, ltLo) and (gtHi, hi] hold entries equal to med, [ltLo,
            // unLo) smaller ones, (unHi, gtHi] greater ones, and [unLo, unHi] those not yet looked
            // at.
            int32_t ltLo = lo, unLo = lo, gtHi = hi, unHi = hi;
            for (;;) {
                while (unLo <= unHi) {
                    const int32_t c = b[sp[unLo] + d];
                    if (c == med) {
                        std::swap(sp[unLo], sp[ltLo]);
                        ltLo++;
                        unLo++;
                        continue;
                    }
                    if (c > med) break;
                    unLo++;
                }
                while (unLo <= unHi) {
                    const int32_t c = b[sp[unHi] + d];
                    if (c == med) {
                        std::swap(sp[unHi], sp[gtHi]);
                        gtHi--;
                        unHi--;
                        continue;
                    }
                    if (c < med) break;
                    unHi--;
                }
                if (unLo > unHi) break;
                std::swap(sp[unLo], sp[unHi]);
                unLo++;
                unHi--;
            }
            // Every entry equalled med, so there is nothing to split and the whole range moves on
            // to the next byte.
            if (gtHi < ltLo) {
                stack[pending++] = {lo, hi, d + 1};
                continue;
            }
            // Moves the equal entries from both ends to the middle, swapping only the shorter
            // length. With lo = 0, ltLo = 2 and unLo = 7, entries 0-1 trade with 5-6, which leaves
            // the smaller ones in 0-4 and makes m1 = 4.
            int32_t k = std::min(ltLo - lo, unLo - ltLo);
            swapRuns(sp, lo, unLo - k, k);
            k = std::min(hi - gtHi, gtHi - unHi);
            swapRuns(sp, unLo, hi - k + 1, k);
            const int32_t m1 = lo + (unLo - ltLo) - 1;
            const int32_t m2 = hi - (gtHi - unHi) + 1;
            // The last range pushed is taken first, so the greater part is sorted before the equal
            // and smaller ones. This order affects the work count when an attempt is cut short.
            // The outer two ranges may be empty.
            stack[pending++] = {lo, m1, d};
            stack[pending++] = {m1 + 1, m2 - 1, d + 1};
            stack[pending++] = {m2, hi, d};
        }
    }

    int32_t start(int32_t k) const { return s->pairBuckets[k] & BUCKET_START_MASK; }
    int32_t before(int32_t p) const { return p == 0 ? s->blockLength - 1 : p - 1; }

    // Finishes one group per round in separate passes: its other buckets, then its own bucket (g,
    // g), then its tags, then the buckets (c, g). The last two need the whole group in order.
    void sortLarge() {
        const int32_t n = s->blockLength;
        const uint8_t *b = s->blockBytes;
        int32_t *pb = s->pairBuckets;
        int32_t *sp = s->sortedPositions;
        uint16_t *t = s->rankTags;
        uint8_t groupDone[256] = {};
        int32_t groupOrder[256];
        int32_t sortedCount = 0;

        if (s->verbosity >= 4) std::fprintf(stderr, "        bucket sorting ...\n");
        placeIntoBuckets(s);

        // Takes plain differences of bucket starts, so it must run before any sorted flag is set
        // in them.
        orderGroups(pb, groupOrder);

        for (int i = 0; i < 256; i++) {
            const int32_t g = groupOrder[i];
            for (int32_t c = 0; c < 256; c++) {
                if (c == g) continue;
                const int32_t k = 256 * g + c;
                // The flag is already set when group c finished earlier and laid out this bucket.
                if ((pb[k] & BUCKET_SORTED_FLAG) == 0) {
                    const int32_t lo = start(k), hi = start(k + 1) - 1;
                    if (hi > lo) {
                        if (s->verbosity >= 4)
                            std::fprintf(stderr, "        qsort [0x%x, 0x%x]   done %d   this %d\n", g, c,
                                         sortedCount, hi - lo + 1);
                        quicksort(lo, hi, 2);
                        sortedCount += hi - lo + 1;
                        if (overBudget()) return;
                    }
                }
                pb[k] |= BUCKET_SORTED_FLAG;
            }

            // put grows as the loop runs, so entries just stored are read in turn. In a block of
            // one repeated byte neither walk has an entry to start from, and the bucket keeps the
            // descending positions placeIntoBuckets gave it.
            int32_t put = start(256 * g + g);
            for (int32_t k = start(256 * g); k < put; k++) {
                const int32_t p = before(sp[k]);
                if (b[p] == g) sp[put++] = p;
            }
            // The same from above: for bytes "aaab" at 5 to 8, entry 7 of bucket (a, b) places 6,
            // and reading 6 places 5.
            put = start(256 * g + g + 1) - 1;
            for (int32_t k = start(256 * (g + 1)) - 1; k > put; k--) {
                const int32_t p = before(sp[k]);
                if (b[p] == g) sp[put--] = p;
            }
            pb[256 * g + g] |= BUCKET_SORTED_FLAG;
            // Set before the copying pass below, which then leaves this group's entries alone
            // while it reads them.
            groupDone[g] = 1;

            // After the last group no comparisons remain for tags to shorten.
            if (i < 255) {
                const int32_t first = start(256 * g);
                const int32_t size = start(256 * (g + 1)) - first;
                // A group of 100000 gets shift 1: its tags run from 0 to 49999, and two
                // neighbouring ranks share each one.
                int shift = 0;
                while ((size >> shift) > 65534) shift++;
                for (int32_t j = 0; j < size; j++) {
                    const int32_t p = sp[first + j];
                    const uint16_t tag = static_cast<uint16_t>(j >> shift);
                    t[p] = tag;
                    if (p < WRAP_COPY_LENGTH) t[p + n] = tag;
                }
                if (((size - 1) >> shift) > 65535) reportInternalError(1002);
                if (size > 0) greater.tagsChanged();
            }

            int32_t cursor[256];
            // Reading the group in ascending order fills each bucket (c, g) in ascending order as
            // well.
            for (int c = 0; c < 256; c++) cursor[c] = start(256 * c + g);
            for (int32_t j = start(256 * g); j < start(256 * (g + 1)); j++) {
                const int32_t p = before(sp[j]);
                const int32_t c = b[p];
                if (groupDone[c] == 0) sp[cursor[c]++] = p;
            }
            for (int c = 0; c < 256; c++) pb[256 * c + g] |= BUCKET_SORTED_FLAG;
        }

        if (s->verbosity >= 4)
            std::fprintf(stderr, "        %d pointers, %d sorted, %d scanned\n", n, sortedCount,
                         n - sortedCount);
    }

    // One attempt: what sortRotations does.
    void run() {
        const int32_t n = s->blockLength;
        uint8_t *b = s->blockBytes;
        if (s->verbosity >= 4) std::fprintf(stderr, "        sort initialise ...\n");
        // The modulo matters for blocks shorter than the copy, which then repeat more than once.
        for (int32_t j = 0; j < WRAP_COPY_LENGTH; j++) b[n + j] = b[j % n];
        // Equal tags decide nothing, so until a group is finished the bytes alone order the
        // rotations.
        std::memset(s->rankTags, 0, sizeof(uint16_t) * (static_cast<size_t>(n) + WRAP_COPY_LENGTH));
        if (n <= SMALL_BLOCK_LIMIT) {
            if (s->verbosity >= 4) std::fprintf(stderr, "        simpleSort ...\n");
            for (int32_t i = 0; i < n; i++) s->sortedPositions[i] = i;
            simpleSort(0, n - 1, 0);
            if (s->verbosity >= 4) std::fprintf(stderr, "        simpleSort done.\n");
        } else {
            sortLarge();
        }
    }
};

}  // namespace kelvo::faithful
