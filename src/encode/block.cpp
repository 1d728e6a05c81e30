// Block assembly: finishes the block CRC, has the block sorted, writes the
// signature before the first block, the block header, the symbols, and on
// the last block the trailer.

#include <cstdio>

#include "encode/bit_writer.h"
#include "encode/encode.h"
#include "sort/sort.h"
#include "common/crc.h"

namespace kelvo {

namespace {

void putMarker(EncoderState *s, uint64_t marker) {
    for (int k = 0; k < MARKER_BYTES; k++) putByte(s, markerByte(marker, k));
}

}  // namespace

void writeBlockBody(EncoderState *s) {
    putMarker(s, BLOCK_MARKER);
    putUint32(s, s->runningBlockCrc);
    if (s->randomisedFlag) {
        putBits(s, 1, 1);
        s->randomisedBlockCount++;
    } else {
        putBits(s, 1, 0);
    }
    putBits(s, 24, static_cast<uint32_t>(s->originPosition));
    mtfEncodeBlock(s);
    encodeSymbols(s);
}

void writeStreamHeader(EncoderState *s) {
    resetBitWriter(s);
    putByte(s, STREAM_SIGNATURE[0]);
    putByte(s, STREAM_SIGNATURE[1]);
    putByte(s, STREAM_SIGNATURE[2]);
    putByte(s, levelDigit(s->blockSizeLevel));
}

void writeStreamTrailer(EncoderState *s) {
    putMarker(s, STREAM_END_MARKER);
    putUint32(s, s->streamCrc);
}

void finishBlockCrc(EncoderState *s) {
    s->runningBlockCrc = ~s->runningBlockCrc;
    s->streamCrc = crcCombineBlock(s->streamCrc, s->runningBlockCrc);
    if (s->verbosity >= 2)
        std::fprintf(stderr, "    block %d: crc = 0x%8x, combined CRC = 0x%8x, size = %d\n",
                     s->blockNumber, s->runningBlockCrc, s->streamCrc, s->blockLength);
}

void writeStreamEnd(EncoderState *s) {
    if (s->verbosity >= 2 && s->randomisedBlockCount > 0)
        std::fprintf(stderr, "    %d block%s needed randomisation\n", s->randomisedBlockCount,
                     s->randomisedBlockCount == 1 ? "" : "s");
    writeStreamTrailer(s);
    if (s->verbosity >= 2) std::fprintf(stderr, "    final combined CRC = 0x%x\n   ", s->streamCrc);
    flushBits(s);
}

void encodeBlock(EncoderState *s, bool isLast) {
    if (s->blockLength > 0) {
        finishBlockCrc(s);
        sortBlock(s);
    }
    if (s->blockNumber == 1) writeStreamHeader(s);
    if (s->blockLength > 0) writeBlockBody(s);
    if (isLast) writeStreamEnd(s);
}

}  // namespace kelvo
