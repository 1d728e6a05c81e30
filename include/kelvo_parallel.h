/*
 * kelvo_parallel.h - extension of libkelvo: compression on several cores.
 *
 * These functions are additions beside the stream, file, buffer and handle
 * functions of kelvo.h, which stay single-threaded.  They use the same
 * result codes and parameters, and produce a stream in the same format.
 *
 * Blocks are independent once the run-length stage has cut the input into
 * them.  The calling thread does that stage, as the compression stream does
 * (same block limit, a pending run carried into the next block, the same
 * block CRCs), and joins the finished blocks in order; worker threads sort
 * and code the blocks.  The output is the same bytes as the single-threaded
 * functions named below produce for the same input and parameters, whatever
 * the thread count.
 *
 * threads: the number of worker threads; 0 means one per core, 1 does all
 * the work on the calling thread.  Counts above JX_PARALLEL_THREADS_MAX are
 * reduced to it.  With verbosity 2 or more every block is coded on the
 * calling thread, so that the diagnostics come in the same order as from
 * the stream functions.
 *
 * Memory: at most (1.5 x threads + 2) work sets of 7 x blockSizeLevel x
 * 100000 + 262208 bytes each (one for threads 1), from the heap; fewer when
 * the input has fewer blocks.  Blocks are joined in order, and the spare
 * sets let the workers go on while an older block is still being coded.  Neither
 * the input nor the output is ever held whole, so the file function handles
 * files larger than memory.  If only part of that memory can be had, the
 * work goes on with fewer blocks in flight; JX_MEM_ERROR only when not even
 * one block's work areas can be obtained.
 *
 * Thread creation failing is not an error either: the work goes on with the
 * threads that did start, or on the calling thread alone.
 *
 * Each call is independent; distinct calls may run at the same time on
 * distinct threads.
 */
#ifndef KELVO_PARALLEL_H
#define KELVO_PARALLEL_H

#include <stdio.h>

#include "kelvo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JX_PARALLEL_THREADS_MAX 256

/* ------------------------------------------------------------------------
 * Parallel compression
 * ------------------------------------------------------------------------ */

/* Compresses everything that can be read from in until its end and writes
 * the stream to out, then flushes out.  Neither FILE is closed.  The bytes
 * are those that jxWriteOpen, jxWrite (any number of calls) and jxWriteClose
 * write for the same input.  bytesIn and bytesOut (either may be NULL)
 * receive the byte counts on success and 0 on failure.
 * Returns JX_OK; JX_PARAM_ERROR (a null FILE, blockSizeLevel outside 1..9,
 * verbosity outside 0..4, workLimitFactor outside 0..250, threads below 0);
 * JX_IO_ERROR (an error indicator of in or out set at entry, a failed read,
 * write or flush: out then holds a partial stream); JX_MEM_ERROR. */
KELVO_API int jxParallelCompressFile(FILE *in, FILE *out, int blockSizeLevel,
                                     int verbosity, int workLimitFactor,
                                     int threads, unsigned long long *bytesIn,
                                     unsigned long long *bytesOut);

/* Compresses source into dest: the same bytes as jxBuffToBuffCompress.
 * *destLen holds dest's size on entry and the compressed size on success
 * (it is untouched on failure).  Returns JX_OK; JX_OUTBUFF_FULL (dest is too
 * small, also when it has no room at all); JX_PARAM_ERROR (a null pointer or
 * a parameter out of range as for jxParallelCompressFile); JX_MEM_ERROR. */
KELVO_API int jxParallelBuffToBuffCompress(void *dest, unsigned int *destLen,
                                           const void *source,
                                           unsigned int sourceLen,
                                           int blockSizeLevel, int verbosity,
                                           int workLimitFactor, int threads);

/* ------------------------------------------------------------------------
 * Parallel decompression
 *
 * (Reserved: the parallel decompressor's functions go here.)
 * ------------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* KELVO_PARALLEL_H */
