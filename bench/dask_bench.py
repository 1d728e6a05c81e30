#!/usr/bin/env python3
"""Splitting one large kelvo file across Dask workers.

Makes a log-like text file of --size bytes (deterministic), compresses it
once with the kelvo program and once with gzip, then on a LocalCluster of
1, 2, 4, 8 worker processes (one thread each) counts its lines and the
lines that contain a word, through kelvo.dask.read_text (split by
compressed byte ranges) and through dask.bag.read_text on the .gz file
(which cannot be split: one partition).  Prints a Markdown table of
seconds and the speed-up over one worker.

    /usr/bin/python3 bench/dask_bench.py --kelvo build/release/cli/kelvo --size 2GiB

The kelvo package must be importable (installed, or PYTHONPATH).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from dask.utils import parse_bytes


def make_log(path, size, seed=1):
    rng = random.Random(seed)
    levels = ["INFO"] * 12 + ["DEBUG"] * 6 + ["WARN"] * 2 + ["ERROR"]
    services = [f"svc-{i:02d}" for i in range(40)]
    paths = [f"/api/v{v}/{name}" for v in (1, 2) for name in
             ("users", "orders", "items", "search", "login", "cart", "health")]
    # A pool of lines, reused in shuffled runs, gives text as repetitive
    # as real logs without generating every byte in Python.
    pool = []
    for i in range(20_000):
        pool.append(
            f"2027-01-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 1000:03d}Z "
            f"{rng.choice(levels):5s} {rng.choice(services)} "
            f"{rng.choice(('GET', 'POST', 'PUT'))} {rng.choice(paths)} "
            f"status={rng.choice((200, 200, 200, 201, 204, 400, 404, 500))} "
            f"ms={rng.randrange(1, 900)} req={rng.getrandbits(48):012x}\n".encode())
    written = 0
    with open(path, "wb") as f:
        while written < size:
            rng.shuffle(pool)
            chunk = b"".join(pool)
            chunk = chunk[: size - written]
            f.write(chunk)
            written += len(chunk)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kelvo", default="build/release/cli/kelvo", help="the kelvo program")
    ap.add_argument("--size", default="2GiB", help="bytes of text (default 2GiB)")
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--blocksize", default="8 MiB", help="compressed bytes per partition")
    ap.add_argument("--word", default="ERROR")
    ap.add_argument("--dir", default=None,
                    help="where the files go and stay, and are taken from when there (default: a temporary folder)")
    ap.add_argument("--no-gzip", action="store_true", help="leave out the .gz comparison")
    args = ap.parse_args()

    size = parse_bytes(args.size)
    workdir = args.dir or tempfile.mkdtemp(prefix="kelvo-dask-bench-")
    text = os.path.join(workdir, "log.txt")
    jx, gz = text + ".jx", text + ".gz"
    try:
        if args.dir and os.path.exists(jx) and (args.no_gzip or os.path.exists(gz)):
            print(f"using the files in {workdir}", file=sys.stderr)
        else:
            make_files(args, text, jx, gz, size)
        rows = measure(args, jx, gz)
        report(args, rows, size, jx)
    finally:
        if args.dir is None:
            shutil.rmtree(workdir, ignore_errors=True)


def make_files(args, text, jx, gz, size):
    t, _ = timed(lambda: make_log(text, size))
    print(f"made {size:,} bytes of log text in {t:.1f} s", file=sys.stderr)
    t, _ = timed(lambda: subprocess.run([args.kelvo, "-k", "-f", "-T0", text], check=True))
    print(f"kelvo -T0: {os.path.getsize(jx):,} bytes in {t:.1f} s", file=sys.stderr)
    if not args.no_gzip:
        with open(gz, "wb") as out:
            t, _ = timed(lambda: subprocess.run(["gzip", "-1", "-c", text], stdout=out, check=True))
        print(f"gzip -1: {os.path.getsize(gz):,} bytes in {t:.1f} s", file=sys.stderr)
    os.remove(text)


def measure(args, jx, gz):
    import distributed
    import dask.bag
    import kelvo.dask

    word = args.word
    rows = []
    for workers in [int(w) for w in args.workers.split(",")]:
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None, silence_logs=40) as cluster, \
                distributed.Client(cluster) as client:
            kelvo.dask.register(client)
            lines = kelvo.dask.read_text(jx, blocksize=args.blocksize, index=False)
            t_count, n = timed(lambda: lines.count().compute())
            t_filter, m = timed(lambda: lines.filter(lambda s: word in s).count().compute())
            row = {"workers": workers, "partitions": lines.npartitions, "lines": n, "matches": m,
                   "count": t_count, "filter": t_filter}
            if not args.no_gzip:
                glines = dask.bag.read_text(gz)
                row["gz_count"], gn = timed(lambda: glines.count().compute())
                if gn != n:
                    raise SystemExit(f"line counts differ: kelvo {n}, gzip {gn}")
            rows.append(row)
            print(row, file=sys.stderr)
    return rows


def report(args, rows, size, jx):
    word = args.word
    base = rows[0]
    print(f"{size:,} bytes of log text, {os.path.getsize(jx):,} as kelvo -9, "
          f"partitions of {args.blocksize} compressed; seconds (speed-up over {base['workers']} worker)\n")
    head = "| workers | partitions | count lines | filter `" + word + "` |"
    line = "|--:|--:|--:|--:|"
    if not args.no_gzip:
        head += " .gz count (one partition) |"
        line += "--:|"
    print(head)
    print(line)
    for r in rows:
        cells = [str(r["workers"]), str(r["partitions"]),
                 f"{r['count']:.2f} ({base['count'] / r['count']:.1f}x)",
                 f"{r['filter']:.2f} ({base['filter'] / r['filter']:.1f}x)"]
        if not args.no_gzip:
            cells.append(f"{r['gz_count']:.2f}")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
