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
constexpr size_t HEADER = 16;  // keeps the ordinary blocks aligned as the heap's are

void *carve(void *raw, uintptr_t at) {
    static_cast<void **>(reinterpret_cast<void *>(at))[-1] = raw;
    return reinterpret_cast<void *>(at);
}
}  // namespace

void *largePageAlloc(void * /*context*/, int count, int size) {
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= LARGE_PAGE_SIZE) {
        // Whole large pages from an aligned start, so that the hint covers
        // this block alone.
        const size_t rounded = (bytes + LARGE_PAGE_SIZE - 1) & ~(LARGE_PAGE_SIZE - 1);
        void *raw = std::malloc(rounded + LARGE_PAGE_SIZE + HEADER);
        if (raw == nullptr) return nullptr;
        const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + HEADER + LARGE_PAGE_SIZE - 1) & ~(LARGE_PAGE_SIZE - 1);
        (void)madvise(reinterpret_cast<void *>(at), rounded, MADV_HUGEPAGE);
        return carve(raw, at);
    }
#endif
    void *raw = std::malloc(bytes + HEADER);
    if (raw == nullptr) return nullptr;
    return carve(raw, reinterpret_cast<uintptr_t>(raw) + HEADER);
}

void largePageFree(void * /*context*/, void *block) {
    if (block != nullptr) std::free(static_cast<void **>(block)[-1]);
}

}  // namespace kelvo
