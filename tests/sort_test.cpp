// Block sorting: the rotation order against a plain sort of all rotations,
// the work accounting that decides randomisation, and the diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <array>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sort/sort.h"
#include "common/randomise.h"

using namespace kelvo;

namespace {

using Bytes = std::vector<uint8_t>;

// A sort record with its areas sized as a stream of the given capacity
// would have them.
struct SortFixture {
    explicit SortFixture(int32_t capacity)
        : blockBytes(static_cast<size_t>(capacity) + 20),
          rankTags(static_cast<size_t>(capacity) + 20),
          sortedPositions(static_cast<size_t>(capacity)),
          pairBuckets(65537) {
        s.blockBytes = blockBytes.data();
        s.rankTags = rankTags.data();
        s.sortedPositions = sortedPositions.data();
        s.pairBuckets = pairBuckets.data();
        s.byteUsed = byteUsed;
    }
    SortFixture(const SortFixture &) = delete;
    SortFixture &operator=(const SortFixture &) = delete;

    static SortFixture forLevel(int level) { return SortFixture(level * 100000); }

    void load(const Bytes &bytes, int32_t factor = 30, int32_t verbosity = 0) {
        std::copy(bytes.begin(), bytes.end(), blockBytes.begin());
        s.blockLength = static_cast<int32_t>(bytes.size());
        std::fill(std::begin(byteUsed), std::end(byteUsed), 0);
        for (uint8_t c : bytes) byteUsed[c] = 1;
        s.workLimitFactor = factor;
        s.verbosity = verbosity;
    }

    // One attempt that is never abandoned.
    void sortCompletely() {
        s.workCount = 0;
        s.workBudget = 0;
        s.abortAllowed = 0;
        sortRotations(&s);
    }

    Bytes block() const { return Bytes(blockBytes.begin(), blockBytes.begin() + s.blockLength); }
    std::vector<int32_t> positions() const {
        return std::vector<int32_t>(sortedPositions.begin(), sortedPositions.begin() + s.blockLength);
    }

    std::vector<uint8_t> blockBytes;
    std::vector<uint16_t> rankTags;
    std::vector<int32_t> sortedPositions;
    std::vector<int32_t> pairBuckets;
    uint8_t byteUsed[256] = {};
    BlockSort s{};
};

int levelFor(size_t n) { return static_cast<int>(std::max<size_t>(1, (n + 10 + 99999) / 100000)); }

// The plain definition: all rotations, compared byte by byte.
std::vector<int32_t> plainRotationOrder(const Bytes &block) {
    const size_t n = block.size();
    Bytes twice(block);
    twice.insert(twice.end(), block.begin(), block.end());
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return std::memcmp(twice.data() + a, twice.data() + b, n) < 0;
    });
    return order;
}

// Same rotations at every index (identical rotations may stand in any order)
// and every position exactly once.
::testing::AssertionResult agreesWithPlainSort(const Bytes &block, const std::vector<int32_t> &sorted) {
    const size_t n = block.size();
    if (sorted.size() != n) return ::testing::AssertionFailure() << "wrong length";
    std::vector<char> seen(n, 0);
    for (size_t i = 0; i < n; i++) {
        if (sorted[i] < 0 || static_cast<size_t>(sorted[i]) >= n || seen[sorted[i]])
            return ::testing::AssertionFailure() << "not a permutation at index " << i;
        seen[sorted[i]] = 1;
    }
    const std::vector<int32_t> plain = plainRotationOrder(block);
    Bytes twice(block);
    twice.insert(twice.end(), block.begin(), block.end());
    for (size_t i = 0; i < n; i++) {
        if (std::memcmp(twice.data() + sorted[i], twice.data() + plain[i], n) != 0)
            return ::testing::AssertionFailure()
                   << "index " << i << " holds rotation " << sorted[i] << ", expected one equal to "
                   << plain[i];
    }
    return ::testing::AssertionSuccess();
}

Bytes fromText(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes repeated(const Bytes &unit, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; i++) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes randomBytes(size_t n, uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &c : out) c = static_cast<uint8_t>(rng() % alphabet);
    return out;
}

// Words from a small vocabulary with line breaks and the odd repeated
// phrase: long shared contexts, the case the rank tags are for.
Bytes textLike(size_t n, uint32_t seed) {
    static const char *const words[] = {
        "the",    "sort",   "block",   "of",     "rotation", "and",   "int32_t", "return",
        "const",  "for",    "(int i",  "= 0;",   "i < n;",   "i++)",  "{",       "}",
        "static", "inline", "uint8_t", "while",  "if",       "else",  "struct",  "namespace",
        "std::",  "vector", "#include", "<cstdint>", "value", "count", "bucket",  "group"};
    std::mt19937 rng(seed);
    std::string text;
    std::vector<std::string> lines;
    while (text.size() < n) {
        if (!lines.empty() && rng() % 5 == 0) {
            text += lines[rng() % lines.size()];
            continue;
        }
        std::string line;
        const int count = 2 + static_cast<int>(rng() % 8);
        for (int w = 0; w < count; w++) {
            line += words[rng() % (sizeof words / sizeof words[0])];
            line += ' ';
        }
        line += '\n';
        lines.push_back(line);
        text += line;
    }
    text.resize(n);
    return fromText(text);
}

// Runs of equal bytes with count bytes after them, as the run-length stage
// leaves them.
Bytes runCoded(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const uint8_t c = static_cast<uint8_t>('a' + rng() % 4);
        const int len = 1 + static_cast<int>(rng() % 12);
        if (len >= 4) {
            out.insert(out.end(), 4, c);
            out.push_back(static_cast<uint8_t>(len - 4));
        } else {
            out.insert(out.end(), len, c);
        }
    }
    out.resize(n);
    return out;
}

Bytes allByteValues() {
    Bytes out(256);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// A byte that dominates so that its group passes 65534 positions and gets
// shifted, shared rank tags.
Bytes dominatedByOneByte(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &c : out) c = rng() % 10 < 8 ? 'e' : static_cast<uint8_t>('a' + rng() % 6);
    return out;
}

struct BlockCase {
    const char *name;
    Bytes bytes;
};

std::vector<BlockCase> blockCases() {
    const Bytes pattern = {0x61, 0x61, 0x61, 0x61, 0xFB};
    return {
        {"banana", fromText("banana")},
        {"one byte", {0x42}},
        {"two equal", {7, 7}},
        {"two different", {9, 3}},
        {"three", fromText("xyz")},
        {"nineteen", fromText("abracadabra_abraca!")},
        {"all byte values", allByteValues()},
        {"all byte values descending", [] { Bytes b = allByteValues(); std::reverse(b.begin(), b.end()); return b; }()},
        {"period 5 x20", repeated(pattern, 20)},
        {"period 5 x19", repeated(pattern, 19)},
        {"4000 equal", Bytes(4000, 0x61)},
        {"4001 equal", Bytes(4001, 0x61)},
        {"period 2 over 4002", repeated(fromText("ab"), 2001)},
        {"period 7 over 4900", repeated(fromText("kelvo! "), 700)},
        {"random 3999", randomBytes(3999, 1)},
        {"random 4000", randomBytes(4000, 2)},
        {"random 4001", randomBytes(4001, 3)},
        {"random 4002", randomBytes(4002, 4)},
        {"binary alphabet 4000", randomBytes(4000, 5, 2)},
        {"binary alphabet 20000", randomBytes(20000, 6, 2)},
        {"random 100000", randomBytes(100000, 7)},
        {"text 3000", textLike(3000, 8)},
        {"text 60000", textLike(60000, 9)},
        {"run coded 50000", runCoded(50000, 10)},
        {"one dominant byte 90000", dominatedByOneByte(90000, 11)},
        {"text then its copy", [] { Bytes t = textLike(30000, 12); return repeated(t, 2); }()},
    };
}

}  // namespace

// ---------------------------------------------------------------- ordering

TEST(SortRotations, MatchesPlainSortOfAllRotations) {
    for (const BlockCase &c : blockCases()) {
        SCOPED_TRACE(c.name);
        SortFixture f = SortFixture::forLevel(levelFor(c.bytes.size()));
        f.load(c.bytes);
        f.sortCompletely();
        EXPECT_TRUE(agreesWithPlainSort(c.bytes, f.positions()));
        EXPECT_EQ(f.block(), c.bytes) << "an attempt must not change the block";
    }
}

TEST(SortBlock, MatchesPlainSortOfTheBlockItEncodes) {
    for (const BlockCase &c : blockCases()) {
        SCOPED_TRACE(c.name);
        SortFixture f = SortFixture::forLevel(levelFor(c.bytes.size()));
        f.load(c.bytes);
        sortBlock(&f.s);
        const Bytes encoded = f.block();
        if (f.s.randomisedFlag == 0) {
            EXPECT_EQ(encoded, c.bytes);
        }
        EXPECT_TRUE(agreesWithPlainSort(encoded, f.positions()));
        const int32_t n = f.s.blockLength;
        ASSERT_GE(f.s.originPosition, 0);
        ASSERT_LT(f.s.originPosition, n);
        EXPECT_EQ(f.sortedPositions[f.s.originPosition], 0);
        EXPECT_EQ(std::count(f.sortedPositions.begin(), f.sortedPositions.begin() + n, 0), 1);
        for (int32_t j = 0; j < 20; j++)
            EXPECT_EQ(f.blockBytes[n + j], encoded[j % n]) << "spare byte " << j;
    }
}

TEST(SortBlock, LargeTextBlockAtLevelNineCapacity) {
    const Bytes text = textLike(200000, 13);
    SortFixture f = SortFixture::forLevel(9);
    f.load(text);
    sortBlock(&f.s);
    EXPECT_EQ(f.s.randomisedFlag, 0);
    EXPECT_TRUE(agreesWithPlainSort(text, f.positions()));
}

// The stream keeps 30 bytes past every block; the sorter itself may touch
// only 20, so a block that fills its areas exactly must still sort (and
// under AddressSanitizer must not read past them).
TEST(SortRotations, StaysInsideAreasSizedForTheBlockItself) {
    for (const Bytes &bytes : {textLike(4001, 14), randomBytes(3000, 15, 3), Bytes(5000, 0)}) {
        SortFixture f(static_cast<int32_t>(bytes.size()));
        f.load(bytes);
        f.sortCompletely();
        EXPECT_TRUE(agreesWithPlainSort(bytes, f.positions()));
    }
}

TEST(SortRotations, SpareBytesRepeatTheBlock) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(fromText("xyz"));
    f.sortCompletely();
    const std::string spare(f.blockBytes.begin() + 3, f.blockBytes.begin() + 23);
    EXPECT_EQ(spare, "xyzxyzxyzxyzxyzxyzxy");
}

// "ab" repeated: bucket (a, b) holds 2001 identical rotations in placement
// order (decreasing positions).  The quicksort finds every byte equal down to
// depth 11 and hands them to simpleSort, which moves none of them; each of
// its comparisons walks the whole block.  Group b is then filled from the
// predecessors of group a, in the same order.
TEST(SortRotations, IdenticalRotationsInTheBucketPathKeepTheirOrder) {
    const int32_t n = 4002;
    SortFixture f = SortFixture::forLevel(1);
    f.load(repeated(fromText("ab"), n / 2));
    f.sortCompletely();
    std::vector<int32_t> expected;
    for (int32_t p = n - 2; p >= 0; p -= 2) expected.push_back(p);
    for (int32_t p = n - 3; p >= 1; p -= 2) expected.push_back(p);
    expected.push_back(n - 1);
    EXPECT_EQ(f.positions(), expected);
    int64_t comparisons = 0;
    for (int32_t h : {1093, 364, 121, 40, 13, 4, 1}) comparisons += n / 2 - h;
    EXPECT_EQ(f.s.workCount, comparisons * (n / 4 + 1));
}

// ---------------------------------------------------------------- driver

TEST(SortBlock, Banana) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(fromText("banana"));
    sortBlock(&f.s);
    EXPECT_EQ(f.positions(), (std::vector<int32_t>{5, 3, 1, 0, 4, 2}));
    EXPECT_EQ(f.s.originPosition, 3);
    EXPECT_EQ(f.s.workCount, 0);
    EXPECT_EQ(f.s.randomisedFlag, 0);
}

TEST(SortBlock, OneByteBlock) {
    SortFixture f = SortFixture::forLevel(1);
    f.load({0x42}, 30, 3);
    testing::internal::CaptureStderr();
    sortBlock(&f.s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.s.workBudget, 0);
    EXPECT_EQ(f.s.workCount, 0);
    EXPECT_EQ(f.s.randomisedFlag, 0);
    EXPECT_EQ(f.sortedPositions[0], 0);
    EXPECT_EQ(f.s.originPosition, 0);
    EXPECT_EQ(err, "      0 work, 0 block, ratio  0.00\n");
}

// The first attempt's work count, as the driver reports it, against the
// budget of factor 30, and whether the block ended up randomised.
struct WorkCase {
    const char *name;
    Bytes bytes;
    int32_t firstAttemptWork;
    int32_t budget;
    bool randomised;
};

TEST(SortBlock, FirstAttemptWorkDecidesRandomisation) {
    const Bytes pattern = {0x61, 0x61, 0x61, 0x61, 0xFB};
    const WorkCase cases[] = {
        {"pattern x20", repeated(pattern, 20), 2990, 2970, true},
        {"pattern x19", repeated(pattern, 19), 2856, 2820, true},
        {"4000 equal", Bytes(4000, 0x61), 120120, 119970, true},
        {"4001 equal", Bytes(4001, 0x61), 0, 120000, false},
        {"banana", fromText("banana"), 0, 150, false},
    };
    for (const WorkCase &c : cases) {
        SCOPED_TRACE(c.name);
        SortFixture f = SortFixture::forLevel(1);
        f.load(c.bytes, 30, 3);
        testing::internal::CaptureStderr();
        sortBlock(&f.s);
        const std::string err = testing::internal::GetCapturedStderr();
        const int32_t n = f.s.blockLength;
        char first[128];
        std::snprintf(first, sizeof first, "      %d work, %d block, ratio %5.2f\n", c.firstAttemptWork,
                      n - 1, static_cast<double>(c.firstAttemptWork) / (n - 1));
        EXPECT_EQ(err.substr(0, std::strlen(first)), first);
        EXPECT_EQ(f.s.randomisedFlag, c.randomised ? 1 : 0);
        if (c.randomised) {
            EXPECT_EQ(f.s.workBudget, 0);
            EXPECT_EQ(f.s.abortAllowed, 0);
        } else {
            EXPECT_EQ(f.s.workBudget, c.budget);
            EXPECT_EQ(f.s.workCount, c.firstAttemptWork);
            EXPECT_EQ(err, first);
        }
        EXPECT_TRUE(agreesWithPlainSort(f.block(), f.positions()));
    }
}

TEST(SortBlock, FourThousandAndOneEqualBytesKeepPlacementOrder) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(Bytes(4001, 0x61));
    sortBlock(&f.s);
    std::vector<int32_t> descending(4001);
    for (int32_t i = 0; i < 4001; i++) descending[i] = 4000 - i;
    EXPECT_EQ(f.positions(), descending);
    EXPECT_EQ(f.s.originPosition, 4000);
    EXPECT_EQ(f.s.workCount, 0);
    EXPECT_EQ(f.s.randomisedFlag, 0);
}

// The work of a first attempt that runs to the end.
int32_t completeWork(const Bytes &bytes) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(bytes);
    f.sortCompletely();
    return f.s.workCount;
}

TEST(SortBlock, BudgetEqualToWorkIsEnoughAndOneUnitLessIsNot) {
    // Among short periodic blocks, take every one whose complete work is a
    // multiple of n - 1 (a factor gives a budget equal to the work) or one
    // unit over such a multiple (the budget falls one unit short).
    int equalCases = 0, oneOverCases = 0;
    for (int32_t n = 2; n <= 60; n++) {
        for (const Bytes &bytes : {Bytes(n, 0x55), repeated(fromText("ab"), n / 2 + 1)}) {
            const int32_t len = static_cast<int32_t>(bytes.size());
            const int32_t work = completeWork(bytes);
            const int32_t factor = work / (len - 1);
            const int32_t over = work - factor * (len - 1);
            if (factor < 1 || factor > 250 || over > 1) continue;
            SCOPED_TRACE(testing::Message() << "n " << len << " work " << work << " factor " << factor);
            SortFixture f = SortFixture::forLevel(1);
            f.load(bytes, factor);
            sortBlock(&f.s);
            if (over == 0) {
                equalCases++;
                EXPECT_EQ(f.s.randomisedFlag, 0);
                EXPECT_EQ(f.s.workCount, f.s.workBudget);
            } else {
                oneOverCases++;
                EXPECT_EQ(f.s.randomisedFlag, 1);
            }
        }
    }
    EXPECT_GE(equalCases, 3);
    EXPECT_GE(oneOverCases, 2);
}

TEST(SortBlock, RandomisedBlockFollowsSequenceAndRebuildsByteUsed) {
    // Position 290 is the first one the sequence flips: 'A' there turns into
    // '@', so one value disappears and another appears.
    Bytes bytes(4000, 0x61);
    const int32_t firstFlip = randomisationTable[0] - 2;
    bytes[firstFlip] = 'A';
    SortFixture f = SortFixture::forLevel(1);
    f.load(bytes);
    sortBlock(&f.s);
    ASSERT_EQ(f.s.randomisedFlag, 1);

    Bytes expected = bytes;
    int32_t countdown, index;
    resetFlipSequence(countdown, index);
    for (auto &c : expected) c ^= static_cast<uint8_t>(nextFlipMask(countdown, index));
    EXPECT_EQ(f.block(), expected);
    EXPECT_EQ(f.blockBytes[firstFlip], '@');

    uint8_t used[256] = {};
    for (uint8_t c : expected) used[c] = 1;
    for (int c = 0; c < 256; c++) EXPECT_EQ(f.s.byteUsed[c], used[c]) << "byte value " << c;
    EXPECT_EQ(f.s.byteUsed[0x41], 0);
    EXPECT_EQ(f.s.byteUsed[0x40], 1);
    EXPECT_TRUE(agreesWithPlainSort(expected, f.positions()));
}

TEST(RandomiseBlock, AppliedTwiceRestoresTheBlock) {
    const Bytes bytes = randomBytes(3000, 16);
    SortFixture f = SortFixture::forLevel(1);
    f.load(bytes);
    randomiseBlock(&f.s);
    EXPECT_NE(f.block(), bytes);
    randomiseBlock(&f.s);
    EXPECT_EQ(f.block(), bytes);
}

// ---------------------------------------------------------------- diagnostics

TEST(SortDiagnostics, SmallPathAtVerbosityFour) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(fromText("banana"), 30, 4);
    testing::internal::CaptureStderr();
    sortBlock(&f.s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "        sort initialise ...\n"
              "        simpleSort ...\n"
              "        simpleSort done.\n"
              "      0 work, 5 block, ratio  0.00\n");
}

TEST(SortDiagnostics, BucketPathSummary) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(Bytes(4001, 0x61), 30, 4);
    testing::internal::CaptureStderr();
    sortBlock(&f.s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "        sort initialise ...\n"
              "        bucket sorting ...\n"
              "        4001 pointers, 0 sorted, 4001 scanned\n"
              "      0 work, 4000 block, ratio  0.00\n");
}

TEST(SortDiagnostics, AbandonedAttemptStopsAfterTheQuicksortThatCrossedTheBudget) {
    // Both groups have 2001 positions; bucket (a, b) needs the quicksort and
    // its identical rotations run far over budget, while (b, a) would be
    // filled from group a.
    SortFixture f = SortFixture::forLevel(1);
    f.load(repeated(fromText("ab"), 2001), 30, 4);
    testing::internal::CaptureStderr();
    sortBlock(&f.s);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string head =
        "        sort initialise ...\n"
        "        bucket sorting ...\n"
        "        qsort [0x61, 0x62]   done 0   this 2001\n"
        "      ";
    ASSERT_EQ(err.substr(0, head.size()), head);
    const size_t aborted = err.find("    sorting aborted; randomising block\n");
    ASSERT_NE(aborted, std::string::npos);
    EXPECT_EQ(err.find("pointers"), err.find("pointers", aborted)) << "no summary before the abort";
    EXPECT_NE(err.find(" pointers, ", aborted), std::string::npos);
    EXPECT_EQ(f.s.randomisedFlag, 1);
    // The second attempt prints its ratio in the other number format.
    const std::string tail = err.substr(err.rfind('\n', err.size() - 2) + 1);
    char expected[128];
    std::snprintf(expected, sizeof expected, "      %d work, 4001 block, ratio %f\n", f.s.workCount,
                  f.s.workCount / 4001.0);
    EXPECT_EQ(tail, expected);
}

TEST(SortDiagnostics, QuietBelowTheirLevels) {
    SortFixture f = SortFixture::forLevel(1);
    f.load(repeated(fromText("ab"), 2001), 30, 1);
    testing::internal::CaptureStderr();
    sortBlock(&f.s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(f.s.randomisedFlag, 1);

    f.load(repeated(fromText("ab"), 2001), 30, 2);
    testing::internal::CaptureStderr();
    sortBlock(&f.s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "    sorting aborted; randomising block\n");
}

// ---------------------------------------------------------------- comparison

namespace {

struct ComparisonArrays {
    ComparisonArrays(const Bytes &block, const std::vector<uint16_t> &tagsIn) {
        const size_t n = block.size();
        bytes.assign(n + 20, 0);
        tags.assign(n + 20, 0);
        for (size_t i = 0; i < n + 20; i++) {
            bytes[i] = block[i % n];
            tags[i] = tagsIn.empty() ? 0 : tagsIn[i % n];
        }
    }
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> tags;
};

}  // namespace

TEST(RotationGreater, Banana) {
    ComparisonArrays a(fromText("banana"), {});
    int32_t work = 0;
    EXPECT_TRUE(rotationGreater(a.bytes.data(), a.tags.data(), 6, work, 1, 3));
    EXPECT_FALSE(rotationGreater(a.bytes.data(), a.tags.data(), 6, work, 3, 1));
    EXPECT_EQ(work, 0);
}

TEST(RotationGreater, IdenticalRotationsCostOneUnitPerFourPositionsPlusOne) {
    for (int32_t n : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 20, 31, 64, 100, 4001, 90001}) {
        SCOPED_TRACE(n);
        ComparisonArrays a(Bytes(n, 0x33), {});
        int32_t work = 5;
        EXPECT_FALSE(rotationGreater(a.bytes.data(), a.tags.data(), n, work, 0, n - 1));
        EXPECT_EQ(work, 5 + n / 4 + 1);
    }
    // A periodic block: rotations 0 and 3 of "abc" x 4 are identical.
    ComparisonArrays a(repeated(fromText("abc"), 4), {});
    int32_t work = 0;
    EXPECT_FALSE(rotationGreater(a.bytes.data(), a.tags.data(), 12, work, 0, 3));
    EXPECT_FALSE(rotationGreater(a.bytes.data(), a.tags.data(), 12, work, 3, 0));
    EXPECT_EQ(work, 2 * (12 / 4 + 1));
}

// A crafted block can cost more units than 32 bits hold; the count stops at
// the largest value instead of wrapping below the budget.
TEST(RotationGreater, WorkCountSaturatesInsteadOfWrapping) {
    ComparisonArrays a(Bytes(100, 0x33), {});
    int32_t work = INT32_MAX - 3;
    EXPECT_FALSE(rotationGreater(a.bytes.data(), a.tags.data(), 100, work, 0, 50));
    EXPECT_EQ(work, INT32_MAX);

    SortFixture f = SortFixture::forLevel(1);
    f.load(Bytes(400, 0x33));
    for (int j = 0; j < 20; j++) f.blockBytes[400 + j] = 0x33;
    std::iota(f.sortedPositions.begin(), f.sortedPositions.begin() + 400, 0);
    f.s.workCount = INT32_MAX - 1000;
    f.s.workBudget = INT32_MAX - 1;
    f.s.abortAllowed = 1;
    simpleSort(&f.s, 0, 399, 0);
    EXPECT_EQ(f.s.workCount, INT32_MAX);
}

TEST(RotationGreater, WorkDependsOnWhereTheFirstDifferenceLies) {
    // Rotations 0 and 200 of a 400-byte block agree on `agree` bytes.
    for (int32_t agree = 0; agree < 120; agree++) {
        SCOPED_TRACE(agree);
        Bytes block(400, 0x40);
        block[200 + agree] = 0x41;
        ComparisonArrays a(block, {});
        int32_t work = 0;
        EXPECT_FALSE(rotationGreater(a.bytes.data(), a.tags.data(), 400, work, 0, 200));
        const int32_t expected = agree < 10 ? 0 : (agree - 6) / 4;
        EXPECT_EQ(work, expected);
        work = 0;
        EXPECT_TRUE(rotationGreater(a.bytes.data(), a.tags.data(), 400, work, 200, 0));
        EXPECT_EQ(work, expected);
    }
    // Decided at the tenth byte: no work; at the eleventh: one unit.
    Bytes block(64, 0);
    block[9] = 1;
    ComparisonArrays tenth(block, {});
    int32_t work = 0;
    EXPECT_TRUE(rotationGreater(tenth.bytes.data(), tenth.tags.data(), 64, work, 0, 32));
    EXPECT_EQ(work, 0);
    block[9] = 0;
    block[10] = 1;
    ComparisonArrays eleventh(block, {});
    EXPECT_TRUE(rotationGreater(eleventh.bytes.data(), eleventh.tags.data(), 64, work, 0, 32));
    EXPECT_EQ(work, 1);
}

TEST(RotationGreater, TagsDecideOnlyFromTheSeventhPositionAndAfterTheirByte) {
    Bytes block(64, 7);
    std::vector<uint16_t> tags(64, 0);
    // A tag difference in the first six positions is passed over; the byte
    // at the 21st position decides.
    tags[2] = 9;
    block[32 + 20] = 8;
    ComparisonArrays early(block, tags);
    int32_t work = 0;
    EXPECT_FALSE(rotationGreater(early.bytes.data(), early.tags.data(), 64, work, 0, 32));
    EXPECT_EQ(work, (20 - 6) / 4);
    // At the seventh position the tag decides against a later byte.
    tags[2] = 0;
    block[32 + 20] = 7;
    tags[6] = 9;
    block[32 + 7] = 8;
    ComparisonArrays seventh(block, tags);
    work = 0;
    EXPECT_TRUE(rotationGreater(seventh.bytes.data(), seventh.tags.data(), 64, work, 0, 32));
    EXPECT_EQ(work, 0);
    // A byte difference at the same position beats the tag.
    block[32 + 6] = 8;
    ComparisonArrays sameSpot(block, tags);
    EXPECT_FALSE(rotationGreater(sameSpot.bytes.data(), sameSpot.tags.data(), 64, work, 0, 32));
}

TEST(RotationGreater, AgreesWithPositionByPositionWalk) {
    // Few byte and tag values make long equal stretches, crossing the wrap
    // and the end of the count; positions go up to n + 10 as at depth 11.
    std::mt19937 rng(17);
    for (int round = 0; round < 3000; round++) {
        const int32_t n = round % 3 == 0 ? 1 + static_cast<int32_t>(rng() % 40)
                                         : 20 + static_cast<int32_t>(rng() % 300);
        const int period = 1 + static_cast<int>(rng() % 6);
        Bytes unit = randomBytes(period, rng(), 3);
        Bytes block(n);
        for (int32_t i = 0; i < n; i++) block[i] = unit[i % period];
        for (int flips = static_cast<int>(rng() % 3); flips > 0; flips--) block[rng() % n] ^= 1;
        std::vector<uint16_t> tags;
        if (n >= 20 && rng() % 2 == 0) {
            tags.resize(n);
            for (auto &t : tags) t = static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 2 : 0);
        }
        ComparisonArrays a(block, tags);
        const int32_t reach = n >= 20 ? n + 11 : n;
        const int32_t x1 = static_cast<int32_t>(rng() % reach);
        const int32_t x2 = static_cast<int32_t>(rng() % reach);
        int32_t plainWork = 0, work = 0;
        const bool plain = plainRotationGreater(a.bytes.data(), a.tags.data(), n, plainWork, x1, x2);
        ASSERT_EQ(rotationGreater(a.bytes.data(), a.tags.data(), n, work, x1, x2), plain)
            << "n " << n << " x1 " << x1 << " x2 " << x2;
        ASSERT_EQ(work, plainWork) << "n " << n << " x1 " << x1 << " x2 " << x2;
    }
}

// ---------------------------------------------------------------- helpers

TEST(SortHelpers, MedianOfThree) {
    EXPECT_EQ(medianOfThree(1, 2, 3), 2);
    EXPECT_EQ(medianOfThree(3, 2, 1), 2);
    EXPECT_EQ(medianOfThree(2, 3, 1), 2);
    EXPECT_EQ(medianOfThree(2, 1, 3), 2);
    EXPECT_EQ(medianOfThree(255, 0, 255), 255);
    EXPECT_EQ(medianOfThree(0, 0, 9), 0);
}

TEST(SortHelpers, SwapRuns) {
    int32_t v[] = {0, 1, 2, 3, 4, 5, 6, 7};
    swapRuns(v, 1, 5, 3);
    EXPECT_EQ(std::vector<int32_t>(v, v + 8), (std::vector<int32_t>{0, 5, 6, 7, 4, 1, 2, 3}));
    swapRuns(v, 0, 4, 0);
    EXPECT_EQ(v[0], 0);
}

TEST(SortHelpers, ShellIncrements) {
    EXPECT_EQ(shellIncrements[0], 1);
    for (int i = 1; i < SHELL_INCREMENT_COUNT; i++) EXPECT_EQ(shellIncrements[i], 3 * shellIncrements[i - 1] + 1);
    EXPECT_GT(shellIncrements[SHELL_INCREMENT_COUNT - 1], 900000);
}

// simpleSort of one entry, or none, makes no comparison; a range of equal
// rotations costs exactly the comparisons of the starting increment's passes.
TEST(SimpleSort, ComparisonsFollowTheIncrementPasses) {
    // With every rotation identical each insertion makes one comparison of
    // floor(n / 4) + 1 units, so the work tells how many insertions ran.
    struct Case {
        int32_t count;
        std::vector<int32_t> increments;
    };
    const Case cases[] = {{1, {}}, {2, {1}}, {3, {1}}, {4, {1}}, {5, {4, 1}}, {14, {13, 4, 1}}, {4000, {3280, 1093, 364, 121, 40, 13, 4, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        const int32_t n = 4000;
        SortFixture f = SortFixture::forLevel(1);
        f.load(Bytes(n, 0x20));
        std::iota(f.sortedPositions.begin(), f.sortedPositions.begin() + n, 0);
        std::fill(f.rankTags.begin(), f.rankTags.end(), 0);
        for (int j = 0; j < 20; j++) f.blockBytes[n + j] = 0x20;
        f.s.workCount = 0;
        f.s.abortAllowed = 0;
        simpleSort(&f.s, 100, 100 + c.count - 1, 0);
        int64_t insertions = 0;
        for (int32_t h : c.increments) insertions += c.count - h;
        EXPECT_EQ(f.s.workCount, insertions * (n / 4 + 1));
        for (int32_t i = 0; i < n; i++) ASSERT_EQ(f.sortedPositions[i], i) << "equal rotations stay";
    }
}

TEST(SimpleSort, GivesUpOnlyAfterEveryThirdInsertion) {
    // Identical rotations of a 400-byte block: 101 units per insertion.
    const int32_t n = 400;
    SortFixture f = SortFixture::forLevel(1);
    f.load(Bytes(n, 0x20));
    for (int j = 0; j < 20; j++) f.blockBytes[n + j] = 0x20;
    std::iota(f.sortedPositions.begin(), f.sortedPositions.begin() + n, 0);
    f.s.abortAllowed = 1;
    for (int32_t budget : {0, 100, 101, 302, 303, 304, 5000}) {
        SCOPED_TRACE(budget);
        f.s.workCount = 0;
        f.s.workBudget = budget;
        simpleSort(&f.s, 0, 99, 0);  // 100 entries: increments 40, 13, 4, 1
        int32_t insertions = (budget / 101) / 3 * 3 + 3;
        EXPECT_EQ(f.s.workCount, insertions * 101);
    }
}

namespace {

// The library's plain shell sort over the arrays of a, on a copy of the
// positions.
void plainSimpleSort(std::vector<int32_t> &sp, int32_t lo, int32_t hi, int32_t d,
                     const ComparisonArrays &a, int32_t n, int32_t &work, int32_t budget, bool mayAbort) {
    BlockSort s{};
    s.blockBytes = const_cast<uint8_t *>(a.bytes.data());
    s.rankTags = const_cast<uint16_t *>(a.tags.data());
    s.blockLength = n;
    s.sortedPositions = sp.data();
    s.workCount = work;
    s.workBudget = budget;
    s.abortAllowed = mayAbort ? 1 : 0;
    simpleSortPlain(&s, lo, hi, d);
    work = s.workCount;
}

}  // namespace

namespace {

// A block of n bytes repeating a random unit of at most maxPeriod bytes of
// two to four values, with up to maxFlips bits flipped, so that rotations
// share long stretches; tags of few values on half of them; and the fixture
// loaded with it and with all positions in a shuffled order.
struct RepetitiveRange {
    RepetitiveRange(std::mt19937 &rng, int32_t n, int maxPeriod, int maxFlips)
        : period(1 + static_cast<int>(rng() % static_cast<uint32_t>(maxPeriod))),
          a(makeArrays(rng, n, period, maxFlips)),
          f(SortFixture::forLevel(1)),
          start(n) {
        f.load(Bytes(a.bytes.begin(), a.bytes.begin() + n));
        std::copy(a.bytes.begin(), a.bytes.end(), f.blockBytes.begin());
        std::copy(a.tags.begin(), a.tags.end(), f.s.rankTags);
        std::iota(start.begin(), start.end(), 0);
        std::shuffle(start.begin(), start.end(), rng);
        std::copy(start.begin(), start.end(), f.sortedPositions.begin());
    }

    // The block first, then the tags, so that the cases do not depend on
    // the order in which a compiler evaluates arguments.
    static ComparisonArrays makeArrays(std::mt19937 &rng, int32_t n, int period, int maxFlips) {
        const Bytes block = makeBlock(rng, n, period, maxFlips);
        const std::vector<uint16_t> tags = makeTags(rng, n);
        return ComparisonArrays(block, tags);
    }
    static Bytes makeBlock(std::mt19937 &rng, int32_t n, int period, int maxFlips) {
        const Bytes unit = randomBytes(period, rng(), 2 + static_cast<int>(rng() % 3));
        Bytes block(n);
        for (int32_t i = 0; i < n; i++) block[i] = unit[i % period];
        for (int flips = static_cast<int>(rng() % static_cast<uint32_t>(maxFlips)); flips > 0; flips--)
            block[rng() % n] ^= 1;
        return block;
    }
    static std::vector<uint16_t> makeTags(std::mt19937 &rng, int32_t n) {
        std::vector<uint16_t> tags;
        if (rng() % 2 == 0) {
            tags.resize(n);
            for (auto &t : tags) t = static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 3 : 0);
        }
        return tags;
    }

    int period;
    ComparisonArrays a;
    SortFixture f;
    std::vector<int32_t> start;
};

// simpleSort of sortedPositions[lo..hi], which start out as `start`, from
// entryWork under the budget: the order, the work and the point of giving
// up all match the plain shell sort.
void expectMatchesPlainShellSort(SortFixture &f, const ComparisonArrays &a,
                                 const std::vector<int32_t> &start, int32_t lo, int32_t hi,
                                 int32_t d, int32_t entryWork, int32_t budget, bool mayAbort) {
    std::vector<int32_t> expected = start;
    int32_t expectedWork = entryWork;
    plainSimpleSort(expected, lo, hi, d, a, f.s.blockLength, expectedWork, budget, mayAbort);

    f.s.workCount = entryWork;
    f.s.workBudget = budget;
    f.s.abortAllowed = mayAbort ? 1 : 0;
    simpleSort(&f.s, lo, hi, d);
    ASSERT_EQ(f.s.workCount, expectedWork);
    ASSERT_EQ(f.positions(), expected);
}

// One range of `count` entries in a block of n bytes of few byte and tag
// values, so that leading bytes often agree, at a depth the quicksort may
// hand over: the order, the work and the point of giving up all match the
// plain shell sort.
void expectPlainShellSort(std::mt19937 &rng, int32_t n, int32_t count, int maxPeriod = 12) {
    RepetitiveRange r(rng, n, maxPeriod, 8);
    const int period = r.period;
    const ComparisonArrays &a = r.a;
    SortFixture &f = r.f;
    const std::vector<int32_t> &start = r.start;

    const int32_t lo = static_cast<int32_t>(rng() % (n - count + 1));
    const int32_t hi = lo + count - 1;
    const int32_t d = static_cast<int32_t>(rng() % (QUICKSORT_DEPTH_LIMIT + 2));
    const bool mayAbort = rng() % 3 == 0;
    const int32_t entryWork = static_cast<int32_t>(rng() % 50);
    // Now and then the work is over the budget already, and a sort that
    // may give up does so after its third insertion.
    const int32_t budget = rng() % 8 == 0 ? entryWork - 1 : entryWork + static_cast<int32_t>(rng() % (4 * count + 300));
    SCOPED_TRACE(testing::Message() << "n " << n << ", period " << period << ", range " << lo
                                    << ".." << hi << ", depth " << d
                                    << (mayAbort ? ", may give up" : ""));

    expectMatchesPlainShellSort(f, a, start, lo, hi, d, entryWork, budget, mayAbort);
}

}  // namespace

// Random ranges against the plain shell sort, one row per kind of range:
// count = countMin + a random part below countSpread, the block count +
// blockMin + a random part below blockSpread bytes, repeating a unit of up
// to maxPeriod bytes (0: up to the block, one that seldom repeats, so that
// most ranges have no two rotations alike in their first ten positions).
TEST(SimpleSort, MatchesPlainShellSort) {
    struct Setting {
        const char *what;
        uint32_t seed;
        int rounds;
        int32_t countMin, countSpread;
        int32_t blockMin, blockSpread;
        int maxPeriod;
    };
    const Setting settings[] = {
        {"repetitive ranges of up to a hundred and fifty", 23, 400, 2, 150, 100, 800, 12},
        {"small ranges that seldom tie", 31, 600, 2, 30, 200, 800, 0},
        {"ranges of 21 to 64 that seldom tie", 43, 80, 21, 44, 200, 2000, 0},
        {"ranges of 65 to 1024 over a unit of up to 400", 47, 40, 65, 960, 200, 2000, 400},
        {"ranges of 65 to 1024 that seldom tie", 53, 20, 65, 960, 200, 2000, 0},
        {"ranges of 1025 to 8200 in a block that seldom repeats", 59, 12, 1025, 7175, 200, 4000, 0},
        {"ranges of 1025 to 4200 over a unit of up to 400", 61, 12, 1025, 3175, 200, 4000, 400},
        // The range sizes where the shell sort changes how it holds its
        // entries.
        {"20 entries", 29, 6, 20, 1, 0, 600, 12},
        {"21 entries", 30, 6, 21, 1, 0, 600, 12},
        {"64 entries", 32, 6, 64, 1, 0, 600, 12},
        {"65 entries", 33, 6, 65, 1, 0, 600, 12},
        {"1023 entries", 34, 6, 1023, 1, 0, 600, 12},
        {"1024 entries", 35, 6, 1024, 1, 0, 600, 12},
        {"1025 entries", 36, 6, 1025, 1, 0, 600, 12},
        {"1500 entries", 38, 6, 1500, 1, 0, 600, 12},
        {"4096 entries", 41, 4, 4096, 1, 0, 600, 12},
        {"4097 entries", 42, 4, 4097, 1, 0, 600, 12},
        {"8192 entries in a block that seldom repeats", 39, 3, 8192, 1, 0, 600, 0},
        {"8193 entries in a block that seldom repeats", 40, 3, 8193, 1, 0, 600, 0},
    };
    for (const Setting &c : settings) {
        std::mt19937 rng(c.seed);
        for (int round = 0; round < c.rounds; round++) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            const int32_t count = c.countMin + static_cast<int32_t>(rng() % static_cast<uint32_t>(c.countSpread));
            const int32_t n = count + c.blockMin + static_cast<int32_t>(rng() % static_cast<uint32_t>(c.blockSpread));
            expectPlainShellSort(rng, n, count, c.maxPeriod == 0 ? n : c.maxPeriod);
            if (HasFatalFailure()) return;
        }
    }
}

// Small ranges whose only equal ten-position numbers come in pairs, in a
// block that repeats a random unit: when the unit is repeated whole, every
// rotation has an identical twin, whose order is the one the sort leaves.
// Pairs that agree a little way past ten positions count work in some
// passes and not in others.
TEST(SimpleSort, MatchesPlainShellSortWhereTiesComeInPairs) {
    std::mt19937 rng(37);
    for (int round = 0; round < 500; round++) {
        const int32_t unit = 30 + static_cast<int32_t>(rng() % 120);
        const bool twins = round % 3 == 0;
        const int32_t n = twins ? 2 * unit : 2 * unit + 1 + static_cast<int32_t>(rng() % 40);
        const Bytes x = randomBytes(unit, rng(), 256);
        Bytes block(n);
        for (int32_t i = 0; i < n; i++) block[i] = x[i % unit];
        // Now and then the second copy differs a few steps past the first
        // ten positions of some rotations, so pairs agree for some work.
        if (!twins)
            for (int32_t i = unit; i < n; i++)
                if (rng() % 16 == 0) block[i] ^= 1;
        const ComparisonArrays a(block, {});
        SortFixture f = SortFixture::forLevel(1);
        f.load(block);
        std::copy(a.bytes.begin(), a.bytes.end(), f.blockBytes.begin());
        std::copy(a.tags.begin(), a.tags.end(), f.s.rankTags);

        // The range: a few positions of the first copy with their partners
        // in the second, and other positions, in a random order.
        const int32_t count = 2 + static_cast<int32_t>(rng() % (QUICKSORT_SMALL_RANGE - 1));
        std::vector<int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<int32_t> range;
        std::vector<bool> used(n, false);
        for (int32_t p : order) {
            if (static_cast<int32_t>(range.size()) >= count) break;
            if (used[p]) continue;
            range.push_back(p);
            used[p] = true;
            const int32_t partner = p < unit ? p + unit : p - unit;
            if (rng() % 2 == 0 && partner < n && !used[partner] && static_cast<int32_t>(range.size()) < count) {
                range.push_back(partner);
                used[partner] = true;
            }
        }
        std::shuffle(range.begin(), range.end(), rng);
        std::vector<int32_t> start(n);
        std::copy(range.begin(), range.end(), start.begin());
        int32_t k = static_cast<int32_t>(range.size());
        for (int32_t p = 0; p < n; p++)
            if (!used[p]) start[k++] = p;
        std::copy(start.begin(), start.end(), f.sortedPositions.begin());

        const int32_t hi = static_cast<int32_t>(range.size()) - 1;
        const int32_t d = static_cast<int32_t>(rng() % (QUICKSORT_DEPTH_LIMIT + 2));
        const bool mayAbort = rng() % 3 == 0;
        const int32_t entryWork = static_cast<int32_t>(rng() % 50);
        const int32_t budget = entryWork + static_cast<int32_t>(rng() % (n + 100));
        SCOPED_TRACE(testing::Message() << "round " << round << ", unit " << unit << ", n " << n
                                        << ", count " << hi + 1 << ", depth " << d
                                        << (mayAbort ? ", may give up" : ""));

        expectMatchesPlainShellSort(f, a, start, 0, hi, d, entryWork, budget, mayAbort);
        if (HasFatalFailure()) return;
    }
}

// Large ranges of record starts that agree in their first six bytes, with
// the seventh byte one of few values, so that their ten-position numbers
// tie in the high half by the hundreds or thousands and are put in order
// by what follows: three random bytes, and now and then a rank tag at the
// seventh position that tells apart records with equal bytes there.
TEST(SimpleSort, MatchesPlainShellSortWhereHighHalvesTie) {
    std::mt19937 rng(61);
    for (int round = 0; round < 12; round++) {
        const int32_t records = 1100 + static_cast<int32_t>(rng() % 7000);
        const int seventhValues = 1 + static_cast<int>(rng() % 24);
        const int32_t n = 10 * records;
        Bytes block(n);
        std::vector<uint16_t> tags(n, 0);
        const bool tagged = round % 3 == 0;
        for (int32_t r = 0; r < records; r++) {
            std::memcpy(&block[10 * r], "record", 6);
            block[10 * r + 6] = static_cast<uint8_t>('a' + rng() % seventhValues);
            for (int k = 7; k < 10; k++) block[10 * r + k] = static_cast<uint8_t>(rng());
            if (tagged) tags[10 * r + 6] = static_cast<uint16_t>(rng() % 1024);
        }
        const ComparisonArrays a(block, tags);
        SortFixture f(n);
        f.load(block);
        std::copy(a.bytes.begin(), a.bytes.end(), f.blockBytes.begin());
        std::copy(a.tags.begin(), a.tags.end(), f.s.rankTags);

        // The record starts in a random order, then every other position.
        std::vector<int32_t> start(n);
        for (int32_t r = 0; r < records; r++) start[r] = 10 * r;
        std::shuffle(start.begin(), start.begin() + records, rng);
        int32_t k = records;
        for (int32_t p = 0; p < n; p++)
            if (p % 10 != 0) start[k++] = p;
        std::copy(start.begin(), start.end(), f.sortedPositions.begin());

        const bool mayAbort = rng() % 2 == 0;
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << records << " records, "
                                        << seventhValues << " seventh bytes" << (tagged ? ", tagged" : "")
                                        << (mayAbort ? ", may give up" : ""));
        expectMatchesPlainShellSort(f, a, start, 0, records - 1, 0, 0, records, mayAbort);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------- quicksort depth

namespace {

// One partition of the quicksort around med, written out plainly: entries
// equal to med gather at both ends while the rest are split, then the two
// equal runs are exchanged into the middle.  key(x) is the byte of the
// entry now at x of a.
struct PlainPartition {
    int32_t lastLess, firstGreater;
    bool allEqual;  // every entry had the byte med, and the range is unchanged
};

template <typename Key>
PlainPartition plainPartition(std::vector<int32_t> &a, int32_t lo, int32_t hi, int med, Key key) {
    int32_t ltLo = lo, unLo = lo, gtHi = hi, unHi = hi;
    for (;;) {
        for (; unLo <= unHi; unLo++) {
            if (key(unLo) > med) break;
            if (key(unLo) == med) std::swap(a[unLo], a[ltLo++]);
        }
        for (; unLo <= unHi; unHi--) {
            if (key(unHi) < med) break;
            if (key(unHi) == med) std::swap(a[unHi], a[gtHi--]);
        }
        if (unLo > unHi) break;
        std::swap(a[unLo++], a[unHi--]);
    }
    if (gtHi < ltLo) return {lo - 1, hi + 1, true};
    const int32_t k1 = std::min(ltLo - lo, unLo - ltLo);
    for (int32_t k = 0; k < k1; k++) std::swap(a[lo + k], a[unLo - k1 + k]);
    const int32_t k2 = std::min(hi - gtHi, gtHi - unHi);
    for (int32_t k = 0; k < k2; k++) std::swap(a[unLo + k], a[hi - k2 + 1 + k]);
    return {lo + (unLo - ltLo) - 1, hi - (gtHi - unHi) + 1, false};
}

// A block whose bucket (1, 2) sends the quicksort down a long chain of
// greater parts, each leaving two pending ranges behind.  Byte values at
// depths 2 to 4 are chosen lazily while following the partitions: at every
// step the first and last entries of the range get the smallest unused
// value, so the median is that value and everything else is greater.
struct ChainBlock {
    Bytes bytes;
    int32_t chainSteps;  // partitions along the chain, each adding two pending ranges
};

ChainBlock quicksortChainBlock() {
    constexpr int32_t ENTRIES = 1600, SPACING = 6, FIRST_DEPTH = 2, LAST_DEPTH = 4;
    constexpr int UNSET = -1, LAST_VALUE = 255;
    std::vector<std::array<int, LAST_DEPTH + 1>> value(ENTRIES);
    for (auto &v : value) v.fill(UNSET);
    // The bucket starts out in decreasing position order.
    std::vector<int32_t> order(ENTRIES);
    for (int32_t i = 0; i < ENTRIES; i++) order[i] = ENTRIES - 1 - i;

    int32_t lo = 0, hi = ENTRIES - 1, steps = 0;
    for (int d = FIRST_DEPTH; d <= LAST_DEPTH; d++) {
        int next = 3;  // 0, 1 and 2 make the key bytes and the filler
        while (hi - lo >= QUICKSORT_SMALL_RANGE && next < LAST_VALUE) {
            const int med = next++;
            value[order[lo]][d] = med;
            value[order[hi]][d] = med;
            // The partition of the quicksort over these keys; unset ones are
            // greater than every value handed out so far.
            auto key = [&](int32_t x) { return value[order[x]][d] == UNSET ? 1000 : value[order[x]][d]; };
            lo = plainPartition(order, lo, hi, med, key).firstGreater;  // the greater part comes next
            steps++;
        }
        // What is left shares the largest value and goes one byte deeper.
        for (int32_t x = lo; x <= hi; x++) value[order[x]][d] = LAST_VALUE;
    }

    ChainBlock chain;
    for (int32_t i = 0; i < ENTRIES; i++) {
        chain.bytes.push_back(1);
        chain.bytes.push_back(2);
        for (int d = FIRST_DEPTH; d <= LAST_DEPTH; d++)
            chain.bytes.push_back(static_cast<uint8_t>(value[i][d] == UNSET ? LAST_VALUE : value[i][d]));
        for (int f = 2 + LAST_DEPTH - FIRST_DEPTH + 1; f < SPACING; f++) chain.bytes.push_back(0);
    }
    // More 2s than 1s, so group 1 comes first and sorts bucket (1, 2) itself
    // rather than having it filled from group 2.
    for (int i = 0; i < 50; i++) {
        chain.bytes.push_back(2);
        chain.bytes.push_back(0);
    }
    chain.chainSteps = steps;
    return chain;
}

}  // namespace

// The pending ranges are bounded by the byte values per depth, not by the
// block: a crafted block must still sort, not end the process.
TEST(ThreeWayQuicksort, LongChainOfGreaterPartsStillSorts) {
    const ChainBlock chain = quicksortChainBlock();
    ASSERT_GT(2 * chain.chainSteps, 1000) << "the block must pile up more than 1000 pending ranges";
    SortFixture f = SortFixture::forLevel(1);
    f.load(chain.bytes);
    f.sortCompletely();
    EXPECT_TRUE(agreesWithPlainSort(chain.bytes, f.positions()));
}

namespace {

// The quicksort as the format defines it: one byte per partition, the
// greater part taken next, leaves handed to the plain shell sort, and no
// further range once the work is over the budget.
void plainQuicksort(std::vector<int32_t> &sp, int32_t lo, int32_t hi, int32_t d,
                    const ComparisonArrays &a, int32_t n, int32_t &work, int32_t budget, bool mayAbort) {
    struct Range {
        int32_t lo, hi, d;
    };
    std::vector<Range> pending{{lo, hi, d}};
    while (!pending.empty()) {
        const Range r = pending.back();
        pending.pop_back();
        if (r.hi - r.lo < QUICKSORT_SMALL_RANGE || r.d > QUICKSORT_DEPTH_LIMIT) {
            plainSimpleSort(sp, r.lo, r.hi, r.d, a, n, work, budget, mayAbort);
            if (work > budget && mayAbort) return;
            continue;
        }
        auto key = [&](int32_t x) { return a.bytes[sp[x] + r.d]; };
        const int med = medianOfThree(key(r.lo), key(r.hi), key((r.lo + r.hi) >> 1));
        const PlainPartition p = plainPartition(sp, r.lo, r.hi, med, key);
        if (p.allEqual) {
            pending.push_back({r.lo, r.hi, r.d + 1});
            continue;
        }
        pending.push_back({r.lo, p.lastLess, r.d});
        pending.push_back({p.lastLess + 1, p.firstGreater - 1, r.d + 1});
        pending.push_back({p.firstGreater, r.hi, r.d});
    }
}

}  // namespace

// Ranges whose rotations share long stretches of bytes, so that many
// partitions find a single byte value and the depth limit is often reached
// from every depth: the order, the work and the point of giving up all
// match the plain quicksort.
TEST(ThreeWayQuicksort, MatchesPlainQuicksort) {
    std::mt19937 rng(41);
    for (int round = 0; round < 300; round++) {
        const int32_t n = 300 + static_cast<int32_t>(rng() % 1500);
        RepetitiveRange r(rng, n, 16, 12);
        const int period = r.period;
        const ComparisonArrays &a = r.a;
        SortFixture &f = r.f;
        const std::vector<int32_t> &start = r.start;

        const int32_t count = QUICKSORT_SMALL_RANGE + 1 + static_cast<int32_t>(rng() % 280);
        const int32_t lo = static_cast<int32_t>(rng() % (n - count + 1));
        const int32_t hi = lo + count - 1;
        const int32_t d = 2 + static_cast<int32_t>(rng() % QUICKSORT_DEPTH_LIMIT);
        const bool mayAbort = rng() % 3 == 0;
        const int32_t budget = static_cast<int32_t>(rng() % 2000);
        SCOPED_TRACE(testing::Message() << "round " << round << ", n " << n << ", period " << period
                                        << ", range " << lo << ".." << hi << ", depth " << d
                                        << (mayAbort ? ", may give up" : ""));

        std::vector<int32_t> expected = start;
        int32_t expectedWork = 0;
        plainQuicksort(expected, lo, hi, d, a, n, expectedWork, budget, mayAbort);

        f.s.workCount = 0;
        f.s.workBudget = budget;
        f.s.abortAllowed = mayAbort ? 1 : 0;
        threeWayQuicksort(&f.s, lo, hi, d);
        ASSERT_EQ(f.s.workCount, expectedWork);
        ASSERT_EQ(f.positions(), expected);
    }
}

// ------------------------------------------------- the randomised attempt

namespace {

// The attempt after randomising against the plain procedure: the same
// order, identical rotations included, on blocks of every shape that makes
// the procedure slow.
void expectRandomisedMatchesPlain(const Bytes &block) {
    SortFixture plain(static_cast<int32_t>(block.size()));
    plain.load(block);
    plain.s.workCount = 0;
    plain.s.workBudget = 0;
    plain.s.abortAllowed = 0;
    sortRotationsPlain(&plain.s);

    SortFixture fast(static_cast<int32_t>(block.size()));
    std::vector<int32_t> ranks(block.size());
    fast.load(block);
    fast.s.rotationRanks = ranks.data();
    fast.s.workCount = 0;
    fast.s.workBudget = 0;
    fast.s.abortAllowed = 0;
    ASSERT_TRUE(sortRandomisedBlock(&fast.s));
    ASSERT_EQ(fast.positions(), plain.positions()) << "n = " << block.size();
    EXPECT_EQ(fast.block(), block);
    for (size_t j = 0; j < 20; j++) EXPECT_EQ(fast.blockBytes[block.size() + j], block[j % block.size()]);
}

Bytes letters(size_t n, int alphabet, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto &c : out) c = static_cast<uint8_t>('a' + rng() % alphabet);
    return out;
}

Bytes fibonacciWord(size_t n) {
    Bytes a{'a'}, b{'a', 'b'};
    while (b.size() < n) {
        Bytes next = b;
        next.insert(next.end(), a.begin(), a.end());
        a = b;
        b = next;
    }
    b.resize(n);
    return b;
}

}  // namespace

TEST(RandomisedAttempt, DistinctRotationsInTheirOrder) {
    const size_t sizes[] = {1, 2, 3, 7, 19, 20, 21, 100, 4000, 4001, 5000, 30000};
    for (size_t n : sizes) {
        expectRandomisedMatchesPlain(letters(n, 2, 1 + static_cast<uint32_t>(n)));
        expectRandomisedMatchesPlain(letters(n, 255, 2 + static_cast<uint32_t>(n)));
        expectRandomisedMatchesPlain(fibonacciWord(n));
    }
    // Nearly periodic: a repetition cut one byte short.
    Bytes ab = repeated(fromText("ab"), 3000);
    ab.pop_back();
    expectRandomisedMatchesPlain(ab);
}

TEST(RandomisedAttempt, PeriodicBlocksKeepTheProcedureTieOrder) {
    struct Case {
        size_t period;
        int alphabet;
        size_t copies;
    };
    const Case cases[] = {{1, 1, 4100}, {1, 1, 100},  {2, 2, 3000},  {3, 3, 2000},  {5, 2, 1000},
                          {7, 4, 900},  {16, 2, 400}, {100, 2, 60},  {100, 26, 50}, {1000, 2, 7},
                          {2500, 3, 2}, {3000, 255, 2}, {4001, 2, 2}, {50, 2, 3},   {9, 2, 500},
                          {30, 3, 2000}, {2, 2, 6000}};
    for (const Case &c : cases) {
        Bytes unit = letters(c.period, c.alphabet, static_cast<uint32_t>(c.period * 31 + c.copies));
        if (c.period > 1) unit[0] = 'a', unit[1] = 'b';  // primitive
        expectRandomisedMatchesPlain(repeated(unit, c.copies));
    }
}

// The fast attempt against the procedure written out plainly, on whole
// blocks under budgets that it may run out of: the same work count, and
// the same order whenever the attempt completes.
TEST(SortRotations, MatchesThePlainProcedure) {
    struct Shape {
        const char *what;
        size_t n;
        size_t period;
        int alphabet;
        int flips;
    };
    const Shape shapes[] = {
        {"small, random", 3000, 3000, 255, 0},      {"small, repetitive", 3999, 37, 3, 5},
        {"bucket path, random", 6000, 6000, 255, 0}, {"bucket path, two letters", 9000, 9000, 2, 0},
        {"repeats with flips", 20000, 700, 4, 30},  {"short unit with flips", 12000, 5, 2, 40},
        {"exact repetition", 8001, 3, 2, 0},        {"text-like", 30000, 30000, 26, 0},
    };
    for (const Shape &c : shapes) {
        Bytes unit = letters(c.period, c.alphabet, static_cast<uint32_t>(c.n + c.period));
        Bytes block(c.n);
        for (size_t i = 0; i < c.n; i++) block[i] = unit[i % c.period];
        std::mt19937 rng(static_cast<uint32_t>(c.n));
        for (int k = 0; k < c.flips; k++) block[rng() % c.n] ^= 1;
        for (int32_t factor : {1, 4, 30, 250}) {
            SCOPED_TRACE(testing::Message() << c.what << ", factor " << factor);
            SortFixture fast(static_cast<int32_t>(c.n)), plain(static_cast<int32_t>(c.n));
            for (SortFixture *f : {&fast, &plain}) {
                f->load(block, factor);
                f->s.workCount = 0;
                f->s.workBudget = factor * (static_cast<int32_t>(c.n) - 1);
                f->s.abortAllowed = 1;
            }
            sortRotations(&fast.s);
            sortRotationsPlain(&plain.s);
            ASSERT_EQ(fast.s.workCount, plain.s.workCount);
            if (fast.s.workCount <= fast.s.workBudget) {
                ASSERT_EQ(fast.positions(), plain.positions());
            }
        }
    }
}

// The whole driver on blocks that randomising turns into repetitions, most
// of which run past the bounded try of the procedure, against the driver
// written with the plain procedure: flag, bytes, order and origin.
TEST(SortBlock, RandomisedRepetitionsMatchThePlainDriver) {
    const Bytes units[] = {fromText("ab"), fromText("abc"), letters(50, 2, 5), letters(999, 3, 6)};
    for (const Bytes &unit : units) {
        for (size_t n : {size_t{3000}, size_t{6000}, size_t{5999}}) {
            SCOPED_TRACE(testing::Message() << "unit " << unit.size() << ", n " << n);
            Bytes block(n);
            for (size_t i = 0; i < n; i++) block[i] = unit[i % unit.size()];
            int32_t countdown, index;
            resetFlipSequence(countdown, index);
            for (uint8_t &c : block) c ^= static_cast<uint8_t>(nextFlipMask(countdown, index));

            SortFixture fast(static_cast<int32_t>(n)), plain(static_cast<int32_t>(n));
            std::vector<int32_t> ranks(n);
            fast.load(block);
            fast.s.rotationRanks = ranks.data();
            sortBlock(&fast.s);

            plain.load(block);
            sortBlockPlain(&plain.s);

            EXPECT_EQ(fast.s.randomisedFlag, plain.s.randomisedFlag);
            EXPECT_EQ(fast.block(), plain.block());
            EXPECT_EQ(fast.positions(), plain.positions());
            EXPECT_EQ(fast.s.originPosition, plain.s.originPosition);
        }
    }
}
