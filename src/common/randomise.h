// The randomisation sequence: one 0/1 mask per block position, XORed into a
// block whose sort would cost too much.  Both directions share the table.
#pragma once

#include <cstdint>

namespace kelvo {

constexpr int RANDOMISATION_TABLE_SIZE = 512;
extern const int32_t randomisationTable[RANDOMISATION_TABLE_SIZE];

inline void resetFlipSequence(int32_t &flipCountdown, int32_t &flipTableIndex) {
    flipCountdown = 0;
    flipTableIndex = 0;
}

// Advances one position; 1 at the second-to-last position of each entry.
inline int nextFlipMask(int32_t &flipCountdown, int32_t &flipTableIndex) {
    if (flipCountdown == 0) {
        flipCountdown = randomisationTable[flipTableIndex];
        if (++flipTableIndex == RANDOMISATION_TABLE_SIZE) flipTableIndex = 0;
    }
    flipCountdown--;
    return flipCountdown == 1 ? 1 : 0;
}

}  // namespace kelvo
