#include "common/cpu_features.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace kelvo {

namespace {

CpuFeatures readCpuFeatures() {
    CpuFeatures f{};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.carrylessMultiply = (c & bit_PCLMUL) && (c & bit_SSSE3);
    const bool osSavesState = (c & bit_OSXSAVE) != 0;
    unsigned leaf7b = 0, leaf7c = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        leaf7b = b;
        leaf7c = c;
    }
    if (osSavesState) {
        uint32_t low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        // The vector, opmask and upper ZMM state must all be saved by the
        // system on a switch, or the registers are not usable.
        const bool zmmState = (low & 0xE6) == 0xE6;
        f.avx512BytePermutes = zmmState && (leaf7b & bit_AVX512F) && (leaf7b & bit_AVX512BW) &&
                               (leaf7c & bit_AVX512VBMI);
    }
#endif
    return f;
}

// The features as bits, with READ set once they are known.  Threads that
// ask at the same time all read the same processor and store the same
// value, so no lock is needed (nor the C++ runtime's guard, which a C
// program linking the static library does not have).
constexpr uint8_t READ = 1, CARRYLESS = 2, AVX512_PERMUTES = 4;
std::atomic<uint8_t> knownFeatures{0};

}  // namespace

CpuFeatures cpuFeatures() {
    uint8_t bits = knownFeatures.load(std::memory_order_relaxed);
    if (bits == 0) {
        const CpuFeatures f = readCpuFeatures();
        bits = static_cast<uint8_t>(READ | (f.carrylessMultiply ? CARRYLESS : 0) |
                                    (f.avx512BytePermutes ? AVX512_PERMUTES : 0));
        knownFeatures.store(bits, std::memory_order_relaxed);
    }
    return CpuFeatures{(bits & CARRYLESS) != 0, (bits & AVX512_PERMUTES) != 0};
}

}  // namespace kelvo
