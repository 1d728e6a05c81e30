// A block's symbols: Huffman codes, then zero runs and move-to-front ranks,
// back into the block's transformed bytes.  This is the innermost loop of
// decompression.
//
// The loop reads through a local 64-bit window: the bits left in bitBuffer
// followed by input bytes that it has only looked at.  A byte counts as
// taken once one of its bits is used, so the input is consumed exactly as by
// the byte-at-a-time reader, and the bytes after a stream stay unread.  With
// CODE_LOOKUP_BITS bits at hand a code takes one table lookup; a longer code,
// and any code near the end of the input, goes on bit by bit against the
// limit row, and can stop between any two bits.

#include <algorithm>
#include <cstring>

#include "decode/decode.h"
#include "decode/mtf_store.h"
#include "encode/format.h"

namespace kelvo {
namespace {

inline uint64_t loadBigEndian64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// Tops the window up to at least 56 bits while input lasts; called below 32.
inline void refillWindow(uint64_t &window, int &windowBits, const uint8_t *&in, const uint8_t *end) {
    if (end - in >= 8) {
        int take = (63 - windowBits) >> 3;
        window = (window << (take * 8)) | (loadBigEndian64(in) >> (64 - take * 8));
        windowBits += take * 8;
        in += take;
        return;
    }
    while (windowBits <= 55 && in < end) {
        window = (window << 8) | *in++;
        windowBits += 8;
    }
}

template <typename Entry>
int decodeSymbolsInto(DecoderState *s, Entry *block) {
    JxStream *strm = s->owner;
    const uint8_t *const inStart = strm->nextIn;
    const uint8_t *const inEnd = inStart + strm->availIn;
    const uint8_t *in = inStart;
    uint64_t window = s->bitBuffer;
    int windowBits = s->bitCount;

    int32_t phase = s->decodeState;
    int32_t codeBits = s->codeBits;
    int32_t codeValue = s->codeValue;
    int32_t symbol = s->symbol;
    int32_t lastBit = s->lastBit;
    int32_t blockLength = s->blockLength;
    int32_t runTotal = s->runTotal;
    int32_t runWeight = s->runWeight;
    int32_t groupRemaining = s->groupRemaining;
    int32_t groupNumber = s->groupNumber;
    int32_t table = s->currentTable;
    int32_t shortest = s->currentShortest;
    const int32_t *limit = s->currentLimit;
    const int32_t *base = s->currentBase;
    const int32_t *permutation = s->currentPermutation;
    const uint16_t *lookup = s->codeLookup[table];
    const int32_t capacity = s->blockCapacity;
    const int32_t endSymbol = s->blockEndSymbol;
    const int32_t selectorCount = s->selectorCount;
    int32_t *byteCounts = s->byteCounts;
    const uint8_t *indexToByte = s->indexToByte;

    bool suspended = false;
    bool blockDone = false;
    int result = JX_OK;

    for (;;) {
        if ((phase & 1) == 0) {
            // A fresh code: phase is DSTATE_FIRST_CODE, DSTATE_RUN_CODE or DSTATE_CODE.
            if (windowBits < 32) refillWindow(window, windowBits, in, inEnd);
            bool missed = false;
            if (windowBits >= CODE_LOOKUP_BITS) {
                uint32_t peek = static_cast<uint32_t>(window >> (windowBits - CODE_LOOKUP_BITS)) &
                                (CODE_LOOKUP_SIZE - 1);
                uint16_t entry = lookup[peek];
                if (entry != 0) {
                    codeBits = entry >> CODE_LOOKUP_SHIFT;
                    windowBits -= codeBits;
                    symbol = entry & CODE_LOOKUP_SYMBOL_MASK;
                    goto dispatch;
                }
                missed = shortest <= CODE_LOOKUP_BITS;
                if (missed) {
                    // No length up to CODE_LOOKUP_BITS ends the code.
                    codeBits = CODE_LOOKUP_BITS;
                    codeValue = static_cast<int32_t>(peek);
                    windowBits -= CODE_LOOKUP_BITS;
                }
            }
            if (!missed) {
                if (windowBits < shortest) {
                    suspended = true;
                    codeBits = shortest;
                    break;
                }
                codeBits = shortest;
                codeValue = static_cast<int32_t>(window >> (windowBits - shortest)) & ((1 << shortest) - 1);
                windowBits -= shortest;
            }
            phase |= 1;
        }
        while (codeValue > limit[codeBits]) {
            // Lengths that do not form a complete code let a code run on past
            // the longest length; no code is longer than the limit.
            if (codeBits == CODE_LENGTH_LIMIT) {
                result = JX_DATA_ERROR;
                break;
            }
            if (windowBits == 0) {
                refillWindow(window, windowBits, in, inEnd);
                if (windowBits == 0) {
                    suspended = true;
                    break;
                }
            }
            windowBits--;
            lastBit = static_cast<int32_t>(window >> windowBits) & 1;
            codeBits++;
            codeValue = (codeValue << 1) | lastBit;
        }
        if (suspended || result != JX_OK) break;
        symbol = permutation[codeValue - base[codeBits]];

    dispatch:
        // From here on, phase names the kind of code just read, and its low
        // bit whether it took more than the table's shortest length.
        phase = (phase & ~1) | (codeBits > shortest ? 1 : 0);
        if ((phase & ~1) == DSTATE_RUN_CODE) {
            if (symbol <= RUN_DIGIT_2) goto runDigit;
            // The run is complete; its byte is the one at the front of the list.
            uint8_t b = indexToByte[mtfFront(s)];
            byteCounts[b] += runTotal;
            std::fill(block + blockLength, block + blockLength + runTotal, static_cast<Entry>(b));
            blockLength += runTotal;
        }
        if (symbol == endSymbol) {
            blockDone = true;
            break;
        }
        if (symbol <= RUN_DIGIT_2) {
            runTotal = 0;
            runWeight = 1;
            goto runDigit;
        }
        {
            if (blockLength >= capacity) {
                result = JX_DATA_ERROR;
                break;
            }
            uint8_t b = indexToByte[mtfFetch(s, symbol - 1)];
            byteCounts[b]++;
            block[blockLength++] = b;
            phase = DSTATE_CODE;
            goto nextGroup;
        }

    runDigit:
        runTotal += runWeight << symbol;
        runWeight <<= 1;
        // Refused as soon as it cannot fit, so neither value can wrap.
        if (runTotal > capacity - blockLength) {
            result = JX_DATA_ERROR;
            break;
        }
        phase = DSTATE_RUN_CODE;

    nextGroup:
        if (groupRemaining == 0) {
            // More groups than the block has selectors for.
            if (++groupNumber >= selectorCount) {
                result = JX_DATA_ERROR;
                break;
            }
            groupRemaining = GROUP_SIZE;
            table = s->groupTable[groupNumber];
            shortest = s->shortestCodeLength[table];
            limit = s->limitTable[table];
            base = s->baseTable[table];
            permutation = s->symbolPermutation[table];
            lookup = s->codeLookup[table];
        }
        groupRemaining--;
    }

    // Hand the input back: bytes whose bits were all left unused are not
    // taken, except after running dry, when every byte has gone into
    // bitBuffer as the byte-at-a-time reader would have put it.
    size_t peeked = static_cast<size_t>(in - inStart);
    size_t untouched = suspended ? 0 : std::min(peeked, static_cast<size_t>(windowBits / 8));
    windowBits -= static_cast<int>(8 * untouched);
    s->bitBuffer = static_cast<uint32_t>(window >> (8 * untouched));
    s->bitCount = windowBits;
    size_t taken = peeked - untouched;
    strm->nextIn = inStart + taken;
    strm->availIn -= static_cast<unsigned>(taken);
    strm->totalIn += static_cast<unsigned>(taken);

    s->decodeState = phase;
    s->codeBits = codeBits;
    s->codeValue = codeValue;
    s->symbol = symbol;
    s->lastBit = lastBit;
    s->blockLength = blockLength;
    s->runTotal = runTotal;
    s->runWeight = runWeight;
    s->groupRemaining = groupRemaining;
    s->groupNumber = groupNumber;
    s->currentTable = table;
    s->currentShortest = shortest;
    s->currentLimit = const_cast<int32_t *>(limit);
    s->currentBase = const_cast<int32_t *>(base);
    s->currentPermutation = const_cast<int32_t *>(permutation);

    if (blockDone) return prepareOutput(s);
    return result;
}

}  // namespace

int decodeSymbols(DecoderState *s) {
    if (s->lowMemoryMode) return decodeSymbolsInto(s, s->smallLinksLow);
    return decodeSymbolsInto(s, s->fastLinks);
}

}  // namespace kelvo
