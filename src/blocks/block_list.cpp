/*
 * Keeps the three arrays of a block list, for streams, blocks and lost regions, growing them on
 * demand or reserving them in advance. Each change of size takes a new allocation through the
 * list's own hooks, so pointers into an array are stale after it grows. A list must be zeroed or
 * validly filled before its first use here, because resetting it frees whatever its pointers hold.
 */
#include "blocks/block_list.h"

#include <cstring>

#include "common/hooks.h"

namespace kelvo {
namespace {

// The hooks take an int byte count.
constexpr unsigned long long ALLOCATION_MAX = 0x7FFFFFFF;

// Changes the array and its room only after the allocation succeeds, so on false the old entries
// are still valid. Dividing the limit by the entry size keeps the byte count from overflowing.
template <typename T>
bool reserve(JxBlockList *list, T **array, unsigned long long count, unsigned long long *room,
             unsigned long long want) {
    if (want <= *room) return true;
    if (want > ALLOCATION_MAX / sizeof(T)) return false;
    JxStream hooks = listHooks(list);
    T *bigger = static_cast<T *>(streamAlloc(&hooks, static_cast<size_t>(want) * sizeof(T)));
    if (bigger == nullptr) return false;
    if (count > 0) std::memcpy(bigger, *array, static_cast<size_t>(count) * sizeof(T));
    streamFree(&hooks, *array);
    *array = bigger;
    *room = want;
    return true;
}

// Room goes 0, 16, 32, 64 and so on up to the allocation limit, where want no longer exceeds count
// and the append fails. The item must not refer into the same array, whose old memory is freed
// before the item is copied.
template <typename T>
bool append(JxBlockList *list, T **array, unsigned long long *count, unsigned long long *room, const T &item) {
    if (*count == *room) {
        unsigned long long want = *room < 16 ? 16 : *room * 2;
        if (want > ALLOCATION_MAX / sizeof(T)) want = ALLOCATION_MAX / sizeof(T);
        if (want <= *count || !reserve(list, array, *count, room, want)) return false;
    }
    (*array)[(*count)++] = item;
    return true;
}

}  // namespace

JxStream listHooks(JxBlockList *list) {
    JxStream s{};
    s.allocFn = list->allocFn;
    s.freeFn = list->freeFn;
    s.allocContext = list->allocContext;
    installDefaultHooks(&s);
    // Stored back so that a later free uses the functions that go with the allocation.
    list->allocFn = s.allocFn;
    list->freeFn = s.freeFn;
    return s;
}

void resetBlockList(JxBlockList *list) {
    JxStream hooks = listHooks(list);
    streamFree(&hooks, list->streams);
    streamFree(&hooks, list->blocks);
    streamFree(&hooks, list->lost);
    JxBlockList empty{};
    empty.allocFn = list->allocFn;
    empty.freeFn = list->freeFn;
    empty.allocContext = list->allocContext;
    *list = empty;
}

bool appendStream(JxBlockList *list, const JxStreamInfo &stream) {
    return append(list, &list->streams, &list->streamCount, &list->streamRoom, stream);
}

bool appendBlock(JxBlockList *list, const JxBlockInfo &block) {
    return append(list, &list->blocks, &list->blockCount, &list->blockRoom, block);
}

bool appendLost(JxBlockList *list, const JxLostRegion &region) {
    return append(list, &list->lost, &list->lostCount, &list->lostRoom, region);
}

// If a later array fails, the earlier ones keep their new room; the list remains consistent and
// resetBlockList frees it.
bool reserveBlockList(JxBlockList *list, unsigned long long streams, unsigned long long blocks,
                      unsigned long long lost) {
    return reserve(list, &list->streams, list->streamCount, &list->streamRoom, streams) &&
           reserve(list, &list->blocks, list->blockCount, &list->blockRoom, blocks) &&
           reserve(list, &list->lost, list->lostCount, &list->lostRoom, lost);
}

// A list without streams is not intact. Each stream needs both its header and its trailer, with
// equal CRCs, and one unmatched block is enough to clear the flag.
void settleIntact(JxBlockList *list) {
    bool intact = list->lostCount == 0 && !list->trailingGarbage && list->streamCount > 0;
    for (unsigned long long i = 0; intact && i < list->streamCount; i++) {
        const JxStreamInfo &s = list->streams[i];
        intact = s.hasHeader && s.hasTrailer && s.storedCrc == s.computedCrc;
    }
    for (unsigned long long i = 0; intact && i < list->blockCount; i++) intact = list->blocks[i].crcMatched != 0;
    list->intact = intact ? 1 : 0;
}

}  // namespace kelvo

extern "C" void jxBlockListFree(JxBlockList *list) {
    if (list != nullptr) kelvo::resetBlockList(list);
}
