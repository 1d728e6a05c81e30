// Which vector instructions the build may use.  KELVO_NO_INTRINSICS turns
// them all off, so that the portable path beside each vector one is built
// and tested on machines that would never choose it.
#pragma once

#if defined(__SSE2__) && !defined(KELVO_NO_INTRINSICS)
#define KELVO_HAVE_SSE2 1
#else
#define KELVO_HAVE_SSE2 0
#endif

// Carry-less multiply for the CRC, chosen at run time on x86-64.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_NO_INTRINSICS)
#define KELVO_HAVE_CLMUL 1
#else
#define KELVO_HAVE_CLMUL 0
#endif
