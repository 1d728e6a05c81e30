// How many worker threads a thread count asks for.  0 means one per CPU
// that the process may use: those of its affinity mask, and no more than
// its CPU quota (cgroup v2 cpu.max, or the v1 CFS quota, in its own group
// and every group above it that the process can see), rounded up.
#pragma once

namespace kelvo {

// Worker threads for `threads` (0: one per usable CPU), at most
// JX_PARALLEL_THREADS_MAX; 0 when the calling thread alone is to work,
// which it does for one thread and for diagnostics at verbosity 2 or more
// (blocks coded or decoded at once would interleave them).
int workersFor(int threads, int verbosity);

// CPUs the process may run on, at least 1: its affinity mask now, and its
// CPU quota as it was when first asked for.
int usableCpus();

// The CPUs that the tightest CPU quota on the process allows now, rounded
// up; 0 for none.
int currentCpuQuota();

// Bytes of memory the process may use: physical memory, no more than the
// memory limit of its cgroup or of any group above it; never 0.
unsigned long long usableMemory();

// The CPUs a quota allows, rounded up: from the text of a cgroup v2
// cpu.max file ("150000 100000" allows 2), or 0 when it sets no limit
// ("max 100000") or cannot be read.
int cpusOfQuota(const char *cpuMax);

}  // namespace kelvo
