// Filling a JxBlockList: arrays that grow through the list's own hooks.
#pragma once

#include "kelvo.h"
#include "kelvo_blocks.h"

namespace kelvo {

// The list's hooks as a stream record's, for streamAlloc; null ones become
// the defaults, in the list too.
JxStream listHooks(JxBlockList *list);

// Empties the list, keeping its hooks.
void resetBlockList(JxBlockList *list);

// False when the memory cannot be had.
bool appendStream(JxBlockList *list, const JxStreamInfo &stream);
bool appendBlock(JxBlockList *list, const JxBlockInfo &block);
bool appendLost(JxBlockList *list, const JxLostRegion &region);

// Room for exactly this many entries (the index reader knows its counts).
bool reserveBlockList(JxBlockList *list, unsigned long long streams, unsigned long long blocks,
                      unsigned long long lost);

// Whether everything listed is whole and checked.
void settleIntact(JxBlockList *list);

}  // namespace kelvo
