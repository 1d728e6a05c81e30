/*
 * Brings the rest of a descriptor or stdio stream into memory as one contiguous view, from its
 * current position to the end. A regular file is mapped; whatever cannot be mapped, such as a
 * pipe, is read into a growing buffer. The view points into the mapping or buffer, so it is valid
 * only until the input is released. Loading overwrites the record without freeing it, so an
 * earlier load must be released first.
 */
#include "blocks/input_source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hooks.h"

namespace kelvo {
namespace {

constexpr size_t READ_FIRST = 1 << 20;
constexpr size_t ALLOCATION_MAX = 0x7FFFFFFF;

// Maps a regular file from `position` to its end.
bool mapFrom(LoadedInput *in, int fd, off_t position) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= position || position < 0) return false;
    size_t length = static_cast<size_t>(st.st_size);
    // Mapped from byte 0 because mmap requires a page-aligned offset; the position is added to the
    // view instead, and munmap later needs the unshifted pointer.
    void *p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    in->mapped = p;
    in->mappedLength = length;
    in->view.bytes = static_cast<const uint8_t *>(p) + position;
    in->view.length = length - static_cast<uint64_t>(position);
    return true;
}

// Grows the owned buffer so that `more` bytes fit after `length`.
bool makeRoom(LoadedInput *in, size_t length, size_t *capacity, size_t more) {
    if (length + more <= *capacity) return true;
    size_t want = *capacity == 0 ? READ_FIRST : *capacity * 2;
    while (want < length + more) want *= 2;
    if (want > ALLOCATION_MAX) want = ALLOCATION_MAX;
    // Tested again because the cut to ALLOCATION_MAX may have made the size too small.
    if (want < length + more) return false;
    uint8_t *bigger = static_cast<uint8_t *>(streamAlloc(in->hooks, want));
    if (bigger == nullptr) return false;
    if (length > 0) std::memcpy(bigger, in->owned, length);
    streamFree(in->hooks, in->owned);
    in->owned = bigger;
    *capacity = want;
    return true;
}

}  // namespace

namespace {

// Reads until `readSome` gives 0 bytes (the end) or -1 (errno set).
template <typename ReadSome>
int readWhole(LoadedInput *in, ReadSome readSome) {
    size_t length = 0, capacity = 0;
    for (;;) {
        // At least 64 KiB are free for every read. With no room a read would return 0 and be taken
        // for the end.
        if (!makeRoom(in, length, &capacity, 64 * 1024)) {
            releaseLoadedInput(in);
            return JX_MEM_ERROR;
        }
        long n = readSome(in->owned + length, capacity - length);
        if (n < 0) {
            // Releasing may change errno, which the caller needs to explain the failure.
            int saved = errno;
            releaseLoadedInput(in);
            errno = saved;
            return JX_IO_ERROR;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    // Set only now, since the buffer can move whenever it grows.
    in->view.bytes = in->owned;
    in->view.length = length;
    return JX_OK;
}

}  // namespace

int loadFd(LoadedInput *in, int fd, JxStream *hooks) {
    *in = LoadedInput{};
    in->hooks = hooks;
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && mapFrom(in, fd, position)) {
        // Leaves the descriptor at the end, as reading everything would have done.
        lseek(fd, 0, SEEK_END);
        return JX_OK;
    }
    return readWhole(in, [fd](uint8_t *into, size_t room) -> long {
        for (;;) {
            ssize_t n = read(fd, into, room);
            if (n >= 0 || errno != EINTR) return static_cast<long>(n);
        }
    });
}

int loadFile(LoadedInput *in, FILE *file, JxStream *hooks) {
    *in = LoadedInput{};
    in->hooks = hooks;
    // The error flag is sticky, so one from before would be mistaken for a failure of this load.
    if (std::ferror(file)) return JX_IO_ERROR;
    // A regular file read from its position on, with nothing buffered
    // ahead, can be mapped.
    long position = std::ftell(file);
    if (position >= 0 && mapFrom(in, fileno(file), static_cast<off_t>(position))) {
        std::fseek(file, 0, SEEK_END);
        return JX_OK;
    }
    return readWhole(in, [file](uint8_t *into, size_t room) -> long {
        size_t n = std::fread(into, 1, room, file);
        // Bytes read before an error are delivered first; the next call that gets none reports it.
        return n == 0 && std::ferror(file) ? -1 : static_cast<long>(n);
    });
}

// Handles both kinds of input and clears the record, so releasing twice does no harm.
void releaseLoadedInput(LoadedInput *in) {
    if (in->mapped != nullptr) munmap(in->mapped, in->mappedLength);
    if (in->hooks != nullptr) streamFree(in->hooks, in->owned);
    *in = LoadedInput{};
}

}  // namespace kelvo
