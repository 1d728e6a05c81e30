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
    const int32_t deepBefore;
    explicit StoredList(DecoderState *state) : s(state), deepBefore(mtfDeepFetches(state)) {}
    uint8_t front() const { return mtfFront(s); }
    uint8_t fetch(int rank) { return mtfFetch(s, rank); }
    void save(DecoderState *state) const { state->deepFetches += mtfDeepFetches(state) - deepBefore; }
};

template <bool Lookups>
int decodeSymbolsOnStore(DecoderState *s) {
    if (s->lowMemoryMode) return decodeSymbolsInto<Lookups, StoredList>(s, s->smallLinksLow);
    return decodeSymbolsInto<Lookups, StoredList>(s, s->fastLinks);
}

#if KELVO_HAVE_AVX512_LIST
// The list in registers costs the same at every depth, the store's fetch
// from the first row less: a block whose symbols reached below it fewer
// than one time in DEEP_SHARE_MIN suggests that the next will be quicker
// on the store.  Moving the list into registers and back costs as much as
// some hundred fetches, so a block of fewer than REGISTER_GROUPS_MIN groups
// keeps it in the store.
constexpr int32_t DEEP_SHARE_MIN = 16;
constexpr int32_t REGISTER_GROUPS_MIN = 64;

int decodeSymbolsChoosingList(DecoderState *s) {
    const bool store = s->listChoice == LIST_CHOSEN
                           ? s->shallowBlock || s->selectorCount < REGISTER_GROUPS_MIN
                           : s->listChoice == LIST_IN_STORE;
    const int r = store ? decodeSymbolsOnStore<true>(s) : decodeSymbolsRegisterList(s);
    if (s->decodeState == DSTATE_OUTPUT) {
        const int32_t symbols = (s->groupNumber + 1) * GROUP_SIZE - s->groupRemaining;
        s->shallowBlock = s->deepFetches < symbols / DEEP_SHARE_MIN;
    }
    return r;
}
#endif

}  // namespace

int decodeSymbols(DecoderState *s) {
    if (s->referencePaths) return decodeSymbolsOnStore<false>(s);
#if KELVO_HAVE_AVX512_LIST
    if (registerListUsable()) return decodeSymbolsChoosingList(s);
#endif
    return decodeSymbolsOnStore<true>(s);
}

}  // namespace kelvo
