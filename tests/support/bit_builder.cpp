/*
 * Lays compressed streams out bit by bit from chosen field values. Block bytes go through
 * encodeBlockFields, which sorts their rotations and hands the last column to encodeLastColumn,
 * giving a BlockFields that a test may alter before streamOf writes it. streamOf puts the
 * signature, the blocks, the end marker and the combined CRC into one BitBuilder, so fields follow
 * each other without byte alignment. The block CRC must be set by the caller, usually from
 * blockCrcOf over the output of expandRuns.
 */
#include "support/bit_builder.h"

#include <algorithm>
#include <numeric>

#include "common/crc.h"

namespace kelvo::test {

// Shifts bits in from the low end and moves a byte out at each eighth. put(5, 3) on an empty
// builder leaves pending at 101 binary, which finish would turn into 0xA0.
BitBuilder &BitBuilder::put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; i--) {
        pending = (pending << 1) | ((value >> i) & 1u);
        if (++pendingBits == 8) {
            bytes.push_back(static_cast<uint8_t>(pending));
            pending = 0;
            pendingBits = 0;
        }
    }
    return *this;
}

BitBuilder &BitBuilder::putBytes(const Bytes &values) {
    for (uint8_t v : values) put(v, 8);
    return *this;
}

Bytes BitBuilder::finish() const {
    Bytes out = bytes;
    if (pendingBits > 0) out.push_back(static_cast<uint8_t>(pending << (8 - pendingBits)));
    return out;
}

// With 3 tables and ranks 2, 1, 0 the list goes 0 1 2, then 2 0 1, then 0 2 1, and the result is
// 2, 0, 0.
std::vector<int> groupTablesOf(const BlockFields &block) {
    // At least one entry, so a table count of 0 still leaves something for a rank to pick.
    std::vector<int> list(std::max<uint32_t>(block.tableCount, 1));
    std::iota(list.begin(), list.end(), 0);
    std::vector<int> tables;
    for (int rank : block.selectorRanks) {
        // A rank past the end picks the last table, so a block with spoilt selectors can still be
        // laid out; putBlock writes the rank itself unclamped.
        if (rank >= static_cast<int>(list.size())) rank = static_cast<int>(list.size()) - 1;
        int v = list[rank];
        list.erase(list.begin() + rank);
        list.insert(list.begin(), v);
        tables.push_back(v);
    }
    return tables;
}

void putSignature(BitBuilder &out, int level) {
    out.putBytes({'J', 'X', 'h', static_cast<uint8_t>('0' + level)});
}

void putBlockMarker(BitBuilder &out) { out.putBytes({0x31, 0x41, 0x59, 0x26, 0x53, 0x59}); }

void putEndMarker(BitBuilder &out) { out.putBytes({0x17, 0x72, 0x45, 0x38, 0x50, 0x90}); }

// The length carries over from symbol to symbol, and a 0 bit closes each one. Lengths 5, 5, 7 give
// 00101, then 0, then 0, then 10 10 0.
void putCodeLengths(BitBuilder &out, const std::vector<int> &lengths) {
    int current = lengths.empty() ? 1 : lengths[0];
    out.put(static_cast<uint32_t>(current) & 31u, 5);
    for (int target : lengths) {
        while (current < target) {
            out.put(2, 2);  // 1 0: one longer
            current++;
        }
        while (current > target) {
            out.put(3, 2);  // 1 1: one shorter
            current--;
        }
        out.put(0, 1);
    }
}

// Counts codes upwards by length, then by symbol number, doubling at each step in length. Lengths
// 2, 1, 2 give symbol 1 the code 0, symbol 0 the code 10 and symbol 2 the code 11. lengths must
// not be empty, and a symbol outside it writes nothing.
void putSymbol(BitBuilder &out, const std::vector<int> &lengths, int symbol) {
    int shortest = *std::min_element(lengths.begin(), lengths.end());
    int longest = *std::max_element(lengths.begin(), lengths.end());
    uint32_t code = 0;
    for (int length = shortest; length <= longest; length++) {
        for (size_t s = 0; s < lengths.size(); s++) {
            if (lengths[s] != length) continue;
            if (static_cast<int>(s) == symbol) {
                out.put(code, length);
                return;
            }
            code++;
        }
        code <<= 1;
    }
}

void putBlock(BitBuilder &out, const BlockFields &block) {
    putBlockMarker(out);
    out.put(block.crc, 32);
    out.put(block.randomised, 1);
    out.put(block.origin, 24);

    bool used[256] = {};
    for (int v : block.usedBytes) used[v] = true;
    // One bit for each 16 byte values, the lowest range at the top: byte 0x61 lies in range 6 and
    // sets 0x0200. Only ranges marked here get their own 16 bits below.
    uint32_t ranges = 0;
    for (int r = 0; r < 16; r++)
        for (int j = 0; j < 16; j++)
            if (used[r * 16 + j]) ranges |= 0x8000u >> r;
    out.put(ranges, 16);
    for (int r = 0; r < 16; r++) {
        if (!(ranges & (0x8000u >> r))) continue;
        for (int j = 0; j < 16; j++) out.put(used[r * 16 + j] ? 1 : 0, 1);
    }

    out.put(block.tableCount, 3);
    // An override changes only the count field; the ranks written after it are still those in
    // selectorRanks.
    int32_t selectorCount =
        block.selectorCount >= 0 ? block.selectorCount : static_cast<int32_t>(block.selectorRanks.size());
    out.put(static_cast<uint32_t>(selectorCount), 15);
    for (int rank : block.selectorRanks) {
        // rank ones and a closing zero: rank 3 is written as 1110.
        out.put((1u << rank) - 1, rank);
        out.put(0, 1);
    }
    for (const std::vector<int> &lengths : block.codeLengths) putCodeLengths(out, lengths);

    std::vector<int> tables = groupTablesOf(block);
    for (size_t i = 0; i < block.symbols.size(); i++) {
        size_t group = i / 50;
        int table = group < tables.size() ? tables[group] : 0;
        putSymbol(out, block.codeLengths[table], block.symbols[i]);
    }
}

BlockFields encodeLastColumn(const Bytes &lastColumn, uint32_t origin, int tableCount) {
    BlockFields block;
    block.origin = origin;
    bool used[256] = {};
    for (uint8_t b : lastColumn) used[b] = true;
    int denseIndex[256] = {};
    for (int v = 0; v < 256; v++)
        if (used[v]) {
            denseIndex[v] = static_cast<int>(block.usedBytes.size());
            block.usedBytes.push_back(v);
        }

    std::vector<int> list(block.usedBytes.size());
    std::iota(list.begin(), list.end(), 0);
    const int endSymbol = static_cast<int>(block.usedBytes.size()) + 1;
    // Writes a run length in base 2 with digits 1 and 2, lowest first, as symbols 0 and 1. A run
    // of 5 gives 0, 1, worth 1 + 2 * 2. It leaves run at 0, ready for the next one.
    auto flushRun = [&](size_t &run) {
        while (run > 0) {
            if (run & 1) {
                block.symbols.push_back(0);
                run = (run - 1) / 2;
            } else {
                block.symbols.push_back(1);
                run = (run - 2) / 2;
            }
        }
    };
    size_t run = 0;
    for (uint8_t b : lastColumn) {
        int index = denseIndex[b];
        int rank = static_cast<int>(std::find(list.begin(), list.end(), index) - list.begin());
        list.erase(list.begin() + rank);
        list.insert(list.begin(), index);
        if (rank == 0) {
            run++;
            continue;
        }
        flushRun(run);
        // Moved up by one because symbols 0 and 1 are taken by runs, so rank 1 becomes symbol 2.
        // The highest rank then lands just below endSymbol.
        block.symbols.push_back(rank + 1);
    }
    flushRun(run);
    block.symbols.push_back(endSymbol);

    block.tableCount = static_cast<uint32_t>(tableCount);
    size_t groups = (block.symbols.size() + 49) / 50;
    // These are move-to-front ranks, not table numbers: with two tables, ranks 0, 1, 0, 1 name
    // tables 0, 1, 1, 0. tableCount must be at least 1.
    for (size_t g = 0; g < groups; g++) block.selectorRanks.push_back(static_cast<int>(g % tableCount));
    int alphabetSize = endSymbol + 1;
    // The narrowest width that gives each symbol a code: 3 used bytes make 5 symbols and need 3
    // bits.
    int width = 1;
    while ((1 << width) < alphabetSize) width++;
    for (int t = 0; t < tableCount; t++) block.codeLengths.push_back(std::vector<int>(alphabetSize, width));
    return block;
}

// For "aba" the sorted rotations start at 2, 0, 1, so the last column is "baa" and origin is 1,
// the row of the unrotated block.
BlockFields encodeBlockFields(const Bytes &blockBytes, int tableCount) {
    const size_t n = blockBytes.size();
    // Rotations in sorted order; ties (periodic blocks) in either order decode alike.
    std::vector<size_t> rotations(n);
    std::iota(rotations.begin(), rotations.end(), 0);
    std::stable_sort(rotations.begin(), rotations.end(), [&](size_t a, size_t b) {
        for (size_t k = 0; k < n; k++) {
            uint8_t x = blockBytes[(a + k) % n], y = blockBytes[(b + k) % n];
            if (x != y) return x < y;
        }
        return false;
    });
    Bytes last(n);
    uint32_t origin = 0;
    for (size_t i = 0; i < n; i++) {
        if (rotations[i] == 0) origin = static_cast<uint32_t>(i);
        // Adding n first keeps the unsigned index from wrapping when the rotation starts at 0.
        last[i] = blockBytes[(rotations[i] + n - 1) % n];
    }
    return encodeLastColumn(last, origin, tableCount);
}

uint32_t blockCrcOf(const Bytes &bytes) {
    uint32_t crc = CRC_START;
    for (uint8_t b : bytes) crc = crcAddByte(crc, b);
    return ~crc;
}

uint32_t combinedCrcOf(const std::vector<uint32_t> &blockCrcs) {
    uint32_t combined = 0;
    for (uint32_t c : blockCrcs) combined = crcCombineBlock(combined, c);
    return combined;
}

Bytes streamOf(int level, const std::vector<BlockFields> &blocks) {
    BitBuilder out;
    putSignature(out, level);
    std::vector<uint32_t> crcs;
    for (const BlockFields &block : blocks) {
        putBlock(out, block);
        // Takes the CRC as stored in the fields, so a block CRC spoilt on purpose still agrees
        // with the combined one.
        crcs.push_back(block.crc);
    }
    putEndMarker(out);
    out.put(combinedCrcOf(crcs), 32);
    return out.finish();
}

Bytes expandRuns(const Bytes &blockBytes) {
    Bytes out;
    size_t i = 0;
    while (i < blockBytes.size()) {
        uint8_t b = blockBytes[i];
        size_t same = 1;
        while (same < 4 && i + same < blockBytes.size() && blockBytes[i + same] == b) same++;
        out.insert(out.end(), same, b);
        i += same;
        // The byte after four equal ones is a count of 0 to 255 further copies, and comparison
        // starts afresh after it. Four a's, a 3 and another a expand to eight a's. Four equal
        // bytes at the very end have no count and stay four.
        if (same == 4 && i < blockBytes.size()) out.insert(out.end(), blockBytes[i++], b);
    }
    return out;
}

}  // namespace kelvo::test
