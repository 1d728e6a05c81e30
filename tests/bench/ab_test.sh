#!/bin/bash
# Tests of bench/ab.py, the tool that measures a change between two builds:
# it must pass identical builds, and it must stop, before timing anything,
# when the builds write different compressed bytes or when a decoder does
# not give the original back.  Usage: ab_test.sh KELVO CASE
set -u

KELVO=$(realpath "$1")
CASE=$2
AB=$(realpath "$(dirname "$0")/../../bench/ab.py")

source "$(dirname "$0")/tool_test_setup.sh"

# run_ab ARGS...: runs ab.py on both corpus files with out and err captured.
run_ab() {
    python3 "$AB" --corpus corpus --files text.txt,noise.bin --level 1 "$@" >out 2>err
}

# rows MODE: the table rows for MODE.
rows() { grep -c "^| [a-z]*\.[a-z]* | $1 |" out; }

case_same() {
    run_ab --old "$KELVO" --new "$KELVO" --rounds 2
    local status=$?
    [[ $status == 0 ]] || fail "identical builds: exit status $status: $(cat err)"
    for mode in "compress -1" decompress small; do
        [[ $(rows "$mode") == 2 ]] || fail "identical builds: no row per file for $mode: $(cat out)"
    done
    # Two times and a ratio in every row, all numbers.
    if grep "^| [a-z]*\.[a-z]* |" out | grep -v -E '^\| [a-z.]+ \| [a-z -1]+ \| [0-9.]+ \| [0-9.]+ \| [+-][0-9.]+% \|$' >bad; then
        fail "rows without two times and a ratio: $(cat bad)"
    fi
}

# expect_refused BODY MESSAGE: a "new" build made by wrapper from BODY must
# be refused with MESSAGE, before anything is timed.
expect_refused() {
    wrapper new "$1"
    run_ab --old "$KELVO" --new ./new --rounds 2
    local status=$?
    [[ $status == 1 ]] || fail "exit status $status, not 1, for: $1"
    grep -q "$2" err || fail "not reported: $2: $(cat err)"
    [[ -s out ]] && fail "timed although refused: $(cat out)"
}

case_different_bits() {
    # A later level option wins, so this build writes level-9 streams.
    expect_refused '"$K" "$@" -9' "text.txt: the compressed bytes of the two builds differ"
}

case_broken_decoder() {
    # Compresses as the real program does; every decompression gains a byte.
    expect_refused 'case " $* " in *" -d "*) "$K" "$@" && printf x;; *) exec "$K" "$@";; esac' \
        "noise.bin: the new build's small of the old build's stream does not give the original back"
    grep -q "the old build's decompress" err && fail "the sound build was blamed: $(cat err)"
}

case_failing_decoder() {
    # Every low-memory decompression of this build ends in failure.
    expect_refused 'case " $* " in *" -s "*) echo "no memory" >&2; exit 1;; *) exec "$K" "$@";; esac' \
        "text.txt: the new build's small of the old build's stream failed: .* exited with 1: no memory"
}

case_instructions() {
    run_ab --old "$KELVO" --new "$KELVO" --rounds 0 --instructions --modes compress,small
    local status=$?
    [[ $status == 0 ]] || fail "instruction counts: exit status $status: $(cat err)"
    # The same program counts the same instructions: a change of 0.0%.
    [[ $(grep -c -E '^\| [a-z.]+ \| (compress -1|small) \| [0-9]+\.[0-9] \| [0-9]+\.[0-9] \| \+0\.0% \|$' out) == 4 ]] ||
        fail "no equal instruction counts for two modes of two files: $(cat out)"
    grep -q "decompress" out && fail "a mode that was not asked for: $(cat out)"
}

"case_$CASE"
exit $((FAILURES > 0))
