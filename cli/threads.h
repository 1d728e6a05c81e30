// The thread count of one file: the one asked for (0: one per usable CPU),
// lowered until the coding's memory fits the memory limit, at least 1.
#pragma once

#include <cstdint>

namespace kelvo::cli {

// What the coding of one stream of blockSizeLevel needs on threads threads,
// in bytes, by the library's own account of its parallel functions.
uint64_t codingMemory(bool compress, int blockSizeLevel, bool lowMemory, int threads);

struct ThreadChoice {
    int threads;  // what runs
    int wanted;   // what would have run without the limit
};

// requested 0 is one thread per usable CPU; limit 0 is none.
ThreadChoice chooseThreads(int requested, bool compress, int blockSizeLevel, bool lowMemory, uint64_t limit);

}  // namespace kelvo::cli
