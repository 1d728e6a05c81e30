// The fuzz targets' own checks.  A failed one prints where it failed, the
// condition and up to two figures, then aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kelvo::fuzz {

[[noreturn]] inline void checkFailed(const char *file, int line, const char *what, long a = 0, long b = 0) {
    std::fprintf(stderr, "%s:%d: %s (%ld, %ld)\n", file, line, what, a, b);
    std::abort();
}

}  // namespace kelvo::fuzz

#define CHECK(cond, ...)                                                                  \
    do {                                                                                  \
        if (!(cond))                                                                      \
            ::kelvo::fuzz::checkFailed(__FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
