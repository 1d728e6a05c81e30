// Huffman code lengths by a binary min-heap over weights that carry the
// subtree depth in their low byte, so that equal frequencies prefer the
// shallower subtree.  The strict comparisons in the heap are part of the
// format: they decide lengths among equal weights.

#include "encode/huffman.h"

#include "common/format.h"
#include "common/internal_error.h"

namespace kelvo {
namespace {

constexpr int HEAP_CAPACITY = ALPHABET_MAX + 2;       // 260
// 258 leaves need 257 joins, so node numbers reach 515; node 0 is the sentinel.
constexpr int NODE_CAPACITY = ALPHABET_MAX * 2;       // 516

inline int32_t weightOf(int32_t w) { return w & 0xffffff00; }
inline int32_t depthOf(int32_t w) { return w & 0x000000ff; }
// The depth becomes one more than the deeper child's: 0x302 and 0x500 give 0x803. Masking first
// keeps the depths out of the sum.
inline int32_t joinWeights(int32_t a, int32_t b) {
    int32_t da = depthOf(a), db = depthOf(b);
    return (weightOf(a) + weightOf(b)) | (1 + (da > db ? da : db));
}

// A 1-based heap of node numbers ordered by weight. Leaves are nodes 1 to alphabetSize, and joined
// nodes are numbered after them.
struct HuffHeap {
    int32_t heap[HEAP_CAPACITY];
    int32_t weight[NODE_CAPACITY];
    int32_t parent[NODE_CAPACITY];
    int heapSize;

    void insert(int32_t node) {
        heapSize++;
        heap[heapSize] = node;
        int p = heapSize;
        int32_t tmp = heap[p];
        // Node 0 in heap[0] weighs 0, less than any real node, so the climb stops at the root
        // without an index test.
        while (weight[tmp] < weight[heap[p >> 1]]) {
            heap[p] = heap[p >> 1];
            p >>= 1;
        }
        heap[p] = tmp;
    }

    // The last entry takes the root's place and sinks past children that are lighter or equal. The
    // heap must not be empty.
    int32_t removeLightest() {
        int32_t top = heap[1];
        heap[1] = heap[heapSize];
        heapSize--;
        int p = 1;
        int32_t tmp = heap[p];
        for (;;) {
            int q = p << 1;
            if (q > heapSize) break;
            if (q < heapSize && weight[heap[q + 1]] < weight[heap[q]]) q++;
            if (weight[tmp] < weight[heap[q]]) break;
            heap[p] = heap[q];
            p = q;
        }
        heap[p] = tmp;
        return top;
    }
};

}  // namespace

void makeCodeLengths(uint8_t *lengths, const int32_t *freq, int alphabetSize, int maxLength) {
    HuffHeap h;
    // Loaded once, outside the retry loop, because a retry starts from the flattened weights. The
    // shift leaves 23 bits for the sum of all frequencies.
    for (int i = 0; i < alphabetSize; i++)
        h.weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

    for (;;) {
        int nodes = alphabetSize;
        h.heapSize = 0;
        h.heap[0] = 0;
        h.weight[0] = 0;
        h.parent[0] = -2;

        for (int k = 1; k <= alphabetSize; k++) {
            h.parent[k] = -1;
            h.insert(k);
        }
        if (h.heapSize >= HEAP_CAPACITY) reportInternalError(2001);

        while (h.heapSize > 1) {
            int32_t x = h.removeLightest();
            int32_t y = h.removeLightest();
            nodes++;
            h.parent[x] = h.parent[y] = nodes;
            h.weight[nodes] = joinWeights(h.weight[x], h.weight[y]);
            h.parent[nodes] = -1;
            h.insert(nodes);
        }
        if (nodes >= NODE_CAPACITY) reportInternalError(2002);

        bool tooLong = false;
        for (int i = 1; i <= alphabetSize; i++) {
            int depth = 0;
            for (int k = i; h.parent[k] >= 0; k = h.parent[k]) depth++;
            lengths[i - 1] = static_cast<uint8_t>(depth);
            if (depth > maxLength) tooLong = true;
        }
        if (!tooLong) break;

        // Flatten the frequencies and rebuild.
        for (int i = 1; i <= alphabetSize; i++) {
            // Halving and adding one draws the weights together, so the next tree is flatter: 100
            // and 3 become 51 and 2. No weight reaches 0.
            int32_t f = h.weight[i] >> 8;
            h.weight[i] = (1 + f / 2) << 8;
        }
    }
}

// Codes count upward in symbol order within a length and double on the step to the next. Lengths
// 2, 1, 3, 3 give codes 2, 0, 6, 7.
void assignCodes(int32_t *codes, const uint8_t *lengths, int minLength, int maxLength,
                 int alphabetSize) {
    int32_t next = 0;
    for (int len = minLength; len <= maxLength; len++) {
        for (int i = 0; i < alphabetSize; i++)
            if (lengths[i] == len) codes[i] = next++;
        next <<= 1;
    }
}

}  // namespace kelvo
