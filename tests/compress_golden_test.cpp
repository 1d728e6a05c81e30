// Exact compressed output for inputs made here, as hashes: the sort order
// (identical rotations included), the work counts behind the randomisation
// decision, the Huffman tables and the bit stream across blocks and
// flushes all show in these bytes.  A faster sort or coder that changes any
// of them breaks the format's determinism, and this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelvo.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t nextRandom(uint32_t &x) {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
}

// Words from a small vocabulary: long repeats for the sort, tags at work.
Bytes words(size_t n) {
    static const char *const vocabulary[] = {"the ",    "block ", "sort ",  "of ",    "rotation ",
                                             "and ",    "a ",     "table ", "code ",  "length\n",
                                             "symbol ", "run ",   "bytes ", "tags, ", "group "};
    Bytes out;
    uint32_t x = 7;
    while (out.size() < n) {
        const char *w = vocabulary[nextRandom(x) % 15];
        while (*w && out.size() < n) out.push_back(static_cast<uint8_t>(*w++));
    }
    return out;
}

Bytes noise(size_t n) {
    Bytes out(n);
    uint32_t x = 12345;
    for (auto &b : out) b = static_cast<uint8_t>(nextRandom(x));
    return out;
}

// Runs of every length around the run-length coding's thresholds.
Bytes runs(size_t n) {
    static const int lengths[] = {1, 2, 3, 4, 5, 17, 254, 255, 256, 300, 1000};
    Bytes out;
    uint32_t x = 99;
    while (out.size() < n) {
        const uint8_t b = static_cast<uint8_t>("ab\0\xff"[nextRandom(x) % 4]);
        out.insert(out.end(), static_cast<size_t>(lengths[nextRandom(x) % 11]), b);
    }
    out.resize(n);
    return out;
}

// Periodic: too costly to sort, so randomised, and full of identical
// rotations.
Bytes periodic(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; i++) out[i] = i % 5 == 4 ? 0xFB : 0x61;
    return out;
}

// Input fed in pieces, flushing after some of them, into small output
// windows, so that blocks end early and pending bits cross calls.
Bytes compress(const Bytes &input, int level, bool flushes) {
    JxStream strm{};
    EXPECT_EQ(jxCompressInit(&strm, level, 0, 0), JX_OK);
    Bytes out;
    uint8_t window[777];
    uint32_t x = 3;
    size_t pos = 0;
    auto drain = [&](int action) {
        int r;
        do {
            strm.nextOut = window;
            strm.availOut = sizeof window;
            r = jxCompress(&strm, action);
            out.insert(out.end(), window, window + (sizeof window - strm.availOut));
        } while ((action == JX_ACTION_FLUSH && r == JX_FLUSHING) ||
                 (action == JX_ACTION_FINISH && r == JX_FINISHING) ||
                 (action == JX_ACTION_RUN && strm.availIn > 0));
        return r;
    };
    while (flushes && pos < input.size()) {
        const size_t piece = std::min<size_t>(input.size() - pos, 1 + nextRandom(x) % 150000);
        strm.nextIn = input.data() + pos;
        strm.availIn = static_cast<unsigned>(piece);
        EXPECT_EQ(drain(nextRandom(x) % 3 == 0 ? JX_ACTION_FLUSH : JX_ACTION_RUN), JX_RUNNING);
        pos += piece;
    }
    strm.nextIn = input.data() + pos;
    strm.availIn = static_cast<unsigned>(input.size() - pos);
    EXPECT_EQ(drain(JX_ACTION_FINISH), JX_END_OF_STREAM);
    EXPECT_EQ(jxCompressEnd(&strm), JX_OK);
    return out;
}

uint64_t fnv1a(const Bytes &bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

struct GoldenCase {
    const char *name;
    Bytes (*make)(size_t);
    size_t size;
    int level;
    bool flushes;
    uint64_t hash;
};

const GoldenCase goldenCases[] = {
    {"words", words, 1200000, 9, false, 0xf0b0c40528733896ull},
    {"words", words, 400000, 2, true, 0x56e11b3b733ac770ull},
    {"words, one small block", words, 3000, 1, false, 0x54f2027b77588f1bull},
    {"noise", noise, 300000, 1, false, 0x142e1e595dba5e86ull},
    {"noise", noise, 300000, 3, true, 0xe6246b7949cc3fdaull},
    {"runs", runs, 500000, 1, true, 0xda27c2a2d2e97695ull},
    {"runs", runs, 1000000, 9, false, 0x5ef237ee37146a25ull},
    {"periodic", periodic, 250000, 1, false, 0x4bbd5ce751347fe5ull},
    {"periodic, one small block", periodic, 100, 1, false, 0x91af937e996f9b21ull},
};

}  // namespace

TEST(CompressGolden, ExactOutput) {
    for (const GoldenCase &c : goldenCases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.size << " bytes, level " << c.level
                                        << (c.flushes ? ", with flushes" : ""));
        const Bytes out = compress(c.make(c.size), c.level, c.flushes);
        EXPECT_EQ(fnv1a(out), c.hash) << std::hex << "0x" << fnv1a(out);
    }
}
