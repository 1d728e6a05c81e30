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
// The tags of one class's rotations often stay all equal (no group tagged
// yet, or every tag repeating with the period), which is settled once per
// change of the tags rather than per comparison.
struct PeriodicGreater {
    const BlockSort *s;
    const int32_t *classRank;
    int32_t period;
    bool anyTags = false;
    bool tagsChecked = true;
    bool tagsRepeat = true;

    void tagsChanged() {
        anyTags = true;
        tagsChecked = false;
    }

    bool operator()(int32_t x1, int32_t x2) {
        const int32_t r1 = classRank[x1 % period], r2 = classRank[x2 % period];
        if (r1 != r2) return r1 > r2;
        if (!anyTags) return false;
        const int32_t n = s->blockLength;
        const uint16_t *t = s->rankTags;
        if (!tagsChecked) {
            tagsRepeat = std::equal(t, t + n - period, t + period);
            tagsChecked = true;
        }
        if (tagsRepeat) return false;
        int32_t y1 = (x1 + 6) % n, y2 = (x2 + 6) % n;
        for (int32_t left = n; left > 0;) {
            const int32_t run = std::min({left, n - y1, n - y2});
            const auto at = std::mismatch(t + y1, t + y1 + run, t + y2);
            if (at.first != t + y1 + run) return *at.first > *at.second;
            y1 += run;
            y2 += run;
            if (y1 == n) y1 = 0;
            if (y2 == n) y2 = 0;
            left -= run;
        }
        return false;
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

void sortRotationsPlain(BlockSort *s) {
    PlainGreater greater{s};
    faithful::Procedure<PlainGreater> procedure{s, greater};
    procedure.run();
}

void simpleSortPlain(BlockSort *s, int32_t lo, int32_t hi, int32_t d) {
    PlainGreater greater{s};
    faithful::Procedure<PlainGreater> procedure{s, greater};
    procedure.simpleSort(lo, hi, d);
}

void sortPeriodicRotations(BlockSort *s, const int32_t *classRank, int32_t period) {
    PeriodicGreater greater{s, classRank, period};
    faithful::Procedure<PeriodicGreater> procedure{s, greater};
    procedure.run();
}

}  // namespace kelvo
