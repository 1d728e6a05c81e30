// The decompression stream: alternates between the resumable decoder, which
// reads input until a block is decoded, and the output routine of the
// stream's mode, which writes the block out; checks every block CRC and, at
// the end, the combined CRC.

#include <cstring>

#include "decode/decode.h"
#include "kelvo.h"
#include "decode/decoder_state.h"
#include "common/hooks.h"
#include "common/limits.h"

using namespace kelvo;

namespace {

DecoderState *ownedState(JxStream *strm) {
    if (strm == nullptr || strm->state == nullptr) return nullptr;
    auto *s = static_cast<DecoderState *>(strm->state);
    return s->owner == strm ? s : nullptr;
}

// A failed stream stays failed: later calls report the same result.
int fail(DecoderState *s, int result) {
    s->failure = result;
    return result;
}

}  // namespace

extern "C" {

int jxDecompressInit(JxStream *strm, int verbosity, int lowMemory) {
    if (strm == nullptr || !validLowMemory(lowMemory) || !validVerbosity(verbosity))
        return JX_PARAM_ERROR;
    installDefaultHooks(strm);

    auto *s = static_cast<DecoderState *>(streamAlloc(strm, sizeof(DecoderState)));
    if (s == nullptr) return JX_MEM_ERROR;
    // Everything starts defined, so no later read of a field depends on
    // what the allocator left there.
    std::memset(static_cast<void *>(s), 0, sizeof *s);

    s->owner = strm;
    strm->state = s;
    s->decodeState = DSTATE_SIGNATURE;
    s->bitBuffer = 0;
    s->bitCount = 0;
    s->actualStreamCrc = 0;
    strm->totalIn = 0;
    strm->totalOut = 0;
    s->fastLinks = nullptr;
    s->smallLinksLow = nullptr;
    s->smallLinksHigh = nullptr;
    s->blockNumber = 0;
    s->verbosity = verbosity;
    s->lowMemoryMode = static_cast<uint8_t>(lowMemory);
    s->failure = JX_OK;
    return JX_OK;
}

int jxDecompress(JxStream *strm) {
    DecoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;
    if (s->failure != JX_OK) return s->failure;

    for (;;) {
        if (s->decodeState == DSTATE_IDLE) return JX_SEQUENCE_ERROR;

        if (s->decodeState == DSTATE_OUTPUT) {
            int r = emitAndCheckBlock(s);
            if (r < 0) return fail(s, r);
            if (r == BLOCK_INCOMPLETE) return JX_OK;
        }

        {
            // Any other state is a reading phase (a value that is none
            // ends the process inside decodeBlock).
            int r = decodeBlock(s);
            if (r == JX_END_OF_STREAM) {
                // A mismatch leaves the stream idle: later calls are
                // sequence errors, as after a good end.
                return streamCrcMatches(s) ? JX_END_OF_STREAM : JX_DATA_ERROR;
            }
            if (r < 0) return fail(s, r);
            if (s->decodeState != DSTATE_OUTPUT) return r;
        }
    }
}

int jxDecompressEnd(JxStream *strm) {
    DecoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;
    streamFree(strm, s->fastLinks);
    streamFree(strm, s->smallLinksLow);
    streamFree(strm, s->smallLinksHigh);
    streamFree(strm, s);
    strm->state = nullptr;
    return JX_OK;
}

}  // extern "C"
