// stdio FILEs over raw descriptors, for the library's FILE-based parallel
// functions.  Reads feed the progress meter, so the status line moves as it
// does on the stream path; writes go out whole or fail with errno set.
// Closing such a FILE never closes its descriptor.
#pragma once

#include <cstdio>

#include "progress.h"

namespace kelvo::cli {

struct FdCookie {
    int fd = -1;
    ProgressMeter *meter = nullptr;  // reads only
};

// The cookie must outlive the FILE, and one reader may be open at a time.
// Both return null with errno on failure.
FILE *openFdReader(FdCookie &cookie);
FILE *openFdWriter(FdCookie &cookie);

// Closes the FILE, not the descriptor; null is allowed.
void closeFdFile(FILE *file);

}  // namespace kelvo::cli
