// Huffman table selection and transmission: 2 to 6 tables seeded with
// contiguous symbol ranges of roughly equal frequency, refined in four passes
// that give each group of 50 symbols its cheapest table, then the used-byte
// map, selectors, delta-coded lengths and the coded symbols.

#include <cstdio>

#include "encode/bit_writer.h"
#include "encode/encode.h"
#include "encode/group_costs.h"
#include "encode/huffman.h"
#include "common/internal_error.h"

namespace kelvo {
namespace {

// Turns one block's symbols into bits through a TableSelection that every step shares.
// encodeSymbols seeds its lengths with rough costs, and each refinePass then picks a table per
// group from the current lengths and rebuilds the lengths from those picks. After the last pass
// mtfSelectors turns the picks into ranks and assignTableCodes turns the lengths into code words,
// so neither may run earlier. The write functions come last and append their sections to the
// BitWriter in a fixed order.
int tableCountFor(int32_t symbolCount) {
    // The bounds are exclusive: 199 symbols give two tables, 200 give three, and 2400 or more give
    // six. Each further table costs a full set of lengths in the output, which only a longer block
    // earns back.
    if (symbolCount < 200) return 2;
    if (symbolCount < 600) return 3;
    if (symbolCount < 1200) return 4;
    if (symbolCount < 2400) return 5;
    return 6;
}

// Fills the tables from the highest index down, each favouring one range of symbols. The target is
// recomputed from what is left, so one range's overshoot is spread over the others: with 200
// symbols and three tables the first target is 66; frequencies 50 and 30 close that range at 80,
// and the next target is 120 / 2 = 60.
void seedTables(const SymbolBlock &sym, TableSelection *t, int tableCount, int alphabetSize, int verbosity) {
    int partsLeft = tableCount;
    int32_t freqLeft = sym.symbolCount;
    int rangeStart = 0;
    int iteration = 0;
    while (partsLeft > 0) {
        int32_t target = freqLeft / partsLeft;
        int rangeEnd = rangeStart - 1;
        int32_t rangeFreq = 0;
        // With fewer symbols than parts left the target is 0 and the range stays empty, so that
        // table gets COST_OUTSIDE throughout. One symbol and two tables give 1 / 2 = 0 first, then
        // 1 / 1 = 1.
        if (target > 0) {
            while (rangeFreq < target && rangeEnd < alphabetSize - 1) {
                rangeEnd++;
                rangeFreq += sym.symbolFreq[rangeEnd];
            }
        }
        // A range stops only once it has reached its target, so it tends to run over. Every second
        // range, except the last, hands its final symbol to the next one to balance this; a range
        // of a single symbol keeps it. With six tables this can happen at iterations 1 and 3.
        if (rangeEnd > rangeStart && partsLeft != tableCount && partsLeft != 1 &&
            (iteration % 2) == 1) {
            rangeFreq -= sym.symbolFreq[rangeEnd];
            rangeEnd--;
        }
        if (verbosity >= 3)
            std::fprintf(stderr, "      initial group %d, [%d .. %d], has %d syms (%4.1f%%)\n",
                         partsLeft, rangeStart, rangeEnd, rangeFreq,
                         (100.0 * static_cast<float>(rangeFreq)) /
                             static_cast<float>(sym.symbolCount));
        uint8_t *lengths = t->codeLengths[partsLeft - 1];
        for (int v = 0; v < alphabetSize; v++)
            lengths[v] = (v >= rangeStart && v <= rangeEnd) ? COST_INSIDE : COST_OUTSIDE;
        partsLeft--;
        iteration++;
        rangeStart = rangeEnd + 1;
        freqLeft -= rangeFreq;
    }
}

// Turns the lengths from one row per table into one row per symbol, the layout groupCosts takes.
// Lanes past tableCount are zero and must not be compared as if they were cheap tables.
void packLengths(const TableSelection &tables, int tableCount, int alphabetSize, PackedLengths *p) {
    for (int v = 0; v < alphabetSize; v++)
        for (int t = 0; t < COST_LANES; t++) p->lanes[v][t] = t < tableCount ? tables.codeLengths[t][v] : 0;
}

// Judges all groups by the lengths the previous step left, copied into packed up front, and
// replaces those lengths only at the end. The picks and the lengths built from them therefore
// belong together after the last pass. Returns the number of groups.
int32_t refinePass(const SymbolBlock &sym, TableSelection *s, int pass, int tableCount, int alphabetSize,
                   int verbosity) {
    int32_t useCount[TABLE_COUNT_MAX] = {};
    for (int t = 0; t < tableCount; t++)
        for (int v = 0; v < alphabetSize; v++) s->tableFreq[t][v] = 0;
    // The symbols of a group are counted in four rows by their place modulo
    // four, so that a symbol repeated within a few places does not wait on
    // its own count; the rows are summed at the end.
    int32_t partFreq[3][TABLE_COUNT_MAX][ALPHABET_MAX];
    for (int r = 0; r < 3; r++)
        for (int t = 0; t < tableCount; t++)
            for (int v = 0; v < alphabetSize; v++) partFreq[r][t][v] = 0;

    PackedLengths packed;
    packLengths(*s, tableCount, alphabetSize, &packed);

    const uint16_t *const symbols = sym.symbols;
    const int32_t symbolCount = sym.symbolCount;
    int32_t groups = 0;
    int32_t totalCost = 0;
    for (int32_t start = 0; start < symbolCount; start += GROUP_SIZE) {
        // The end is inclusive and the last group may be short: 120 symbols make groups 0..49,
        // 50..99 and 100..119.
        int32_t end = start + GROUP_SIZE - 1;
        if (end > symbolCount - 1) end = symbolCount - 1;

        uint16_t cost[COST_LANES];
        groupCosts(packed, symbols, start, end, cost);

        int best = 0;
        int32_t bestCost = cost[0];
        for (int t = 1; t < tableCount; t++) {
            // The strict comparison gives a tie to the lower table: costs 120, 110, 110 choose
            // table 1.
            const bool cheaper = cost[t] < bestCost;
            bestCost = cheaper ? cost[t] : bestCost;
            best = cheaper ? t : best;
        }
        totalCost += bestCost;
        useCount[best]++;
        s->groupTable[groups++] = static_cast<uint8_t>(best);

        // The first row is the final count itself, so only three partial rows need clearing and
        // adding.
        int32_t *const rows[4] = {s->tableFreq[best], partFreq[0][best], partFreq[1][best], partFreq[2][best]};
        int32_t i = start;
        for (; i + 3 <= end; i += 4) {
            rows[0][symbols[i]]++;
            rows[1][symbols[i + 1]]++;
            rows[2][symbols[i + 2]]++;
            rows[3][symbols[i + 3]]++;
        }
        // Up to three symbols remain: a full group of 50 takes twelve rounds of four and leaves
        // two, which go to rows 0 and 1.
        for (int r = 0; i <= end; i++, r++) rows[r][symbols[i]]++;
    }
    for (int r = 0; r < 3; r++)
        for (int t = 0; t < tableCount; t++)
            for (int v = 0; v < alphabetSize; v++) s->tableFreq[t][v] += partFreq[r][t][v];

    if (verbosity >= 3) {
        // The size is in bytes and covers the coded symbols alone. It is measured with the lengths
        // from before this pass, so the first figure rests on the seed costs.
        std::fprintf(stderr, "      pass %d: size is %d, grp uses are ", pass + 1, totalCost / 8);
        for (int t = 0; t < tableCount; t++) std::fprintf(stderr, "%d ", useCount[t]);
        std::fprintf(stderr, "\n");
    }
    for (int t = 0; t < tableCount; t++)
        makeCodeLengths(s->codeLengths[t], s->tableFreq[t], alphabetSize, CODE_LENGTH_LIMIT);
    return groups;
}

// Replaces each selector by its position in a list of recently used tables, so repeated choices
// become zeros. With three tables, selectors 2, 2, 0 give ranks 2, 0, 1. Each selector must be
// below tableCount, or the search would run past the filled part of the list.
void mtfSelectors(TableSelection *s, int tableCount, int32_t groupCount) {
    uint8_t list[TABLE_COUNT_MAX];
    for (int t = 0; t < tableCount; t++) list[t] = static_cast<uint8_t>(t);
    for (int32_t i = 0; i < groupCount; i++) {
        uint8_t want = s->groupTable[i];
        uint8_t held = list[0];
        int r = 0;
        // Searching and moving to the front happen in one walk: each entry passed over shifts one
        // place back.
        while (held != want) {
            r++;
            uint8_t next = list[r];
            list[r] = held;
            held = next;
        }
        list[0] = held;
        s->groupTableRank[i] = static_cast<uint8_t>(r);
    }
}

void assignTableCodes(TableSelection *s, int tableCount, int alphabetSize) {
    for (int t = 0; t < tableCount; t++) {
        int minLen = 32, maxLen = 0;
        for (int v = 0; v < alphabetSize; v++) {
            int len = s->codeLengths[t][v];
            if (len > maxLen) maxLen = len;
            if (len < minLen) minLen = len;
        }
        // Both ends are checked before codes are assigned. A length of 0 would leave a symbol
        // without any bits in the output.
        if (maxLen > CODE_LENGTH_LIMIT) reportInternalError(3004);
        if (minLen < 1) reportInternalError(3005);
        assignCodes(s->codeWords[t], s->codeLengths[t], minLen, maxLen, alphabetSize);
    }
}

// Writes 16 bits telling which ranges of 16 byte values occur, then 16 more for each range that
// does, lowest value in the highest bit. If only byte 97 occurs, range 6 gives 0x0200 and place 1
// within it gives 0x4000.
void writeByteMap(const uint8_t *byteUsed, BitWriter *w) {
    bool rangeUsed[16];
    uint32_t coarse = 0;
    for (int i = 0; i < 16; i++) {
        rangeUsed[i] = false;
        for (int j = 0; j < 16; j++)
            if (byteUsed[i * 16 + j]) rangeUsed[i] = true;
        coarse = (coarse << 1) | (rangeUsed[i] ? 1u : 0u);
    }
    putBits(w, 16, coarse);
    for (int i = 0; i < 16; i++) {
        if (!rangeUsed[i]) continue;
        uint32_t fine = 0;
        for (int j = 0; j < 16; j++) fine = (fine << 1) | (byteUsed[i * 16 + j] ? 1u : 0u);
        putBits(w, 16, fine);
    }
}

void writeSelectors(const TableSelection &s, int tableCount, int32_t groupCount, BitWriter *w) {
    putBits(w, 3, static_cast<uint32_t>(tableCount));
    putBits(w, 15, static_cast<uint32_t>(groupCount));
    // r one-bits and a zero-bit, as one field of r + 1 bits.
    FieldRun run = beginFields(w);
    for (int32_t i = 0; i < groupCount; i++) {
        int r = s.groupTableRank[i];
        // Rank 2 gives (4 - 1) << 1 = 6, written as 110; rank 0 is a single zero bit.
        putField(run, r + 1, ((1u << r) - 1) << 1);
    }
    endFields(w, run);
}

// Each table starts with its first length in 5 bits; then every symbol steps up with 10 or down
// with 11 until its length is reached, and closes with 0. Lengths 5, 7, 6 become 00101, 0, 10 10
// 0, 11 0.
void writeCodeLengths(const TableSelection &s, int tableCount, int alphabetSize, BitWriter *w) {
    FieldRun run = beginFields(w);
    for (int t = 0; t < tableCount; t++) {
        int current = s.codeLengths[t][0];
        putField(run, 5, static_cast<uint32_t>(current));
        for (int v = 0; v < alphabetSize; v++) {
            int target = s.codeLengths[t][v];
            while (current < target) {
                putField(run, 2, 2);
                current++;
            }
            while (current > target) {
                putField(run, 2, 3);
                current--;
            }
            putField(run, 1, 0);
        }
    }
    endFields(w, run);
}

void writeSymbols(const SymbolBlock &sym, const TableSelection &s, int tableCount, int32_t groupCount,
                  BitWriter *w) {
    // Each symbol's code and length in one word, so a symbol costs one load.
    uint32_t coded[TABLE_COUNT_MAX][ALPHABET_MAX];
    const int alphabetSize = sym.usedByteCount + 2;
    for (int t = 0; t < tableCount; t++)
        for (int v = 0; v < alphabetSize; v++)
            coded[t][v] = static_cast<uint32_t>(s.codeWords[t][v]) << 8 | s.codeLengths[t][v];

    const uint16_t *const symbols = sym.symbols;
    const int32_t symbolCount = sym.symbolCount;
    FieldRun run = beginFields(w);
    int32_t groups = 0;
    for (int32_t start = 0; start < symbolCount; start += GROUP_SIZE) {
        int32_t end = start + GROUP_SIZE - 1;
        if (end > symbolCount - 1) end = symbolCount - 1;
        int table = s.groupTable[groups];
        // Only the first tableCount rows of coded are filled, so the selector is checked before it
        // picks a row.
        if (table >= tableCount) reportInternalError(3006);
        const uint32_t *codes = coded[table];
        for (int32_t i = start; i <= end; i++) {
            // The low byte is the length and the rest the code: code 6 of length 3 is held as
            // 0x603.
            const uint32_t c = codes[symbols[i]];
            putField(run, static_cast<int>(c & 0xFF), c >> 8);
        }
        groups++;
    }
    endFields(w, run);
    // The group count already stands in the selector section, so the groups walked here must match
    // it.
    if (groups != groupCount) reportInternalError(3007);
}

}  // namespace

void encodeSymbols(const SymbolBlock &symbols, const uint8_t *byteUsed, int32_t blockLength,
                   TableSelection *tables, int verbosity, BitWriter *w) {
    if (verbosity >= 3)
        std::fprintf(stderr, "      %d in block, %d after MTF & 1-2 coding, %d+2 syms in use\n",
                     blockLength, symbols.symbolCount, symbols.usedByteCount);

    const int alphabetSize = symbols.usedByteCount + 2;
    for (int t = 0; t < TABLE_COUNT_MAX; t++)
        for (int v = 0; v < alphabetSize; v++) tables->codeLengths[t][v] = COST_OUTSIDE;

    if (symbols.symbolCount <= 0) reportInternalError(3001);
    const int tableCount = tableCountFor(symbols.symbolCount);

    seedTables(symbols, tables, tableCount, alphabetSize, verbosity);
    int32_t groupCount = 0;
    for (int pass = 0; pass < REFINE_PASSES; pass++)
        groupCount = refinePass(symbols, tables, pass, tableCount, alphabetSize, verbosity);

    // Both counts are checked before writeSelectors puts them into fields of 3 and 15 bits.
    if (tableCount >= 8) reportInternalError(3002);
    if (groupCount > GROUP_COUNT_MAX) reportInternalError(3003);

    mtfSelectors(tables, tableCount, groupCount);
    assignTableCodes(tables, tableCount, alphabetSize);

    int32_t mark = w->count;
    writeByteMap(byteUsed, w);
    if (verbosity >= 3) std::fprintf(stderr, "      bytes: mapping %d, ", w->count - mark);

    mark = w->count;
    // Selectors precede the lengths because their header carries the table count, which
    // writeCodeLengths does not repeat.
    writeSelectors(*tables, tableCount, groupCount, w);
    if (verbosity >= 3) std::fprintf(stderr, "selectors %d, ", w->count - mark);

    mark = w->count;
    writeCodeLengths(*tables, tableCount, alphabetSize, w);
    if (verbosity >= 3) std::fprintf(stderr, "code lengths %d, ", w->count - mark);

    mark = w->count;
    writeSymbols(symbols, *tables, tableCount, groupCount, w);
    if (verbosity >= 3) std::fprintf(stderr, "codes %d\n", w->count - mark);
}

}  // namespace kelvo
