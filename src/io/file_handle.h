// The handle record shared by the file layer and the stdio-style layer.
//
// Everything in src/io is built on the six stream functions of the public
// header alone; nothing here reaches into the stream's private state.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "kelvo.h"

// Size of the handle's byte buffer: the chunk of every compressed write and
// read, and the most already-read bytes a reader accepts at open.
#define JX_FILE_BUFFER_SIZE 5000

struct JxFile {
    FILE *file;  // the caller's (file layer) or the stdio-style layer's
    unsigned char ioBuffer[JX_FILE_BUFFER_SIZE];
    int ioBufferCount;  // reader: bytes put into ioBuffer by the last fill
    unsigned char isWriter;
    JxStream stream;  // must not move once initialised: the handle is heap-held
    int lastResult;
    unsigned char streamReady;
    // Writer: compressed output failed to reach the FILE (a short write, the
    // error indicator after a write, a failed flush).  The file then holds a
    // damaged stream, so the handle refuses to write or finish, whatever the
    // FILE's indicator says later.
    unsigned char outputLost;
    // Reader: the decompressor's failure code once it reported one.  Its
    // stream accepts nothing but the end call after that, so later reads
    // report the same failure again instead of driving it.
    int streamFailure;
    // Reader: the parameters of its stream, for the next one of a file of
    // several (the stdio-style layer reads them all).
    int verbosity;
    int lowMemory;
    // Reader: the bytes after the last stream begin no other (stdio-style).
    unsigned char trailingData;
};

namespace kelvo {

inline void storeResult(int *error, int code) {
    if (error != nullptr) *error = code;
}

// The file layer's convention: the out-parameter and lastResult always agree.
inline void reportResult(int *error, JxFile *h, int code) {
    storeResult(error, code);
    if (h != nullptr) h->lastResult = code;
}

// A handle with every field set and the stream's hooks null (the defaults),
// before its stream is initialised; null after a failed malloc (reported).
inline JxFile *allocateHandle(int *error, bool isWriter) {
    JxFile *h = static_cast<JxFile *>(std::malloc(sizeof(JxFile)));
    if (h == nullptr) {
        storeResult(error, JX_MEM_ERROR);
        return nullptr;
    }
    h->file = nullptr;
    h->ioBufferCount = 0;
    h->isWriter = isWriter ? 1 : 0;
    h->lastResult = JX_OK;
    h->streamReady = 0;
    h->outputLost = 0;
    h->streamFailure = JX_OK;
    h->verbosity = 0;
    h->lowMemory = 0;
    h->trailingData = 0;
    h->stream.allocFn = nullptr;
    h->stream.freeFn = nullptr;
    h->stream.allocContext = nullptr;
    return h;
}

// A writer handle with a running compression stream and no FILE yet, or
// null with the failure reported through error.  Parameters are unchecked
// here beyond what jxCompressInit checks.
JxFile *newWriterHandle(int *error, int blockSizeLevel, int verbosity, int workLimitFactor);

// A reader handle with a decompression stream, seeded with nUnused
// already-read bytes (0..JX_FILE_BUFFER_SIZE), and no FILE yet.
JxFile *newReaderHandle(int *error, int verbosity, int lowMemory, const void *unused,
                        int nUnused);

// True when the FILE has no further byte (a read error counts as the end
// here; the error indicator tells it at the next check).
bool fileAtEnd(FILE *f);

// Drops a handle whatever its kind and state; its FILE is not touched.
inline void discardHandle(JxFile *h) {
    if (h->streamReady) {
        if (h->isWriter)
            jxCompressEnd(&h->stream);
        else
            jxDecompressEnd(&h->stream);
    }
    std::free(h);
}

}  // namespace kelvo
