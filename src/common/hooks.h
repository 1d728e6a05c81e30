// Allocation through a stream record's hooks.
#pragma once

#include <cstddef>

#include "kelvo.h"

namespace kelvo {

void *defaultAlloc(void *context, int count, int size);
void defaultFree(void *context, void *block);

// Stores the default hooks in place of null ones.
inline void installDefaultHooks(JxStream *strm) {
    if (strm->allocFn == nullptr) strm->allocFn = defaultAlloc;
    if (strm->freeFn == nullptr) strm->freeFn = defaultFree;
}

inline void *streamAlloc(JxStream *strm, size_t bytes) {
    return strm->allocFn(strm->allocContext, static_cast<int>(bytes), 1);
}

inline void streamFree(JxStream *strm, void *block) {
    if (block != nullptr) strm->freeFn(strm->allocContext, block);
}

}  // namespace kelvo
