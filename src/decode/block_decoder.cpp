// Decoding a block and writing it out, as the events of block_decoder.h:
// shared by the decompression stream and the parallel decoder, so both
// report a block the same way.

#include "decode/block_decoder.h"

#include <cstdio>

#include "common/crc.h"
#include "decode/decode.h"

namespace kelvo {

int decodeNextBlock(DecoderState *s) {
    int r = decodeBlock(s);
    if (r == JX_END_OF_STREAM) {
        if (s->verbosity >= 3)
            std::fprintf(stderr, "\n    combined CRCs: stored = 0x%x, computed = 0x%x", s->expectedStreamCrc,
                         s->actualStreamCrc);
        return s->expectedStreamCrc == s->actualStreamCrc ? DECODE_STREAM_END : JX_DATA_ERROR;
    }
    if (r < 0) return r;
    return blockReady(s) ? DECODE_BLOCK_READY : DECODE_NEED_INPUT;
}

int writeReadyBlock(DecoderState *s) {
    if (s->lowMemoryMode) emitBlockSmall(s);
    else emitBlockFast(s);
    if (s->countByteMissing) return JX_DATA_ERROR;
    if (s->bytesTaken != s->blockLength + 1 || s->pendingCount != 0) return DECODE_NEED_OUTPUT;

    s->actualBlockCrc = ~s->actualBlockCrc;
    if (s->verbosity >= 3) std::fprintf(stderr, " {0x%x, 0x%x}", s->expectedBlockCrc, s->actualBlockCrc);
    if (s->verbosity >= 2) std::fprintf(stderr, "]");
    if (s->actualBlockCrc != s->expectedBlockCrc) return JX_DATA_ERROR;
    s->actualStreamCrc = crcCombineBlock(s->actualStreamCrc, s->actualBlockCrc);
    s->decodeState = DSTATE_BLOCK_HEADER;
    return DECODE_BLOCK_DONE;
}

int decodeStep(DecoderState *s) {
    if (!blockReady(s)) {
        int r = decodeNextBlock(s);
        if (r != DECODE_BLOCK_READY) return r;
    }
    return writeReadyBlock(s);
}

}  // namespace kelvo
