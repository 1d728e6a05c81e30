#!/usr/bin/env python3
"""Measures the kelvo Python package against the kelvo program.

    /usr/bin/python3 bench/python_bench.py [--kelvo build/release/cli/kelvo]
        [--corpus DIR] [--rounds N] [--only single,threads,parallel,leak]
        [--leak-calls N]

The package must be importable (installed, or PYTHONPATH set to where it
was installed).

single    kelvo.compress / kelvo.decompress on each corpus file, one thread,
          against the program with -T1 on the same file.  In each round
          both run at the same moment, each on a core of its own, and the
          cores are swapped from one round to the next, so that load
          elsewhere falls on both alike; the figure is the median ratio of
          CPU times (the Python call alone against the whole program run,
          whose reading and writing are a small part of it).
threads   eight Python threads compressing (and decompressing) eight buffers
          at once against one thread doing the eight in turn, in two
          layouts: one buffer to each thread, whose wall time is that of the
          slowest buffer (the bound its spread allows is printed beside it),
          and equal work, each thread taking all eight buffers in turn from
          one of its own (speedup against eight times the one-thread time).
          Also how many CPUs the eight kept busy, the CPU time a call costs
          with eight threads against one, and the load average.  The
          library alone, driven the same way from C++: bench/threads_bench.
parallel  threads=0 on one large buffer (the corpus joined) against the
          program with -T0 on the same bytes in a file: wall times, best of
          the rounds, interleaved.
leak      --leak-calls small compress/decompress cycles (a million by
          default), printing the resident memory every tenth of the way.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CORPUS_FILES = ["prose.txt", "cxx-headers.tar", "x86-code.bin", "icu-tables.bin"]

# The Python side of one pinned pair: one call, its CPU time printed.
PAIR_CHILD = r"""
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[1])})
import kelvo
mode, path = sys.argv[2], sys.argv[3]
data = open(path, "rb").read()
if mode == "d":
    data = kelvo.compress(data)
start = time.process_time()
if mode == "c":
    kelvo.compress(data)
elif mode == "d":
    kelvo.decompress(data)
print(time.process_time() - start)
"""


def load():
    return "load average %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),))


def ensure_corpus(corpus):
    if all(os.path.exists(os.path.join(corpus, f)) for f in CORPUS_FILES):
        return
    subprocess.run(["bash", os.path.join(HERE, "make_corpus.sh"), corpus], check=True)


def pick_cores():
    cores = sorted(os.sched_getaffinity(0))
    return (cores[-1], cores[-2]) if len(cores) >= 2 else (cores[0], cores[0])


def cli_cpu(args, core, stdin_path):
    """Starts the program pinned to core; returns a function that waits and
    gives its CPU time."""
    with open(stdin_path, "rb") as src:
        proc = subprocess.Popen(args, stdin=src, stdout=subprocess.DEVNULL,
                                preexec_fn=lambda: os.sched_setaffinity(0, {core}))

    def wait():
        _, status, usage = os.wait4(proc.pid, 0)
        if status != 0:
            raise SystemExit(f"{args} failed with status {status}")
        return usage.ru_utime + usage.ru_stime
    return wait


def bench_single(kelvo_cli, corpus, rounds, tmp):
    print(f"\n## One thread: the package against the program with -T1 ({load()})\n")
    print("| file | mode | package CPU s | program CPU s | package / program |")
    print("|---|---|---|---|---|")
    import kelvo
    core_a, core_b = pick_cores()
    for name in CORPUS_FILES:
        path = os.path.join(corpus, name)
        packed = os.path.join(tmp, name + ".jx")
        with open(path, "rb") as f, open(packed, "wb") as out:
            out.write(kelvo.compress(f.read()))
        for mode, cli_args, cli_input in (("c", ["-c", "-T1"], path),
                                          ("d", ["-dc", "-T1"], packed)):
            py_times, cli_times, ratios = [], [], []
            for r in range(rounds):
                py_core, cli_core = (core_a, core_b) if r % 2 == 0 else (core_b, core_a)
                wait_cli = cli_cpu([kelvo_cli, *cli_args], cli_core, cli_input)
                child = subprocess.run([sys.executable, "-c", PAIR_CHILD, str(py_core), mode, path],
                                       capture_output=True, text=True, check=True)
                py = float(child.stdout)
                cli = wait_cli()
                py_times.append(py)
                cli_times.append(cli)
                ratios.append(py / cli)
            print(f"| {name} | {'compress' if mode == 'c' else 'decompress'} "
                  f"| {statistics.median(py_times):.3f} | {statistics.median(cli_times):.3f} "
                  f"| {statistics.median(ratios):.3f} |")


def bench_threads(corpus, rounds):
    import kelvo
    # Eight buffers of one size, cut from the corpus joined.  Their decoding
    # times differ (it follows the compressed size), so two layouts are
    # timed: one buffer to each thread, where the slowest buffer sets the
    # wall time, and equal work, where each thread takes all eight in turn,
    # each starting at a buffer of its own.
    parts = []
    for name in CORPUS_FILES:
        with open(os.path.join(corpus, name), "rb") as f:
            parts.append(f.read())
    data = b"".join(parts)
    size = min(6 << 20, len(data) // 8)
    buffers = [data[i * size:(i + 1) * size] for i in range(8)]
    packed = [kelvo.compress(b) for b in buffers]

    def timed(fn, item):
        start = time.perf_counter()
        fn(item)
        return time.perf_counter() - start

    def timed_cpu(fn, item):
        cpu = time.process_time()
        start = time.perf_counter()
        fn(item)
        return time.perf_counter() - start, time.process_time() - cpu

    def run_threads(work):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        cpu = time.process_time()
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.perf_counter() - start
        return wall, (time.process_time() - cpu) / wall

    print(f"\n## Eight Python threads on eight buffers of {len(buffers[0]) >> 20} MiB ({load()})\n")
    rows = []
    for label, fn, items in (("compress", kelvo.compress, buffers),
                             ("decompress", kelvo.decompress, packed)):
        # One thread: each buffer's best time, and the eight in turn.
        alone = [min(timed(fn, item) for _ in range(rounds)) for item in items]
        serial, serial_cpu = min(timed_cpu(lambda its: [fn(x) for x in its], items)
                                 for _ in range(rounds))
        def in_turn(i, fn=fn, items=items):
            # Each result is dropped as it comes, as a consumer would: a
            # large one is unmapped when freed, with the GIL held, and
            # sixty-four held to the end would be freed one after another.
            for k in range(8):
                fn(items[(i + k) % 8])

        each = min(run_threads(lambda i: fn(items[i])) for _ in range(rounds))
        equal = min(run_threads(in_turn) for _ in range(rounds))
        rows.append((label, alone, serial, each, equal, serial_cpu))

    print("| work | one thread: a buffer, ms (least..most) | one thread: the eight, s |")
    print("|---|---|---|")
    for label, alone, serial, _, _, _ in rows:
        print(f"| {label} | {min(alone) * 1e3:.0f}..{max(alone) * 1e3:.0f} | {serial:.3f} |")
    print("\n| work | layout | eight threads, s | speedup | bound | CPUs busy "
          "| CPU a call, eight / one |")
    print("|---|---|---|---|---|---|---|")
    for label, alone, serial, each, equal, serial_cpu in rows:
        print(f"| {label} | one buffer each | {each[0]:.3f} | {serial / each[0]:.2f} "
              f"| {sum(alone) / max(alone):.2f} | {each[1]:.1f} "
              f"| {each[0] * each[1] / serial_cpu:.2f} |")
        print(f"| {label} | equal work (8 x 8 buffers) | {equal[0]:.3f} "
              f"| {8 * serial / equal[0]:.2f} | 8 | {equal[1]:.1f} "
              f"| {equal[0] * equal[1] / (8 * serial_cpu):.2f} |")
    print("\n(speedup: one thread's time for the same work over the eight threads' wall time;"
          " bound: the most the layout allows, the one-thread time of the eight buffers over"
          " that of the slowest; CPUs busy: the process's CPU time over the wall time, near 1"
          " if the GIL were held; CPU a call: what the same work costs in CPU time with eight"
          " threads against one, which load elsewhere on the machine does not change.)")
    print(f"\n({load()} after)")


def bench_parallel(kelvo_cli, corpus, rounds, tmp):
    import kelvo
    parts = []
    for name in CORPUS_FILES:
        with open(os.path.join(corpus, name), "rb") as f:
            parts.append(f.read())
    data = b"".join(parts)
    big = os.path.join(tmp, "joined")
    with open(big, "wb") as f:
        f.write(data)
    packed = kelvo.compress(data, threads=0)
    big_packed = big + ".jx"
    with open(big_packed, "wb") as f:
        f.write(packed)

    def cli_wall(args, stdin_path):
        with open(stdin_path, "rb") as src:
            start = time.perf_counter()
            subprocess.run([kelvo_cli, *args], stdin=src, stdout=subprocess.DEVNULL, check=True)
            return time.perf_counter() - start

    def py_wall(fn, arg):
        start = time.perf_counter()
        fn(arg)
        return time.perf_counter() - start

    cpus = len(os.sched_getaffinity(0))
    print(f"\n## threads=0 on one buffer of {len(data) >> 20} MiB against the program with -T0 "
          f"({cpus} usable CPUs, {load()})\n")
    print("| mode | package, s | program, s | package / program |")
    print("|---|---|---|---|")
    for label, fn, arg, cli_args, cli_input in (
            ("compress", lambda d: kelvo.compress(d, threads=0), data, ["-c", "-T0"], big),
            ("decompress", lambda d: kelvo.decompress(d, threads=0), packed, ["-dc", "-T0"],
             big_packed)):
        py, cli = [], []
        for _ in range(rounds):
            py.append(py_wall(fn, arg))
            cli.append(cli_wall(cli_args, cli_input))
        print(f"| {label} | {min(py):.2f} | {min(cli):.2f} | {min(py) / min(cli):.3f} |")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def bench_leak(calls):
    import kelvo
    data = b"a small record: 42, some text, 3.14159\n" * 4
    packed = kelvo.compress(data, 1)
    print(f"\n## Memory over {calls} small compress/decompress cycles\n")
    print("| cycles | resident MiB |")
    print("|---|---|")
    step = max(1, calls // 10)
    start = time.perf_counter()
    for i in range(calls):
        if i % step == 0:
            print(f"| {i} | {rss_mib():.1f} |", flush=True)
        kelvo.decompress(kelvo.compress(data, 1))
        d = kelvo.KelvoDecompressor()
        d.decompress(packed + b"x", 5)
        try:
            kelvo.decompress(packed[:-1])
        except kelvo.KelvoError:
            pass
    print(f"| {calls} | {rss_mib():.1f} |")
    print(f"\npeak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB, "
          f"{(time.perf_counter() - start) / calls * 1e6:.1f} µs a cycle")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kelvo", default=os.path.join(ROOT, "build", "release", "cli", "kelvo"))
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build", "corpus"))
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--only", default="single,threads,parallel,leak")
    parser.add_argument("--leak-calls", type=int, default=1_000_000)
    args = parser.parse_args()
    only = set(args.only.split(","))
    import kelvo
    print(f"kelvo {kelvo.__version__} from {os.path.dirname(kelvo.__file__)}; program {args.kelvo}")
    if only & {"single", "threads", "parallel"}:
        ensure_corpus(args.corpus)
    if only & {"single", "parallel"} and not shutil.which(args.kelvo):
        raise SystemExit(f"no kelvo program at {args.kelvo} (build the release preset)")
    with tempfile.TemporaryDirectory() as tmp:
        if "single" in only:
            bench_single(args.kelvo, args.corpus, args.rounds, tmp)
        if "threads" in only:
            bench_threads(args.corpus, max(1, args.rounds // 2))
        if "parallel" in only:
            bench_parallel(args.kelvo, args.corpus, max(1, args.rounds // 2), tmp)
    if "leak" in only:
        bench_leak(args.leak_calls)


if __name__ == "__main__":
    main()
