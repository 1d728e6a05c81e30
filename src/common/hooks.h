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

// The bytes from the start of a block of largePageAlloc that are hinted:
// the whole large pages inside the request, and the last, partly filled one
// too when at least two thirds of it lie inside; the rest of that one
// is never used but is backed all the same once the page is touched.
constexpr size_t largePagesHinted(size_t bytes) {
    if (bytes < LARGE_PAGE_SIZE) return 0;  // an ordinary block
    const size_t whole = bytes & ~(LARGE_PAGE_SIZE - 1);
    return bytes - whole >= LARGE_PAGE_SIZE / 3 * 2 ? whole + LARGE_PAGE_SIZE : whole;
}

// What largePageAlloc takes from the heap for a request of `bytes`: room to
// align the hinted pages within it, and before the block the heap block's
// address.
constexpr size_t LARGE_PAGE_HEADER = 16;
constexpr size_t largePageRequest(size_t bytes) {
    if (bytes < LARGE_PAGE_SIZE) return bytes + LARGE_PAGE_HEADER;
    const size_t hinted = largePagesHinted(bytes);
    return (hinted > bytes ? hinted : bytes) + LARGE_PAGE_SIZE + LARGE_PAGE_HEADER;
}

inline void streamFree(JxStream *strm, void *block) {
    if (block != nullptr) strm->freeFn(strm->allocContext, block);
}

}  // namespace kelvo
