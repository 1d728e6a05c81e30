// The two uses of the step-by-step procedure: the plain reference attempt,
// and the replay of the procedure on a periodic block by known ranks.

#include <algorithm>

#include "sort/faithful_sort.h"
#include "sort/sort.h"

namespace kelvo {

namespace {

// Saturating, as the fast comparison's count is.
inline void addWork(int32_t &workCount, int64_t units) {
    const int64_t total = workCount + units;
    workCount = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

struct PlainGreater {
    BlockSort *s;
    bool operator()(int32_t x1, int32_t x2) {
        return plainRotationGreater(s->blockBytes, s->rankTags, s->blockLength, s->workCount, x1, x2);
    }
    void tagsChanged() {}
};

// Rotations of a periodic block compare as their classes (position modulo
// the period) do, except two of one class: those are identical, and the
// byte-by-byte comparison then decides by the first position, from the
// seventh on and around the whole block, where their rank tags differ.
//
// Two such rotations lie a multiple of the period apart, so at every
// position they read the tags of two copies of one class.  A column of the
// period (the positions of one class) whose copies all carry the same tag
// can never decide; the walk visits only the other columns, which are
// listed once per change of the tags.  A column of a group ranked without
// a shift decides at once, as its copies' ranks all differ; only columns
// of groups of more than 65534 rotations, whose ranks are shifted, can
// leave two copies equal and send the walk on.
struct PeriodicGreater {
    const BlockSort *s;
    const int32_t *classRank;
    int32_t period;
    int32_t *columns;  // the columns whose copies' tags differ, ascending
    int32_t columnCount = 0;
    PeriodicReplayReads reads{};
    bool anyTags = false;
    bool tagsChecked = true;

    void tagsChanged() {
        anyTags = true;
        tagsChecked = false;
    }

    // columns[0..period-1] first flags each column, then lists the flagged.
    // The tags are compared with those a period on in long equal stretches,
    // which most blocks are throughout.
    void listColumns() {
        const int32_t n = s->blockLength;
        const uint16_t *t = s->rankTags;
        tagsChecked = true;
        columnCount = 0;
        const uint16_t *end = t + n - period;
        const uint16_t *at = std::mismatch(t, end, t + period).first;
        if (at == end) return;
        std::fill(columns, columns + period, 0);
        while (at != end) {
            columns[(at - t) % period] = 1;
            at = std::mismatch(at + 1, end, at + 1 + period).first;
        }
        for (int32_t q = 0; q < period; q++)
            if (columns[q] != 0) columns[columnCount++] = q;
    }

    bool operator()(int32_t x1, int32_t x2) {
        const int32_t r1 = classRank[x1 % period], r2 = classRank[x2 % period];
        if (r1 != r2) return r1 > r2;
        if (!anyTags) return false;
        if (!tagsChecked) listColumns();
        if (columnCount == 0) return false;
        const int32_t n = s->blockLength;
        const uint16_t *t = s->rankTags;
        const int32_t y1 = (x1 + 6) % n, y2 = (x2 + 6) % n;
        const int32_t first = y1 % period;
        reads.walks++;
        // The walk covers offsets 0 to n - 1 from y1 and y2; a listed column
        // q is met at offset q - first, and again one period later each lap.
        int32_t k = static_cast<int32_t>(std::lower_bound(columns, columns + columnCount, first) - columns);
        int32_t lap = 0;
        if (k == columnCount) k = 0, lap = period;
        for (;;) {
            const int32_t offset = columns[k] - first + lap;
            if (offset >= n) return false;
            int32_t p1 = y1 + offset, p2 = y2 + offset;
            if (p1 >= n) p1 -= n;
            if (p2 >= n) p2 -= n;
            reads.tagsRead++;
            if (t[p1] != t[p2]) return t[p1] > t[p2];
            if (++k == columnCount) k = 0, lap += period;
        }
    }
};

}  // namespace

bool plainRotationGreater(const uint8_t *b, const uint16_t *t, int32_t n, int32_t &workCount,
                          int32_t x1, int32_t x2) {
    for (int k = 0; k < 6; k++)
        if (b[x1 + k] != b[x2 + k]) return b[x1 + k] > b[x2 + k];
    int32_t p1 = x1 + 6, p2 = x2 + 6, remaining = n;
    int64_t work = 0;
    for (;;) {
        for (int k = 0; k < 4; k++) {
            if (b[p1 + k] != b[p2 + k]) {
                addWork(workCount, work);
                return b[p1 + k] > b[p2 + k];
            }
            if (t[p1 + k] != t[p2 + k]) {
                addWork(workCount, work);
                return t[p1 + k] > t[p2 + k];
            }
        }
        p1 += 4;
        p2 += 4;
        if (p1 >= n) p1 -= n;
        if (p2 >= n) p2 -= n;
        remaining -= 4;
        work++;
        if (remaining < 0) {
            addWork(workCount, work);
            return false;
        }
    }
}

SortOperations sortRotationsPlain(BlockSort *s) {
    PlainGreater greater{s};
    faithful::Procedure<PlainGreater> procedure{s, greater};
    procedure.run();
    return procedure.operations;
}

void simpleSortPlain(BlockSort *s, int32_t lo, int32_t hi, int32_t d) {
    PlainGreater greater{s};
    faithful::Procedure<PlainGreater> procedure{s, greater};
    procedure.simpleSort(lo, hi, d);
}

PeriodicReplayReads sortPeriodicRotations(BlockSort *s, const int32_t *classRank, int32_t period, int32_t *scratch) {
    PeriodicGreater greater{s, classRank, period, scratch};
    faithful::Procedure<PeriodicGreater> procedure{s, greater};
    procedure.run();
    return greater.reads;
}

}  // namespace kelvo
