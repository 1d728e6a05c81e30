// blocks.h - what the block-list part of the extension offers the rest.
#ifndef KELVO_PY_BLOCKS_H
#define KELVO_PY_BLOCKS_H

#include <Python.h>

#include <stddef.h>

#include "buffers.h"

namespace kelvopy {

// Shared with kelvomodule.cpp.
PyObject *errorType();
PyObject *bytesFrom(const OutBuffer &out);

PyTypeObject *readyIndexType();

// Where a damaged input first fails, for error messages: 1-based stream and
// block numbers (within the stream), and the byte where the block begins;
// block 0 for a stream whose blocks are intact but whose combined CRC does
// not match, with the byte after its trailer.
struct Damage {
    unsigned long long stream = 0;
    unsigned long long block = 0;
    unsigned long long byte = 0;
};

// Scans source for its first damaged block; false when none is found.
// midStream: source begins inside a stream, a few bytes before a block
// that is intact; what comes before that block is not damage, and the
// numbers count from it (stream 1, block 1).  Without the GIL.
bool locateDamage(const void *source, size_t length, int threads, Damage *damage,
                  bool midStream = false);
// The same for what a descriptor holds from its offset on.
bool locateDamageFd(int fd, int threads, Damage *damage);

}  // namespace kelvopy

#endif
