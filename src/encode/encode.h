// Block encoding: block assembly, move-to-front and zero-run coding, Huffman
// table selection and transmission.
#pragma once

#include "stream/encoder_state.h"

namespace kelvo {

// Encodes the current block (sorting it first) into outputArea; with isLast
// also writes the end-of-stream trailer and pads the last byte.
void encodeBlock(EncoderState *s, bool isLast);

// The pieces of encodeBlock, in stream order, for encoders that assemble
// blocks apart from the stream (the parallel compressor).
// Complements runningBlockCrc into the block CRC and folds it into streamCrc.
void finishBlockCrc(EncoderState *s);
// Resets the bit writer and writes the signature and level digit.
void writeStreamHeader(EncoderState *s);
// Block marker, CRC, randomised flag, origin and the coded symbols of a
// sorted block.
void writeBlockBody(EncoderState *s);
// End marker and streamCrc, without padding.
void writeStreamTrailer(EncoderState *s);
// The trailer with its diagnostics, then the padding of the last byte.
void writeStreamEnd(EncoderState *s);

void mapUsedBytes(EncoderState *s);
void mtfEncodeBlock(EncoderState *s);
void encodeSymbols(EncoderState *s);

}  // namespace kelvo
