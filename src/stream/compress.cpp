// The compression stream: the run-length input stage that fills a block, the
// mode machine over run/flush/finish, and draining of the encoder's output.

#include "stream/compress_stage.h"

#include <bit>

#include "stream/block_step.h"
#include "sort/sort.h"
#include "common/crc.h"
#include "common/crc_bulk.h"
#include "common/endian.h"
#include "common/hooks.h"
#include "common/limits.h"

namespace kelvo {

void startNewBlock(EncoderState *s) {
    s->blockLength = 0;
    s->writer.count = 0;
    s->outputPos = 0;
    s->runningBlockCrc = CRC_START;
    for (int i = 0; i < 256; i++) s->byteUsed[i] = 0;
    s->blockNumber++;
}

namespace {

// Appends a run of `len` copies of `b` in its run-length coding and returns
// the new block length.  CRC and used-byte flags are the caller's.
inline int32_t appendRun(uint8_t *block, int32_t blockLength, uint8_t b, int32_t len) {
    uint8_t *out = block + blockLength;
    out[0] = b;
    if (len == 1) return blockLength + 1;
    out[1] = b;
    if (len == 2) return blockLength + 2;
    out[2] = b;
    if (len == 3) return blockLength + 3;
    out[3] = b;
    out[4] = static_cast<uint8_t>(len - 4);
    return blockLength + 5;
}

}  // namespace

void beginBlockWithRun(EncoderState *s, int32_t number, PendingRun carried, uint8_t *area) {
    if (area != nullptr) s->blockBytes = area;
    startNewBlock(s);
    s->blockNumber = number;
    s->runByte = carried.runByte;
    s->runLength = carried.runLength;
}

void addRunToBlock(EncoderState *s) {
    const uint8_t b = static_cast<uint8_t>(s->runByte);
    const int32_t len = s->runLength;
    s->runningBlockCrc = crcAddRepeats(s->runningBlockCrc, b, static_cast<size_t>(len));
    s->byteUsed[b] = 1;
    if (len >= 4) s->byteUsed[len - 4] = 1;
    s->blockLength = appendRun(s->blockBytes, s->blockLength, b, len);
}

void closeRun(EncoderState *s) {
    if (s->runByte < NO_RUN_BYTE) addRunToBlock(s);
    resetRun(s);
}

bool absorbInput(EncoderState *s, const uint8_t *in, uint32_t limit, uint32_t *taken) {
    // The loop does the run-length coding alone.  The CRC is taken over the
    // input afterwards, eight bytes at a time: the block CRC covers exactly
    // the bytes taken so far except those of the run still pending, which
    // are the last ones taken, and the used-byte flags are those of the
    // bytes the loop stored.
    const uint32_t entryByte = s->runByte;
    const int32_t entryLength = s->runLength;
    uint32_t runByte = entryByte;
    int32_t runLength = entryLength;
    const int32_t startLength = s->blockLength;
    int32_t blockLength = startLength;
    const int32_t blockLimit = s->blockLimit;
    uint8_t *const block = s->blockBytes;
    uint32_t i = 0;

    while (blockLength < blockLimit && i < limit) {
        // Eight bytes behind a pending single byte: each one that differs
        // from the byte before it ends the run before it, so the pending
        // byte and those up to the first repeat go into the block as they
        // are, and the last of them becomes the pending byte.  The block has
        // room for all of them before its fill check could stop one.
        if (runLength == 1 && limit - i >= 8 && blockLimit - blockLength >= 8) {
            const uint64_t next = loadLe64(in + i);
            const uint64_t closed = (next << 8) | runByte;
            const uint64_t same = next ^ closed;
            const uint64_t zeros = (same - 0x0101010101010101ull) & ~same & 0x8080808080808080ull;
            // The lowest flagged byte is exact: the first byte equal to the
            // one before it.
            const int differing = zeros == 0 ? 8 : std::countr_zero(zeros) >> 3;
            if (differing > 0) {
                storeLe64(block + blockLength, closed);
                blockLength += differing;
                runByte = static_cast<uint32_t>((next >> (8 * differing - 8)) & 0xFF);
                i += static_cast<uint32_t>(differing);
                continue;
            }
        }
        const uint32_t c = in[i++];
        if (c != runByte || runLength == 255) {
            if (runByte < NO_RUN_BYTE)
                blockLength = appendRun(block, blockLength, static_cast<uint8_t>(runByte), runLength);
            runByte = c;
            runLength = 1;
        } else {
            runLength++;
        }
    }

    const uint32_t pendingLength = runByte < NO_RUN_BYTE ? static_cast<uint32_t>(runLength) : 0;
    const uint32_t entryCount = entryByte < NO_RUN_BYTE ? static_cast<uint32_t>(entryLength) : 0;
    const uint32_t closedCount = entryCount + i - pendingLength;
    uint32_t crc = s->runningBlockCrc;
    if (closedCount <= entryCount) {
        crc = crcAddRepeats(crc, static_cast<uint8_t>(entryByte), closedCount);
    } else {
        crc = crcAddRepeats(crc, static_cast<uint8_t>(entryByte), entryCount);
        crc = crcAddBytes(crc, in, closedCount - entryCount);
    }

    uint8_t *const used = s->byteUsed;
    for (int32_t k = startLength; k < blockLength; k++) used[block[k]] = 1;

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
    uint32_t left = static_cast<uint32_t>(s->writer.count - s->outputPos);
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
            if (s->outputPos < s->writer.count) break;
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
            } else if (blockIsFull(s)) {
                encodeBlock(s, false);
                s->stage = STAGE_OUTPUT;
            } else if (s->owner->availIn == 0) {
                break;
            }
        }
    }
    return progressIn || progressOut;
}

// Null for a decompression stream's record too: it is none of ours.
EncoderState *ownedState(JxStream *strm) { return kelvo::ownedState<EncoderState>(strm, STREAM_KIND_COMPRESS); }

// All four are requested even after a failure, so a failing hook always
// sees the same sequence of requests.
struct EncoderAreaSizes {
    size_t blockBytes, outputArea, sortedPositions, pairBuckets;
};

EncoderAreaSizes encoderAreaSizes(int blockSizeLevel) {
    const size_t n = static_cast<size_t>(blockCapacity(blockSizeLevel));
    return EncoderAreaSizes{n + BLOCK_OVERSHOOT, outputAreaBytes(n), 4 * n, 65537 * sizeof(int32_t)};
}

bool allocateEncoderAreas(EncoderState *s, JxStream *strm, int blockSizeLevel) {
    const EncoderAreaSizes size = encoderAreaSizes(blockSizeLevel);
    s->blockBytes = static_cast<uint8_t *>(streamAlloc(strm, size.blockBytes));
    s->outputArea = static_cast<uint8_t *>(streamAlloc(strm, size.outputArea));
    s->sortedPositions = static_cast<int32_t *>(streamAlloc(strm, size.sortedPositions));
    s->pairBuckets = static_cast<int32_t *>(streamAlloc(strm, size.pairBuckets));
    s->rotationRanks = nullptr;
    return s->blockBytes && s->outputArea && s->sortedPositions && s->pairBuckets;
}

void releaseEncoderAreas(EncoderState *s, JxStream *strm) {
    streamFree(strm, s->blockBytes);
    streamFree(strm, s->outputArea);
    streamFree(strm, s->sortedPositions);
    streamFree(strm, s->pairBuckets);
    streamFree(strm, s->rotationRanks);
}

// The cutting state of the parallel compressor needs an output area only
// for the signature and trailer.
constexpr size_t CUT_OUTPUT_AREA = 64;

// Stream fields for a fresh stream, ending with the first block started.
void initEncoderFields(EncoderState *s, JxStream *owner, int blockSizeLevel, int verbosity, int workLimitFactor) {
    s->owner = owner;
    s->kind = STREAM_KIND_COMPRESS;
    s->stage = STAGE_INPUT;
    s->streamMode = STREAM_RUNNING;
    s->pendingInput = 0;
    s->blockNumber = 0;
    s->streamCrc = 0;
    s->blockSizeLevel = blockSizeLevel;
    s->verbosity = verbosity;
    s->workLimitFactor = workLimitFactor;
    s->blockLimit = blockCapacity(blockSizeLevel) - 19;
    s->randomisedBlockCount = 0;
    s->writer.out = s->outputArea;
    s->writer.count = 0;
    resetBitWriter(&s->writer);
    s->outputPos = 0;
    resetRun(s);
    startNewBlock(s);
}

}  // namespace

EncoderState *newEncoderState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor) {
    EncoderState *s = static_cast<EncoderState *>(streamAlloc(hooks, sizeof(EncoderState)));
    if (s == nullptr) return nullptr;
    if (!allocateEncoderAreas(s, hooks, blockSizeLevel)) {
        releaseEncoderAreas(s, hooks);
        streamFree(hooks, s);
        return nullptr;
    }
    initEncoderFields(s, hooks, blockSizeLevel, verbosity, workLimitFactor);
    return s;
}

void freeEncoderState(EncoderState *s, JxStream *hooks) {
    if (s == nullptr) return;
    releaseEncoderAreas(s, hooks);
    streamFree(hooks, s);
}

EncoderState *newCuttingState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor) {
    EncoderState *s = static_cast<EncoderState *>(streamAlloc(hooks, sizeof(EncoderState)));
    if (s == nullptr) return nullptr;
    s->blockBytes = nullptr;
    s->sortedPositions = nullptr;
    s->pairBuckets = nullptr;
    s->rotationRanks = nullptr;
    s->outputArea = static_cast<uint8_t *>(streamAlloc(hooks, CUT_OUTPUT_AREA));
    if (s->outputArea == nullptr) {
        streamFree(hooks, s);
        return nullptr;
    }
    initEncoderFields(s, hooks, blockSizeLevel, verbosity, workLimitFactor);
    return s;
}

size_t encoderStateBytes(int blockSizeLevel) {
    const EncoderAreaSizes size = encoderAreaSizes(blockSizeLevel);
    return sizeof(EncoderState) + size.blockBytes + size.outputArea + size.sortedPositions + size.pairBuckets +
           rotationRanksBytes(blockCapacity(blockSizeLevel));
}

size_t cuttingStateBytes() { return sizeof(EncoderState) + CUT_OUTPUT_AREA; }

void freeCuttingState(EncoderState *s, JxStream *hooks) {
    if (s == nullptr) return;
    streamFree(hooks, s->outputArea);
    streamFree(hooks, s);
}


}  // namespace kelvo

using namespace kelvo;

extern "C" int jxCompressInit(JxStream *strm, int blockSizeLevel, int verbosity,
                              int workLimitFactor) {
    // verbosity is stored unchecked: any value only asks for more text.
    if (strm == nullptr || !validBlockSizeLevel(blockSizeLevel) || !validWorkLimitFactor(workLimitFactor))
        return JX_PARAM_ERROR;
    workLimitFactor = effectiveWorkLimitFactor(workLimitFactor);
    installDefaultHooks(strm);

    EncoderState *s = newEncoderState(strm, blockSizeLevel, verbosity, workLimitFactor);
    if (s == nullptr) return JX_MEM_ERROR;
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
                if (s->pendingInput != 0 || !noRunPending(s) || s->outputPos < s->writer.count)
                    return JX_FLUSHING;
                s->streamMode = STREAM_RUNNING;
                return JX_RUNNING;

            case STREAM_FINISHING:
                if (action != JX_ACTION_FINISH || s->pendingInput != strm->availIn)
                    return JX_SEQUENCE_ERROR;
                if (!advanceCompression(s)) return JX_SEQUENCE_ERROR;
                if (s->pendingInput != 0 || !noRunPending(s) || s->outputPos < s->writer.count)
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
    freeEncoderState(s, strm);
    strm->state = nullptr;
    return JX_OK;
}
