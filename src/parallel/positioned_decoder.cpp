#include "parallel/positioned_decoder.h"


#include "common/format.h"
#include "decode/decode.h"

namespace kelvo {

int startPositionedDecoder(PositionedDecoder *d, int verbosity, int lowMemory) {
    *d = PositionedDecoder{};
    if (jxDecompressInit(&d->strm, verbosity, lowMemory) != JX_OK) return JX_MEM_ERROR;
    d->state = static_cast<DecoderState *>(d->strm.state);
    d->lowMemory = lowMemory;
    return JX_OK;
}

int takeSignature(PositionedDecoder *d, const uint8_t *bytes, size_t length) {
    // The signature is the only thing before the first block header, so
    // the stream functions themselves read it; they stop there for want of
    // further input.
    d->strm.nextIn = bytes;
    d->strm.availIn = static_cast<unsigned int>(length);
    d->strm.nextOut = nullptr;
    d->strm.availOut = 0;
    int rc = jxDecompress(&d->strm);
    if (rc < 0) return rc;
    if (d->state->decodeState != DSTATE_BLOCK_HEADER) return STEP_NEED_INPUT;
    d->level = d->state->blockSizeLevel;
    return JX_OK;
}

int openPositionedDecoder(PositionedDecoder *d, int level, int lowMemory) {
    if (startPositionedDecoder(d, 0, lowMemory) != JX_OK) return JX_MEM_ERROR;
    const uint8_t signature[STREAM_HEADER_BYTES] = {STREAM_SIGNATURE[0], STREAM_SIGNATURE[1], STREAM_SIGNATURE[2],
                                                     levelDigit(level)};
    if (takeSignature(d, signature, sizeof signature) != JX_OK) {
        closePositionedDecoder(d);
        return JX_MEM_ERROR;
    }
    return JX_OK;
}

void closePositionedDecoder(PositionedDecoder *d) {
    if (d->state != nullptr) jxDecompressEnd(&d->strm);
    d->state = nullptr;
}

void placeAtBlockHeader(PositionedDecoder *d, uint64_t bit, uint8_t heldByte, uint32_t streamCrc) {
    DecoderState *s = d->state;
    s->decodeState = DSTATE_BLOCK_HEADER;
    int offset = static_cast<int>(bit & 7);
    // Bits of bitBuffer above bitCount are never looked at.
    s->bitBuffer = offset == 0 ? 0 : heldByte;
    s->bitCount = offset == 0 ? 0 : 8 - offset;
    s->actualStreamCrc = streamCrc;
    s->failure = JX_OK;
    uint64_t next = bit / 8 + (offset == 0 ? 0 : 1);
    feedInput(d, nullptr, 0, next);
}

int decodeToOutput(PositionedDecoder *d) {
    DecoderState *s = d->state;
    int r = decodeBlock(s);
    if (r == JX_END_OF_STREAM) return streamCrcMatches(s) ? STEP_STREAM_END : JX_DATA_ERROR;
    if (r < 0) return r;
    return s->decodeState == DSTATE_OUTPUT ? STEP_DECODED : STEP_NEED_INPUT;
}

int writeDecodedBlock(PositionedDecoder *d) {
    int r = emitAndCheckBlock(d->state);
    if (r < 0) return r;
    return r == BLOCK_CHECKED ? STEP_BLOCK_DONE : STEP_NEED_OUTPUT;
}

int serialStep(PositionedDecoder *d) {
    for (;;) {
        if (d->state->decodeState == DSTATE_OUTPUT) return writeDecodedBlock(d);
        int r = decodeToOutput(d);
        if (r != STEP_DECODED) return r;
    }
}

}  // namespace kelvo
