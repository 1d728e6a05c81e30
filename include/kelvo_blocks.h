/*
 * kelvo_blocks.h - extension of libkelvo: a compressed file's blocks as units.
 *
 * A compressed stream is a run of independent blocks, each opened by a
 * 48-bit marker at any bit position and closed by its own CRC.  These
 * functions use that structure: list what a file holds, keep an index of
 * its blocks, read any uncompressed byte range by decoding only the blocks
 * that hold it, and salvage every intact block of a damaged file.
 *
 * A marker pattern can also occur by chance inside a block's coded bits or
 * in bytes that are no stream at all.  A marker is therefore taken for a
 * block start only once the bits from it on decode into a whole block whose
 * CRC matches; what lies inside an accepted block is never looked at again.
 *
 * Conventions are those of kelvo_parallel.h: the result codes of kelvo.h,
 * threads 0 for one per usable CPU and 1 for the calling thread alone (counts
 * above JX_PARALLEL_THREADS_MAX are reduced to it), memory or threads that
 * cannot be had mean fewer threads.  The input is held in memory while it
 * is looked at: a buffer as given, a regular file mapped, anything else
 * read whole.  Each call is independent; a filled list may be read by
 * several threads at once, and the range functions may run at the same
 * time on one list.
 *
 * Time: every marker pattern found is decoded as a candidate block (up to
 * the longest block's input), except those inside a block already shown
 * intact; a real file holds practically no patterns but its markers, while
 * input crafted with many that each decode long costs that many blocks'
 * decoding, shared among the threads.
 *
 * Offsets: compressed positions are bits from the first byte of the input
 * (the buffer, or where the FILE or descriptor stood); a block's bits run
 * from the first bit of its marker to the first bit of what follows it.
 * Uncompressed offsets count the bytes that the intact blocks deliver, in
 * order, across all streams: for an undamaged file, offsets into its full
 * decompression.
 */
#ifndef KELVO_BLOCKS_H
#define KELVO_BLOCKS_H

#include <stddef.h>
#include <stdio.h>

#include "kelvo.h"
#include "kelvo_parallel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An index that does not belong to the file it is checked against. */
#define JX_INDEX_MISMATCH (-20)

/* ------------------------------------------------------------------------
 * The block list
 * ------------------------------------------------------------------------ */

typedef struct JxBlockInfo {
    unsigned long long markerBit;   /* first bit of the block marker */
    unsigned long long bitLength;   /* bits from the marker to the block's end */
    unsigned long long outOffset;   /* uncompressed offset of the block's first byte */
    unsigned long long outLength;   /* bytes the block decodes to */
    unsigned int storedCrc;         /* the CRC in the block header */
    unsigned int computedCrc;       /* the CRC of the decoded bytes */
    unsigned int stream;            /* index of its stream in streams */
    int randomised;                 /* 1 if the header's randomised flag is set */
    int crcMatched;                 /* 1: intact and delivered; 0: decoded to
                                     * outLength bytes whose CRC did not match,
                                     * which are not delivered (outOffset is
                                     * where they would have gone) */
} JxBlockInfo;

typedef struct JxStreamInfo {
    unsigned long long startByte;   /* its signature; without one, its first block's byte */
    unsigned long long endByte;     /* the byte after its trailer's padding, or
                                     * after the last of its bits that was found */
    unsigned long long firstBlock;  /* its blocks: blocks[firstBlock .. + blockCount) */
    unsigned long long blockCount;
    unsigned long long outOffset;   /* uncompressed offset of its first byte */
    unsigned long long outLength;   /* bytes its intact blocks deliver */
    unsigned int storedCrc;         /* combined CRC of the trailer (0 without one) */
    unsigned int computedCrc;       /* combined CRC of its intact blocks */
    int level;                      /* block size level 1..9; 0: the signature was not found */
    int hasHeader;                  /* 1 if it began with a signature */
    int hasTrailer;                 /* 1 if it ended with an end marker and CRC */
} JxStreamInfo;

/* Kinds of lost region. */
#define JX_LOST_DATA     1  /* bits of a stream that held no intact block and
                             * are long enough to have held one: data is missing */
#define JX_LOST_FRAME    2  /* too short to hold a block: a damaged signature,
                             * end marker, combined CRC or padding */
#define JX_LOST_TRAILING 3  /* bytes after the last stream that begin none
                             * and hold no block (trailing garbage) */

typedef struct JxLostRegion {
    unsigned long long startBit;    /* compressed bits [startBit, endBit) */
    unsigned long long endBit;
    unsigned long long outOffset;   /* uncompressed offset where the gap falls */
    int kind;                       /* JX_LOST_* */
} JxLostRegion;

/* Filled by the scan, salvage and index functions.  The caller declares one
 * zeroed (memset, or JxBlockList list = {0}; in C), may set the hooks as for a
 * JxStream (null hooks mean malloc and free, and are stored), and releases
 * what a call filled in with jxBlockListFree.  A call replaces whatever the
 * list held. */
typedef struct JxBlockList {
    JxStreamInfo *streams;
    unsigned long long streamCount;
    JxBlockInfo *blocks;            /* in stream order */
    unsigned long long blockCount;
    JxLostRegion *lost;             /* in order */
    unsigned long long lostCount;

    unsigned long long inputSize;   /* compressed bytes looked at */
    unsigned long long outputSize;  /* bytes of all intact blocks */
    int intact;                     /* 1: every stream has its signature and
                                     * trailer, every CRC matched, nothing is
                                     * lost and nothing follows the last stream */
    int trailingGarbage;            /* 1 if bytes after the last stream begin none */

    void *(*allocFn)(void *allocContext, int count, int size);
    void (*freeFn)(void *allocContext, void *block);
    void *allocContext;

    /* The library's own: room allocated for each array. */
    unsigned long long streamRoom;
    unsigned long long blockRoom;
    unsigned long long lostRoom;
} JxBlockList;

/* Releases the arrays and zeroes the counts; the hooks stay.  NULL is
 * ignored. */
KELVO_API void jxBlockListFree(JxBlockList *list);

/* ------------------------------------------------------------------------
 * Scan: the streams and blocks of a compressed input
 *
 * Every block is decoded (on `threads` threads, the output discarded) so
 * that its CRC is checked and its uncompressed offset and length are known.
 * A damaged input is listed as far as it is intact: its lost regions are in
 * list->lost, and list->intact is 0.  A block longer than its stream's
 * level admits (a damaged level digit, or another stream's blocks whose
 * signature is lost) is listed in a stream of its own without a signature.
 *
 * Returns JX_OK when the input held at least one stream signature or intact
 * block; JX_DATA_ERROR_MAGIC when it held neither (nothing of it is kelvo
 * data; the list still says so); JX_UNEXPECTED_EOF for an empty input;
 * JX_PARAM_ERROR (a null pointer, threads below 0); JX_MEM_ERROR;
 * JX_IO_ERROR (a failed read: errno as the read left it).
 * ------------------------------------------------------------------------ */

KELVO_API int jxScanBuffer(JxBlockList *list, const void *source, size_t sourceLen, int threads);
/* Reads `in` from where it stands to its end; it is not closed. */
KELVO_API int jxScanFile(JxBlockList *list, FILE *in, int threads);
/* Reads fd from its current offset to its end; it is not closed. */
KELVO_API int jxScanFd(JxBlockList *list, int fd, int threads);

/* Called with the bytes of each intact block, in order; a non-zero return
 * stops the call, which then returns JX_IO_ERROR. */
typedef int (*JxWriteFn)(void *context, const void *data, size_t length);

/* For splitting one file among several readers: finds the intact blocks
 * whose marker begins in the compressed bytes [fromByte, toByte) of a file,
 * decodes them and hands their bytes to `write` in order (write may be NULL
 * to list them only).  `slice` holds the file's bytes [sliceOffset,
 * sliceOffset + sliceLen); to decode every block that begins before toByte,
 * it must reach past toByte by the longest block (the list tells where each
 * block ends, so a slice that stops short loses only those that it cuts).
 * Offsets in the list are the file's: markerBit counts from the file's first
 * byte; outOffset counts from the first byte this call delivers.  level is
 * the stream's block size level, 1..9, or 0 when not known; it is stored as
 * the level of the list's first stream (a stream boundary inside the range
 * starts a new stream in the list with the level of its signature).  Blocks
 * that do not follow one another, apart from a stream boundary, leave a
 * lost region between them; what lies before the first and after the last
 * is another reader's and is not reported.
 * Returns JX_OK, JX_PARAM_ERROR (a null pointer, a level outside 0..9, a
 * byte range outside the slice, threads below 0), JX_MEM_ERROR, or
 * JX_IO_ERROR (write stopped the call). */
KELVO_API int jxScanSlice(JxBlockList *list, const void *slice, size_t sliceLen,
                          unsigned long long sliceOffset, unsigned long long fromByte,
                          unsigned long long toByte, int level, int threads,
                          JxWriteFn write, void *writeContext);

/* ------------------------------------------------------------------------
 * Salvage: every intact block of a damaged input, in order
 *
 * Delivers the bytes of every block whose CRC matches, in order, and lists
 * every region that yielded nothing (list->lost), with the blocks and
 * streams as jxScanBuffer does.  After any damage it takes up again at the
 * next intact block, wherever it begins: after a flipped bit, deleted or
 * inserted bytes, a truncation, a damaged signature or end marker, or two
 * files joined at any point.  For an intact input the output is the full
 * decompression.
 *
 * Returns JX_OK once the whole input has been looked at, whatever was lost
 * (list->lostCount and list->intact tell); the other results as for the
 * scan, and JX_IO_ERROR also for a failed write or a write callback that
 * stopped the call (the bytes delivered before it stay delivered).
 * ------------------------------------------------------------------------ */

KELVO_API int jxSalvageBuffer(JxBlockList *list, const void *source, size_t sourceLen,
                              JxWriteFn write, void *writeContext, int threads);
/* Reads `in` to its end and writes to out, then flushes out; neither FILE
 * is closed.  A failed write sets out's error indicator. */
KELVO_API int jxSalvageFile(JxBlockList *list, FILE *in, FILE *out, int threads);
/* Reads inFd from its current offset to its end and writes to outFd. */
KELVO_API int jxSalvageFd(JxBlockList *list, int inFd, int outFd, int threads);

/* ------------------------------------------------------------------------
 * The index: a block list kept beside its file
 *
 * A compact serialisation (about 11 bytes per block) of a list's streams,
 * blocks and lost regions, with a version and a CRC of its own.  Read back,
 * it gives the same list, and the range functions below read the file
 * through it without scanning.
 * ------------------------------------------------------------------------ */

/* The bytes jxIndexWrite needs for this list.  JX_OK or JX_PARAM_ERROR. */
KELVO_API int jxIndexSize(const JxBlockList *list, size_t *size);

/* Writes the index of list into dest, which holds *destLen bytes; *destLen
 * receives the index's size.  JX_OK, JX_OUTBUFF_FULL (nothing useful is
 * written), JX_PARAM_ERROR. */
KELVO_API int jxIndexWrite(const JxBlockList *list, void *dest, size_t *destLen);

/* Fills list from an index.  JX_OK; JX_DATA_ERROR_MAGIC (not an index, or
 * one of a later version); JX_DATA_ERROR (a damaged index: its CRC fails
 * or its figures do not hold together); JX_MEM_ERROR; JX_PARAM_ERROR. */
KELVO_API int jxIndexRead(JxBlockList *list, const void *index, size_t indexLen);

/* Whether an index (read into list) belongs to the compressed file given:
 * the file's size, the signatures of its streams and the markers and CRCs
 * of a sample of its blocks, spread over the file.  JX_OK,
 * JX_INDEX_MISMATCH, JX_IO_ERROR (the descriptor cannot be read),
 * JX_PARAM_ERROR.  The descriptor's offset is not used: the file is read
 * from its first byte, as scanned. */
KELVO_API int jxIndexCheckBuffer(const JxBlockList *list, const void *source, size_t sourceLen);
KELVO_API int jxIndexCheckFd(const JxBlockList *list, int fd);

/* ------------------------------------------------------------------------
 * Random access through a block list
 * ------------------------------------------------------------------------ */

/* Decodes the one block list->blocks[block] into dest, which must hold its
 * outLength bytes.  JX_OK when it decodes to exactly those bytes, ends where
 * the list says and its CRC matches; JX_DATA_ERROR otherwise (also for a
 * block listed as not intact); JX_OUTBUFF_FULL (destLen below outLength);
 * JX_PARAM_ERROR; JX_MEM_ERROR. */
KELVO_API int jxDecodeBlockBuffer(const JxBlockList *list, unsigned long long block,
                                  const void *source, size_t sourceLen, void *dest, size_t destLen);

/* Reads the uncompressed bytes [start, end) into dest (end - start bytes),
 * decoding only the blocks that hold them, on up to `threads` threads.
 * *blocksDecoded (may be NULL) receives how many were decoded.  The bytes
 * are those of the same range of the full decompression.  JX_OK;
 * JX_PARAM_ERROR (a null pointer, start > end, end beyond
 * list->outputSize); JX_DATA_ERROR (a block does not decode as listed);
 * JX_MEM_ERROR; JX_IO_ERROR (the descriptor cannot be read; it is read by
 * position, from the file's first byte, and its offset is not used). */
KELVO_API int jxReadRangeBuffer(const JxBlockList *list, const void *source, size_t sourceLen,
                                unsigned long long start, unsigned long long end, void *dest,
                                int threads, unsigned long long *blocksDecoded);
KELVO_API int jxReadRangeFd(const JxBlockList *list, int fd, unsigned long long start,
                            unsigned long long end, void *dest, int threads,
                            unsigned long long *blocksDecoded);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_BLOCKS_H */
