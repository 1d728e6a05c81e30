#include "threads.h"

#include "kelvo_parallel.h"

namespace kelvo::cli {

uint64_t codingMemory(bool compress, int blockSizeLevel, bool lowMemory, int threads) {
    return compress ? jxParallelCompressMemory(blockSizeLevel, threads)
                    : jxParallelDecompressMemory(blockSizeLevel, lowMemory ? 1 : 0, threads);
}

ThreadChoice chooseThreads(int requested, bool compress, int blockSizeLevel, bool lowMemory, uint64_t limit) {
    // Read once a run: a walk over many files would read the control groups
    // for each.
    static const int usable = jxParallelUsableCpus();
    int wanted = requested == 0 ? usable : requested;
    if (wanted > JX_PARALLEL_THREADS_MAX) wanted = JX_PARALLEL_THREADS_MAX;
    if (wanted < 1) wanted = 1;
    int threads = wanted;
    while (threads > 1 && limit != 0 && codingMemory(compress, blockSizeLevel, lowMemory, threads) > limit)
        threads--;
    return ThreadChoice{threads, wanted};
}

}  // namespace kelvo::cli
