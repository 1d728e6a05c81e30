// The compression stream: the run-length input stage that fills a block, the
// mode machine over run/flush/finish, and draining of the encoder's output.

#include "stream/compress_stage.h"

#include "encode/encode.h"
#include "stream/crc.h"
#include "stream/hooks.h"

namespace kelvo {

void startNewBlock(EncoderState *s) {
    s->blockLength = 0;
    s->outputCount = 0;
    s->outputPos = 0;
    s->runningBlockCrc = CRC_START;
    for (int i = 0; i < 256; i++) s->byteUsed[i] = 0;
    s->blockNumber++;
}

void addRunToBlock(EncoderState *s) {
    uint8_t b = static_cast<uint8_t>(s->runByte);
    int32_t len = s->runLength;
    s->runningBlockCrc = crcAddRun(s->runningBlockCrc, b, len);
    s->byteUsed[b] = 1;
    uint8_t *out = s->blockBytes + s->blockLength;
    switch (len) {
        case 1:
            out[0] = b;
            s->blockLength += 1;
            break;
        case 2:
            out[0] = b;
            out[1] = b;
            s->blockLength += 2;
            break;
        case 3:
            out[0] = b;
            out[1] = b;
            out[2] = b;
            s->blockLength += 3;
            break;
        default:
            out[0] = b;
            out[1] = b;
            out[2] = b;
            out[3] = b;
            out[4] = static_cast<uint8_t>(len - 4);
            s->byteUsed[len - 4] = 1;
            s->blockLength += 5;
            break;
    }
}

void closeRun(EncoderState *s) {
    if (s->runByte < NO_RUN_BYTE) addRunToBlock(s);
    resetRun(s);
}

bool absorbInput(EncoderState *s, const uint8_t *in, uint32_t limit, uint32_t *taken) {
    // Locals for the hot loop; the common case (a run of one byte ended by a
    // different byte) is stored in line without the general run routine.
    uint32_t runByte = s->runByte;
    int32_t runLength = s->runLength;
    int32_t blockLength = s->blockLength;
    const int32_t blockLimit = s->blockLimit;
    uint32_t crc = s->runningBlockCrc;
    uint8_t *const block = s->blockBytes;
    uint8_t *const used = s->byteUsed;
    uint32_t i = 0;

    while (blockLength < blockLimit && i < limit) {
        uint32_t c = in[i++];
        if (c != runByte || runLength == 255) {
            if (runLength == 1) {
                crc = crcAddByte(crc, static_cast<uint8_t>(runByte));
                used[runByte] = 1;
                block[blockLength++] = static_cast<uint8_t>(runByte);
            } else if (runByte < NO_RUN_BYTE) {
                s->runByte = runByte;
                s->runLength = runLength;
                s->blockLength = blockLength;
                s->runningBlockCrc = crc;
                addRunToBlock(s);
                blockLength = s->blockLength;
                crc = s->runningBlockCrc;
            }
            runByte = c;
            runLength = 1;
        } else {
            runLength++;
        }
    }

    s->runByte = runByte;
    s->runLength = runLength;
    s->blockLength = blockLength;
    s->runningBlockCrc = crc;
    *taken = i;
    return i > 0;
}

namespace {

bool absorbCallerInput(EncoderState *s) {
    JxStream *strm = s->owner;
    uint32_t limit = strm->availIn;
    bool running = s->streamMode == STREAM_RUNNING;
    if (!running && s->pendingInput < limit) limit = s->pendingInput;
    uint32_t taken = 0;
    bool progress = absorbInput(s, strm->nextIn, limit, &taken);
    strm->nextIn += taken;
    strm->availIn -= taken;
    strm->totalIn += taken;
    if (!running) s->pendingInput -= taken;
    return progress;
}

bool drainOutput(EncoderState *s) {
    JxStream *strm = s->owner;
    uint32_t left = static_cast<uint32_t>(s->outputCount - s->outputPos);
    uint32_t n = strm->availOut < left ? strm->availOut : left;
    if (n == 0) return false;
    const uint8_t *src = s->outputArea + s->outputPos;
    for (uint32_t i = 0; i < n; i++) strm->nextOut[i] = src[i];
    s->outputPos += static_cast<int32_t>(n);
    strm->nextOut += n;
    strm->availOut -= n;
    strm->totalOut += n;
    return true;
}

bool advanceCompression(EncoderState *s) {
    bool progressIn = false;
    bool progressOut = false;
    for (;;) {
        if (s->stage == STAGE_OUTPUT) {
            progressOut |= drainOutput(s);
            if (s->outputPos < s->outputCount) break;
            if (s->streamMode == STREAM_FINISHING && s->pendingInput == 0 && noRunPending(s)) break;
            startNewBlock(s);
            s->stage = STAGE_INPUT;
            if (s->streamMode == STREAM_FLUSHING && s->pendingInput == 0 && noRunPending(s)) break;
        }
        if (s->stage == STAGE_INPUT) {
            progressIn |= absorbCallerInput(s);
            if (s->streamMode != STREAM_RUNNING && s->pendingInput == 0) {
                closeRun(s);
                encodeBlock(s, s->streamMode == STREAM_FINISHING);
                s->stage = STAGE_OUTPUT;
            } else if (s->blockLength >= s->blockLimit) {
                encodeBlock(s, false);
                s->stage = STAGE_OUTPUT;
            } else if (s->owner->availIn == 0) {
                break;
            }
        }
    }
    return progressIn || progressOut;
}

EncoderState *ownedState(JxStream *strm) {
    if (strm == nullptr || strm->state == nullptr) return nullptr;
    EncoderState *s = static_cast<EncoderState *>(strm->state);
    return s->owner == strm ? s : nullptr;
}

}  // namespace

bool allocateEncoderAreas(EncoderState *s, JxStream *strm, int blockSizeLevel) {
    const size_t n = static_cast<size_t>(blockSizeLevel) * BLOCK_UNIT;
    // All four are requested even after a failure, so a failing hook always
    // sees the same sequence of requests.
    s->blockBytes = static_cast<uint8_t *>(streamAlloc(strm, n + 20));
    s->outputArea = static_cast<uint8_t *>(streamAlloc(strm, 2 * n + 40));
    s->sortedPositions = static_cast<int32_t *>(streamAlloc(strm, 4 * n));
    s->pairBuckets = static_cast<int32_t *>(streamAlloc(strm, 65537 * sizeof(int32_t)));
    s->mtfSymbols = reinterpret_cast<uint16_t *>(s->sortedPositions);
    return s->blockBytes && s->outputArea && s->sortedPositions && s->pairBuckets;
}

void releaseEncoderAreas(EncoderState *s, JxStream *strm) {
    streamFree(strm, s->blockBytes);
    streamFree(strm, s->outputArea);
    streamFree(strm, s->sortedPositions);
    streamFree(strm, s->pairBuckets);
    s->blockBytes = nullptr;
    s->outputArea = nullptr;
    s->sortedPositions = nullptr;
    s->mtfSymbols = nullptr;
    s->pairBuckets = nullptr;
}

void initEncoderFields(EncoderState *s, int blockSizeLevel, int verbosity, int workLimitFactor) {
    s->stage = STAGE_INPUT;
    s->streamMode = STREAM_RUNNING;
    s->pendingInput = 0;
    s->blockNumber = 0;
    s->streamCrc = 0;
    s->blockSizeLevel = blockSizeLevel;
    s->verbosity = verbosity;
    s->workLimitFactor = workLimitFactor;
    s->blockLimit = blockSizeLevel * BLOCK_UNIT - 19;
    s->randomisedBlockCount = 0;
    s->bitBuffer = 0;
    s->bitCount = 0;
    resetRun(s);
    startNewBlock(s);
}

}  // namespace kelvo

using namespace kelvo;

extern "C" int jxCompressInit(JxStream *strm, int blockSizeLevel, int verbosity,
                              int workLimitFactor) {
    if (strm == nullptr || blockSizeLevel < 1 || blockSizeLevel > 9 || workLimitFactor < 0 ||
        workLimitFactor > 250)
        return JX_PARAM_ERROR;
    if (workLimitFactor == 0) workLimitFactor = 30;
    installDefaultHooks(strm);

    EncoderState *s = static_cast<EncoderState *>(streamAlloc(strm, sizeof(EncoderState)));
    if (s == nullptr) return JX_MEM_ERROR;
    s->owner = strm;
    if (!allocateEncoderAreas(s, strm, blockSizeLevel)) {
        releaseEncoderAreas(s, strm);
        streamFree(strm, s);
        return JX_MEM_ERROR;
    }
    initEncoderFields(s, blockSizeLevel, verbosity, workLimitFactor);
    strm->state = s;
    strm->totalIn = 0;
    strm->totalOut = 0;
    return JX_OK;
}

extern "C" int jxCompress(JxStream *strm, int action) {
    EncoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;

    for (;;) {
        switch (s->streamMode) {
            case STREAM_IDLE:
                return JX_SEQUENCE_ERROR;

            case STREAM_RUNNING:
                if (action == JX_ACTION_RUN)
                    return advanceCompression(s) ? JX_RUNNING : JX_PARAM_ERROR;
                if (action == JX_ACTION_FLUSH) {
                    s->pendingInput = strm->availIn;
                    s->streamMode = STREAM_FLUSHING;
                    continue;
                }
                if (action == JX_ACTION_FINISH) {
                    s->pendingInput = strm->availIn;
                    s->streamMode = STREAM_FINISHING;
                    continue;
                }
                return JX_PARAM_ERROR;

            case STREAM_FLUSHING:
                if (action != JX_ACTION_FLUSH || s->pendingInput != strm->availIn)
                    return JX_SEQUENCE_ERROR;
                advanceCompression(s);
                if (s->pendingInput != 0 || !noRunPending(s) || s->outputPos < s->outputCount)
                    return JX_FLUSHING;
                s->streamMode = STREAM_RUNNING;
                return JX_RUNNING;

            case STREAM_FINISHING:
                if (action != JX_ACTION_FINISH || s->pendingInput != strm->availIn)
                    return JX_SEQUENCE_ERROR;
                if (!advanceCompression(s)) return JX_SEQUENCE_ERROR;
                if (s->pendingInput != 0 || !noRunPending(s) || s->outputPos < s->outputCount)
                    return JX_FINISHING;
                s->streamMode = STREAM_IDLE;
                return JX_END_OF_STREAM;

            default:
                return JX_PARAM_ERROR;
        }
    }
}

extern "C" int jxCompressEnd(JxStream *strm) {
    EncoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;
    releaseEncoderAreas(s, strm);
    streamFree(strm, s);
    strm->state = nullptr;
    return JX_OK;
}
