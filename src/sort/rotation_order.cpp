// The ascending order of the rotations of a block whose rotations are all
// distinct, by prefix doubling over cyclic ranks: rotations are first put
// in buckets by two bytes, then every group of rotations that still share
// their first h bytes is split by the rank of the rotation h bytes on,
// which orders them by 2h bytes.  Groups already split down to one rotation
// are skipped as runs, so repetitive blocks cost about log n rounds over
// the rotations that still tie and ordinary ones a few rounds in all.
//
// The order of distinct rotations is unique, so this gives exactly what the
// bucket sort and its comparisons give, in time near n log n whatever the
// bytes, where those comparisons can take time near n per pair.

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/internal_error.h"
#include "sort/sort.h"

namespace kelvo {

int32_t primitivePeriod(const uint8_t *block, int32_t n, int32_t *scratch) {
    // scratch[i] is the length of the longest proper border of block[0..i].
    int32_t *border = scratch;
    border[0] = 0;
    for (int32_t i = 1; i < n; i++) {
        int32_t k = border[i - 1];
        while (k > 0 && block[i] != block[k]) k = border[k - 1];
        if (block[i] == block[k]) k++;
        border[i] = k;
    }
    const int32_t period = n - border[n - 1];
    return n % period == 0 ? period : n;
}

namespace {

// Larsson and Sadakane's splitting of groups, over cyclic positions.
// order holds the rotations; a run of rotations already in final place is
// marked by its negated length at its first entry.  rank[x] is the index
// of the last entry of the group that holds rotation x.
struct Doubling {
    int32_t *order;
    int32_t *rank;
    int32_t n;
    int32_t h;

    int32_t key(int32_t x) const {
        int32_t y = x + h;
        if (y >= n) y -= n;
        return rank[y];
    }

    // Entries [lo, hi] form one group whose ranks are now final for h.
    void updateGroup(int32_t lo, int32_t hi) {
        for (int32_t i = lo; i <= hi; i++) rank[order[i]] = hi;
        if (lo == hi) order[lo] = -1;
    }

    // Small groups: repeated selection of the smallest key.
    void selectSplit(int32_t lo, int32_t count) {
        int32_t end = lo + count;
        while (lo < end) {
            int32_t smallest = key(order[lo]);
            int32_t equal = lo + 1;
            for (int32_t i = lo + 1; i < end; i++) {
                const int32_t f = key(order[i]);
                if (f < smallest) {
                    smallest = f;
                    const int32_t t = order[i];
                    order[i] = order[lo];
                    order[lo] = t;
                    equal = lo + 1;
                } else if (f == smallest) {
                    const int32_t t = order[i];
                    order[i] = order[equal];
                    order[equal] = t;
                    equal++;
                }
            }
            updateGroup(lo, equal - 1);
            lo = equal;
        }
    }

    int32_t pivot(int32_t lo, int32_t count) {
        auto median = [&](int32_t a, int32_t b, int32_t c) {
            const int32_t ka = key(order[a]), kb = key(order[b]), kc = key(order[c]);
            if (ka < kb) return kb < kc ? kb : (ka < kc ? kc : ka);
            return ka < kc ? ka : (kb < kc ? kc : kb);
        };
        const int32_t mid = lo + count / 2, last = lo + count - 1;
        if (count < 40) return median(lo, mid, last);
        const int32_t step = count / 8;
        // Median of the medians of three spread triples.
        const int32_t a = median(lo, lo + step, lo + 2 * step);
        const int32_t b = median(mid - step, mid, mid + step);
        const int32_t c = median(last - 2 * step, last - step, last);
        if (a < b) return b < c ? b : (a < c ? c : a);
        return a < c ? a : (b < c ? c : b);
    }

    // Three-way split of entries [lo, lo + count) by key; each of the three
    // parts becomes a group or is split again.  Parts are given their ranks
    // from left to right: a rank not yet refined is the group's last index,
    // above every refined one, so a key read at any point orders its
    // rotation correctly against those already refined.  The lower part is
    // therefore split by a recursive call before the middle one is ranked,
    // and the upper part in the loop.  Pivots are medians of samples; a
    // range split more often than twice the logarithm of its size without
    // getting below it is split at its median key, found by a selection
    // pass, which keeps the recursion within a few times log2 n levels.
    void split(int32_t lo, int32_t count, int splitsLeft) {
        while (count > 0) {
            if (count < 7) {
                selectSplit(lo, count);
                return;
            }
            int32_t v;
            if (splitsLeft-- <= 0) {
                int32_t *first = order + lo;
                std::nth_element(first, first + count / 2, first + count,
                                 [&](int32_t x, int32_t y) { return key(x) < key(y); });
                v = key(first[count / 2]);
            } else {
                v = pivot(lo, count);
            }
            int32_t a = lo, b = lo, c = lo + count - 1, d = lo + count - 1;
            for (;;) {
                int32_t f;
                while (b <= c && (f = key(order[b])) <= v) {
                    if (f == v) std::swap(order[a++], order[b]);
                    b++;
                }
                while (c >= b && (f = key(order[c])) >= v) {
                    if (f == v) std::swap(order[c], order[d--]);
                    c--;
                }
                if (b > c) break;
                std::swap(order[b++], order[c--]);
            }
            const int32_t end = lo + count;
            int32_t s = std::min(a - lo, b - a);
            for (int32_t l = lo, m = b - s; s > 0; s--) std::swap(order[l++], order[m++]);
            s = std::min(d - c, end - d - 1);
            for (int32_t l = b, m = end - s; s > 0; s--) std::swap(order[l++], order[m++]);
            const int32_t less = b - a, greater = d - c;
            if (less > 0) split(lo, less, splitsLeft);
            updateGroup(lo + less, end - greater - 1);
            lo = end - greater;
            count = greater;
        }
    }
};

}  // namespace

void sortDistinctRotations(const uint8_t *block, int32_t n, int32_t *order, int32_t *rank,
                           int32_t *pairBuckets) {
    if (n == 1) {
        order[0] = 0;
        rank[0] = 0;
        return;
    }
    // Buckets by the first two bytes (block[n] repeats block[0]).
    int32_t *count = pairBuckets;
    std::memset(count, 0, sizeof(int32_t) * 65537);
    for (int32_t p = 0; p < n; p++) count[((block[p] << 8) | block[p + 1]) + 1]++;
    for (int32_t k = 1; k <= 65536; k++) count[k] += count[k - 1];
    for (int32_t p = 0; p < n; p++) order[count[(block[p] << 8) | block[p + 1]]++] = p;
    // count[k] is now the end of bucket k.
    for (int32_t p = 0; p < n; p++) rank[p] = count[(block[p] << 8) | block[p + 1]] - 1;
    for (int32_t i = 0; i < n;) {
        const int32_t last = rank[order[i]];
        if (last == i) order[i] = -1;
        i = last + 1;
    }

    Doubling dbl{order, rank, n, 2};
    while (order[0] > -n) {
        int32_t i = 0, sortedRun = 0;
        while (i < n) {
            const int32_t x = order[i];
            if (x < 0) {
                i -= x;
                sortedRun += x;
                continue;
            }
            if (sortedRun != 0) {
                order[i + sortedRun] = sortedRun;
                sortedRun = 0;
            }
            // Distinct rotations differ within n bytes, so a group still
            // tied at h >= n would hold two identical ones.
            if (dbl.h >= n) reportInternalError(1003);
            const int32_t groupEnd = rank[x] + 1;
            dbl.split(i, groupEnd - i, 2 * (32 - std::countl_zero(static_cast<uint32_t>(groupEnd - i))));
            i = groupEnd;
        }
        if (sortedRun != 0) order[i + sortedRun] = sortedRun;
        // All rotations are distinct, so 2h >= n settles every group.
        dbl.h *= 2;
    }
    for (int32_t x = 0; x < n; x++) order[rank[x]] = x;
}

}  // namespace kelvo
