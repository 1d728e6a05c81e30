// The processor features read for the paths chosen at run time, against
// the compiler runtime's own reading of the same processor: a wrong bit
// either leaves a fast path unused or runs instructions the machine lacks.
#include <gtest/gtest.h>

#include "common/cpu_features.h"

namespace {

TEST(CpuFeatures, AgreeWithTheCompilerRuntime) {
    const kelvo::CpuFeatures f = kelvo::cpuFeatures();
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    EXPECT_EQ(f.carrylessMultiply, __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3"));
    EXPECT_EQ(f.avx512BytePermutes, __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                        __builtin_cpu_supports("avx512vbmi"));
#else
    EXPECT_FALSE(f.carrylessMultiply);
    EXPECT_FALSE(f.avx512BytePermutes);
#endif
    // Later questions are answered from what the first one read.
    const kelvo::CpuFeatures again = kelvo::cpuFeatures();
    EXPECT_EQ(again.carrylessMultiply, f.carrylessMultiply);
    EXPECT_EQ(again.avx512BytePermutes, f.avx512BytePermutes);
}

}  // namespace
