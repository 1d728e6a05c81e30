/*
 * Opens a block decoder, by signature or for a given level, sets it down at an input bit and
 * forwards the decoding steps to the state that strm owns.
 */
#include "parallel/positioned_decoder.h"

#include "common/hooks.h"

namespace kelvo {

int startPositionedDecoder(PositionedDecoder *d, int verbosity, int lowMemory, bool largePages) {
    *d = PositionedDecoder{};
    // The hooks must be set before jxDecompressInit, which allocates through them.
    if (largePages) {
        d->strm.allocFn = largePageAlloc;
        d->strm.freeFn = largePageFree;
    }
    if (jxDecompressInit(&d->strm, verbosity, lowMemory) != JX_OK) return JX_MEM_ERROR;
    d->state = static_cast<DecoderState *>(d->strm.state);
    d->lowMemory = lowMemory;
    return JX_OK;
}

int takeSignature(PositionedDecoder *d, const uint8_t *bytes, size_t length) {
    d->strm.nextIn = bytes;
    d->strm.availIn = static_cast<unsigned int>(length);
    int rc = readSignature(d->state);
    if (rc != JX_OK) return rc;
    d->level = decoderLevel(d->state);
    return JX_OK;
}

int openPositionedDecoder(PositionedDecoder *d, int level, int lowMemory, bool largePages) {
    if (startPositionedDecoder(d, 0, lowMemory, largePages) != JX_OK) return JX_MEM_ERROR;
    // Obtains the level's arrays now, so that placeAtBlockHeader need not allocate.
    if (placeDecoder(d->state, level, 0, 0, 0) != JX_OK) {
        closePositionedDecoder(d);
        return JX_MEM_ERROR;
    }
    d->level = level;
    return JX_OK;
}

void closePositionedDecoder(PositionedDecoder *d) {
    if (d->state != nullptr) jxDecompressEnd(&d->strm);
    // Makes a second close do nothing.
    d->state = nullptr;
}

void placeAtBlockHeader(PositionedDecoder *d, uint64_t bit, uint8_t heldByte, uint32_t streamCrc) {
    const int skipBits = static_cast<int>(bit & 7);
    // The level is the decoder's own, whose arrays it holds: nothing to obtain.
    placeDecoder(d->state, d->level, skipBits, heldByte, streamCrc);
    // Bit 43 gives skipBits 3: byte 5 is held and input resumes at byte 6. Bit 40 gives 0, so byte
    // 5 itself comes next.
    feedInput(d, nullptr, 0, bit / 8 + (skipBits == 0 ? 0 : 1));
}

int decodeToOutput(PositionedDecoder *d) { return decodeNextBlock(d->state); }

// Needs a block that decodeToOutput has reported as STEP_DECODED.
int writeDecodedBlock(PositionedDecoder *d) { return writeReadyBlock(d->state); }

int serialStep(PositionedDecoder *d) { return decodeStep(d->state); }

}  // namespace kelvo
