#include "common/hooks.h"

#include <cstdlib>
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvo {

void *defaultAlloc(void * /*context*/, int count, int size) {
    return std::malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
}

void defaultFree(void * /*context*/, void *block) {
    if (block != nullptr) std::free(block);
}

void *allocLargePages(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= LARGE_PAGE_SIZE) {
        // Aligned and rounded up, so that the hint covers only this
        // allocation; the pages past `bytes` are never touched.
        const size_t rounded = (bytes + LARGE_PAGE_SIZE - 1) & ~(LARGE_PAGE_SIZE - 1);
        void *block = std::aligned_alloc(LARGE_PAGE_SIZE, rounded);
        if (block != nullptr) (void)madvise(block, rounded, MADV_HUGEPAGE);
        return block;
    }
#endif
    return std::malloc(bytes);
}

}  // namespace kelvo
