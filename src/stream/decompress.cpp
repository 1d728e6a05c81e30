// The decompression stream: the public functions over the block decoder,
// which alternates between reading input until a block is decoded and
// writing the block out, and checks every block CRC and, at the end, the
// combined CRC.

#include "kelvo.h"
#include "common/hooks.h"
#include "common/limits.h"
#include "decode/block_decoder.h"

using namespace kelvo;

namespace {

// Null for a compression stream's record too: it is none of ours.
DecoderState *ownedState(JxStream *strm) { return kelvo::ownedState<DecoderState>(strm, STREAM_KIND_DECOMPRESS); }

}  // namespace

extern "C" {

int jxDecompressInit(JxStream *strm, int verbosity, int lowMemory) {
    if (strm == nullptr || !validLowMemory(lowMemory) || !validVerbosity(verbosity))
        return JX_PARAM_ERROR;
    installDefaultHooks(strm);

    auto *s = static_cast<DecoderState *>(streamAlloc(strm, sizeof(DecoderState)));
    if (s == nullptr) return JX_MEM_ERROR;
    initDecoder(s, strm, verbosity, lowMemory);
    strm->state = s;
    strm->totalIn = 0;
    strm->totalOut = 0;
    return JX_OK;
}

int jxDecompress(JxStream *strm) {
    DecoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;
    if (s->failure != JX_OK) return s->failure;

    for (;;) {
        if (streamEnded(s)) return JX_SEQUENCE_ERROR;
        int r = decodeStep(s);
        if (r == DECODE_BLOCK_DONE) continue;
        if (r == DECODE_STREAM_END) return JX_END_OF_STREAM;
        if (r == DECODE_NEED_INPUT || r == DECODE_NEED_OUTPUT) return JX_OK;
        // A failed stream stays failed: later calls report the same result.
        // A combined-CRC mismatch leaves the stream idle instead: later
        // calls are sequence errors, as after a good end.
        if (!streamEnded(s)) s->failure = r;
        return r;
    }
}

int jxDecompressEnd(JxStream *strm) {
    DecoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;
    releaseDecoder(s);
    streamFree(strm, s);
    strm->state = nullptr;
    return JX_OK;
}

}  // extern "C"
