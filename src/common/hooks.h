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

// A work area that a pass writes from end to end, such as the decoder's
// links.  With the default hooks it is aligned for large pages and asked to
// be backed by them where the system offers them: one fault per 2 MiB
// instead of one per 4 KiB page, which is a good share of the time of a
// small file.  The area is released by the default hook as any other.
// Caller-supplied hooks are called as for any request.
constexpr size_t LARGE_PAGE_SIZE = size_t{1} << 21;
void *allocLargePages(size_t bytes);

inline void *streamAllocWorkArea(JxStream *strm, size_t bytes) {
    if (strm->allocFn == defaultAlloc) return allocLargePages(bytes);
    return streamAlloc(strm, bytes);
}

inline void streamFree(JxStream *strm, void *block) {
    if (block != nullptr) strm->freeFn(strm->allocContext, block);
}

}  // namespace kelvo
