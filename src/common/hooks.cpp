#include "common/hooks.h"

#include <cstdlib>

namespace kelvo {

void *defaultAlloc(void * /*context*/, int count, int size) {
    return std::malloc(static_cast<size_t>(count) * static_cast<size_t>(size));
}

void defaultFree(void * /*context*/, void *block) {
    if (block != nullptr) std::free(block);
}

}  // namespace kelvo
