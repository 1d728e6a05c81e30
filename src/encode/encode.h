// Block encoding: the stages that turn a sorted block into bits, each over a
// record of what it reads and writes.  A caller sorts the block first and
// hands in the memory the stages may use (see CodingAreas).
//
//   SortedBlock --mtfEncodeBlock--> SymbolBlock --encodeSymbols--> BitWriter
//
// writeBlock runs both behind the block header; the stream's own pieces
// (signature, trailer) are written by writeStreamHeader and writeStreamEnd.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "encode/bit_writer.h"

namespace kelvo {

// A block whose rotations are sorted.
struct SortedBlock {
    const uint8_t *bytes;             // length bytes, as sorted (randomised or not)
    int32_t length;                   // 1 or more
    const int32_t *sortedPositions;   // length entries: rotation starts in sorted order
    const uint8_t *byteUsed;          // 256 flags: the byte values in bytes
    uint32_t blockCrc;                // finished
    bool randomised;
    int32_t originPosition;           // sorted position of rotation 0
};

// The block's symbols after move-to-front and zero-run coding.
struct SymbolBlock {
    uint16_t *symbols;                // symbolCount entries
    int32_t symbolCount;              // blockEndSymbol included
    int32_t usedByteCount;
    int32_t symbolFreq[ALPHABET_MAX];
};

// Memory the coding stages borrow for one block, given by the caller.
struct CodingAreas {
    // length + 16 bytes for the transformed block, read by move-to-front
    // only; it must not overlap the bits written before the symbols.
    uint8_t *column;
    // symbolCount entries.  May overlay sortedPositions, all of which are
    // read into the column before the first symbol is written.
    uint16_t *symbols;
};

// Table selection's working record: the tables, their codes and each
// group's table.
struct TableSelection {
    uint8_t groupTable[GROUP_COUNT_MAX];
    uint8_t groupTableRank[GROUP_COUNT_MAX];
    uint8_t codeLengths[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t codeWords[TABLE_COUNT_MAX][ALPHABET_MAX];
    int32_t tableFreq[TABLE_COUNT_MAX][ALPHABET_MAX];
};

// The working records of coding one block, besides its input and the writer.
struct BlockCoder {
    SymbolBlock symbols;
    TableSelection tables;
};

// Move-to-front and zero-run coding of the sorted block into out->symbols,
// which the caller sets; fills the rest of *out.
void mtfEncodeBlock(const SortedBlock &block, uint8_t *column, SymbolBlock *out);

// The byte-at-a-time form of mtfEncodeBlock, which the vector form must
// match symbol for symbol.  Kept for tests and for builds without vectors.
void mtfEncodeBlockReference(const SortedBlock &block, uint8_t *column, SymbolBlock *out);

// Chooses the tables and writes the used-byte map, tables, selectors and
// coded symbols.  blockLength is only reported.
void encodeSymbols(const SymbolBlock &symbols, const uint8_t *byteUsed, int32_t blockLength,
                   TableSelection *tables, int verbosity, BitWriter *w);

// Block marker, block CRC, randomised flag, origin, then the symbols and
// their tables.  verbosity 3 and more prints coding statistics on stderr.
void writeBlock(const SortedBlock &block, const CodingAreas &areas, BlockCoder *coder, int verbosity, BitWriter *w);

// Resets the writer and writes the signature and level digit.
void writeStreamHeader(BitWriter *w, int blockSizeLevel);

// End marker and combined CRC, without padding.
void writeStreamTrailer(BitWriter *w, uint32_t streamCrc);

// The trailer with its diagnostics, then the padding of the last byte.
void writeStreamEnd(BitWriter *w, uint32_t streamCrc, int32_t randomisedBlockCount, int verbosity);

}  // namespace kelvo
