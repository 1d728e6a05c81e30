// A FILE or descriptor made into an InputView: a regular file is mapped,
// anything else is read whole into memory obtained through the hooks.
#pragma once

#include <cstdio>

#include "blocks/input_view.h"
#include "kelvo.h"

namespace kelvo {

struct LoadedInput {
    InputView view;
    void *mapped;          // the mapping, if mapped
    size_t mappedLength;
    uint8_t *owned;        // the bytes read, if read
    JxStream *hooks;
};

// From the descriptor's current offset to its end; afterwards the offset
// stands at the end.  JX_OK, JX_IO_ERROR (errno as the failed read left
// it), JX_MEM_ERROR.
int loadFd(LoadedInput *in, int fd, JxStream *hooks);
// The same for a FILE, taking what its buffer already holds.
int loadFile(LoadedInput *in, FILE *file, JxStream *hooks);
void releaseLoadedInput(LoadedInput *in);

}  // namespace kelvo
