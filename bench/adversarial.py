#!/usr/bin/env python3
"""Inputs built to make the block sort slow, and how long kelvo takes on them.

    bench/adversarial.py --lib BUILD/libkelvo.so [--timeout S] [--levels 1,5,9]
                         [--factors 30] [--small] [--digests FILE] [--check FILE]

Each input is compressed in a child process through jxBuffToBuffCompress of
the given shared library (one thread), which makes the CPU time of that one
call the figure, with the work factor as a parameter.  The compressed bytes
are decompressed again and compared with the input, and their SHA-256 is
printed, so that two builds can be shown to write the very same streams.

Many inputs are a repetitive pattern XORed with the randomisation mask of
each block: randomising such a block gives the pattern back, so the second
attempt of the sort has to order rotations that share prefixes as long as
the block.  The mask is read from src/common/randomise.cpp.

--small runs the same kinds of input at level 1 only, small enough for a
build whose second attempt is quadratic.  bench/results/adversarial.sha256
holds the digests of the build before that attempt was bounded, for every
case it finished.  --digests writes "name level
factor sha256" lines; --check compares against such a file and exits 1 on a
difference.  Times are CPU seconds; a case past --timeout shows ">S".
"""

import argparse
import ctypes
import hashlib
import os
import random
import re
import resource
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

BLOCK_UNIT = 100000


def randomisation_table():
    with open(os.path.join(ROOT, "src", "common", "randomise.cpp")) as f:
        text = f.read()
    body = text[text.index("{", text.index("randomisationTable")) + 1:]
    body = body[:body.index("}")]
    table = [int(v) for v in re.findall(r"\d+", body)]
    assert len(table) == 512
    return table


def block_mask(n):
    """The 0/1 flips of one block of n bytes, as a bytes object."""
    table = randomisation_table()
    mask = bytearray(n)
    pos, index = 0, 0
    while True:
        pos += table[index]
        index = (index + 1) % 512
        if pos - 2 >= n:
            break
        mask[pos - 2] = 1
    return bytes(mask)


def xor_blocks(data, level):
    """data XORed block by block with the mask the sorter would apply.
    Without runs, a block holds exactly level * 100000 - 19 input bytes."""
    b = level * BLOCK_UNIT - 19
    mask = block_mask(b)
    out = bytearray(data)
    for start in range(0, len(out), b):
        end = min(len(out), start + b)
        for i in range(start, end):
            out[i] ^= mask[i - start]
    return bytes(out)


def repeat(pattern, size):
    return (pattern * (size // len(pattern) + 1))[:size]


def random_pattern(period, alphabet, seed):
    """Random bytes of the alphabet with no run of four equal bytes, also
    across the seam of two copies, so the run-length stage keeps it whole."""
    rng = random.Random(seed)
    p = bytearray()
    while len(p) < period:
        c = rng.choice(alphabet)
        if len(p) >= 3 and p[-1] == p[-2] == p[-3] == c:
            continue
        p.append(c)
    while re.search(rb"(.)\1\1\1", bytes(p[-3:] + p[:3])):
        p[0] = alphabet[(alphabet.index(p[0]) + 1) % len(alphabet)]
    return bytes(p)


def fibonacci(size):
    a, b = b"a", b"ab"
    while len(b) < size:
        a, b = b, b + a
    return b[:size]


def thue_morse(size):
    return bytes(97 + (bin(i).count("1") & 1) for i in range(size))


def de_bruijn(k, order, size):
    """A de Bruijn sequence over k letters, repeated up to size bytes."""
    a = [0] * k * order
    seq = []

    def db(t, p):
        if t > order:
            if order % p == 0:
                seq.extend(a[1:p + 1])
        else:
            a[t] = a[t - p]
            db(t + 1, p)
            for j in range(a[t - p] + 1, k):
                a[t] = j
                db(t + 1, t)

    db(1, 1)
    return repeat(bytes(97 + c for c in seq), size)


def text(size):
    path = "/usr/share/common-licenses"
    data = b""
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            data += f.read()
    return repeat(data, size)


def runs(size):
    """Runs of 255 bytes that the run-length stage turns into a block that
    repeats every ten bytes."""
    return repeat(b"a" * 255 + b"b" * 255, size)


def rare_mark(period, alphabet, seed):
    """A random pattern with one byte that occurs nowhere else: its group is
    the smallest, finished first with exact rank tags, and every other
    column of the period keeps tags that agree between the copies."""
    p = bytearray(random_pattern(period, alphabet, seed))
    p[period // 2] = ord("z")
    return bytes(p)


def partition_killer(size):
    """Records of fifteen bytes whose rotations share their first two
    bytes and whose bytes at depths 2 to 10 are chosen, by running the
    quicksort's partition on them, so that every median of three takes out
    only the two entries it was picked from: about 250 partitions over the
    whole bucket at every depth, none of which counts work.  Each record
    ends in a number of its own, so that no comparison counts much work and
    the attempt gets to the bucket, and in a second C, which makes group G
    the smaller, sorted first, so that the bucket is not filled from group
    C."""
    count = size // 15
    # The bucket starts in decreasing position order.
    order = list(range(count - 1, -1, -1))
    value = [[0] * count for _ in range(11)]
    # The greater part left at one depth is taken one deeper as it stands.
    lo, hi = 0, count - 1
    for depth in range(2, 11):
        big = 254 + depth % 2   # the byte of the entries that go on deeper
        byte = value[depth]
        for e in range(count):
            byte[e] = -1        # not chosen yet: above every chosen value
        v = 1
        while hi - lo >= 20 and v < 250:
            mid = (lo + hi) // 2
            byte[order[lo]] = byte[order[mid]] = v
            key = lambda e: 256 if byte[e] < 0 else byte[e]
            # Three-way partition about v, as the sort does it.
            lt = un = lo
            gt = uh = hi
            while True:
                while un <= uh:
                    c = key(order[un])
                    if c == v:
                        order[un], order[lt] = order[lt], order[un]
                        lt += 1
                        un += 1
                        continue
                    if c > v:
                        break
                    un += 1
                while un <= uh:
                    c = key(order[uh])
                    if c == v:
                        order[uh], order[gt] = order[gt], order[uh]
                        gt -= 1
                        uh -= 1
                        continue
                    if c < v:
                        break
                    uh -= 1
                if un > uh:
                    break
                order[un], order[uh] = order[uh], order[un]
                un += 1
                uh -= 1
            k = min(lt - lo, un - lt)
            for i in range(k):
                order[lo + i], order[un - k + i] = order[un - k + i], order[lo + i]
            k = min(hi - gt, gt - uh)
            for i in range(k):
                order[un + i], order[hi - k + 1 + i] = order[hi - k + 1 + i], order[un + i]
            lo = hi - (gt - uh) + 1
            v += 1
        for e in range(count):
            if byte[e] < 0:
                byte[e] = big
        # The entries taken out go on with bytes of their own.
        for e in range(count):
            if byte[e] != big and depth < 10:
                value[depth + 1][e] = 0
    out = bytearray()
    for e in range(count):
        # At odd depths the chosen bytes go one up, which keeps their order
        # and keeps an entry chosen at several depths from forming a run.
        rec = bytearray(b"GC") + bytes(
            (value[d][e] + d % 2 if value[d][e] < 250 else value[d][e]) if value[d][e] > 0 else 100 + d
            for d in range(2, 11))
        out += rec + bytes(72 + e // 178 ** k % 178 for k in range(3)) + b"C"
    return bytes(out + repeat(b"xyz", size - len(out)))


def shell_at_depth_limit(size, seed):
    """Records of 21 bytes whose rotations share eleven bytes, so that the
    quicksort hands the whole bucket to the shell sort at its depth limit,
    followed by two bytes that differ between records, in random order: a
    shell sort of tens of thousands of entries whose comparisons are all
    settled within the first ten bytes and count no work."""
    count = size // 21
    keys = list(range(count))
    random.Random(seed).shuffle(keys)
    out = bytearray()
    for k in keys:
        out += b"GCABCDEFGHI" + bytes((16 + k // 224, 16 + k % 224)) + b"\x01\x02" * 4
    return bytes(out + repeat(b"xyz", size - len(out)))


def transposed(count, h):
    """The permutation that reads 0 .. count-1 written row by row into h
    columns, column by column: a shell sort with increments 3h + 1 makes
    several times as many comparisons on it, for h just above an
    increment, as on a random order."""
    rows = (count + h - 1) // h
    return [(i % h) * rows + i // h for i in range(count)]


def shell_transposed(size):
    """As shell_at_depth_limit, with 14-byte records whose keys come in
    the transposed order, the bucket's starting order being decreasing
    position."""
    count = size // 14
    keys = transposed(count, 365)
    out = bytearray()
    for r in range(count):
        k = keys[count - 1 - r]
        out += b"GCABCDEFGHI" + bytes((16 + k // 50176, 16 + k // 224 % 224, 16 + k % 224))
    return bytes(out + repeat(b"xyz", size - len(out)))


def small_transposed():
    """A block of 3999 bytes, which is shell-sorted whole from its first
    byte, whose rotations come in nearly the transposed order: their
    ten-byte numbers all differ and rise from one position to the next
    nearly everywhere, so that the sort of distinct numbers leaves them to
    the shell sort."""
    keys = transposed(3999, 81)
    return bytes(k >> 4 for k in keys)


def cases(size, level):
    """(name, bytes) of every input of the table.  A periodic input is cut
    to a whole number of periods, so that its block is exactly periodic and
    holds identical rotations."""
    x = lambda data: xor_blocks(data, level)
    whole = lambda pattern: repeat(pattern, size - size % len(pattern))
    out = [
        ("text", text(size)),
        ("random", random.Random(1).randbytes(size)),
        ("ab^mask", x(whole(b"ab"))),
        ("aba..^mask", x(repeat(b"ab", size - 1 + size % 2))),
        ("abc^mask", x(whole(b"abc"))),
        ("fibonacci", fibonacci(size)),
        ("fibonacci^mask", x(fibonacci(size))),
        ("thue-morse", thue_morse(size)),
        ("thue-morse^mask", x(thue_morse(size))),
        ("debruijn2-17", de_bruijn(2, 17, size)),
        ("debruijn4-8^mask", x(de_bruijn(4, 8, size))),
        ("runs", runs(size)),
        ("ab", whole(b"ab")),
        ("period7", whole(b"abcdabc")),
    ]
    for period in (5, 16, 100, 1000, 4096, 8000):
        out.append((f"p{period}-ab^mask", x(whole(random_pattern(period, b"ab", period)))))
    for period in (7, 300, 5000):
        out.append((f"p{period}-bytes^mask", x(whole(random_pattern(period, bytes(range(1, 256)), period)))))
    # Few identical rotations per class: two and four copies.
    out.append(("half-ab^mask", x(whole(random_pattern(size // 2, b"ab", 7)))))
    out.append(("quarter-abc^mask", x(whole(random_pattern(size // 4, b"abc", 8)))))
    # Eight and sixteen copies of a long unit: the identical rotations of a
    # class are told apart by rank tags shared between neighbours.
    out.append(("eighth-abc^mask", x(whole(random_pattern(size // 8, b"abc", 9)))))
    out.append(("sixteenth-ab^mask", x(whole(random_pattern(size // 16, b"ab", 10)))))
    # One rare byte per period: identical rotations are told apart only by
    # its exact rank tags, one column in a period of thousands.
    out.append(("eighth-ab-z^mask", x(whole(rare_mark(size // 8, b"ab", 8)))))
    out.append(("sixteenth-ab-z^mask", x(whole(rare_mark(size // 16, b"ab", 16)))))
    # The same run on to the end of the block: no longer periodic, so its
    # rotations are all distinct and ordered by prefix doubling.
    out.append(("eighth-ab-z..^mask", x(repeat(rare_mark(size // 8, b"ab", 8), size))))
    # The first attempt's costs that count no work.
    out.append(("partition-killer", partition_killer(size)))
    out.append(("shell-depth-limit", shell_at_depth_limit(size, 11)))
    out.append(("shell-transposed", shell_transposed(size)))
    out.append(("small-transposed", small_transposed()))
    return out


def lib_functions(lib):
    so = ctypes.CDLL(lib)
    comp = so.jxBuffToBuffCompress
    comp.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_void_p, ctypes.c_uint,
                     ctypes.c_int, ctypes.c_int, ctypes.c_int]
    dec = so.jxBuffToBuffDecompress
    dec.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_void_p, ctypes.c_uint,
                    ctypes.c_int, ctypes.c_int]
    return comp, dec


def run_one(lib, path, level, factor):
    """In the child: compress, time, check the round trip, print the digest."""
    comp, dec = lib_functions(lib)
    with open(path, "rb") as f:
        data = f.read()
    cap = len(data) + len(data) // 50 + 1000
    out = ctypes.create_string_buffer(cap)
    out_len = ctypes.c_uint(cap)
    start = resource.getrusage(resource.RUSAGE_SELF)
    rc = comp(out, ctypes.byref(out_len), data, len(data), level, 0, factor)
    end = resource.getrusage(resource.RUSAGE_SELF)
    if rc != 0:
        raise SystemExit(f"compress returned {rc}")
    cpu = (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)
    stream = out.raw[:out_len.value]
    back = ctypes.create_string_buffer(len(data) + 1)
    back_len = ctypes.c_uint(len(data) + 1)
    rc = dec(back, ctypes.byref(back_len), stream, len(stream), 0, 0)
    if rc != 0 or back.raw[:back_len.value] != data:
        raise SystemExit(f"round trip failed ({rc})")
    print(f"{cpu:.4f} {hashlib.sha256(stream).hexdigest()} {len(stream)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--levels", default="1,5,9")
    ap.add_argument("--factors", default="30")
    ap.add_argument("--size", type=int, default=0, help="bytes per input (default: one block of the level)")
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--only", default="", help="regular expression on the names")
    ap.add_argument("--digests")
    ap.add_argument("--check")
    ap.add_argument("--workdir", default="/tmp/kelvo-adversarial")
    ap.add_argument("--one", nargs=3, metavar=("FILE", "LEVEL", "FACTOR"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        run_one(args.lib, args.one[0], int(args.one[1]), int(args.one[2]))
        return 0

    expected = {}
    if args.check:
        with open(args.check) as f:
            for line in f:
                name, level, factor, digest = line.split()
                expected[(name, int(level), int(factor))] = digest
    os.makedirs(args.workdir, exist_ok=True)
    levels = [1] if args.small else [int(v) for v in args.levels.split(",")]
    factors = [int(v) for v in args.factors.split(",")]
    lines, bad = [], 0
    print(f"| input | level | factor | bytes | CPU s | ns/byte |")
    print(f"|---|---|---|---|---|---|")
    for level in levels:
        size = args.size or level * BLOCK_UNIT - 19
        for name, data in cases(size, level):
            if args.only and not re.search(args.only, name):
                continue
            path = os.path.join(args.workdir, f"{name}-{level}-{size}")
            with open(path, "wb") as f:
                f.write(data)
            for factor in factors:
                argv = [sys.executable, os.path.abspath(__file__), "--lib", args.lib, "--one", path,
                        str(level), str(factor)]
                try:
                    res = subprocess.run(argv, capture_output=True, text=True, timeout=args.timeout)
                except subprocess.TimeoutExpired:
                    print(f"| {name} | {level} | {factor} | {len(data)} | >{args.timeout:g} | |", flush=True)
                    continue
                if res.returncode != 0:
                    print(f"| {name} | {level} | {factor} | {len(data)} | failed: {res.stderr.strip()} | |")
                    bad += 1
                    continue
                cpu, digest, _ = res.stdout.split()
                key = (name if not args.small else name + "@small", level, factor)
                mark = ""
                if key in expected and expected[key] != digest:
                    mark, bad = " DIFFERENT", bad + 1
                ns = float(cpu) * 1e9 / len(data)
                print(f"| {name} | {level} | {factor} | {len(data)} | {float(cpu):.3f} | {ns:.0f}{mark} |",
                      flush=True)
                lines.append(f"{key[0]} {level} {factor} {digest}")
            os.unlink(path)
    if args.digests:
        with open(args.digests, "w") as f:
            f.write("\n".join(lines) + "\n")
    if bad:
        print(f"{bad} case(s) failed or differed", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
