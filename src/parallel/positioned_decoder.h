// The block decoder (decode/block_decoder.h) with input offsets: set down at
// any block header of a stream, it is handed the input in pieces whose
// offsets it keeps, so that it can tell where in the input it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo.h"
#include "decode/block_decoder.h"

namespace kelvo {

struct PositionedDecoder {
    JxStream strm;          // the decoder's own record: pieces of input and output
    DecoderState *state;    // null while closed
    int level;
    int lowMemory;
    uint64_t pieceOffset;   // input offset of the piece that strm.nextIn points into
    const uint8_t *pieceStart;
};

// A fresh decoder, still to read a stream signature.  With largePages its
// arrays come from largePageAlloc and largePageFree (common/hooks.h), else
// from the default hooks.  JX_OK, JX_MEM_ERROR.
int startPositionedDecoder(PositionedDecoder *d, int verbosity, int lowMemory, bool largePages);

// Hands the decoder the first bytes of a stream (at most the four of the
// signature) exactly as the stream functions would take them.  JX_OK once
// the signature is read and the arrays for its level are obtained;
// STEP_NEED_INPUT when the bytes ran out first; otherwise
// JX_DATA_ERROR_MAGIC or JX_MEM_ERROR.
int takeSignature(PositionedDecoder *d, const uint8_t *bytes, size_t length);

// A decoder for the blocks of a stream of `level`, given a made-up
// signature.  JX_OK or JX_MEM_ERROR (the decoder is then closed).
int openPositionedDecoder(PositionedDecoder *d, int level, int lowMemory, bool largePages);
void closePositionedDecoder(PositionedDecoder *d);

// Places the decoder at bit `bit` of the input, ready to read a block
// header or the trailer there, with the combined CRC of the blocks before.
// `heldByte` is the byte that holds the bit; the next piece of input must
// begin with the byte after it (or with that byte itself when the bit
// begins a byte).
void placeAtBlockHeader(PositionedDecoder *d, uint64_t bit, uint8_t heldByte, uint32_t streamCrc);

// The input offset of the first byte the decoder has not taken yet.
inline uint64_t nextInputByte(const PositionedDecoder *d) {
    return d->pieceOffset + static_cast<uint64_t>(d->strm.nextIn - d->pieceStart);
}

// The input bit that the decoder reads next.
inline uint64_t nextInputBit(const PositionedDecoder *d) {
    return nextInputByte(d) * 8 - static_cast<uint64_t>(heldBits(d->state));
}

inline void feedInput(PositionedDecoder *d, const uint8_t *bytes, size_t length, uint64_t offset) {
    d->strm.nextIn = bytes;
    d->strm.availIn = static_cast<unsigned int>(length);
    d->pieceStart = bytes;
    d->pieceOffset = offset;
}

inline void offerOutput(PositionedDecoder *d, uint8_t *space, size_t length) {
    d->strm.nextOut = space;
    d->strm.availOut = static_cast<unsigned int>(length);
}

// Results of the steps below, beside the library's negative codes.
enum StepResult : int {
    STEP_NEED_INPUT = DECODE_NEED_INPUT,
    STEP_NEED_OUTPUT = DECODE_NEED_OUTPUT,
    STEP_DECODED = DECODE_BLOCK_READY,
    STEP_BLOCK_DONE = DECODE_BLOCK_DONE,
    STEP_STREAM_END = DECODE_STREAM_END,
};

// Reads until a block is decoded (STEP_DECODED) or the input runs out
// (STEP_NEED_INPUT); STEP_STREAM_END or JX_DATA_ERROR at the trailer;
// otherwise the decoder's error.
int decodeToOutput(PositionedDecoder *d);

// Writes the decoded block into the output space: STEP_NEED_OUTPUT, or
// STEP_BLOCK_DONE when the block is complete and its CRC matched (the
// stream CRC then includes it), or JX_DATA_ERROR for a mismatch (the
// block's CRC is then writtenBlockCrc(state)) or a block that ends where
// a repeat count is due (missingCountByte(state)).  Diagnostics as the
// stream functions print them, at the decoder's verbosity.
int writeDecodedBlock(PositionedDecoder *d);

// One block, or the trailer, the way jxDecompress's loop takes it:
// STEP_BLOCK_DONE, STEP_STREAM_END, STEP_NEED_INPUT, STEP_NEED_OUTPUT, or
// an error code.
int serialStep(PositionedDecoder *d);

}  // namespace kelvo
