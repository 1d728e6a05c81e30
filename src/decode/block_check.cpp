// Writing out a decoded block and checking it: shared by the decompression
// stream and the parallel decoder, so both report a block the same way.

#include <cstdio>

#include "decode/decode.h"
#include "common/crc.h"

namespace kelvo {

int emitAndCheckBlock(DecoderState *s) {
    if (s->lowMemoryMode) emitBlockSmall(s);
    else emitBlockFast(s);
    if (s->countByteMissing) return JX_DATA_ERROR;
    if (s->bytesTaken != s->blockLength + 1 || s->pendingCount != 0) return BLOCK_INCOMPLETE;

    s->actualBlockCrc = ~s->actualBlockCrc;
    if (s->verbosity >= 3) std::fprintf(stderr, " {0x%x, 0x%x}", s->expectedBlockCrc, s->actualBlockCrc);
    if (s->verbosity >= 2) std::fprintf(stderr, "]");
    if (s->actualBlockCrc != s->expectedBlockCrc) return JX_DATA_ERROR;
    s->actualStreamCrc = crcCombineBlock(s->actualStreamCrc, s->actualBlockCrc);
    s->decodeState = DSTATE_BLOCK_HEADER;
    return BLOCK_CHECKED;
}

bool streamCrcMatches(const DecoderState *s) {
    if (s->verbosity >= 3)
        std::fprintf(stderr, "\n    combined CRCs: stored = 0x%x, computed = 0x%x", s->expectedStreamCrc,
                     s->actualStreamCrc);
    return s->expectedStreamCrc == s->actualStreamCrc;
}

}  // namespace kelvo
