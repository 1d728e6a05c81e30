// What follows the end of a stream.  Streams may stand one after another
// (as `cat` of compressed files makes them): another follows only where
// the bytes after a stream begin with the signature and a level digit.
// Anything else is trailing data, which ends the work undecoded.  Every
// reader of several streams decides it here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format.h"

namespace kelvo {

enum class AfterStream {
    END_OF_INPUT,    // nothing follows
    ANOTHER_STREAM,  // a stream begins, of level levelOfDigit(bytes[3])
    TRAILING_DATA,   // bytes that begin no stream
    UNDECIDED,       // too few bytes yet, all of a signature so far
};

// `bytes` are the first `available` bytes after a stream (at least
// STREAM_HEADER_BYTES of them where there are that many); `inputEnded`
// tells that no more follow them.
constexpr AfterStream whatFollowsStream(const uint8_t *bytes, size_t available, bool inputEnded) {
    if (available >= static_cast<size_t>(STREAM_HEADER_BYTES))
        return beginsStream(bytes) ? AfterStream::ANOTHER_STREAM : AfterStream::TRAILING_DATA;
    if (available == 0) return inputEnded ? AfterStream::END_OF_INPUT : AfterStream::UNDECIDED;
    for (size_t i = 0; i < available && i < sizeof STREAM_SIGNATURE; i++)
        if (bytes[i] != STREAM_SIGNATURE[i]) return AfterStream::TRAILING_DATA;
    return inputEnded ? AfterStream::TRAILING_DATA : AfterStream::UNDECIDED;
}

}  // namespace kelvo
