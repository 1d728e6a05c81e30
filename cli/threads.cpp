#include "threads.h"

#include "kelvo_parallel.h"
#include "resources.h"

namespace kelvo::cli {

uint64_t codingMemory(bool compress, int blockSizeLevel, bool lowMemory, int threads) {
    uint64_t n = static_cast<uint64_t>(blockSizeLevel) * 100000;
    uint64_t t = static_cast<uint64_t>(threads);
    if (compress) {
        uint64_t workSet = 7 * n + 262208;
        if (t <= 1) return workSet;
        // One work set per worker, 3n for each of up to 1.5 t + 2 blocks.
        return t * workSet + (3 * t / 2 + 2) * 3 * n;
    }
    uint64_t decoder = lowMemory ? 5 * n / 2 : 4 * n;
    uint64_t serial = decoder + 2 * 1000000;
    if (t <= 1) return serial;
    // Per worker: its decoder, four output buffers of 1.8 MB, and the
    // compressed bytes of three blocks, which are at most a little more
    // than n each.
    return serial + t * (decoder + 4 * 1800000 + 3 * (n + n / 100 + 1024));
}

ThreadChoice chooseThreads(int requested, bool compress, int blockSizeLevel, bool lowMemory, uint64_t limit) {
    int wanted = requested == 0 ? usableCpuCount() : requested;
    if (wanted > JX_PARALLEL_THREADS_MAX) wanted = JX_PARALLEL_THREADS_MAX;
    if (wanted < 1) wanted = 1;
    int threads = wanted;
    while (threads > 1 && limit != 0 && codingMemory(compress, blockSizeLevel, lowMemory, threads) > limit)
        threads--;
    return ThreadChoice{threads, wanted};
}

}  // namespace kelvo::cli
