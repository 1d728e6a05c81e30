#include "buffers.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

namespace kelvopy {

OutBuffer::~OutBuffer() { free(data_); }

bool OutBuffer::reserve(size_t want, size_t limit) {
    if (capacity_ - size_ >= want) return true;
    size_t needed = size_ + want;
    if (needed < size_) return false;
    // Double, but step at most 1 GiB at a time past that size.
    size_t grown = capacity_ < (size_t(1) << 30) ? capacity_ * 2 : capacity_ + (size_t(1) << 30);
    size_t capacity = std::max({needed, grown, size_t(64 * 1024)});
    if (capacity > limit) capacity = std::max(limit, needed);
    return regrow(capacity);
}

bool OutBuffer::regrow(size_t capacity) {
    void *moved = realloc(data_, capacity ? capacity : 1);
    if (!moved) return false;
    data_ = static_cast<unsigned char *>(moved);
    capacity_ = capacity;
    return true;
}

bool OutBuffer::append(const void *bytes, size_t length) {
    if (!reserve(length)) return false;
    memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
}

namespace {

// The library reads its input a few bytes at a time as well as in large
// pieces: a buffer makes the small reads cheap, and reads and writes
// larger than it still go straight through.
constexpr size_t kStdioBuffer = size_t(1) << 20;

struct MemoryCookie {
    const unsigned char *next;
    size_t left;
};

ssize_t memoryRead(void *cookie, char *buf, size_t size) {
    auto *m = static_cast<MemoryCookie *>(cookie);
    size_t n = std::min(size, m->left);
    memcpy(buf, m->next, n);
    m->next += n;
    m->left -= n;
    return static_cast<ssize_t>(n);
}

int memoryClose(void *cookie) {
    delete static_cast<MemoryCookie *>(cookie);
    return 0;
}

ssize_t bufferWrite(void *cookie, const char *buf, size_t size) {
    auto *out = static_cast<OutBuffer *>(cookie);
    if (out && !out->append(buf, size)) return -1;
    return static_cast<ssize_t>(size);
}

}  // namespace

FILE *openMemoryReader(const void *data, size_t length) {
    auto *cookie = new (std::nothrow) MemoryCookie{static_cast<const unsigned char *>(data), length};
    if (!cookie) return nullptr;
    cookie_io_functions_t fns = {memoryRead, nullptr, nullptr, memoryClose};
    FILE *f = fopencookie(cookie, "rb", fns);
    if (!f) {
        delete cookie;
        return nullptr;
    }
    setvbuf(f, nullptr, _IOFBF, kStdioBuffer);
    return f;
}

FILE *openBufferWriter(OutBuffer *out) {
    cookie_io_functions_t fns = {nullptr, bufferWrite, nullptr, nullptr};
    FILE *f = fopencookie(out, "wb", fns);
    if (f) setvbuf(f, nullptr, _IOFBF, kStdioBuffer);
    return f;
}

}  // namespace kelvopy
