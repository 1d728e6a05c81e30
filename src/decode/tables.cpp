// A block's coding section: the used-byte map, the table and selector
// counts, the selectors and every table's code lengths, then the decode
// tables, one function per phase.

#include <bit>
#include <cstring>

#include "decode/bit_reader.h"
#include "decode/decode.h"
#include "decode/mtf_store.h"
#include "common/format.h"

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

// The bits of the block's code lookups (see WIDE_LOOKUP_BITS).
int chooseLookupBits(const DecoderState *s) {
    if (s->lookupChoice != 0) return s->lookupChoice;
    if (s->selectorCount < WIDE_LOOKUP_GROUPS_MIN) return CODE_LOOKUP_BITS;
    // The code space of the long codes, in units of 2^-CODE_LENGTH_LIMIT.
    int64_t longSpace = 0;
    for (int t = 0; t < s->tableCount; t++)
        for (int i = 0; i < s->alphabetSize; i++)
            if (s->codeLengths[t][i] > CODE_LOOKUP_BITS)
                longSpace += int64_t{1} << (CODE_LENGTH_LIMIT - s->codeLengths[t][i]);
    const int64_t allSpace = int64_t{s->tableCount} << CODE_LENGTH_LIMIT;
    return longSpace * WIDE_LOOKUP_LONG_SHARE >= allSpace ? WIDE_LOOKUP_BITS : CODE_LOOKUP_BITS;
}

void makeBlockDecodeTables(DecoderState *s) {
    const int bits = chooseLookupBits(s);
    s->lookupBits = bits;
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
        buildCodeLookup(lookup, s->limitTable[t], s->baseTable[t], s->symbolPermutation[t], shortest, longest,
                        bits);
        const int endSymbol = s->alphabetSize - 1;
        if (bits == WIDE_LOOKUP_BITS) {
            buildRunEvents(s->lookups.wide.runEvents[t], lookup, endSymbol, bits);
        } else {
            buildCodePairs(s->lookups.narrow.codePairs[t], lookup, endSymbol, bits);
            buildRunEvents(s->lookups.narrow.runEvents[t], lookup, endSymbol, bits);
        }
    }
}

// The state in which the block's first code is read.
void startSymbols(DecoderState *s) {
    s->blockEndSymbol = s->usedByteCount + 1;
    s->blockCapacity = blockCapacity(s->blockSizeLevel);
    std::memset(s->byteCounts, 0, sizeof s->byteCounts);
    // Dense index i stands for indexToByte[i]: the list starts as the bytes
    // in that order.
    resetMtfStore(s, s->indexToByte);
    s->deepFetches = 0;
    s->blockLength = 0;
    s->groupNumber = 0;
    s->currentTable = s->groupTable[0];
    s->groupRemaining = GROUP_SIZE - 1;
    s->codeBits = s->shortestCodeLength[s->currentTable];
    s->decodeState = DSTATE_FIRST_CODE;
}

}  // namespace

void makeDecodeTables(int32_t *limit, int32_t *base, int32_t *perm, const uint8_t *lengths,
                      int minLength, int maxLength, int alphabetSize) {
    int pp = 0;
    for (int len = minLength; len <= maxLength; len++)
        for (int j = 0; j < alphabetSize; j++)
            if (lengths[j] == len) perm[pp++] = j;

    for (int i = 0; i < DECODE_TABLE_SIZE; i++) base[i] = 0;
    for (int i = 0; i < alphabetSize; i++) base[lengths[i] + 1]++;
    for (int i = 1; i < DECODE_TABLE_SIZE; i++) base[i] += base[i - 1];

    for (int i = 0; i < DECODE_TABLE_SIZE; i++) limit[i] = 0;
    int32_t vec = 0;
    for (int len = minLength; len <= maxLength; len++) {
        vec += base[len + 1] - base[len];
        limit[len] = vec - 1;
        vec <<= 1;
    }
    for (int len = minLength + 1; len <= maxLength; len++)
        base[len] = ((limit[len - 1] + 1) << 1) - base[len];
}

namespace {

// The builders for one width of lookup each, so that their loops know it.
template <int bits>
void buildCodeLookupOf(uint16_t *lookup, const int32_t *limit, const int32_t *base, const int32_t *permutation,
                       int shortest, int longest) {
    std::memset(lookup, 0, (size_t{1} << bits) * sizeof(uint16_t));
    // The codes of length L that the limit comparisons accept are the values
    // above every shorter limit (first 2 * (limit[L - 1] + 1)) up to limit[L];
    // each fills the entries that it is a prefix of.  These ranges grow with
    // L and never overlap, whatever the lengths are.
    int last = longest < bits ? longest : bits;
    for (int length = shortest; length <= last; length++) {
        int64_t first = length == shortest ? 0 : 2 * (static_cast<int64_t>(limit[length - 1]) + 1);
        int64_t end = limit[length];
        if (end > (int64_t{1} << length) - 1) end = (int64_t{1} << length) - 1;
        int spread = bits - length;
        for (int64_t code = first; code <= end; code++) {
            uint16_t entry = static_cast<uint16_t>((length << CODE_LOOKUP_SHIFT) |
                                                   permutation[code - base[length]]);
            uint16_t *to = lookup + (code << spread);
            for (int k = 0; k < (1 << spread); k++) to[k] = entry;
        }
    }
}

// Calls range(x, count, code) for the strings of `known` bits in order: for
// each code that they decide on their own, the count strings from x that
// start with it (an aligned block, as in the lookup), and for each string
// that decides no code, that string alone with a code of 0.  The pair and
// event tables are filled a code's block at a time from these: what follows
// a code of length L in a block of the lookup's bits depends only
// on the string of the remaining bits, so the same row of values serves
// every code of that length.
template <typename Range>
inline void forEachDecidedCode(const uint16_t *lookup, int bits, int known, Range &&range) {
    const int pad = bits - known;
    for (int x = 0; x < (1 << known);) {
        const uint16_t code = lookup[x << pad];
        const int length = code >> CODE_LOOKUP_SHIFT;
        if (code == 0 || length > known) {
            range(x, 1, uint16_t{0});
            x++;
            continue;
        }
        const int count = 1 << (known - length);
        range(x, count, code);
        x += count;
    }
}

template <typename T>
inline void fillEntries(T *to, int count, T value) {
    for (int i = 0; i < count; i++) to[i] = value;
}

template <int bits>
void buildCodePairsOf(uint32_t *pairs, const uint16_t *lookup, int blockEndSymbol) {
    // Row k, at decided + (1 << k), holds the code that each string of k
    // bits decides on its own, or 0; rows 0 to bits - 1 are what may
    // follow a first code.
    uint16_t decided[CODE_LOOKUP_SIZE];
    for (int k = 0; k < bits; k++) {
        uint16_t *const row = decided + (1 << k);
        forEachDecidedCode(lookup, bits, k,
                           [&](int x, int count, uint16_t code) { fillEntries(row + x, count, code); });
    }
    forEachDecidedCode(lookup, bits, bits, [&](int x, int count, uint16_t code) {
        // The block ends with its end symbol: the bits after it are not
        // the block's.
        if (code == 0 || (code & CODE_LOOKUP_SYMBOL_MASK) == blockEndSymbol) {
            fillEntries(pairs + x, count, uint32_t{code});
            return;
        }
        // The bits after a code of this length are a string of as many
        // bits as the code's block has entries.
        const uint16_t *const after = decided + count;
        for (int i = 0; i < count; i++) pairs[x + i] = code | (uint32_t{after[i]} << 16);
    });
}

template <int bits>
void buildRunEventsOf(uint32_t *events, const uint16_t *lookup, int blockEndSymbol) {
    // The event of every string of k bits, row k at shorter + (1 << k),
    // from the rows of shorter strings: a digit in front of an event adds
    // its bits and itself, and doubles what the digits after it add to the
    // run.  The row of all the lookup's bits is the table itself.
    uint32_t shorter[CODE_LOOKUP_SIZE];
    shorter[1] = 0;  // the empty string has no event
    constexpr uint32_t VALUE_MASK = RUN_EVENT_VALUE_MASK << RUN_EVENT_VALUE_SHIFT;
    for (int k = 1; k <= bits; k++) {
        uint32_t *const row = k == bits ? events : shorter + (1 << k);
        forEachDecidedCode(lookup, bits, k, [&](int x, int count, uint16_t code) {
            const uint32_t length = code >> CODE_LOOKUP_SHIFT;
            const int symbol = code & CODE_LOOKUP_SYMBOL_MASK;
            if (code == 0 || symbol == blockEndSymbol) {
                // A digit before the end symbol is the last event's.  Wide
                // tables, which have no pairs to tell, mark the end symbol
                // itself apart from longer codes.
                const bool marked = bits == WIDE_LOOKUP_BITS && k == bits && code != 0;
                fillEntries(row + x, count, marked ? RUN_EVENT_END : uint32_t{0});
            } else if (symbol > RUN_DIGIT_2) {
                fillEntries(row + x, count,
                            length | (1u << RUN_EVENT_RANK_FLAG_SHIFT) |
                                (static_cast<uint32_t>(symbol - 1) << RUN_EVENT_RANK_SHIFT));
            } else {
                const uint32_t digit = length | (1u << RUN_EVENT_DIGITS_SHIFT) |
                                       (static_cast<uint32_t>(symbol + 1) << RUN_EVENT_VALUE_SHIFT);
                // A digit alone is the last one; before another event, that
                // event keeps its own last digit, or none before a rank.
                const uint32_t alone = digit | (static_cast<uint32_t>(symbol) << RUN_EVENT_LAST_DIGIT_SHIFT);
                const uint32_t *const after = shorter + count;
                for (int i = 0; i < count; i++) {
                    const uint32_t next = after[i];
                    row[x + i] = next == 0 ? alone : next + digit + (next & VALUE_MASK);
                }
            }
        });
    }
}

}  // namespace

void buildCodeLookup(uint16_t *lookup, const int32_t *limit, const int32_t *base, const int32_t *permutation,
                     int shortest, int longest, int bits) {
    if (bits == WIDE_LOOKUP_BITS) buildCodeLookupOf<WIDE_LOOKUP_BITS>(lookup, limit, base, permutation, shortest, longest);
    else buildCodeLookupOf<CODE_LOOKUP_BITS>(lookup, limit, base, permutation, shortest, longest);
}

void buildCodePairs(uint32_t *pairs, const uint16_t *lookup, int blockEndSymbol, int bits) {
    if (bits == WIDE_LOOKUP_BITS) buildCodePairsOf<WIDE_LOOKUP_BITS>(pairs, lookup, blockEndSymbol);
    else buildCodePairsOf<CODE_LOOKUP_BITS>(pairs, lookup, blockEndSymbol);
}

void buildRunEvents(uint32_t *events, const uint16_t *lookup, int blockEndSymbol, int bits) {
    if (bits == WIDE_LOOKUP_BITS) buildRunEventsOf<WIDE_LOOKUP_BITS>(events, lookup, blockEndSymbol);
    else buildRunEventsOf<CODE_LOOKUP_BITS>(events, lookup, blockEndSymbol);
}

void readSelectorsFromWindow(DecoderState *s) {
    JxStream *strm = s->owner;
    const uint8_t *const start = strm->nextIn;
    const uint8_t *in = start;
    const uint8_t *const end = start + strm->availIn;
    uint64_t window = s->bitBuffer;
    int bits = s->bitCount;
    const int tables = s->tableCount;
    const int32_t count = s->selectorCount;
    uint8_t *const rank = s->groupTableRank;
    int32_t i = s->loopIndex;
    while (i < count) {
        if (bits < TABLE_COUNT_MAX) {
            if (end - in < 8) break;
            refillWindow(window, bits, in, end);
        }
        // At least TABLE_COUNT_MAX bits are at hand, so a count that runs
        // out of them is a selector that names no table.
        const int ones = std::countl_one(window << (64 - bits));
        if (ones >= tables) break;
        bits -= ones + 1;
        rank[i++] = static_cast<uint8_t>(ones);
    }
    const size_t taken = static_cast<size_t>(in - start);
    const size_t untouched = taken < static_cast<size_t>(bits / 8) ? taken : static_cast<size_t>(bits / 8);
    bits -= static_cast<int>(8 * untouched);
    s->bitBuffer = static_cast<uint32_t>(window >> (8 * untouched));
    s->bitCount = bits;
    const unsigned used = static_cast<unsigned>(taken - untouched);
    strm->nextIn = start + used;
    strm->availIn -= used;
    strm->totalIn += used;
    s->loopIndex = i;
}

int readSelectorsBitByBit(DecoderState *s) {
    uint32_t v;
    for (; s->loopIndex < s->selectorCount; s->loopIndex++) {
        for (;;) {
            if (!readBits(s, 1, &v)) return JX_OK;
            if (v == 0) break;
            // A rank names a list position, so it must name a table the
            // block has (and at most the sixth).
            if (++s->innerIndex >= s->tableCount) return JX_DATA_ERROR;
        }
        s->groupTableRank[s->loopIndex] = static_cast<uint8_t>(s->innerIndex);
        s->innerIndex = 0;
    }
    return PHASE_DONE;
}

namespace {

// The phases of the coding section, in stream order.  Each reads until it is
// done (PHASE_DONE, with decodeState at the next phase) or the input runs
// out (JX_OK, to resume at the item it stopped at, its loop indices being
// working values), or fails (JX_DATA_ERROR).

int readRangeMap(DecoderState *s) {
    uint32_t v;
    for (; s->loopIndex < 16; s->loopIndex++) {
        if (!readBits(s, 1, &v)) return JX_OK;
        s->rangeUsed[s->loopIndex] = static_cast<uint8_t>(v);
    }
    std::memset(s->byteUsed, 0, sizeof s->byteUsed);
    s->loopIndex = 0;
    s->innerIndex = 0;
    s->decodeState = DSTATE_BYTE_MAP;
    return PHASE_DONE;
}

int readByteMap(DecoderState *s) {
    uint32_t v;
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
    return PHASE_DONE;
}

int readTableCount(DecoderState *s) {
    uint32_t v;
    if (!readBits(s, 3, &v)) return JX_OK;
    // The store holds six tables, and a block needs at least one.
    if (v < 1 || v > TABLE_COUNT_MAX) return JX_DATA_ERROR;
    s->tableCount = static_cast<int32_t>(v);
    s->decodeState = DSTATE_SELECTOR_COUNT;
    return PHASE_DONE;
}

int readSelectorCount(DecoderState *s) {
    uint32_t v;
    if (!readBits(s, 15, &v)) return JX_OK;
    // Every block has a first group, and groupTable has 18002 entries.
    if (v < 1 || v > GROUP_COUNT_MAX) return JX_DATA_ERROR;
    s->selectorCount = static_cast<int32_t>(v);
    s->loopIndex = 0;
    s->innerIndex = 0;
    s->decodeState = DSTATE_SELECTOR_UNARY;
    return PHASE_DONE;
}

int readSelectors(DecoderState *s) {
    // The window reads all but the last few, unless a selector of theirs is
    // at fault; the bit-by-bit reader takes the rest, and finds the fault.
    if (s->innerIndex == 0 && !s->referencePaths) readSelectorsFromWindow(s);
    int r = readSelectorsBitByBit(s);
    if (r != PHASE_DONE) return r;
    decodeSelectorRanks(s);
    s->tableIndex = 0;
    s->decodeState = DSTATE_LENGTH_START;
    return PHASE_DONE;
}

// Every table's code lengths: a 5-bit start, then for each symbol the steps
// to its length.  DSTATE_LENGTH_START before a table's start, then
// DSTATE_LENGTH_NEXT before the bit that ends a symbol (0) or steps (1), and
// DSTATE_LENGTH_STEP before the bit that says which way (0 up, 1 down).
int readCodeLengths(DecoderState *s) {
    uint32_t v;
    for (; s->tableIndex < s->tableCount; s->tableIndex++) {
        if (s->decodeState == DSTATE_LENGTH_START) {
            if (!readBits(s, 5, &v)) return JX_OK;
            s->currentLength = static_cast<int32_t>(v);
            s->loopIndex = 0;
            s->decodeState = DSTATE_LENGTH_NEXT;
        }
        for (; s->loopIndex < s->alphabetSize; s->loopIndex++) {
            for (;;) {
                if (s->decodeState == DSTATE_LENGTH_NEXT) {
                    if (s->currentLength < 1 || s->currentLength > CODE_LENGTH_LIMIT) return JX_DATA_ERROR;
                    if (!readBits(s, 1, &v)) return JX_OK;
                    if (v == 0) break;
                    s->decodeState = DSTATE_LENGTH_STEP;
                }
                if (!readBits(s, 1, &v)) return JX_OK;
                s->currentLength += v == 0 ? 1 : -1;
                s->decodeState = DSTATE_LENGTH_NEXT;
            }
            s->codeLengths[s->tableIndex][s->loopIndex] = static_cast<uint8_t>(s->currentLength);
        }
        s->decodeState = DSTATE_LENGTH_START;
    }
    makeBlockDecodeTables(s);
    startSymbols(s);
    return PHASE_DONE;
}

}  // namespace

int decodeCodingSection(DecoderState *s) {
    for (;;) {
        int r;
        switch (s->decodeState) {
        case DSTATE_RANGE_MAP: r = readRangeMap(s); break;
        case DSTATE_BYTE_MAP: r = readByteMap(s); break;
        case DSTATE_TABLE_COUNT: r = readTableCount(s); break;
        case DSTATE_SELECTOR_COUNT: r = readSelectorCount(s); break;
        case DSTATE_SELECTOR_UNARY: r = readSelectors(s); break;
        case DSTATE_LENGTH_START:
        case DSTATE_LENGTH_NEXT:
        case DSTATE_LENGTH_STEP: r = readCodeLengths(s); break;
        default: return JX_OK;  // at DSTATE_FIRST_CODE
        }
        if (r != PHASE_DONE) return r;
    }
}

}  // namespace kelvo
