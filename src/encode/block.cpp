// Block assembly: the signature before the first block, each sorted block's
// header and symbols, and the trailer after the last.

#include <cstdio>

#include "encode/bit_writer.h"
#include "encode/encode.h"

namespace kelvo {

namespace {

// The previous block may end inside a byte, so a marker can start at any bit.
void putMarker(BitWriter *w, uint64_t marker) {
    for (int k = 0; k < MARKER_BYTES; k++) putByte(w, markerByte(marker, k));
}

}  // namespace

void writeBlock(const SortedBlock &block, const CodingAreas &areas, BlockCoder *coder, int verbosity, BitWriter *w) {
    putMarker(w, BLOCK_MARKER);
    putUint32(w, block.blockCrc);
    putBits(w, 1, block.randomised ? 1 : 0);
    // originPosition must fit in 24 bits, because putBits does not mask and a higher bit could be
    // ORed into bits still pending.
    putBits(w, 24, static_cast<uint32_t>(block.originPosition));
    // Set before mtfEncodeBlock, which writes through it. If this area overlays sortedPositions,
    // the sorted order is gone afterwards.
    coder->symbols.symbols = areas.symbols;
    mtfEncodeBlock(block, areas.column, &coder->symbols);
    encodeSymbols(coder->symbols, block.byteUsed, block.length, &coder->tables, verbosity, w);
}

// The reset leaves out and count alone, so the caller sets those beforehand.
void writeStreamHeader(BitWriter *w, int blockSizeLevel) {
    resetBitWriter(w);
    for (uint8_t letter : STREAM_SIGNATURE) putByte(w, letter);
    putByte(w, levelDigit(blockSizeLevel));
}

void writeStreamTrailer(BitWriter *w, uint32_t streamCrc) {
    putMarker(w, STREAM_END_MARKER);
    putUint32(w, streamCrc);
}

void writeStreamEnd(BitWriter *w, uint32_t streamCrc, int32_t randomisedBlockCount, int verbosity) {
    if (verbosity >= 2 && randomisedBlockCount > 0)
        std::fprintf(stderr, "    %d block%s needed randomisation\n", randomisedBlockCount,
                     randomisedBlockCount == 1 ? "" : "s");
    writeStreamTrailer(w, streamCrc);
    if (verbosity >= 2) std::fprintf(stderr, "    final combined CRC = 0x%x\n   ", streamCrc);
    // Comes last because it fills the final byte with zero bits: 13 pending bits become two bytes,
    // leaving bitCount at -3.
    flushBits(w);
}

}  // namespace kelvo
