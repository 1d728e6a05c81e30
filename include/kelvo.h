/*
 * kelvo.h - public interface of libkelvo, a lossless block-sorting compressor.
 *
 * The library has no global mutable state: everything lives in a JxStream
 * record or a JxFile handle that the caller created.  Distinct streams and
 * handles may be used on distinct threads; one stream or handle must be used
 * by one thread at a time.
 *
 * Every function returns a small signed result code (negative on failure),
 * or, in the file layer, stores it through an error out-parameter.  Nothing
 * throws, nothing aborts on bad input.
 */
#ifndef KELVO_H
#define KELVO_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KELVO_BUILDING_SHARED)
#define KELVO_API __attribute__((visibility("default")))
#else
#define KELVO_API
#endif

#define KELVO_VERSION_STRING "0.9.0c"

/* ------------------------------------------------------------------------
 * Result codes and actions
 * ------------------------------------------------------------------------ */

#define JX_OK                 0
#define JX_RUNNING            1
#define JX_FLUSHING           2
#define JX_FINISHING          3
#define JX_END_OF_STREAM      4
#define JX_SEQUENCE_ERROR   (-1)
#define JX_PARAM_ERROR      (-2)
#define JX_MEM_ERROR        (-3)
#define JX_DATA_ERROR       (-4)
#define JX_DATA_ERROR_MAGIC (-5)
#define JX_IO_ERROR         (-6)
#define JX_UNEXPECTED_EOF   (-7)
#define JX_OUTBUFF_FULL     (-8)

#define JX_ACTION_RUN    0
#define JX_ACTION_FLUSH  1
#define JX_ACTION_FINISH 2

/* Every stream begins with these three bytes and then the ASCII digit of its
 * block size level, '1' to '9'.  A program that meets more bytes after the
 * end of a stream can tell from these four whether another stream follows. */
#define JX_SIGNATURE "JXh"

/* ------------------------------------------------------------------------
 * The stream record
 *
 * Allocated by the caller (stack or heap).  The caller sets nextIn/availIn,
 * nextOut/availOut and, optionally, the allocation hooks before Init; the
 * library advances the pointers and counts.  Once a stream is initialised
 * the record must not move: its private state points back to it.
 *
 * allocFn(allocContext, count, size) returns count * size bytes or NULL; the
 * library always passes the byte count as count and 1 as size.  Null hooks
 * are replaced by malloc/free-based defaults at Init, and stay in the record.
 * ------------------------------------------------------------------------ */

typedef struct JxStream {
    const unsigned char *nextIn;
    unsigned int availIn;
    unsigned int totalIn;   /* wraps modulo 2^32 */

    unsigned char *nextOut;
    unsigned int availOut;
    unsigned int totalOut;  /* wraps modulo 2^32 */

    void *state;

    void *(*allocFn)(void *allocContext, int count, int size);
    void (*freeFn)(void *allocContext, void *block);
    void *allocContext;
} JxStream;

/* ------------------------------------------------------------------------
 * Incremental compression
 * ------------------------------------------------------------------------ */

/* Starts a compression stream.  blockSizeLevel 1..9 sets the block size in
 * units of 100000 bytes (memory: about 7 x that many bytes + 256 KB).
 * workLimitFactor 0..250 bounds the sorting effort per block before the block
 * is randomised and sorted again; 0 means the default, 30.  verbosity is the
 * amount of diagnostic text on stderr (0 = none) and is not range-checked.
 * Returns JX_OK, JX_PARAM_ERROR (null record, level or factor out of range)
 * or JX_MEM_ERROR (everything obtained is released again). */
KELVO_API int jxCompressInit(JxStream *strm, int blockSizeLevel, int verbosity,
                             int workLimitFactor);

/* Compresses input from nextIn/availIn into nextOut/availOut.
 *   JX_ACTION_RUN:    returns JX_RUNNING after taking input or producing
 *                     output, JX_PARAM_ERROR when it could do neither.
 *   JX_ACTION_FLUSH:  ends the current block once the input present now is
 *                     consumed; repeat (with availIn unchanged) while it
 *                     returns JX_FLUSHING, until JX_RUNNING.
 *   JX_ACTION_FINISH: ends the stream; repeat while it returns JX_FINISHING,
 *                     until JX_END_OF_STREAM.  A finish call that makes no
 *                     progress (no output space) returns JX_SEQUENCE_ERROR;
 *                     call again with space.
 * JX_SEQUENCE_ERROR also for an action that does not match a flush or finish
 * in progress, a changed availIn during one, or any call after the end;
 * JX_PARAM_ERROR for a bad record or unknown action. */
KELVO_API int jxCompress(JxStream *strm, int action);

/* Releases a compression stream in any state, discarding pending data.
 * Returns JX_OK, or JX_PARAM_ERROR for a null, ended or foreign record. */
KELVO_API int jxCompressEnd(JxStream *strm);

/* ------------------------------------------------------------------------
 * Incremental decompression
 * ------------------------------------------------------------------------ */

/* Starts a decompression stream.  verbosity 0..4; lowMemory 1 uses
 * 2.5 bytes per block position (slower) instead of 4.  Returns JX_OK,
 * JX_PARAM_ERROR or JX_MEM_ERROR. */
KELVO_API int jxDecompressInit(JxStream *strm, int verbosity, int lowMemory);

/* Decompresses as much as the input and output space allow.  Returns JX_OK
 * when more input or output space is needed (possibly with no progress, when
 * neither was given), JX_END_OF_STREAM when the stream ended and its combined
 * CRC matched (bytes after the stream stay in nextIn/availIn), JX_DATA_ERROR
 * for malformed data or a CRC mismatch (the failing block's bytes have been
 * delivered), JX_DATA_ERROR_MAGIC for a bad signature, JX_MEM_ERROR when the
 * block arrays cannot be allocated, JX_SEQUENCE_ERROR after the end, and
 * JX_PARAM_ERROR for a bad record.  After an error, only jxDecompressEnd. */
KELVO_API int jxDecompress(JxStream *strm);

/* Releases a decompression stream in any state.  JX_OK or JX_PARAM_ERROR. */
KELVO_API int jxDecompressEnd(JxStream *strm);

/* ------------------------------------------------------------------------
 * File layer over an open FILE
 *
 * The first parameter of each function may be NULL; otherwise it receives
 * the result code.  The FILE belongs to the caller and is never closed here.
 * ------------------------------------------------------------------------ */

typedef struct JxFile JxFile;

/* Opens a writer over f.  Returns NULL on failure: JX_PARAM_ERROR, JX_IO_ERROR
 * (f's error indicator is set), JX_MEM_ERROR. */
KELVO_API JxFile *jxWriteOpen(int *error, FILE *f, int blockSizeLevel,
                              int verbosity, int workLimitFactor);

/* Compresses len bytes; compressed bytes reach f in chunks as blocks fill.
 * JX_OK, JX_PARAM_ERROR, JX_SEQUENCE_ERROR (a reader) or JX_IO_ERROR. */
KELVO_API void jxWrite(int *error, JxFile *h, const void *buf, int len);

/* Finishes the stream (abandon 0) or drops it (abandon non-zero), flushes f,
 * stores the byte counts (either pointer may be NULL) and releases the
 * handle.  After a JX_IO_ERROR lost output, the close does not finish and
 * reports JX_IO_ERROR; the handle then stays open for an abandoning close.
 * A null handle reports JX_OK. */
KELVO_API void jxWriteClose(int *error, JxFile *h, int abandon,
                            unsigned int *nbytesIn, unsigned int *nbytesOut);

/* Opens a reader over f.  unused/nUnused (up to 5000 bytes, or NULL/0) are
 * compressed bytes the caller already read from f.  NULL on failure. */
KELVO_API JxFile *jxReadOpen(int *error, FILE *f, int verbosity, int lowMemory,
                             const void *unused, int nUnused);

/* Reads up to len decompressed bytes into buf and returns how many.  Reports
 * JX_OK, JX_END_OF_STREAM (the stream ended in this call), or a failure with
 * result 0: JX_UNEXPECTED_EOF, JX_DATA_ERROR, JX_DATA_ERROR_MAGIC,
 * JX_IO_ERROR, JX_MEM_ERROR, JX_PARAM_ERROR, JX_SEQUENCE_ERROR. */
KELVO_API int jxRead(int *error, JxFile *h, void *buf, int len);

/* Releases a reader handle (JX_SEQUENCE_ERROR for a writer). */
KELVO_API void jxReadClose(int *error, JxFile *h);

/* Right after the jxRead that reported JX_END_OF_STREAM: the bytes read from
 * f past the end of the stream (they point into the handle and stay valid
 * until it is read again or closed).  Otherwise JX_SEQUENCE_ERROR. */
KELVO_API void jxReadGetUnused(int *error, JxFile *h, const void **unused,
                               int *nUnused);

/* ------------------------------------------------------------------------
 * One-shot buffers
 * ------------------------------------------------------------------------ */

/* Compresses source into dest.  *destLen holds dest's size on entry and the
 * compressed size on success (it is untouched on failure).  JX_OK,
 * JX_OUTBUFF_FULL, JX_PARAM_ERROR, JX_MEM_ERROR, or JX_SEQUENCE_ERROR when
 * dest has no room at all. */
KELVO_API int jxBuffToBuffCompress(void *dest, unsigned int *destLen,
                                   const void *source, unsigned int sourceLen,
                                   int blockSizeLevel, int verbosity,
                                   int workLimitFactor);

/* Decompresses one stream from source into dest (bytes after it are
 * ignored).  JX_OK, JX_OUTBUFF_FULL, JX_UNEXPECTED_EOF, JX_PARAM_ERROR,
 * JX_MEM_ERROR (no memory for the stream state), or JX_SEQUENCE_ERROR for
 * any failure inside the stream: malformed or corrupt data, or no memory for
 * its block arrays.
 * Note the order: lowMemory before verbosity. */
KELVO_API int jxBuffToBuffDecompress(void *dest, unsigned int *destLen,
                                     const void *source, unsigned int sourceLen,
                                     int lowMemory, int verbosity);

/* ------------------------------------------------------------------------
 * Stdio-style handles
 * ------------------------------------------------------------------------ */

/* The version text "0.9.0c"; constant, never to be freed. */
KELVO_API const char *jxlibVersion(void);

/* Opens a compressed file by path (NULL or "" = stdin/stdout) or by
 * descriptor.  mode: "r" read (default), "w" write, "s" low-memory reading,
 * digits 1..9 the block size level when writing; other characters ignored.
 * Returns NULL on any failure; a bad level leaves an existing file as it
 * was. */
KELVO_API JxFile *jxopen(const char *path, const char *mode);
KELVO_API JxFile *jxdopen(int fd, const char *mode);

/* Returns bytes delivered, 0 at (and after) the end of the data, -1 on
 * error.  A file may hold several streams one after another (as `cat` of
 * compressed files makes it): jxread reads on into the next stream
 * wherever the bytes after one begin with a stream signature, so the end
 * is the end of the file.  Bytes after a stream that begin no stream (zeros,
 * garbage, a damaged signature) end the data as the end of the file does,
 * after every byte of the whole streams before them: jxread returns 0, and
 * jxerror then gives JX_DATA_ERROR_MAGIC instead of JX_END_OF_STREAM, so
 * that a careful reader can tell.  A call returns the bytes of whole streams that it
 * delivered; a failure found later in the same call is reported by the
 * next one.  (jxRead and jxReadGetUnused read one stream at a time.) */
KELVO_API int jxread(JxFile *h, void *buf, int len);

/* Returns len on success, -1 on error. */
KELVO_API int jxwrite(JxFile *h, const void *buf, int len);

/* Returns 0.  Data stays in the compressor until a block fills or the handle
 * is closed. */
KELVO_API int jxflush(JxFile *h);

/* Finishes a writer's stream, closes the file (never stdin or stdout) and
 * releases the handle.  Failures are not reported: see jxcloseresult. */
KELVO_API void jxclose(JxFile *h);

/* Additions beside the functions above, which they leave unchanged. */

/* The result of the handle's last operation: the code through `code`
 * (unless NULL) and a short constant text.  JX_OK, JX_END_OF_STREAM (the
 * data ended with the file), JX_DATA_ERROR_MAGIC after the end of the data
 * when bytes that begin no stream followed it, or the failure that made jxread or jxwrite return -1 (JX_IO_ERROR for a failed
 * read or write of the file, JX_DATA_ERROR, JX_DATA_ERROR_MAGIC,
 * JX_UNEXPECTED_EOF, JX_MEM_ERROR, JX_SEQUENCE_ERROR, JX_PARAM_ERROR).  A
 * NULL handle gives JX_PARAM_ERROR. */
KELVO_API const char *jxerror(JxFile *h, int *code);

/* jxclose that tells how it went: finishes a writer's stream, flushes and
 * closes the file (never stdin or stdout), and always releases the handle.
 * Returns JX_OK when every byte reached the file (for a reader, when the
 * file closed well); JX_IO_ERROR when a write, the flush or the close
 * failed, or an earlier write had failed (the file then holds a damaged
 * stream); another code when the stream could not be finished;
 * JX_PARAM_ERROR for a NULL handle.
 *
 * A careful program writes a file so:
 *     JxFile *f = jxopen(path, "w9");
 *     if (f == NULL) ... cannot open;
 *     for each piece: if (jxwrite(f, piece, n) != n) { ... jxerror(f, &code) says why; }
 *     if (jxcloseresult(f) != JX_OK) ... the file is incomplete: remove it;
 * and reads one by looping while jxread returns more than 0, then checking
 * that it returned 0 (the end) and not -1, and that jxerror gives
 * JX_END_OF_STREAM (not trailing data). */
KELVO_API int jxcloseresult(JxFile *h);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_H */
