// Which direction a stream's private state serves.  Both private states
// begin with the same two fields, the owning record and the kind, so a
// stream function can tell a record of the other direction, or a copy of
// one, before it reads anything else of the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvo.h"

namespace kelvo {

// Values unlikely to stand at that place by chance.
enum StreamKind : uint32_t {
    STREAM_KIND_COMPRESS = 0x4A58436Du,     // "JXCm"
    STREAM_KIND_DECOMPRESS = 0x4A58446Du,   // "JXDm"
};

// The shape every private state begins with.
struct StreamStateHead {
    JxStream *owner;
    StreamKind kind;
};

// True when State begins as StreamStateHead does.
template <typename State>
constexpr bool beginsWithStateHead() {
    return offsetof(State, owner) == offsetof(StreamStateHead, owner) &&
           offsetof(State, kind) == offsetof(StreamStateHead, kind);
}

// The record's private state when it was made by an Init function of this
// kind for this very record; null otherwise.
template <typename State>
State *ownedState(JxStream *strm, StreamKind kind) {
    static_assert(beginsWithStateHead<State>());
    if (strm == nullptr || strm->state == nullptr) return nullptr;
    StreamStateHead head;
    std::memcpy(&head, strm->state, sizeof head);
    if (head.owner != strm || head.kind != kind) return nullptr;
    return static_cast<State *>(strm->state);
}

}  // namespace kelvo
