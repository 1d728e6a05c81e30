// The input stage of compression, shared by the compression stream and the
// parallel block compressor: run-length coding into blockBytes with the
// block CRC and used-byte flags; and the making of encoder states.
#pragma once

#include <cstdint>

#include "stream/encoder_state.h"

namespace kelvo {

inline void resetRun(EncoderState *s) {
    s->runByte = NO_RUN_BYTE;
    s->runLength = 0;
}

inline bool noRunPending(const EncoderState *s) {
    return s->runByte >= NO_RUN_BYTE || s->runLength <= 0;
}

inline bool blockIsFull(const EncoderState *s) { return s->blockLength >= s->blockLimit; }
inline bool blockIsEmpty(const EncoderState *s) { return s->blockLength == 0; }

void startNewBlock(EncoderState *s);
void addRunToBlock(EncoderState *s);
void closeRun(EncoderState *s);

// Takes bytes from in[0..limit) into the block until it reaches blockLimit;
// stores the count taken.  Returns true when at least one byte was taken.
bool absorbInput(EncoderState *s, const uint8_t *in, uint32_t limit, uint32_t *taken);

// The run carried from a full block into the next one.
struct PendingRun {
    uint32_t runByte;
    int32_t runLength;
};

inline PendingRun pendingRunOf(const EncoderState *s) { return PendingRun{s->runByte, s->runLength}; }

// Starts block `number` with the carried run, filling `area` (n +
// BLOCK_OVERSHOOT bytes) when it is not null, else the state's own.
void beginBlockWithRun(EncoderState *s, int32_t number, PendingRun carried, uint8_t *area);

// A whole state with its four work areas, all through `hooks`, which it
// names as its owner; null when any request failed, with everything
// released.  The stream's own, and each work set of the parallel
// compressor.
EncoderState *newEncoderState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor);
void freeEncoderState(EncoderState *s, JxStream *hooks);

// A state that only cuts blocks: the input stage fills areas that each
// block brings (beginBlockWithRun), and a small output area takes the
// signature and trailer.
EncoderState *newCuttingState(JxStream *hooks, int blockSizeLevel, int verbosity, int workLimitFactor);
void freeCuttingState(EncoderState *s, JxStream *hooks);

// The most that newEncoderState obtains for a level, with the rank area its
// sort may add for a randomised block; and what newCuttingState obtains.
size_t encoderStateBytes(int blockSizeLevel);
size_t cuttingStateBytes();

}  // namespace kelvo
