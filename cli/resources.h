// What this process may use of the machine: CPUs (its affinity mask and its
// control group's CPU quota, the library's rule for a thread count of 0) and
// memory (physical memory and its control group's limit).  The memory limit
// of many threads follows them.
#pragma once

#include <cstdint>

namespace kelvo::cli {

// At least 1.
int usableCpuCount();

// Bytes; never 0.
uint64_t usableMemoryBytes();

}  // namespace kelvo::cli
