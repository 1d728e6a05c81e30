// The input stage of compression, shared by the compression stream and the
// parallel block compressor: run-length coding into blockBytes with the
// block CRC and used-byte flags.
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

void startNewBlock(EncoderState *s);
void addRunToBlock(EncoderState *s);
void closeRun(EncoderState *s);

// Takes bytes from in[0..limit) into the block until it reaches blockLimit;
// stores the count taken.  Returns true when at least one byte was taken.
bool absorbInput(EncoderState *s, const uint8_t *in, uint32_t limit, uint32_t *taken);

// The four work areas sized for blockSizeLevel, and their release.  Requests
// all four even when one fails; returns false if any is missing.
bool allocateEncoderAreas(EncoderState *s, JxStream *strm, int blockSizeLevel);
void releaseEncoderAreas(EncoderState *s, JxStream *strm);

// Stream fields for a fresh stream, ending with the first block started.
void initEncoderFields(EncoderState *s, int blockSizeLevel, int verbosity, int workLimitFactor);

}  // namespace kelvo
