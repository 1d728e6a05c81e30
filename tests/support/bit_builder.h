// Builds compressed streams field by field, for tests that need streams the
// compressor would never write: each field can be given any value, and a
// small reference encoder turns block bytes into a valid set of fields that
// a test can then spoil in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/test_support.h"

namespace kelvo::test {

// Bits written most significant first, packed from bit 7 of each byte down.
struct BitBuilder {
    Bytes bytes;
    uint64_t pending = 0;
    int pendingBits = 0;

    BitBuilder &put(uint32_t value, int count);  // count 0..32
    BitBuilder &putBytes(const Bytes &values);
    size_t bitLength() const { return bytes.size() * 8 + static_cast<size_t>(pendingBits); }
    // The bytes so far, the last one completed with 0 bits.
    Bytes finish() const;
};

// The fields of one block, written in stream order by putBlock.
struct BlockFields {
    uint32_t crc = 0;
    uint32_t randomised = 0;
    uint32_t origin = 0;
    std::vector<int> usedBytes;                // byte values, increasing
    uint32_t tableCount = 2;                   // the 3-bit field as written
    int32_t selectorCount = -1;                // the 15-bit field; -1: selectorRanks.size()
    std::vector<int> selectorRanks;            // unary ranks as written
    std::vector<std::vector<int>> codeLengths; // per table, every symbol of the alphabet
    std::vector<int> symbols;                  // coded with their groups' tables
};

// alphabetSize for a block: used byte values + 2.
inline int alphabetSizeOf(const BlockFields &block) { return static_cast<int>(block.usedBytes.size()) + 2; }

// The tables that the selector ranks name, after undoing their move-to-front.
std::vector<int> groupTablesOf(const BlockFields &block);

void putSignature(BitBuilder &out, int level);
void putBlockMarker(BitBuilder &out);
void putEndMarker(BitBuilder &out);
// Code lengths of one table as a start value and +1/-1 steps.  Lengths
// outside 1..20 are written as asked (the steps climb or fall to them).
void putCodeLengths(BitBuilder &out, const std::vector<int> &lengths);
// The canonical code of `symbol` under `lengths`.
void putSymbol(BitBuilder &out, const std::vector<int> &lengths, int symbol);
// Every field of the block, marker included.  Symbols past the last
// selector's group are coded with table 0.
void putBlock(BitBuilder &out, const BlockFields &block);

// Block bytes -> fields of a valid block with the decoder's view of them:
// sorted rotations, move-to-front ranks, zero runs, `tableCount` tables of
// fixed-length codes.  crc is left to the caller (it covers the bytes after
// run-length expansion).  randomised only sets the flag; pass bytes that are
// already randomised.
BlockFields encodeBlockFields(const Bytes &blockBytes, int tableCount = 2);
// The same for any last column and origin, whether or not some block sorts
// to them: the decoder takes every byte string as one.
BlockFields encodeLastColumn(const Bytes &lastColumn, uint32_t origin, int tableCount = 2);

// The block CRC of some bytes, and the combined CRC of a list of block CRCs.
uint32_t blockCrcOf(const Bytes &bytes);
uint32_t combinedCrcOf(const std::vector<uint32_t> &blockCrcs);

// A whole stream of the given blocks, with the matching combined CRC.
Bytes streamOf(int level, const std::vector<BlockFields> &blocks);

// The bytes of a block after run-length expansion (four equal bytes and a
// count), the way the decoder writes them.
Bytes expandRuns(const Bytes &blockBytes);

}  // namespace kelvo::test
