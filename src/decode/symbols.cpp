// The symbol loop on the move-to-front list of the state's two-level store,
// and the choice among the ways of decoding symbols.

#include "decode/decode.h"
#include "decode/mtf_store.h"
#include "decode/symbol_loop.h"
#include "decode/symbols_avx512.h"

namespace kelvo {
namespace {

// The list where it lives between calls: every fetch goes through the store.
struct StoredList {
    DecoderState *s;
    explicit StoredList(DecoderState *state) : s(state) {}
    uint8_t front() const { return mtfFront(s); }
    uint8_t fetch(int rank) { return mtfFetch(s, rank); }
    void save(DecoderState *) {}
};

}  // namespace

int decodeSymbols(DecoderState *s) {
    if (s->referencePaths) {
        if (s->lowMemoryMode) return decodeSymbolsInto<false, StoredList>(s, s->smallLinksLow);
        return decodeSymbolsInto<false, StoredList>(s, s->fastLinks);
    }
#if KELVO_HAVE_AVX512_LIST
    if (!s->portablePaths && registerListUsable()) return decodeSymbolsRegisterList(s);
#endif
    if (s->lowMemoryMode) return decodeSymbolsInto<true, StoredList>(s, s->smallLinksLow);
    return decodeSymbolsInto<true, StoredList>(s, s->fastLinks);
}

}  // namespace kelvo
