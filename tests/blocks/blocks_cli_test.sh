#!/bin/bash
# The listing, salvage, index and range modes of the kelvo program, each
# case_NAME in a fresh temporary directory.  Usage: blocks_cli_test.sh KELVO CASE
set -u

KELVO=$(realpath "$1")
CASE=$2
source "$(dirname "$0")/../support/shell_test.sh" blocks

equal() { [[ $1 == "$2" ]] || fail "'$1' is not '$2' ($3)"; }

# Compressible text of about N bytes, made the same way every time.
text() { /usr/bin/python3 -c "
import random, sys
r = random.Random($2)
words = [b'block ', b'marker ', b'stream ', b'salvage ', b'index\n', b'range ']
out = bytearray()
while len(out) < $1: out += words[r.randrange(6)] + str(r.randrange(1000)).encode()
sys.stdout.buffer.write(bytes(out[:$1]))"; }
# Bytes that the run-length stage leaves alone: level-1 blocks of 99981 bytes.
noise() { /usr/bin/python3 -c "
import random, sys
r = random.Random($2)
out = bytearray()
prev = -1
while len(out) < $1:
    b = r.randrange(256)
    if b != prev: out.append(b); prev = b
sys.stdout.buffer.write(bytes(out))"; }
# Inverts one byte of FILE at OFFSET.
flip_byte() { /usr/bin/python3 -c "
import sys
f = open(sys.argv[1], 'r+b'); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0xff]))" "$1" "$2"; }
# Field F (1-based) of the robot line whose first field is KIND, the Nth such line.
robot_field() { awk -F'\t' -v k="$2" -v n="$3" -v f="$4" '$1 == k { if (++c == n) print $f }' "$1"; }

case_list_figures() {
    text 5000 1 >one && "$KELVO" -k one
    noise 1300000 2 >many && "$KELVO" -k -1 many
    : >empty && "$KELVO" -k -1 empty
    text 300000 3 >p1 && noise 250000 4 >p2 && "$KELVO" -k -1 p1 && "$KELVO" -k -2 p2
    cat p1.jx empty.jx p2.jx >multi.jx && cat p1 p2 >multi
    cp one.jx garbage.jx && printf 'not a stream at all' >>garbage.jx
    for f in one many empty multi; do
        expect_output 0 "$KELVO" -l --robot -v "$f.jx"
        equal "$(robot_field out file 1 5)" "$(wc -c <"$f")" "$f: uncompressed size"
        equal "$(robot_field out file 1 4)" "$(wc -c <"$f.jx")" "$f: compressed size"
        equal "$(robot_field out file 1 3)" "$(grep -c '^block' out)" "$f: block lines"
        equal "$(robot_field out file 1 8)" OK "$f: check"
        equal "$(robot_field out file 1 6)" \
            "$(awk -v u="$(wc -c <"$f")" -v c="$(wc -c <"$f.jx")" 'BEGIN { printf "%.3f", u / c }')" "$f: ratio"
        # The blocks' sizes add up and their offsets follow one another.
        awk -F'\t' '$1 == "block" { if ($6 != sum) bad = 1; sum += $7 } END { exit bad }' out ||
            fail "$f: block offsets"
    done
    expect_output 0 "$KELVO" -l --robot -v many.jx
    equal "$(robot_field out file 1 3)" 14 "blocks of 1300000 bytes at level 1"
    expect_output 0 "$KELVO" -l --robot multi.jx
    equal "$(robot_field out file 1 2)" 3 "streams"
    equal "$(robot_field out file 1 7)" 1-2 "levels"
    expect_output 0 "$KELVO" -l --robot empty.jx
    equal "$(robot_field out file 1 3)" 0 "blocks of the empty stream"
    # Trailing garbage: listed, and a warning as -d gives.
    expect_output 2 "$KELVO" -l garbage.jx
    stdout_has "DAMAGED"
    stderr_has "trailing garbage after the last stream"
    # The human form: a header, a line per file, a totals line.
    expect_output 0 "$KELVO" -l one.jx many.jx
    stdout_has "Strms"
    stdout_has "2 files"
    [[ $(grep -c 'one.jx\|many.jx' out) == 2 ]] || fail "one line per file"
    expect_output 0 "$KELVO" -lv many.jx
    [[ $(grep -cE '^ +[0-9]+ +1 +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ 0x[0-9a-f]{8} +no OK$' out) == 14 ]] ||
        fail "-lv: a line per block"
    expect_output 1 "$KELVO" -l one
    stderr_has "not in kelvo format"
}

case_salvage() {
    noise 1000000 5 >data && "$KELVO" -k -1 data && mv data data.orig
    expect_output 0 "$KELVO" -l --robot -v data.jx
    cp out list
    # A byte in the middle of the fourth block.
    local bit=$(robot_field list block 4 4) bits=$(robot_field list block 4 5)
    local lostAt=$(robot_field list block 4 6) lostSize=$(robot_field list block 4 7)
    cp data.jx bad.jx
    flip_byte bad.jx $(((bit + bits / 2) / 8))
    expect_output 1 "$KELVO" -dk bad.jx
    stderr_has "--salvage"
    expect_output 2 "$KELVO" -d --salvage bad.jx
    [[ -f bad.jx ]] || fail "the input was removed"
    stderr_has "lost data: compressed bits $bit.."
    stderr_has "at uncompressed offset $lostAt"
    [[ $(grep -c 'lost' err) == 1 ]] || fail "one lost region"
    # Everything but the damaged block's bytes.
    head -c "$lostAt" data.orig >expected
    tail -c +$((lostAt + lostSize + 1)) data.orig >>expected
    same bad expected
    # An intact file salvages to itself, with status 0; -c writes to stdout.
    expect_output 0 "$KELVO" -d --salvage -c data.jx
    same out data.orig
    [[ -f data.jx ]] || fail "the input was removed"
    # A truncated file: the blocks before the cut.
    head -c $((bit / 8 + 100)) data.jx >cut.jx
    expect_output 1 "$KELVO" -dc cut.jx
    stderr_has "unexpected end of input; 'kelvo -d --salvage' recovers its intact blocks"
    expect_output 2 "$KELVO" -d --salvage -c cut.jx
    head -c "$lostAt" data.orig >expected
    same out expected
    # A level digit damaged from 2 to 1: -d refuses the first block, the
    # listing says so, and salvage and range reads give every byte.
    noise 450000 8 >wide && "$KELVO" -k -2 wide
    printf '1' | dd of=wide.jx bs=1 seek=3 conv=notrunc 2>/dev/null
    expect_output 1 "$KELVO" -dc wide.jx
    expect_output 2 "$KELVO" -l wide.jx
    stdout_has "DAMAGED"
    expect_output 2 "$KELVO" -d --salvage -c wide.jx
    stderr_has "blocks from compressed bit 32 are longer than their stream's block size allows"
    same out wide
    expect_output 0 "$KELVO" -d --range=1000:300000 wide.jx
    head -c 300000 wide | tail -c +1001 >expected
    same out expected
}

case_index_and_range() {
    text 3000000 6 >a && noise 700000 7 >b && "$KELVO" -k -1 a && "$KELVO" -k -1 b
    cat a.jx b.jx >f.jx && cat a b >f
    local size=$(wc -c <f)
    # Without an index the file is scanned first.
    for range in 0:0 0:1 1000:250000 99000:101000 $((size - 10)):$size 3000000:3000100 2999990: :77; do
        expect_output 0 "$KELVO" -d --range=$range f.jx
        local from=${range%%:*} to=${range##*:}
        [[ -z $from ]] && from=0
        [[ -z $to ]] && to=$size
        head -c "$to" f | tail -c +$((from + 1)) >expected
        same out expected
    done
    expect_output 0 "$KELVO" --index f.jx
    [[ -s f.jx.idx ]] || fail "no index written"
    [[ $(wc -c <f.jx.idx) -lt 1000 ]] || fail "the index is not small"
    expect_output 1 "$KELVO" --index f.jx
    stderr_has "already exists"
    expect_output 0 "$KELVO" -f --index f.jx
    expect_output 0 "$KELVO" -d --range=123456:2345678 -v f.jx
    head -c 2345678 f | tail -c +123457 >expected
    same out expected
    stderr_has "from "
    # An index of another file is refused, and the file scanned instead.
    cp a.jx.idx f.jx.idx 2>/dev/null || { "$KELVO" --index a.jx && cp a.jx.idx f.jx.idx; }
    expect_output 2 "$KELVO" -d --range=5:50 f.jx
    stderr_has "does not belong to the file"
    head -c 50 f | tail -c +6 >expected
    same out expected
    expect_output 1 "$KELVO" -d --range=10:5 f.jx
    expect_output 1 "$KELVO" -d --range=x f.jx
    expect_output 1 "$KELVO" -d --range=0:$((size + 1)) f.jx
    stderr_has "beyond"
}

declare -F "case_$CASE" >/dev/null || { echo "no case '$CASE'" >&2; exit 1; }
"case_$CASE"
report_case "$CASE"
