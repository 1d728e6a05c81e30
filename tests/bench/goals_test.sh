#!/bin/bash
# Tests of bench/goals.py, the tool that measures kelvo's goals against its
# peers: it must give a row per goal and file and the memory table, and it
# must stop, before timing anything, when a round trip fails.
# Usage: goals_test.sh KELVO CASE
set -u

KELVO=$(realpath "$1")
CASE=$2
GOALS=$(realpath "$(dirname "$0")/../../bench/goals.py")

source "$(dirname "$0")/tool_test_setup.sh"

run_goals() {
    python3 "$GOALS" --corpus corpus --files text.txt,noise.bin "$@" >out 2>err
}

case_table() {
    # Two pairs of rounds, the fewest that have quartiles.
    run_goals --kelvo "$KELVO" --rounds 4
    local status=$?
    [[ $status == 0 ]] || fail "exit status $status: $(cat err)"
    local goal file
    for goal in "compress -9 against gzip -9" "decompress against gzip -d" "decompress against xz" \
        "low-memory against fast"; do
        for file in text.txt noise.bin; do
            # Two times, a ratio with its quartiles, and the target.
            grep -q -E "^\| $goal \| $file \| [0-9]+\.[0-9] \| [0-9]+\.[0-9] \| [0-9]+\.[0-9]% \([0-9.]+–[0-9.]+\) \| (100|50)% \|$" out ||
                fail "no row for $goal on $file: $(cat out)"
        done
    done
    local mode
    for mode in "compress -9" "decompress" "decompress -s"; do
        grep -q -E "^\| $mode \| [0-9]+\.[0-9]{2} \| -?[0-9]+\.[0-9]{2} \| [0-9]+\.[0-9]{2} \|$" out ||
            fail "no memory row for $mode: $(cat out)"
    done
}

# expect_refused BODY MESSAGE: kelvo made by wrapper from BODY must be
# refused with MESSAGE, before anything is timed.
expect_refused() {
    wrapper faulty "$1"
    run_goals --kelvo ./faulty --rounds 2
    local status=$?
    [[ $status == 1 ]] || fail "exit status $status, not 1, for: $1"
    grep -q "$2" err || fail "not reported: $2: $(cat err)"
    [[ -s out ]] && fail "timed although refused: $(cat out)"
}

case_broken_decoder() {
    # Every fast decompression gains a byte.
    expect_refused 'case " $* " in *" -s "*) exec "$K" "$@";; *" -d "*) "$K" "$@" && printf x;; *) exec "$K" "$@";; esac' \
        "noise.bin: kelvo's decompression does not give the original back"
    grep -q "low-memory decompression does not" err && fail "the sound decoder was blamed: $(cat err)"
}

case_failing_decoder() {
    # Every low-memory decompression ends in failure.
    expect_refused 'case " $* " in *" -s "*) echo "no memory" >&2; exit 1;; *) exec "$K" "$@";; esac' \
        "text.txt: kelvo's low-memory decompression failed: .* exited with 1: no memory"
}

"case_$CASE"
exit $((FAILURES > 0))
