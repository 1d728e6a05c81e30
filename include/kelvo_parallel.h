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
 * threads: the number of worker threads; 0 means one per CPU that the
 * process may use, as jxParallelUsableCpus counts them, 1 does all the work
 * on the calling thread.  Counts above
 * JX_PARALLEL_THREADS_MAX are reduced to it.  With verbosity 2 or more every block is coded on the
 * calling thread, so that the diagnostics come in the same order as from
 * the stream functions.
 *
 * Memory: at most jxParallelCompressMemory(blockSizeLevel, threads) bytes
 * from the heap; with n = blockSizeLevel x 100000, about 11n per worker
 * thread (7n + 256 kB of work areas and the 4n that a randomised block
 * needs), as much for the calling thread when it codes a block itself, a
 * few blocks being cut (n each) and the coded store (2n per worker, filled
 * only as far as coded blocks need); less when the input has fewer blocks.  Blocks are joined in order; the blocks
 * beyond one per worker let the workers go on while an older block is
 * still being coded.  Neither the input nor the output is ever held whole,
 * so the file function handles files larger than memory.
 *
 * If only part of that memory can be had, or a thread cannot be started,
 * the work goes on with fewer blocks in flight or fewer threads, down to
 * the calling thread alone, and the output stays the same; JX_MEM_ERROR
 * only when not even the first block can be started.  The allocations are
 * all made on the calling thread.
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
 * Resources
 * ------------------------------------------------------------------------ */

/* The CPUs this process may use, at least 1: those of its affinity mask
 * (as taskset or sched_setaffinity set it), no more than the CPU quota of
 * its control group or of any group above it (cgroup v2 cpu.max, or the v1
 * CFS quota), rounded up.  A thread count of 0 asks for this many threads.
 * The mask is read at each call, the quota once per process. */
KELVO_API int jxParallelUsableCpus(void);

/* The memory this process may use, in bytes, never 0: physical memory, no
 * more than the memory limit of its control group or of any group above it
 * (cgroup v2 memory.max, or the v1 memory.limit_in_bytes).  For choosing a
 * thread count by the figures below.  Read anew at each call. */
KELVO_API unsigned long long jxParallelUsableMemory(void);

/* The most heap memory, in bytes, that jxParallelCompressFile or
 * jxParallelBuffToBuffCompress obtains at blockSizeLevel with threads (0:
 * jxParallelUsableCpus() of them), counted from the sizes the functions
 * allocate; the thread stacks are not included.  0 for blockSizeLevel
 * outside 1..9 or threads below 0. */
KELVO_API unsigned long long jxParallelCompressMemory(int blockSizeLevel, int threads);

/* The same for jxParallelDecompressFile and jxParallelBuffToBuffDecompress
 * on streams of blockSizeLevel or below, in the memory mode lowMemory (0 or
 * 1).  0 for a parameter out of range. */
KELVO_API unsigned long long jxParallelDecompressMemory(int blockSizeLevel, int lowMemory, int threads);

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
 * JX_IO_ERROR (an error indicator of in or out set at entry, or a failed
 * read, write or flush: the FILE that failed has its error indicator set,
 * errno is as the failed call left it, and out holds a partial stream);
 * JX_MEM_ERROR. */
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
 * Blocks are found by their 48-bit marker, which may stand at any bit
 * position, and decoded on worker threads while the calling thread joins
 * them in stream order.  A marker is taken for a block start only once the
 * block before it is shown to end exactly there; a marker pattern that
 * occurs by chance inside coded data is passed over, and any stretch that
 * cannot be settled that way is decoded in order.  The bytes written and
 * the result are always those of the single-threaded decoder: for a
 * malformed stream the same result code, with every byte that it delivers
 * before the fault (a block whose CRC fails has been written whole, a
 * block that cannot be decoded writes nothing), and nothing after it.
 *
 * threads, verbosity and lowMemory as for parallel compression and
 * jxDecompressInit: 0 threads means one per usable CPU, 1 decodes on the
 * calling thread, counts above JX_PARALLEL_THREADS_MAX are reduced to it, and
 * verbosity 2 or more decodes on the calling thread so that the diagnostics
 * come as from the stream functions.  Memory or threads that cannot be had
 * mean fewer blocks in flight, down to decoding on the calling thread;
 * JX_MEM_ERROR only when not even the calling thread's decoder and its
 * 1 MB input and output buffers can be had.
 *
 * Blocks too small to be worth a hand-over (a few thousand bytes of output)
 * are decoded on the calling thread, so that many tiny blocks or streams
 * cost no more than on one thread; time grows linearly with the input
 * whatever its mix of streams and blocks.
 *
 * Memory: at most jxParallelDecompressMemory(level, lowMemory, threads)
 * bytes from the heap, for the highest level met: about threads x
 * (lowMemory ? 2.5 : 4) x level x 100000 bytes for the workers' decoders,
 * 4 x threads output buffers of 1.8 MB (touched as far as blocks fill
 * them), and the compressed bytes of 3 x threads blocks (a FILE is read in
 * 1 MB chunks).  Neither the input nor the output is ever held whole.
 * Where the system offers transparent huge pages, the decoders of an input
 * of 32 KiB or more ask for their links (levels 6 to 9) in 2 MiB pages, so
 * that a block costs far fewer page faults: each decoder takes up to 2.5 MB
 * more address space to align them, never touched, and at level 9 the
 * 0.4 MB that fills up its last large page is backed but unused.
 * ------------------------------------------------------------------------ */

/* Decompresses every stream in `in`, one after the other, into out, then
 * flushes out; with out NULL the streams are only checked.  Neither FILE is
 * closed.  After a stream, bytes that do not begin another one ("JXh" and a
 * digit 1..9) end the work: they are not decoded, and *trailingGarbage is
 * set to 1 (else 0).  *bytesIn receives the compressed bytes of the streams
 * that ended, *bytesOut the bytes written to out, also after a failure; any
 * of the three may be NULL.
 * Returns JX_OK; JX_DATA_ERROR (a malformed stream or a CRC mismatch);
 * JX_DATA_ERROR_MAGIC (the input does not begin with a signature);
 * JX_UNEXPECTED_EOF (the input ends inside a stream, or is empty);
 * JX_IO_ERROR (an error indicator set at entry, or a failed read, write or
 * flush: the FILE that failed has its error indicator set, and errno is as
 * the failed call left it); JX_MEM_ERROR; JX_PARAM_ERROR (in NULL,
 * lowMemory not 0 or 1, verbosity outside 0..4, threads below 0). */
KELVO_API int jxParallelDecompressFile(FILE *in, FILE *out, int lowMemory,
                                       int verbosity, int threads,
                                       unsigned long long *bytesIn,
                                       unsigned long long *bytesOut,
                                       int *trailingGarbage);

/* Decompresses the stream at the start of source into dest; bytes after it
 * are ignored.  *destLen holds dest's size on entry and, on return, the
 * number of bytes written, also after a failure.  The result is what
 * jxDecompress gives when handed all of source and dest at once: JX_OK
 * (the stream ended and its CRCs matched); JX_OUTBUFF_FULL (dest filled
 * before the stream ended); JX_UNEXPECTED_EOF (source ended inside the
 * stream); JX_DATA_ERROR; JX_DATA_ERROR_MAGIC; JX_MEM_ERROR;
 * JX_PARAM_ERROR (a null pointer, or a parameter out of range as for
 * jxParallelDecompressFile). */
KELVO_API int jxParallelBuffToBuffDecompress(void *dest, unsigned int *destLen,
                                             const void *source,
                                             unsigned int sourceLen,
                                             int lowMemory, int verbosity,
                                             int threads);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_PARALLEL_H */
