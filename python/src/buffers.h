// buffers.h - the native helpers of the kelvo extension that need no Python:
// a growing output buffer, and FILE streams over memory for the parallel
// functions, which read and write through standard I/O.
#ifndef KELVO_PY_BUFFERS_H
#define KELVO_PY_BUFFERS_H

#include <stddef.h>
#include <stdio.h>

namespace kelvopy {

// Bytes produced by the library, grown as it asks for room.  realloc moves a
// large block by remapping its pages, so growth does not copy.
class OutBuffer {
public:
    OutBuffer() = default;
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;
    virtual ~OutBuffer();

    // Makes at least `want` free bytes past size(), but never more room in
    // all than `limit` bytes; false when memory cannot be had.
    bool reserve(size_t want, size_t limit = (size_t)-1);
    bool append(const void *bytes, size_t length);

    unsigned char *end() { return data_ + size_; }
    size_t room() const { return capacity_ - size_; }
    void advance(size_t n) { size_ += n; }
    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }

protected:
    // Moves the bytes to a block of `capacity` bytes; false when it cannot.
    virtual bool regrow(size_t capacity);

    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A read-only FILE over memory, and a write-only FILE that appends to an
// OutBuffer (NULL out: the bytes are dropped).  NULL when the FILE cannot be
// made.
FILE *openMemoryReader(const void *data, size_t length);
FILE *openBufferWriter(OutBuffer *out);

}  // namespace kelvopy

#endif
