// Reads and writes on raw descriptors that survive signals and short counts.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace kelvo::cli {

// Reads up to size bytes, fewer only at the end of the input (or when a pipe
// or terminal has no more yet).  Returns the count, 0 at the end, -1 with
// errno on failure.
ssize_t readSome(int fd, void *buffer, size_t size);

// Writes all size bytes.  Returns false with errno on failure.
bool writeAll(int fd, const void *buffer, size_t size);

}  // namespace kelvo::cli
