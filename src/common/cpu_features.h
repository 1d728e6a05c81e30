// What the processor offers beyond the build's baseline, for the paths
// chosen at run time.  Read from the processor once, at the first question:
// asking it is slow under a hypervisor, and the full survey of all its
// features that the compiler's runtime would take at start-up costs a small
// file's decompression a measurable share.
#pragma once

namespace kelvo {

struct CpuFeatures {
    bool carrylessMultiply;  // PCLMULQDQ with SSSE3's byte shuffles
    bool avx512BytePermutes; // AVX-512 F, BW and VBMI, with the state saved by the system
};

CpuFeatures cpuFeatures();

}  // namespace kelvo
