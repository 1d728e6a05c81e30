// Block encoding: block assembly, move-to-front and zero-run coding, Huffman
// table selection and transmission.
#pragma once

#include "stream/encoder_state.h"

namespace kelvo {

// Encodes the current block (sorting it first) into outputArea; with isLast
// also writes the end-of-stream trailer and pads the last byte.
void encodeBlock(EncoderState *s, bool isLast);

void mapUsedBytes(EncoderState *s);
void mtfEncodeBlock(EncoderState *s);
void encodeSymbols(EncoderState *s);

}  // namespace kelvo
