// The memory this process may use: physical memory, and no more than the
// limit of its control group or of any group above it.  The memory limit of
// many threads follows it; the CPUs are the library's count
// (jxParallelUsableCpus).
#pragma once

#include <cstdint>

namespace kelvo::cli {

// Bytes; never 0.
uint64_t usableMemoryBytes();

}  // namespace kelvo::cli
