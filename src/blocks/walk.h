// The walk over a compressed input that the scan, salvage and slice
// functions share.  Marker candidates are found and decoded on worker
// threads, up to a window ahead; the calling thread takes their outcomes in
// order and follows the chain: a block that decodes with a matching CRC,
// then whatever begins exactly where it ends (the next block, or the
// trailer and the next stream).  Where the chain breaks, the walk takes up
// again at the next intact block (or stream signature) and lists the bits
// between as lost.
#pragma once

#include <cstdint>

#include "blocks/input_view.h"
#include "kelvo_blocks.h"

namespace kelvo {

struct WalkSettings {
    int workers;          // 0: the calling thread decodes
    bool followStreams;   // the whole input, stream by stream; false: a slice's blocks
    uint64_t fromBit;     // slice: markers that begin in [fromBit, toBit)
    uint64_t toBit;
    int sliceLevel;       // slice: the level its first stream is listed with
    JxWriteFn write;      // null: the bytes are not kept
    void *writeContext;
    // Bytes of each region that threads scan ahead for markers; 0: the
    // default.  Small ones put region limits across many markers, for tests.
    uint64_t regionBytes = 0;
};

// Fills list (emptied first).  JX_OK, JX_MEM_ERROR, or JX_IO_ERROR when the
// write callback stopped the walk.
int walkBlocks(const InputView &view, const WalkSettings &settings, JxBlockList *list);

// The level of a stream signature at byte `at` of the view, else 0.
int signatureAt(const InputView &view, uint64_t at);

}  // namespace kelvo
