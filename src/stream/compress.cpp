// The compression stream: the mode machine over run/flush/finish, which
// drives the input stage (compress_stage.cpp) and the block step, and
// draining of the encoder's output; and the making of encoder states.

#include "stream/compress_stage.h"

#include "stream/block_step.h"
#include "sort/sort.h"
#include "common/hooks.h"
#include "common/limits.h"

namespace kelvo {

// Only the stored-byte count goes back to zero. Bits still pending in the writer are left alone,
// so the next coded block continues at the bit where the previous one stopped. The pending run
// also survives, so callers that want none must call resetRun first.
void startNewBlock(EncoderState *s) {
    startInputBlock(&s->input);
    s->writer.count = 0;
    s->outputPos = 0;
    s->blockNumber++;
}

// The number and the run are set after startNewBlock, which increments blockNumber and leaves the
// state's old run in place; the other order would make the number one too high. A replaced area
// pointer is dropped without being freed, so its owner must still hold it.
void beginBlockWithRun(EncoderState *s, int32_t number, PendingRun carried, uint8_t *area) {
    if (area != nullptr) s->input.bytes = area;
    startNewBlock(s);
    s->blockNumber = number;
    s->input.runByte = carried.runByte;
    s->input.runLength = carried.runLength;
}

namespace {

// While flushing or finishing, pendingInput caps the amount taken and then falls in step with
// availIn. That keeps the two equal between calls, which jxCompress checks to detect a caller that
// changed its input midway.
bool absorbCallerInput(EncoderState *s) {
    JxStream *strm = s->owner;
    uint32_t limit = strm->availIn;
    bool running = s->streamMode == STREAM_RUNNING;
    if (!running && s->pendingInput < limit) limit = s->pendingInput;
    uint32_t taken = 0;
    bool progress = absorbInput(&s->input, strm->nextIn, limit, &taken);
    strm->nextIn += taken;
    strm->availIn -= taken;
    strm->totalIn += taken;
    if (!running) s->pendingInput -= taken;
    return progress;
}

// Returns false when the caller has no room or nothing is left to drain, so the result counts as
// progress only if bytes moved.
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

// Alternates between filling a block and draining its coded bytes until input or output space runs
// out, or the requested flush or finish is complete. The stage is kept in the state, so a later
// call resumes where this one broke off. The result says whether any byte was taken or delivered.
bool advanceCompression(EncoderState *s) {
    bool progressIn = false;
    bool progressOut = false;
    for (;;) {
        if (s->stage == STAGE_OUTPUT) {
            progressOut |= drainOutput(s);
            // The area cannot be reused until it is empty: startNewBlock resets both positions,
            // and the next sort overwrites the bytes.
            if (s->outputPos < s->writer.count) break;
            // The run has to be checked too. A block can fill while running just as availIn
            // reaches 0, leaving its last run pending; a finish with no further input then still
            // needs another block for that run.
            if (s->streamMode == STREAM_FINISHING && s->pendingInput == 0 && noRunPending(&s->input)) break;
            startNewBlock(s);
            s->stage = STAGE_INPUT;
            // Unlike a finish, a flush stops only after a new block has been started, so the
            // stream can go on running with an empty block.
            if (s->streamMode == STREAM_FLUSHING && s->pendingInput == 0 && noRunPending(&s->input)) break;
        }
        if (s->stage == STAGE_INPUT) {
            progressIn |= absorbCallerInput(s);
            // Tested before the full-block case, so a block that fills just as the input ends also
            // takes the pending run and, when finishing, becomes the last block.
            if (s->streamMode != STREAM_RUNNING && s->pendingInput == 0) {
                closeRun(&s->input);
                encodeBlock(s, s->streamMode == STREAM_FINISHING);
                s->stage = STAGE_OUTPUT;
            } else if (blockIsFull(&s->input)) {
                // The run is not closed here; it stays pending and opens the next block, where it
                // may still grow.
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

// On failure some pointers may be null and others live, and the caller must release them all.
// rotationRanks is set to null because the record's memory is fresh, and obtainRankArea reads null
// as not yet obtained.
bool allocateEncoderAreas(EncoderState *s, JxStream *strm, int blockSizeLevel) {
    const EncoderAreaSizes size = encoderAreaSizes(blockSizeLevel);
    s->input.bytes = static_cast<uint8_t *>(streamAlloc(strm, size.blockBytes));
    s->outputArea = static_cast<uint8_t *>(streamAlloc(strm, size.outputArea));
    s->sortedPositions = static_cast<int32_t *>(streamAlloc(strm, size.sortedPositions));
    s->pairBuckets = static_cast<int32_t *>(streamAlloc(strm, size.pairBuckets));
    s->rotationRanks = nullptr;
    return s->input.bytes && s->outputArea && s->sortedPositions && s->pairBuckets;
}

void releaseEncoderAreas(EncoderState *s, JxStream *strm) {
    streamFree(strm, s->input.bytes);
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
    // The output area must already be set, because the writer is pointed at it here. The block
    // area may still be null, since starting a block does not touch its bytes.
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
    // The margin leaves room for runs stored past the limit. Absorbing can begin at n - 20 and
    // append a 5-byte run, giving n - 15, and closeRun can add 5 more, giving n - 10, still inside
    // the block.
    s->input.limit = blockCapacity(blockSizeLevel) - 19;
    s->randomisedBlockCount = 0;
    s->writer.out = s->outputArea;
    s->writer.count = 0;
    resetBitWriter(&s->writer);
    s->outputPos = 0;
    resetRun(&s->input);
    // Raises blockNumber from 0 to 1, so the first block is number 1.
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

// The areas go first because their pointers live in the record.
void freeEncoderState(EncoderState *s, JxStream *hooks) {
    if (s == nullptr) return;
    releaseEncoderAreas(s, hooks);
    streamFree(hooks, s);
}

// Repeated calls make no second request once the area exists. It is sized for the level's full
// capacity, not the current block, so it serves every later block of this state.
bool obtainRankArea(EncoderState *s) {
    if (s->rotationRanks == nullptr)
        s->rotationRanks =
            static_cast<int32_t *>(streamAlloc(s->owner, rotationRanksBytes(blockCapacity(s->blockSizeLevel))));
    return s->rotationRanks != nullptr;
}

// Input must not be absorbed until beginBlockWithRun has supplied an area, as input.bytes starts
// out null.
EncoderState *newCuttingState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor) {
    EncoderState *s = static_cast<EncoderState *>(streamAlloc(hooks, sizeof(EncoderState)));
    if (s == nullptr) return nullptr;
    s->input.bytes = nullptr;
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

// The block area is not freed here, because it was brought in from outside and belongs to whoever
// supplied it.
void freeCuttingState(EncoderState *s, JxStream *hooks) {
    if (s == nullptr) return;
    streamFree(hooks, s->outputArea);
    streamFree(hooks, s);
}


}  // namespace kelvo

using namespace kelvo;

// The stream's state pointer and totals are written only once the encoder state exists, so a
// failed allocation leaves them as the caller had them.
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

// The first flush or finish call records availIn, switches mode and loops to do the work in the
// same call. The caller must then repeat that action with its input untouched until it completes.
// For example, if 60 of 100 bytes are taken, the next call must show availIn as 40; 50 gives a
// sequence error.
extern "C" int jxCompress(JxStream *strm, int action) {
    EncoderState *s = ownedState(strm);
    if (s == nullptr) return JX_PARAM_ERROR;

    for (;;) {
        switch (s->streamMode) {
            case STREAM_IDLE:
                return JX_SEQUENCE_ERROR;

            case STREAM_RUNNING:
                // A run call that neither takes nor delivers a byte is reported as a parameter
                // error.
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
                // Complete only when the recorded input is taken, no run is held back and all
                // output is delivered; until then the mode stays and the caller must call again.
                if (s->pendingInput != 0 || !noRunPending(&s->input) || s->outputPos < s->writer.count)
                    return JX_FLUSHING;
                s->streamMode = STREAM_RUNNING;
                return JX_RUNNING;

            case STREAM_FINISHING:
                if (action != JX_ACTION_FINISH || s->pendingInput != strm->availIn)
                    return JX_SEQUENCE_ERROR;
                // Here a call without progress is an error, whereas a flush ignores it, so a
                // finishing caller must offer output space on each call.
                if (!advanceCompression(s)) return JX_SEQUENCE_ERROR;
                if (s->pendingInput != 0 || !noRunPending(&s->input) || s->outputPos < s->writer.count)
                    return JX_FINISHING;
                // Once idle, further calls to jxCompress return a sequence error whatever the
                // action.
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
    // Cleared so the stream does not keep a pointer to the freed state.
    strm->state = nullptr;
    return JX_OK;
}
