#!/usr/bin/env python3
"""Times decoding of inputs made of many streams or many tiny blocks.

    bench/many_streams.py [--build DIR] [--scale S] [--rounds N] [--threads N]

Such inputs are what `cat` of many small .jx files makes, or a writer that
flushes after every few bytes.  Decoding time must grow linearly with the
input on every path, and a thread count above one must not make it slower
than one thread.  Each input is made at a quarter, half and the whole of
its size, and each path decodes each of them:

    cli -T1, cli -T<N>, cli (default threads), cli -t, cli -s
    jxParallelDecompressFile with 1, N and 0 (one per core) threads
    jxParallelBuffToBuffDecompress with 1 and N threads (the first stream)

The table gives the best wall time of --rounds runs at each size, and the
ratio of the time at the whole size to the time at half: 2 for linear time
(a time below 20 ms says little).  Every output is checked against the
input's own bytes first, so a wrong decoder is reported and not timed.

The inputs (at scale 1):
    empty      500,000 empty level-9 streams (7 MB)
    one-byte   50,000 streams of one byte each
    mixed      8 times: a 2 MB text stream (3 full blocks), then 1,000
               one-byte streams and 1,000 empty ones
    tiny       one stream of 50,000 blocks of one byte each (a flush
               after every byte)
    tiny+full  one stream: 8 times a full 900 kB block of text, then 2,000
               blocks of one byte
"""

import argparse
import ctypes
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

JX_ACTION_RUN, JX_ACTION_FLUSH, JX_ACTION_FINISH = 0, 1, 2
JX_OK, JX_RUNNING, JX_FLUSHING, JX_FINISHING, JX_END_OF_STREAM = 0, 1, 2, 3, 4


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class JxStream(ctypes.Structure):
    _fields_ = [
        ("nextIn", ctypes.c_void_p),
        ("availIn", ctypes.c_uint),
        ("totalIn", ctypes.c_uint),
        ("nextOut", ctypes.c_void_p),
        ("availOut", ctypes.c_uint),
        ("totalOut", ctypes.c_uint),
        ("state", ctypes.c_void_p),
        ("allocFn", ctypes.c_void_p),
        ("freeFn", ctypes.c_void_p),
        ("allocContext", ctypes.c_void_p),
    ]


class Library:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.libc = ctypes.CDLL(None)
        self.libc.fopen.restype = ctypes.c_void_p
        self.libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.libc.fclose.argtypes = [ctypes.c_void_p]
        self.lib.jxCompressInit.argtypes = [ctypes.POINTER(JxStream), ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.lib.jxCompress.argtypes = [ctypes.POINTER(JxStream), ctypes.c_int]
        self.lib.jxCompressEnd.argtypes = [ctypes.POINTER(JxStream)]
        ull = ctypes.POINTER(ctypes.c_ulonglong)
        self.lib.jxParallelDecompressFile.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ull, ull,
            ctypes.POINTER(ctypes.c_int)]
        self.lib.jxParallelBuffToBuffDecompress.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint), ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
            ctypes.c_int, ctypes.c_int]

    def compress_pieces(self, pieces, level=9):
        """One stream: every piece is followed by a flush, so each ends a block."""
        strm = JxStream()
        assert self.lib.jxCompressInit(ctypes.byref(strm), level, 0, 0) == JX_OK
        out = bytearray()
        space = ctypes.create_string_buffer(1 << 20)

        def step(action, data):
            keep = ctypes.create_string_buffer(data, len(data)) if data else None
            strm.nextIn = ctypes.cast(keep, ctypes.c_void_p) if keep else None
            strm.availIn = len(data)
            while True:
                strm.nextOut = ctypes.cast(space, ctypes.c_void_p)
                strm.availOut = len(space)
                r = self.lib.jxCompress(ctypes.byref(strm), action)
                out.extend(space.raw[:len(space) - strm.availOut])
                if action == JX_ACTION_RUN:
                    assert r == JX_RUNNING, r
                    if strm.availIn == 0:
                        return
                elif action == JX_ACTION_FLUSH:
                    assert r in (JX_RUNNING, JX_FLUSHING), r
                    if r == JX_RUNNING:
                        return
                else:
                    assert r in (JX_FINISHING, JX_END_OF_STREAM), r
                    if r == JX_END_OF_STREAM:
                        return

        for piece in pieces:
            step(JX_ACTION_RUN, piece)
            step(JX_ACTION_FLUSH, b"")
        step(JX_ACTION_FINISH, b"")
        self.lib.jxCompressEnd(ctypes.byref(strm))
        return bytes(out)

    def decompress_file(self, path, threads):
        fin = self.libc.fopen(path.encode(), b"rb")
        fout = self.libc.fopen(b"/dev/null", b"wb")
        bytes_in, bytes_out, trailing = ctypes.c_ulonglong(), ctypes.c_ulonglong(), ctypes.c_int()
        start = time.perf_counter()
        r = self.lib.jxParallelDecompressFile(fin, fout, 0, 0, threads, ctypes.byref(bytes_in),
                                              ctypes.byref(bytes_out), ctypes.byref(trailing))
        elapsed = time.perf_counter() - start
        self.libc.fclose(fin)
        self.libc.fclose(fout)
        return r, bytes_out.value, elapsed

    def decompress_buffer(self, data, capacity, threads):
        dest = ctypes.create_string_buffer(max(capacity, 1))
        dest_len = ctypes.c_uint(capacity)
        src = ctypes.create_string_buffer(data, len(data))
        start = time.perf_counter()
        r = self.lib.jxParallelBuffToBuffDecompress(dest, ctypes.byref(dest_len), src, len(data), 0, 0, threads)
        elapsed = time.perf_counter() - start
        return r, dest.raw[:dest_len.value], elapsed


def text(n, seed):
    rng = random.Random(seed)
    words = ["stream", "block", "marker", "the", "of", "and", "decoder", "thread", "a", "to", "in", "is",
             "bytes", "window", "candidate", "frontier", "worker", "scan", "level", "signature"]
    out, size = [], 0
    while size < n:
        w = rng.choice(words) + (" " if rng.random() < 0.9 else ".\n")
        out.append(w)
        size += len(w)
    return "".join(out).encode()[:n]


def stream_of(kelvo, data):
    return subprocess.run([kelvo, "-c", "-T1"], input=data, stdout=subprocess.PIPE, check=True).stdout


def make_inputs(kelvo, lib, scale):
    """Each input as (name, unit count, a function of the count giving (compressed, original,
    first-stream original))."""
    empty = stream_of(kelvo, b"")
    one = stream_of(kelvo, b"a")
    page = text(2_000_000, 1)
    page_stream = stream_of(kelvo, page)
    full = text(900_000, 2)

    def empties(n):
        return empty * n, b"", b""

    def ones(n):
        return one * n, b"a" * n, b"a"

    def mixed(n):
        unit = page_stream + one * 1000 + empty * 1000
        return unit * n, (page + b"a" * 1000) * n, page

    def tiny(n):
        data = bytes(random.Random(3).randrange(256) for _ in range(n))
        return lib.compress_pieces([data[i:i + 1] for i in range(n)]), data, data

    def tiny_full(n):
        pieces, data = [], bytearray()
        for k in range(n):
            # A full block is cut at the level's limit, without a flush.
            pieces.append(full)
            data += full
            for i in range(2000):
                b = bytes([(k + i) % 251])
                pieces.append(b)
                data += b
        data = bytes(data)
        return lib.compress_pieces(pieces), data, data

    return [
        ("empty", int(500_000 * scale), empties),
        ("one-byte", int(50_000 * scale), ones),
        ("mixed", max(2, int(8 * scale)), mixed),
        ("tiny", int(50_000 * scale), tiny),
        ("tiny+full", max(2, int(8 * scale)), tiny_full),
    ]


def paths(kelvo, lib, threads):
    def cli(*args):
        def run(path, data, original, first):
            start = time.perf_counter()
            p = subprocess.run([kelvo, *args, path], stdout=subprocess.PIPE, check=False)
            elapsed = time.perf_counter() - start
            want = b"" if "-t" in args else original
            ok = p.returncode == 0 and p.stdout == want
            return ok, elapsed
        return run

    def file_fn(t):
        def run(path, data, original, first):
            r, n, elapsed = lib.decompress_file(path, t)
            return r == JX_OK and n == len(original), elapsed
        return run

    def buffer_fn(t):
        def run(path, data, original, first):
            r, out, elapsed = lib.decompress_buffer(data, len(first), t)
            return r == JX_OK and out == first, elapsed
        return run

    return [
        ("cli -T1", cli("-dc", "-T1")),
        (f"cli -T{threads}", cli("-dc", f"-T{threads}")),
        ("cli", cli("-dc")),
        ("cli -t", cli("-t")),
        ("cli -s", cli("-dcs")),
        ("file, 1 thread", file_fn(1)),
        (f"file, {threads} threads", file_fn(threads)),
        ("file, 0 threads", file_fn(0)),
        ("buffer, 1 thread", buffer_fn(1)),
        (f"buffer, {threads} threads", buffer_fn(threads)),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="build directory with cli/kelvo and libkelvo.so")
    ap.add_argument("--scale", type=float, default=1.0, help="input sizes relative to the ones above")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each path on each input; the best counts")
    ap.add_argument("--threads", type=int, default=8, help="the thread count beside 1 and the default")
    args = ap.parse_args()
    kelvo = os.path.join(args.build, "cli", "kelvo")
    lib = Library(os.path.join(args.build, "libkelvo.so"))
    os.environ.pop("KELVO", None)

    rows = []
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, count, make in make_inputs(kelvo, lib, args.scale):
            sizes = [max(1, count // 4), max(1, count // 2), count]
            made = []
            for n in sizes:
                data, original, first = make(n)
                path = os.path.join(tmp, f"{name}-{n}.jx")
                with open(path, "wb") as f:
                    f.write(data)
                made.append((n, path, data, original, first))
            log(f"{name}: {', '.join(f'{n} units, {len(d)} bytes' for n, _, d, _, _ in made)}")
            for label, run in paths(kelvo, lib, args.threads):
                times = []
                for n, path, data, original, first in made:
                    best = None
                    for _ in range(args.rounds):
                        ok, elapsed = run(path, data, original, first)
                        if not ok:
                            log(f"  WRONG OUTPUT: {label} on {name} x {n}")
                            failures += 1
                            break
                        best = elapsed if best is None else min(best, elapsed)
                    times.append(best)
                rows.append((name, label, sizes, made[-1][2], times))
                shown = ", ".join("-" if t is None else f"{t:.3f}" for t in times)
                log(f"  {label:22} {shown} s")

    print(f"| input | path | {' | '.join(['1/4', '1/2', '1'])} | whole / half |")
    print("|---|---|---|---|---|---|")
    for name, label, sizes, data, times in rows:
        cells = ["-" if t is None else f"{t * 1000:.1f} ms" for t in times]
        ratio = "-" if None in times[1:] or times[1] == 0 else f"{times[2] / times[1]:.2f}"
        print(f"| {name} ({sizes[-1]} units, {len(data) / 1e6:.1f} MB) | {label} | {' | '.join(cells)} | {ratio} |")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
