// The decoder driven block by block: what the decompression stream and every
// caller that places the decoder itself (the parallel decompressor, block
// scans, salvage) use, so that none of them touches a DecoderState field.
//
// A state reads its input from the nextIn/availIn of the JxStream that owns
// it and writes to its nextOut/availOut, advancing them and the totals, as
// the stream functions do; the caller hands over pieces of any size there
// between calls.  Decoding a block depends on nothing but the bits from its
// marker on, the stream's level and the memory mode, so a decoder placed at
// a block's first bit reads and writes exactly what the serial stream does
// when it gets there.
//
// Results: the library's negative codes for failures, and beside them the
// events below.  A state that failed is not to be driven on, except by
// placing it again (placeDecoder).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decoder_state.h"
#include "kelvo.h"

namespace kelvo {

enum DecodeEvent : int {
    DECODE_NEED_INPUT = 100,  // the input is used up; hand over more
    DECODE_NEED_OUTPUT,       // the output space is full; hand over more
    DECODE_BLOCK_READY,       // a block is decoded, its output not yet written
    DECODE_BLOCK_DONE,        // a block is written and its CRC matched; at the next header
    DECODE_STREAM_END,        // the trailer is read and the combined CRC matched
};

// A fresh state for `owner`, to read a stream from its signature.  Every
// field is set; no memory is obtained (the link arrays come with the
// level).  verbosity 0..4 and lowMemory 0 or 1, as checked by the caller.
void initDecoder(DecoderState *s, JxStream *owner, int verbosity, int lowMemory);

// Releases the link arrays through the owner's hooks (not the state itself).
void releaseDecoder(DecoderState *s);

// The most a decoder of the level obtains in its mode: its state and link
// arrays, each request taking heapBytes(its size) from the heap under the
// hooks in use.
size_t decoderBytes(int blockSizeLevel, int lowMemory, size_t (*heapBytes)(size_t));

// Reads the stream signature and level digit and obtains the link arrays
// for that level.  JX_OK once the decoder stands at the first block header
// (having taken exactly the four signature bytes); DECODE_NEED_INPUT;
// JX_DATA_ERROR_MAGIC or JX_MEM_ERROR.
int readSignature(DecoderState *s);

// Places the decoder at a block header or the trailer of a stream of
// `level` (1..9), with `streamCrc` the combined CRC of the blocks before it.
// The header starts `skipBits` (0..7) bits into `heldByte`; the next input
// handed over must begin with the byte after heldByte, or with heldByte
// itself when skipBits is 0 (heldByte is then not read).  Obtains the link
// arrays for the level, if the state has none of that size yet.  Clears any
// earlier failure.  JX_OK, or JX_MEM_ERROR (the decoder then stays
// unplaced).
int placeDecoder(DecoderState *s, int level, int skipBits, uint8_t heldByte, uint32_t streamCrc);

// Reads until a block is decoded (DECODE_BLOCK_READY) or the input runs out
// (DECODE_NEED_INPUT).  At the trailer: DECODE_STREAM_END, or JX_DATA_ERROR
// when the combined CRC does not match (with the verbosity-3 diagnostic).
// Otherwise JX_DATA_ERROR or JX_MEM_ERROR.  Not while a block is ready.
int decodeNextBlock(DecoderState *s);

// Writes the ready block into the output space: DECODE_NEED_OUTPUT, or
// DECODE_BLOCK_DONE when the block is complete and its CRC matched (the
// combined CRC then includes it), or JX_DATA_ERROR for a mismatch (after
// the whole block was written; writtenBlockCrc gives its CRC) or for a
// block that ends where a repeat count is due (missingCountByte).  Prints
// the block's diagnostics at the decoder's verbosity.
int writeReadyBlock(DecoderState *s);

// One block, or the trailer, the way jxDecompress takes it: writes a ready
// block, else decodes the next and writes it.  DECODE_BLOCK_DONE,
// DECODE_STREAM_END, DECODE_NEED_INPUT, DECODE_NEED_OUTPUT, or an error.
int decodeStep(DecoderState *s);

// What the decoder has found, for its driver.
inline bool blockReady(const DecoderState *s) { return s->decodeState == DSTATE_OUTPUT; }
inline int decoderLevel(const DecoderState *s) { return s->blockSizeLevel; }
// Bits taken from the input but not used yet (0..32): the next bit to be
// read lies that many bits before the owner's nextIn.
inline int heldBits(const DecoderState *s) { return s->bitCount; }
// Whether the trailer has been read: the stream is over, whatever its CRC.
inline bool streamEnded(const DecoderState *s) { return s->decodeState == DSTATE_IDLE; }
// The combined CRC of the blocks written and checked so far.
inline uint32_t checkedStreamCrc(const DecoderState *s) { return s->actualStreamCrc; }
// The CRC of the written block, once writeReadyBlock has ended it.
inline uint32_t writtenBlockCrc(const DecoderState *s) { return s->actualBlockCrc; }
// The positions of the ready block, before its runs are expanded: at most
// the capacity of the level it was decoded for.
inline int32_t readyBlockLength(const DecoderState *s) { return s->blockLength; }
// Whether writeReadyBlock failed for a block that ends where a count is due.
inline bool missingCountByte(const DecoderState *s) { return s->countByteMissing != 0; }

}  // namespace kelvo
