// A block's coding section: the used-byte map, the table and selector
// counts, the selectors and every table's code lengths, then the decode
// tables.  Loops resume at the item they stopped at: the case labels inside
// them are the re-entry points, and the loop indices are working values.

#include <bit>
#include <cstring>

#include "decode/bit_reader.h"
#include "decode/decode.h"
#include "decode/mtf_store.h"
#include "encode/format.h"
#include "encode/huffman.h"

namespace kelvo {
namespace {

void buildIndexToByte(DecoderState *s) {
    s->usedByteCount = 0;
    for (int v = 0; v < 256; v++)
        if (s->byteUsed[v]) s->indexToByte[s->usedByteCount++] = static_cast<uint8_t>(v);
}

// Undoes the move-to-front coding of the selectors; needs no input.
void decodeSelectorRanks(DecoderState *s) {
    // The list of tables as the bytes of one word, entry k in byte k: a
    // move to the front is a few masks and shifts, with no loop over the
    // entries it passes.
    static_assert(TABLE_COUNT_MAX <= 8, "the list must fit a word");
    uint64_t list = 0;
    for (int t = 0; t < TABLE_COUNT_MAX; t++) list |= static_cast<uint64_t>(t) << (8 * t);
    for (int i = 0; i < s->selectorCount; i++) {
        const int shift = 8 * s->groupTableRank[i];
        const uint64_t v = (list >> shift) & 0xFF;
        const uint64_t before = (uint64_t{1} << shift) - 1;  // the entries in front of it
        list = (list & ~((before << 8) | 0xFF)) | ((list & before) << 8) | v;
        s->groupTable[i] = static_cast<uint8_t>(v);
    }
}

void makeBlockDecodeTables(DecoderState *s) {
    for (int t = 0; t < s->tableCount; t++) {
        int shortest = 32, longest = 0;
        for (int i = 0; i < s->alphabetSize; i++) {
            int length = s->codeLengths[t][i];
            if (length > longest) longest = length;
            if (length < shortest) shortest = length;
        }
        makeDecodeTables(s->limitTable[t], s->baseTable[t], s->symbolPermutation[t],
                         s->codeLengths[t], shortest, longest, s->alphabetSize);
        s->shortestCodeLength[t] = shortest;
        uint16_t lookup[CODE_LOOKUP_SIZE];
        buildCodeLookup(lookup, s->limitTable[t], s->baseTable[t], s->symbolPermutation[t], shortest, longest);
        buildCodePairs(s->codePairs[t], lookup, s->alphabetSize - 1);  // the end symbol
        buildRunEvents(s->runEvents[t], lookup, s->alphabetSize - 1);
    }
}

// The state in which the block's first code is read.
void startSymbols(DecoderState *s) {
    s->blockEndSymbol = s->usedByteCount + 1;
    s->blockCapacity = s->blockSizeLevel * BLOCK_UNIT;
    std::memset(s->byteCounts, 0, sizeof s->byteCounts);
    // Dense index i stands for indexToByte[i]: the list starts as the bytes
    // in that order.
    resetMtfStore(s, s->indexToByte);
    s->blockLength = 0;
    s->groupNumber = 0;
    s->currentTable = s->groupTable[0];
    s->currentShortest = s->shortestCodeLength[s->currentTable];
    s->currentLimit = s->limitTable[s->currentTable];
    s->currentBase = s->baseTable[s->currentTable];
    s->currentPermutation = s->symbolPermutation[s->currentTable];
    s->groupRemaining = GROUP_SIZE - 1;
    s->codeBits = s->currentShortest;
    s->decodeState = DSTATE_FIRST_CODE;
}

}  // namespace

void buildCodeLookup(uint16_t *lookup, const int32_t *limit, const int32_t *base,
                     const int32_t *permutation, int shortest, int longest) {
    std::memset(lookup, 0, CODE_LOOKUP_SIZE * sizeof(uint16_t));
    // The codes of length L that the limit comparisons accept are the values
    // above every shorter limit (first 2 * (limit[L - 1] + 1)) up to limit[L];
    // each fills the entries that it is a prefix of.  These ranges grow with
    // L and never overlap, whatever the lengths are.
    int last = longest < CODE_LOOKUP_BITS ? longest : CODE_LOOKUP_BITS;
    for (int length = shortest; length <= last; length++) {
        int64_t first = length == shortest ? 0 : 2 * (static_cast<int64_t>(limit[length - 1]) + 1);
        int64_t end = limit[length];
        if (end > (int64_t{1} << length) - 1) end = (int64_t{1} << length) - 1;
        int spread = CODE_LOOKUP_BITS - length;
        for (int64_t code = first; code <= end; code++) {
            uint16_t entry = static_cast<uint16_t>((length << CODE_LOOKUP_SHIFT) |
                                                   permutation[code - base[length]]);
            uint16_t *to = lookup + (code << spread);
            for (int k = 0; k < (1 << spread); k++) to[k] = entry;
        }
    }
}

void buildCodePairs(uint32_t *pairs, const uint16_t *lookup, int blockEndSymbol) {
    for (int v = 0; v < CODE_LOOKUP_SIZE; v++) {
        const uint16_t first = lookup[v];
        uint32_t pair = first;
        const int length = first >> CODE_LOOKUP_SHIFT;
        // The block ends with its end symbol: the bits after it are not
        // the block's.
        if (first != 0 && (first & CODE_LOOKUP_SYMBOL_MASK) != blockEndSymbol) {
            // The bits after the first code, with zeros for those unknown:
            // a code no longer than the known bits is decided by them alone.
            const uint16_t second = lookup[(v << length) & (CODE_LOOKUP_SIZE - 1)];
            if (second != 0 && length + (second >> CODE_LOOKUP_SHIFT) <= CODE_LOOKUP_BITS)
                pair |= uint32_t{second} << 16;
        }
        pairs[v] = pair;
    }
}

void buildRunEvents(uint32_t *events, const uint16_t *lookup, int blockEndSymbol) {
    for (int v = 0; v < CODE_LOOKUP_SIZE; v++) {
        uint32_t used = 0, digits = 0, value = 0, ranked = 0, rank = 0, lastDigit = 0;
        for (;;) {
            // The bits after those used, with zeros for those unknown: a
            // code no longer than the known bits is decided by them alone.
            const uint16_t code = lookup[(v << used) & (CODE_LOOKUP_SIZE - 1)];
            const uint32_t length = code >> CODE_LOOKUP_SHIFT;
            const int symbol = code & CODE_LOOKUP_SYMBOL_MASK;
            if (code == 0 || used + length > CODE_LOOKUP_BITS || symbol == blockEndSymbol) break;
            used += length;
            if (symbol > RUN_DIGIT_2) {
                ranked = 1;
                rank = static_cast<uint32_t>(symbol - 1);
                break;
            }
            value += static_cast<uint32_t>(symbol + 1) << digits;
            digits++;
            lastDigit = static_cast<uint32_t>(symbol);
        }
        events[v] = used == 0 ? 0
                              : used | (digits << RUN_EVENT_DIGITS_SHIFT) | (ranked << RUN_EVENT_RANK_FLAG_SHIFT) |
                                    (value << RUN_EVENT_VALUE_SHIFT) | (rank << RUN_EVENT_RANK_SHIFT) |
                                    (ranked ? 0 : lastDigit << RUN_EVENT_LAST_DIGIT_SHIFT);
    }
}

int decodeCodingSection(DecoderState *s) {
    uint32_t v;
    switch (s->decodeState) {
    case DSTATE_RANGE_MAP:  // entered with loopIndex 0
        for (; s->loopIndex < 16; s->loopIndex++) {
            s->decodeState = DSTATE_RANGE_MAP;
            if (!readBits(s, 1, &v)) return JX_OK;
            s->rangeUsed[s->loopIndex] = static_cast<uint8_t>(v);
        }
        std::memset(s->byteUsed, 0, sizeof s->byteUsed);
        s->loopIndex = 0;
        s->innerIndex = 0;
        s->decodeState = DSTATE_BYTE_MAP;
        [[fallthrough]];
    case DSTATE_BYTE_MAP:
        for (; s->loopIndex < 16; s->loopIndex++, s->innerIndex = 0) {
            if (!s->rangeUsed[s->loopIndex]) continue;
            for (; s->innerIndex < 16; s->innerIndex++) {
                if (!readBits(s, 1, &v)) return JX_OK;
                if (v) s->byteUsed[s->loopIndex * 16 + s->innerIndex] = 1;
            }
        }
        buildIndexToByte(s);
        s->alphabetSize = s->usedByteCount + 2;
        s->decodeState = DSTATE_TABLE_COUNT;
        [[fallthrough]];
    case DSTATE_TABLE_COUNT:
        if (!readBits(s, 3, &v)) return JX_OK;
        // The store holds six tables, and a block needs at least one.
        if (v < 1 || v > TABLE_COUNT_MAX) return JX_DATA_ERROR;
        s->tableCount = static_cast<int32_t>(v);
        s->decodeState = DSTATE_SELECTOR_COUNT;
        [[fallthrough]];
    case DSTATE_SELECTOR_COUNT:
        if (!readBits(s, 15, &v)) return JX_OK;
        // Every block has a first group, and groupTable has 18002 entries.
        if (v < 1 || v > GROUP_COUNT_MAX) return JX_DATA_ERROR;
        s->selectorCount = static_cast<int32_t>(v);
        s->loopIndex = 0;
        s->innerIndex = 0;
        s->decodeState = DSTATE_SELECTOR_UNARY;
        [[fallthrough]];
    case DSTATE_SELECTOR_UNARY:
        for (; s->loopIndex < s->selectorCount; s->loopIndex++) {
            // A fresh selector whose bits are all at hand: its ones counted
            // at once instead of a bit and a branch each.  One that names
            // no table goes bit by bit, and fails where that finds it.
            if (s->innerIndex == 0) {
                const uint32_t takenBefore = s->owner->totalIn;
                int ones = TABLE_COUNT_MAX;
                if (holdBits(s, TABLE_COUNT_MAX)) ones = std::countl_one(s->bitBuffer << (32 - s->bitCount));
                const bool named = ones < s->tableCount;
                if (named) s->bitCount -= ones + 1;
                returnWholeBytes(s, s->owner->totalIn - takenBefore);
                if (named) {
                    s->groupTableRank[s->loopIndex] = static_cast<uint8_t>(ones);
                    continue;
                }
            }
            for (;;) {
                if (!readBits(s, 1, &v)) return JX_OK;
                if (v == 0) break;
                // A rank names a list position, so it must name a table
                // the block has (and at most the sixth).
                if (++s->innerIndex >= s->tableCount) return JX_DATA_ERROR;
            }
            s->groupTableRank[s->loopIndex] = static_cast<uint8_t>(s->innerIndex);
            s->innerIndex = 0;
        }
        decodeSelectorRanks(s);
        s->tableIndex = 0;
        for (; s->tableIndex < s->tableCount; s->tableIndex++) {
            s->decodeState = DSTATE_LENGTH_START;
            [[fallthrough]];
    case DSTATE_LENGTH_START:
            if (!readBits(s, 5, &v)) return JX_OK;
            s->currentLength = static_cast<int32_t>(v);
            for (s->loopIndex = 0; s->loopIndex < s->alphabetSize; s->loopIndex++) {
                for (;;) {
                    if (s->currentLength < 1 || s->currentLength > CODE_LENGTH_LIMIT) return JX_DATA_ERROR;
                    s->decodeState = DSTATE_LENGTH_NEXT;
                    [[fallthrough]];
    case DSTATE_LENGTH_NEXT:
                    if (!readBits(s, 1, &v)) return JX_OK;
                    if (v == 0) break;
                    s->decodeState = DSTATE_LENGTH_STEP;
                    [[fallthrough]];
    case DSTATE_LENGTH_STEP:
                    if (!readBits(s, 1, &v)) return JX_OK;
                    s->currentLength += v == 0 ? 1 : -1;
                }
                s->codeLengths[s->tableIndex][s->loopIndex] = static_cast<uint8_t>(s->currentLength);
            }
        }
        makeBlockDecodeTables(s);
        startSymbols(s);
        return JX_OK;
    default:
        return JX_OK;
    }
}

}  // namespace kelvo
