// The format's canonical Huffman codes, which follow from the code lengths
// alone: the code values an encoder writes, and the tables a decoder reads
// them back with.
#pragma once

#include <cstdint>

namespace kelvo {

// Canonical code values from lengths; minLength/maxLength are the extremes.
void assignCodes(int32_t *codes, const uint8_t *lengths, int minLength, int maxLength,
                 int alphabetSize);

// A code value v of length L is a symbol when v <= limit[L]; the symbol is
// perm[v - base[L]].  limit and base have DECODE_TABLE_SIZE entries.
void makeDecodeTables(int32_t *limit, int32_t *base, int32_t *perm, const uint8_t *lengths,
                      int minLength, int maxLength, int alphabetSize);

}  // namespace kelvo
