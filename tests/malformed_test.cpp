// Malformed streams, each crafted field by field from a valid one: every
// case must end in JX_DATA_ERROR, in both memory modes, with the same
// result and the same input consumed whether the stream comes whole or one
// byte per call.  Run under the sanitizers these also guard against reads
// and writes outside the decoder's arrays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo.h"
#include "decode/decoder_state.h"
#include "support/bit_builder.h"
#include "support/test_support.h"

using namespace kelvo;
using namespace kelvo::test;

namespace {

BlockFields validBlock(const Bytes &blockBytes, int tableCount = 2) {
    BlockFields block = encodeBlockFields(blockBytes, tableCount);
    block.crc = blockCrcOf(expandRuns(blockBytes));
    return block;
}

Bytes someBytes() { return {'m', 'a', 'l', 'f', 'o', 'r', 'm', 'e', 'd', '!'}; }

// A stream of one block whose symbols are given as raw bits after the
// code lengths, followed by a trailer.
Bytes streamWithRawSymbols(int level, BlockFields block, const std::function<void(BitBuilder &)> &symbols) {
    block.symbols.clear();
    BitBuilder out;
    putSignature(out, level);
    putBlock(out, block);
    symbols(out);
    putEndMarker(out);
    out.put(block.crc, 32);
    return out.finish();
}

// The symbols of a run of `length` zero ranks, least significant digit first.
std::vector<int> runDigits(long long length) {
    std::vector<int> digits;
    while (length > 0) {
        if (length & 1) {
            digits.push_back(0);
            length = (length - 1) / 2;
        } else {
            digits.push_back(1);
            length = (length - 2) / 2;
        }
    }
    return digits;
}

// A level-1 block of `runLength` bytes 'a' and then the given extra symbols.
BlockFields runBlock(long long runLength, std::vector<int> extra, std::vector<int> usedBytes = {'a'}) {
    BlockFields block;
    block.usedBytes = usedBytes;
    int endSymbol = static_cast<int>(usedBytes.size()) + 1;
    block.symbols = runDigits(runLength);
    block.symbols.insert(block.symbols.end(), extra.begin(), extra.end());
    block.symbols.push_back(endSymbol);
    block.tableCount = 2;
    block.selectorRanks.assign((block.symbols.size() + 49) / 50, 0);
    block.codeLengths.assign(2, std::vector<int>(endSymbol + 1, 2));
    return block;
}

// The phases in which the refusal is expected: which rule caught the stream.
struct Phases {
    int32_t first, last;
};
constexpr Phases tableCount{DSTATE_TABLE_COUNT, DSTATE_TABLE_COUNT};
constexpr Phases selectorCount{DSTATE_SELECTOR_COUNT, DSTATE_SELECTOR_COUNT};
constexpr Phases selectors{DSTATE_SELECTOR_UNARY, DSTATE_SELECTOR_UNARY};
constexpr Phases lengths{DSTATE_LENGTH_START, DSTATE_LENGTH_STEP};
constexpr Phases codes{DSTATE_FIRST_CODE, DSTATE_CODE_BIT};
constexpr Phases laterCodes{DSTATE_RUN_CODE, DSTATE_CODE_BIT};
constexpr Phases output{DSTATE_OUTPUT, DSTATE_OUTPUT};

// A valid block of someBytes() with one change.
std::function<Bytes()> spoil(std::function<void(BlockFields &)> change, int tables = 2) {
    return [change, tables] {
        BlockFields b = validBlock(someBytes(), tables);
        change(b);
        return streamOf(1, {b});
    };
}

struct MalformedCase {
    const char *name;
    Phases phases;
    std::function<Bytes()> make;
};

const MalformedCase cases[] = {
    // The 3-bit field can say 0; a block needs at least one table.
    {"table count 0", tableCount, spoil([](BlockFields &b) { b.tableCount = 0; })},
    // The 3-bit field can say 7; only six tables have room.
    {"table count 7", tableCount, spoil([](BlockFields &b) { b.tableCount = 7; })},
    // No selector, so not even the first group has a table.
    {"selector count 0", selectorCount, spoil([](BlockFields &b) { b.selectorCount = 0; })},
    // The 15-bit field goes past the 18002 entries of the selector arrays.
    {"selector count 18003", selectorCount, spoil([](BlockFields &b) { b.selectorCount = 18003; })},
    {"selector count 32767", selectorCount, spoil([](BlockFields &b) { b.selectorCount = 32767; })},
    // A rank naming a table the block did not declare.
    {"selector rank = table count", selectors, spoil([](BlockFields &b) { b.selectorRanks[0] = 2; })},
    {"selector rank 3 of 2 tables", selectors, spoil([](BlockFields &b) { b.selectorRanks[0] = 3; })},
    // Six 1 bits: past the sixth table even when six are declared.
    {"selector of six 1 bits", selectors, spoil([](BlockFields &b) { b.selectorRanks[0] = 6; }, 6)},
    // The symbols run into a second group, but there is one selector only.
    {"more groups than selectors", laterCodes, [] {
        BlockFields b = validBlock(Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                                         'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
                                         'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                         'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z'});
        b.selectorCount = 1;
        b.selectorRanks.resize(1);
        return streamOf(1, {b});
    }},
    // Code lengths start at 0 or step outside 1..20, even if they come back.
    {"code length start 0", lengths, spoil([](BlockFields &b) { b.codeLengths[0][0] = 0; })},
    {"code length steps to 21", lengths, spoil([](BlockFields &b) { b.codeLengths[1][3] = 21; })},
    {"code length steps to 0", lengths, spoil([](BlockFields &b) { b.codeLengths[0][2] = 0; })},
    // An incomplete code lets a code run on; it must end within 20 bits.
    {"code not ended after 20 bits", codes, [] {
        BlockFields b = validBlock({'a'});
        b.codeLengths.assign(2, {20, 20, 20});
        return streamWithRawSymbols(1, b, [](BitBuilder &out) { out.put(0xFFFFF, 20).put(0xFFFF, 16); });
    }},
    {"code not ended, short codes present", codes, [] {
        BlockFields b = validBlock({'a'});
        b.codeLengths.assign(2, {1, 20, 20});
        return streamWithRawSymbols(1, b, [](BitBuilder &out) { out.put(0xFFFFF, 20).put(0xFFFF, 16); });
    }},
    // A run one byte longer than the block's room.
    {"run one byte past the block", laterCodes, [] { return streamOf(1, {runBlock(100001, {})}); }},
    // A run whose digits would make its total wrap; refused long before.
    {"run of 60 digits", laterCodes, [] {
        BlockFields b = runBlock(0, {});
        b.symbols.assign(60, 1);
        b.symbols.push_back(2);
        b.selectorRanks.assign(2, 0);
        return streamOf(1, {b});
    }},
    // A byte symbol when the block is already full.
    {"byte symbol in a full block", laterCodes, [] { return streamOf(1, {runBlock(100000, {2}, {'a', 'b'})}); }},
    // The origin must be a position of the block.
    {"origin = block length", laterCodes, spoil([](BlockFields &b) { b.origin = 10; })},  // someBytes() has 10 bytes
    {"origin far past the block", laterCodes, spoil([](BlockFields &b) { b.origin = 11; })},
    {"origin 0xFFFFFF", laterCodes, spoil([](BlockFields &b) { b.origin = 0xFFFFFF; })},
    {"block without bytes", codes, [] {
        BlockFields b = validBlock({'a'});
        b.symbols = {2};
        b.origin = 0;
        return streamOf(1, {b});
    }},
    // A map without any byte value: no rank symbol exists, and a run never ends.
    {"no byte values", laterCodes, [] {
        BlockFields b = validBlock({'a'});
        b.usedBytes.clear();
        b.codeLengths.assign(2, {1, 1});
        b.symbols = {0, 0, 0, 1};
        return streamOf(1, {b});
    }},
    // Four equal bytes at the end of a block, where a count must follow.
    {"four equal bytes last", output, [] { return streamOf(1, {validBlock({'x', 'a', 'a', 'a', 'a'})}); }},
    {"block of four equal bytes", output, [] { return streamOf(1, {validBlock({'a', 'a', 'a', 'a'})}); }},
    {"count missing in a randomised block", output, [] {
        BlockFields b = validBlock({'a', 'a', 'a', 'a'});
        b.randomised = 1;  // too short for any flip
        return streamOf(1, {b});
    }},
};

}  // namespace

TEST(MalformedStream, RefusedWithDataError) {
    for (const MalformedCase &c : cases) {
        Bytes stream = c.make();
        for (int lowMemory : {0, 1}) {
            DecodeRun whole = decodeStream(stream, lowMemory);
            EXPECT_EQ(whole.result, JX_DATA_ERROR) << c.name << ", mode " << lowMemory;
            EXPECT_GE(whole.decodeState, c.phases.first) << c.name;
            EXPECT_LE(whole.decodeState, c.phases.last) << c.name;
            DecodeRun pieces = decodeStream(stream, lowMemory, 1, 1);
            EXPECT_EQ(pieces.result, JX_DATA_ERROR) << c.name << ", bytes one by one";
            EXPECT_EQ(pieces.totalIn, whole.totalIn) << c.name;
            EXPECT_EQ(pieces.decodeState, whole.decodeState) << c.name;
            EXPECT_EQ(pieces.output, whole.output) << c.name;
            EXPECT_LE(whole.output.size(), 6u) << c.name;
        }
    }
}

TEST(MalformedStream, OverlongRunIsRefusedAtItsFirstDigitTooMany) {
    // 60 RUN_DIGIT_2 digits of 2 bits each: the run passes 100000 bytes at
    // its 16th digit, and nothing after that digit's byte is taken.
    BlockFields b = runBlock(0, {});
    b.symbols.assign(60, 1);
    b.symbols.push_back(2);
    b.selectorRanks.assign(2, 0);
    BlockFields header = b;
    header.symbols.clear();
    BitBuilder prefix;
    putSignature(prefix, 1);
    putBlock(prefix, header);
    size_t limit = (prefix.bitLength() + 16 * 2 + 7) / 8;
    DecodeRun run = decodeStream(streamOf(1, {b}), 0);
    EXPECT_EQ(run.result, JX_DATA_ERROR);
    EXPECT_EQ(run.totalIn, limit);
}

TEST(MalformedStream, FullBlockIsAccepted) {
    // The limits above are exact: a block of exactly its capacity decodes.
    BlockFields full = runBlock(100000, {});
    Bytes block(100000, 'a');
    full.crc = blockCrcOf(expandRuns(block));
    for (int lowMemory : {0, 1}) {
        DecodeRun run = decodeStream(streamOf(1, {full}), lowMemory);
        EXPECT_EQ(run.result, JX_END_OF_STREAM);
        EXPECT_EQ(run.output, expandRuns(block));
    }
}

TEST(MalformedStream, CutStreamsWaitForMoreInput) {
    // A stream that ends early is no error: the decoder waits at the cut,
    // having written a prefix of the bytes.
    Bytes original = textBytes(2000);
    Bytes stream = compressStream(original, 1);
    for (size_t cut = 0; cut < stream.size(); cut += 7) {
        Bytes head(stream.begin(), stream.begin() + static_cast<long>(cut));
        DecodeRun run = decodeStream(head, static_cast<int>(cut % 2));
        EXPECT_EQ(run.result, JX_OK) << cut;
        EXPECT_TRUE(run.stalled);
        EXPECT_EQ(run.totalIn, cut);
        ASSERT_LE(run.output.size(), original.size());
        EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), original.begin())) << cut;
    }
}
