# Sourced by the tests of the benchmark tools with KELVO set: the shared
# test support, a small corpus and a way to make stand-ins for faulty builds
# of the program.
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh" bench-test

# Two small inputs: repetitive text over more than one level-1 block, and
# bytes from a fixed linear congruential sequence.
mkdir corpus
{ seq 1 20000; yes "the same line, again and again" | head -n 4000; } >corpus/text.txt
python3 -c '
import sys
x, out = 12345, bytearray()
for _ in range(50000):
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    out.append(x >> 16 & 0xFF)
sys.stdout.buffer.write(out)' >corpus/noise.bin

# wrapper NAME BODY: a stand-in for another build; BODY sees the real
# program as $K and the arguments as "$@".
wrapper() {
    printf '#!/bin/bash\nK=%q\n%s\n' "$KELVO" "$2" >"$1"
    chmod +x "$1"
}
