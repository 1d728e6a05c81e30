#include "common/hooks.h"

#include <cstdint>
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

// Every block of largePageAlloc has the heap's own block it lies in stored
// just before it, so that largePageFree can give that back.  The aligned
// ones are carved out of a plain heap block rather than asked for aligned:
// the heap keeps a plain block of this size for the next request of the
// same size once it is freed, and its pages stay in place for it, while an
// aligned one would be mapped afresh each time and its large pages cleared
// again.
namespace {
void *carve(void *raw, uintptr_t at) {
    static_cast<void **>(reinterpret_cast<void *>(at))[-1] = raw;
    return reinterpret_cast<void *>(at);
}
}  // namespace

void *largePageAlloc(void * /*context*/, int count, int size) {
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
    void *raw = std::malloc(largePageRequest(bytes));
    if (raw == nullptr) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + LARGE_PAGE_HEADER;
    if (bytes < LARGE_PAGE_SIZE) return carve(raw, first);
    const uintptr_t at = (first + LARGE_PAGE_SIZE - 1) & ~(LARGE_PAGE_SIZE - 1);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    (void)madvise(reinterpret_cast<void *>(at), largePagesHinted(bytes), MADV_HUGEPAGE);
#endif
    return carve(raw, at);
}

void largePageFree(void * /*context*/, void *block) {
    if (block != nullptr) std::free(static_cast<void **>(block)[-1]);
}

}  // namespace kelvo
