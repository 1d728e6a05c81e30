// The symbol loop with the move-to-front list held in four 64-byte vector
// registers, for processors with the AVX-512 byte permutes.  A fetch is the
// same few instructions at every depth of the list, with no branch on the
// rank; the two-level store takes a branch on the row and a loop over the
// rows in front of it, which the data makes hard to predict.
#pragma once

#include "common/simd.h"
#include "decode/decoder_state.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_NO_INTRINSICS)
#define KELVO_HAVE_AVX512_LIST 1
#else
#define KELVO_HAVE_AVX512_LIST 0
#endif

namespace kelvo {

#if KELVO_HAVE_AVX512_LIST
// Whether this processor runs decodeSymbolsRegisterList.
bool registerListUsable();

// decodeSymbols on its fast paths, with the list in registers: the same
// entries, faults and input taken, the same list order left in the store,
// and deepFetches counted alike.
int decodeSymbolsRegisterList(DecoderState *s);
#endif

}  // namespace kelvo
