#!/bin/bash
# Listing, indexing, salvage and a range read of a generated 1 GB file,
# against full and partial decompression, through the kelvo program.
#
#   bench/blocks_big.sh KELVO [THREADS] [SIZE_MB]
#
# The file is made on the fly in a temporary directory (compressible text:
# numbered lines) and removed afterwards.  Prints one line per step with its
# wall time and rate in MB/s of uncompressed data, and for the range read
# how many blocks it decoded and how much faster it is than decompressing up
# to the same place (on all threads, and on one); then the same through the
# library in one process (bench/blocks_bench beside the program).
set -euo pipefail

KELVO=$(realpath "$1")
THREADS=${2:-0}
SIZE_MB=${3:-1024}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-blocks-big.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

now() { date +%s.%N; }
# step NAME COMMAND...: runs it, prints its time and rate.
step() {
    local name=$1
    shift
    local t0 t1
    t0=$(now)
    "$@"
    t1=$(now)
    LAST=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    printf '%-34s %8.3f s %9.1f MB/s\n' "$name" "$LAST" "$(awk -v s="$SIZE_MB" -v t="$LAST" 'BEGIN { print s / t }')"
}

{ seq 1 400000000 || true; } | head -c $((SIZE_MB << 20)) >big
step "compress (-9)" "$KELVO" -T"$THREADS" -9 -k big
printf 'compressed: %d bytes, %d threads (0: one per core)\n' "$(stat -c %s big.jx)" "$THREADS"
rm big
step "decompress (-d -c)" sh -c "'$KELVO' -T$THREADS -dc big.jx >/dev/null"
FULL=$LAST
step "list (-l)" sh -c "'$KELVO' -T$THREADS -l big.jx >/dev/null"
step "salvage (-d --salvage -c)" sh -c "'$KELVO' -T$THREADS -d --salvage -c big.jx >/dev/null"
step "index (--index)" "$KELVO" -T"$THREADS" --index big.jx
printf 'index: %d bytes for %s blocks\n' "$(stat -c %s big.jx.idx)" \
    "$("$KELVO" -l --robot big.jx | awk -F'\t' '$1 == "file" { print $3 }')"

MIDDLE=$(((SIZE_MB << 20) / 2))
END=$((MIDDLE + (1 << 20)))
step "decompress up to the middle" sh -c "'$KELVO' -T$THREADS -dc big.jx | head -c $END >/dev/null"
UPTO=$LAST
step "decompress up to the middle, -T1" sh -c "'$KELVO' -T1 -dc big.jx | head -c $END >/dev/null"
UPTO_SERIAL=$LAST
# Ten reads, so that starting the shell and the timer weighs little.
step "range of 1 MB at the middle, 10x" sh -c \
    "for i in 0 1 2 3 4 5 6 7 8 9; do '$KELVO' -T$THREADS -v -d --range=$MIDDLE:$END big.jx >range 2>note; done"
RANGE=$(awk -v t="$LAST" 'BEGIN { print t / 10 }')
sed 's/^/  /' note
{ seq 1 400000000 || true; } | head -c "$END" | tail -c +$((MIDDLE + 1)) | cmp -s - range || echo "range read: WRONG BYTES"
printf 'range read: %.0f times faster than decompressing up to it, %.0f times faster than with -T1\n' \
    "$(awk -v u="$UPTO" -v r="$RANGE" 'BEGIN { print u / r }')" "$(awk -v u="$UPTO_SERIAL" -v r="$RANGE" 'BEGIN { print u / r }')"

# The same inside one process, through the library, where starting a
# program and its fresh memory do not count: blocks_bench beside the program.
BENCH=$(dirname "$KELVO")/../bench/blocks_bench
if [[ -x $BENCH ]]; then
    KELVO_BLOCKS_BENCH_FILE=big.jx "$BENCH" --benchmark_filter='Middle' --benchmark_counters_tabular=true 2>/dev/null |
        grep -E 'Benchmark|BM_'
fi
