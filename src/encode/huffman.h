// Huffman code construction: length-limited code lengths.  The codes follow
// from the lengths (common/canonical_code.h).
#pragma once

#include <cstdint>

namespace kelvo {

// Builds code lengths (each at most maxLength) from frequencies; a frequency
// of 0 counts as 1, so every symbol gets a code.
void makeCodeLengths(uint8_t *lengths, const int32_t *freq, int alphabetSize, int maxLength);

}  // namespace kelvo
