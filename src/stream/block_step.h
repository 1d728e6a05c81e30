// The block step of compression: a block the input stage has ended is
// sorted and coded into the bit writer.  The stream calls encodeBlock; the
// parallel compressor codes blocks apart from the stream and joins their
// bits, through the functions below, which write only the state they are
// given.
#pragma once

#include <cstdint>

#include "stream/encoder_state.h"

namespace kelvo {

// Encodes the current block (sorting it first) into outputArea; the first
// block is preceded by the signature.  With isLast also writes the
// end-of-stream trailer and pads the last byte.
void encodeBlock(EncoderState *s, bool isLast);

// Complements the input stage's running CRC into the block CRC and folds it
// into streamCrc.
void finishBlockCrc(EncoderState *s);

// Bits coded apart from the stream, to be joined at any bit offset.  The
// bytes stay valid until the state codes again.
struct CodedBits {
    const uint8_t *bytes;
    uint64_t bitLength;
    bool randomised;     // the block was randomised before sorting
};

// The block a cut state recorded, on its way to a work set.
struct CutBlock {
    uint8_t *bytes;      // an area of n + BLOCK_OVERSHOOT bytes, null once a work set took it
    int32_t length;
    int32_t number;
    uint32_t crc;        // finished
    uint8_t byteUsed[256];
};

// Records the block just ended in `cut` (its CRC finished).
void storeCutBlock(const EncoderState *cut, CutBlock *b);

// Moves a stored block into a work set: its bytes by trading areas (b gets
// the set's old one), the rest by copy.
void loadCutBlock(EncoderState *set, CutBlock *b);

// Sorts and codes the set's block into a fresh bit string of exact length.
CodedBits encodeDetachedBlock(EncoderState *s);

// Sorts and codes the block behind the bits still pending in the writer, as
// the stream does; the bits are the whole bytes completed, the rest stays
// pending.
CodedBits encodeContinuedBlock(EncoderState *s);

// The signature and level digit.  Detached: from an empty writer and exact;
// otherwise they stay pending in the writer for the first block.
CodedBits streamHeaderBits(EncoderState *s, bool detached);

// The trailer and the padding, for a stream of randomisedBlocks randomised
// blocks.  Detached: from an empty writer; otherwise behind the pending bits.
CodedBits streamEndBits(EncoderState *s, int32_t randomisedBlocks, bool detached);

}  // namespace kelvo
