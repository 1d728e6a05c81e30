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
# to the same place.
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
step "range of 1 MB at the middle" sh -c "'$KELVO' -T$THREADS -v -d --range=$MIDDLE:$END big.jx >range 2>note"
RANGE=$LAST
sed 's/^/  /' note
printf 'range read: %.0f times faster than decompressing up to it\n' "$(awk -v u="$UPTO" -v r="$RANGE" 'BEGIN { print u / r }')"
