// Huffman code construction: length-limited code lengths and canonical codes.
#pragma once

#include <cstdint>

namespace kelvo {

// Builds code lengths (each at most maxLength) from frequencies; a frequency
// of 0 counts as 1, so every symbol gets a code.
void makeCodeLengths(uint8_t *lengths, const int32_t *freq, int alphabetSize, int maxLength);

// Canonical code values from lengths; minLength/maxLength are the extremes.
void assignCodes(int32_t *codes, const uint8_t *lengths, int minLength, int maxLength,
                 int alphabetSize);

}  // namespace kelvo
