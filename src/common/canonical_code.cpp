// Canonical codes: going through the lengths from the shortest to the
// longest, and within a length through the symbols in increasing value, the
// symbols take consecutive code values; the next value doubles after each
// length.  The encoder assigns codes this way, the decoder inverts it.

#include "common/canonical_code.h"

#include "common/format.h"

namespace kelvo {

void assignCodes(int32_t *codes, const uint8_t *lengths, int minLength, int maxLength,
                 int alphabetSize) {
    int32_t next = 0;
    for (int len = minLength; len <= maxLength; len++) {
        for (int i = 0; i < alphabetSize; i++)
            if (lengths[i] == len) codes[i] = next++;
        next <<= 1;
    }
}

void makeDecodeTables(int32_t *limit, int32_t *base, int32_t *perm, const uint8_t *lengths,
                      int minLength, int maxLength, int alphabetSize) {
    int pp = 0;
    for (int len = minLength; len <= maxLength; len++)
        for (int j = 0; j < alphabetSize; j++)
            if (lengths[j] == len) perm[pp++] = j;

    for (int i = 0; i < DECODE_TABLE_SIZE; i++) base[i] = 0;
    for (int i = 0; i < alphabetSize; i++) base[lengths[i] + 1]++;
    for (int i = 1; i < DECODE_TABLE_SIZE; i++) base[i] += base[i - 1];

    for (int i = 0; i < DECODE_TABLE_SIZE; i++) limit[i] = 0;
    int32_t vec = 0;
    for (int len = minLength; len <= maxLength; len++) {
        vec += base[len + 1] - base[len];
        limit[len] = vec - 1;
        vec <<= 1;
    }
    for (int len = minLength + 1; len <= maxLength; len++)
        base[len] = ((limit[len - 1] + 1) << 1) - base[len];
}

}  // namespace kelvo
