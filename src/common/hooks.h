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

// Hooks like the default ones, but requests of a large page or more are
// aligned to large pages and asked to be backed by them where the system
// offers them.  For a decoder that will write much of its links: one fault
// per 2 MiB instead of one per 4 KiB page.  A fresh large page is cleared
// whole at its first touch, so a decoder that writes only a little of its
// links is better served by the default hooks.  Blocks of largePageAlloc
// go back through largePageFree only.
constexpr size_t LARGE_PAGE_SIZE = size_t{1} << 21;
void *largePageAlloc(void *context, int count, int size);
void largePageFree(void *context, void *block);

inline void streamFree(JxStream *strm, void *block) {
    if (block != nullptr) strm->freeFn(strm->allocContext, block);
}

}  // namespace kelvo
