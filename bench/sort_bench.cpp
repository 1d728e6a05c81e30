// sort_bench.cpp - throughput of sortBlock on full level-9 blocks of the
// benchmark corpus, alone, without the rest of the encoder.
//
//   sort_bench [--corpus=DIR] [Google Benchmark flags]
//
// Each corpus file is run-length coded as the input stage does and cut into
// blocks of at most 899981 bytes; the first few blocks are sorted on every
// iteration.  bytes_per_second counts block bytes; "randomised" is the share
// of blocks whose first attempt ran over the budget.
//
// The adversarial cases are whole level-9 blocks built so that the first
// attempt runs over its budget and the second sorts rotations that share
// prefixes as long as the block: a repeated pattern XORed with the
// randomisation mask, which randomising turns back into the pattern.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus.h"
#include "common/randomise.h"
#include "sort/sort.h"

namespace {

constexpr int LEVEL = 9;
constexpr int32_t CAPACITY = LEVEL * 100000;
constexpr int32_t BLOCK_LIMIT = CAPACITY - 19;
constexpr std::size_t BLOCKS_PER_FILE = 4;

using Block = std::vector<uint8_t>;

// Runs of 4 to 255 equal bytes become four copies and a count byte.
std::vector<Block> runCodedBlocks(const std::vector<unsigned char> &input, std::size_t maxBlocks) {
    std::vector<Block> blocks(1);
    std::size_t i = 0;
    while (i < input.size() && blocks.size() <= maxBlocks) {
        std::size_t run = 1;
        while (i + run < input.size() && input[i + run] == input[i] && run < 255) run++;
        Block &b = blocks.back();
        if (run < 4) {
            b.insert(b.end(), run, input[i]);
        } else {
            b.insert(b.end(), 4, input[i]);
            b.push_back(static_cast<uint8_t>(run - 4));
        }
        i += run;
        if (static_cast<int32_t>(b.size()) >= BLOCK_LIMIT) blocks.emplace_back();
    }
    if (blocks.back().empty() || blocks.size() > maxBlocks) blocks.pop_back();
    return blocks;
}

struct SortAreas {
    SortAreas()
        : blockBytes(CAPACITY + 20), rankTags(CAPACITY + 20), sortedPositions(CAPACITY), pairBuckets(65537),
          rotationRanks(CAPACITY) {
        s.blockBytes = blockBytes.data();
        s.rankTags = rankTags.data();
        s.sortedPositions = sortedPositions.data();
        s.pairBuckets = pairBuckets.data();
        s.byteUsed = byteUsed;
        s.rotationRanks = rotationRanks.data();
        s.rankCapacity = CAPACITY;
        s.workLimitFactor = 30;
    }

    void load(const Block &block) {
        std::copy(block.begin(), block.end(), blockBytes.begin());
        s.blockLength = static_cast<int32_t>(block.size());
        std::fill(std::begin(byteUsed), std::end(byteUsed), 0);
        for (uint8_t c : block) byteUsed[c] = 1;
    }

    std::vector<uint8_t> blockBytes;
    std::vector<uint16_t> rankTags;
    std::vector<int32_t> sortedPositions;
    std::vector<int32_t> pairBuckets;
    std::vector<int32_t> rotationRanks;
    uint8_t byteUsed[256] = {};
    kelvo::BlockSort s{};
};

void sortCorpusBlocks(benchmark::State &state, const char *name) {
    const std::vector<unsigned char> &input = kelvo::bench::loadCorpusFile(name);
    if (input.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    const std::vector<Block> blocks = runCodedBlocks(input, BLOCKS_PER_FILE);
    SortAreas areas;
    std::int64_t blockBytes = 0;
    for (const Block &b : blocks) blockBytes += static_cast<std::int64_t>(b.size());

    int randomised = 0;
    for (auto _ : state) {
        randomised = 0;
        for (const Block &b : blocks) {
            areas.load(b);
            kelvo::sortBlock(&areas.s);
            randomised += areas.s.randomisedFlag;
            benchmark::DoNotOptimize(areas.s.originPosition);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blockBytes);
    state.counters["blocks"] = static_cast<double>(blocks.size());
    state.counters["randomised"] = static_cast<double>(randomised) / static_cast<double>(blocks.size());
}

// The pattern repeated over a block of the given length (exactly periodic
// when the pattern's length divides it), or the Thue-Morse word when the
// pattern is empty, XORed with the mask.
Block maskedBlock(const std::string &pattern, int32_t length) {
    Block b(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; i++)
        b[i] = pattern.empty() ? static_cast<uint8_t>('a' + (__builtin_popcount(static_cast<unsigned>(i)) & 1))
                               : static_cast<uint8_t>(pattern[i % pattern.size()]);
    int32_t countdown, index;
    kelvo::resetFlipSequence(countdown, index);
    for (uint8_t &c : b) c ^= static_cast<uint8_t>(kelvo::nextFlipMask(countdown, index));
    return b;
}

void sortAdversarialBlock(benchmark::State &state, const std::string &pattern, int32_t length) {
    const Block block = maskedBlock(pattern, length);
    SortAreas areas;
    for (auto _ : state) {
        areas.load(block);
        kelvo::sortBlock(&areas.s);
        benchmark::DoNotOptimize(areas.s.originPosition);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
    state.counters["randomised"] = areas.s.randomisedFlag;
}

[[maybe_unused]] const bool registered = [] {
    struct Adversarial {
        const char *label;
        const char *pattern;
        int32_t length;
    };
    const Adversarial adversarial[] = {{"ab-periodic", "ab", BLOCK_LIMIT - 1},
                                       {"abc-periodic", "abc", BLOCK_LIMIT - 2},
                                       {"ab-one-short", "ab", BLOCK_LIMIT},
                                       {"thue-morse", "", BLOCK_LIMIT}};
    for (const Adversarial &a : adversarial) {
        std::string name = std::string("sortBlock/adversarial/") + a.label + "^mask/level:9";
        benchmark::RegisterBenchmark(name.c_str(), sortAdversarialBlock, std::string(a.pattern), a.length)
            ->Unit(benchmark::kMillisecond);
    }
    for (const kelvo::bench::CorpusFile &file : kelvo::bench::corpusFiles) {
        std::string name = std::string("sortBlock/") + file.label + "/level:9";
        benchmark::RegisterBenchmark(name.c_str(), sortCorpusBlocks, file.name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

int main(int argc, char **argv) { return kelvo::bench::runBenchmarks(argc, argv); }
