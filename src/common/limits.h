// The caller's parameters: their ranges, defaults and checks.  Every entry
// point that takes one checks it with these, so a range lives in one place.
#pragma once

#include "common/format.h"

namespace kelvo {

constexpr int WORK_LIMIT_FACTOR_MAX = 250;
// What a workLimitFactor of 0 stands for: the sorting effort a block may cost,
// per position, before it is randomised and sorted again.
constexpr int WORK_LIMIT_FACTOR_DEFAULT = 30;
constexpr int VERBOSITY_MAX = 4;
// The stdio-style handles' level when the mode names none.
constexpr int BLOCK_SIZE_LEVEL_DEFAULT = 9;

constexpr bool validBlockSizeLevel(int level) { return level >= LEVEL_DIGIT_MIN && level <= LEVEL_DIGIT_MAX; }

// 0 is valid and means the default.
constexpr bool validWorkLimitFactor(int factor) { return factor >= 0 && factor <= WORK_LIMIT_FACTOR_MAX; }

constexpr int effectiveWorkLimitFactor(int factor) { return factor == 0 ? WORK_LIMIT_FACTOR_DEFAULT : factor; }

constexpr bool validVerbosity(int verbosity) { return verbosity >= 0 && verbosity <= VERBOSITY_MAX; }

constexpr bool validLowMemory(int lowMemory) { return lowMemory == 0 || lowMemory == 1; }

}  // namespace kelvo
