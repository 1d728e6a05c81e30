#!/usr/bin/env python3
"""Measures kelvo's single-core goals against its peers, side by side.

    bench/goals.py [--kelvo PATH] [--rounds N] [--corpus DIR] [--files a,b]

Four speed goals, each on every corpus file, one thread:

  compression at -9 against gzip -9      kelvo -9 -T1   gzip -9
  decompression against gzip             kelvo -d -T1   gzip -d (of gzip -9)
  decompression against xz               kelvo -d -T1   xz -d -T1 (of xz -6)
  the low-memory mode against the fast   kelvo -d -s    kelvo -d

and the peak memory of compression at -9 and of both decompression modes.

First every stream is made and every round trip is checked: kelvo's stream
through both of kelvo's decoders, gzip's through gzip and xz's through xz.  Any failure is reported
and the exit status is 1; nothing is timed then.

In every round the two programs of a goal run at the same moment, each on a
core of its own, and the cores change places from one round to the next, as
bench/ab.py does for two builds.  Load elsewhere on the machine then falls
on both alike.  A pair of rounds gives one ratio of speeds, the geometric
mean of its two rounds' ratios, in which each program had each core once.
The table gives each program's median CPU time, the median ratio and, in
brackets, the lower and upper quartiles of the ratios, which show how far
the host let the figure move.

Memory is the peak resident set (GNU time, installed from the distribution's
packages when missing), the largest over the files, and what it is above
the peak of `kelvo --version`, the program with none of the library's work
areas.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from ab import (add_input_arguments, choose_cores, corpus_files, log, pair_ratios,  # noqa: E402
                paired_samples, round_trip_problem, run_to_file)
from compare import TIME, apt_install, file_digest, run_timed  # noqa: E402

MB = 1e6

# The work areas of a level-9 stream: compression 7n + 262208 bytes, fast
# decompression 4 bytes per position, the low-memory mode 2.5.
BLOCK_LENGTH_9 = 900000
WORK_AREAS = {
    "compress -9": 7 * BLOCK_LENGTH_9 + 262208,
    "decompress": 4 * BLOCK_LENGTH_9,
    "decompress -s": 5 * BLOCK_LENGTH_9 // 2,
}


def goals(kelvo):
    """Each goal: its name, the ratio it must reach, and the two commands
    with the stream each reads ("original", "kelvo", "gzip" or "xz")."""
    return [
        ("compress -9 against gzip -9", 1.0,
         ([kelvo, "-9", "-T1", "-c"], "original"), (["gzip", "-9", "-c"], "original")),
        ("decompress against gzip -d", 1.0,
         ([kelvo, "-d", "-T1", "-c"], "kelvo"), (["gzip", "-d", "-c"], "gzip")),
        ("decompress against xz", 1.0,
         ([kelvo, "-d", "-T1", "-c"], "kelvo"), (["xz", "-d", "-T1", "-c"], "xz")),
        ("low-memory against fast", 0.5,
         ([kelvo, "-d", "-s", "-T1", "-c"], "kelvo"), ([kelvo, "-d", "-T1", "-c"], "kelvo")),
    ]


def make_streams(kelvo, files, corpus, workdir):
    """Compresses every file with kelvo -9, gzip -9 and xz -6 and checks
    each round trip.  Returns the problems found and the streams of each file."""
    problems = []
    streams = {}
    for name in files:
        original = os.path.join(corpus, name)
        expected = file_digest(original)
        made = {"original": original}
        for label, argv in (("kelvo", [kelvo, "-9", "-T1", "-c"]), ("gzip", ["gzip", "-9", "-c"]),
                            ("xz", ["xz", "-6", "-T1", "-c"])):
            dst = os.path.join(workdir, f"{name}.{label}")
            try:
                run_to_file(argv, original, dst)
                made[label] = dst
            except RuntimeError as e:
                problems.append(f"{name}: {label}'s compression failed: {e}")
        checks = [("kelvo", "kelvo's decompression", [kelvo, "-d", "-T1", "-c"]),
                  ("kelvo", "kelvo's low-memory decompression", [kelvo, "-d", "-s", "-T1", "-c"]),
                  ("gzip", "gzip's decompression", ["gzip", "-d", "-c"]),
                  ("xz", "xz's decompression", ["xz", "-d", "-T1", "-c"])]
        for label, what, argv in checks:
            if label not in made:
                continue
            problem = round_trip_problem(argv, made[label], expected, os.path.join(workdir, f"{name}.out"),
                                         f"{name}: {what}")
            if problem:
                problems.append(problem)
        streams[name] = made
    return problems, streams


def time_goal(own, peer, made, rounds, cores):
    """Median CPU seconds of both commands and the ratios of own's speed to
    peer's, one per pair of rounds."""
    samples = paired_samples({"own": own[0], "peer": peer[0]},
                             {"own": made[own[1]], "peer": made[peer[1]]}, rounds, cores)
    ratios = pair_ratios(samples["peer"], samples["own"])
    return statistics.median(samples["own"]), statistics.median(samples["peer"]), ratios


def spread(ratios):
    if len(ratios) < 2:
        return ""
    low, _, high = statistics.quantiles(ratios, n=4, method="inclusive")
    return f" ({100 * low:.1f}–{100 * high:.1f})"


def peak_memory(kelvo, files, streams, workdir):
    """The largest peak of each mode over the files, and that of the
    program alone."""
    modes = {"compress -9": ([kelvo, "-9", "-T1", "-c"], "original"),
             "decompress": ([kelvo, "-d", "-T1", "-c"], "kelvo"),
             "decompress -s": ([kelvo, "-d", "-s", "-T1", "-c"], "kelvo")}
    out = os.path.join(workdir, "memory.out")
    peaks = {}
    for mode, (argv, source) in modes.items():
        peaks[mode] = max(run_timed(argv, streams[name][source], out, workdir)[1] for name in files)
    _, alone = run_timed([kelvo, "--version"], os.devnull, out, workdir)
    return peaks, alone


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kelvo", default=os.path.join(ROOT, "build", "release", "cli", "kelvo"),
                        help="the kelvo program (default build/release/cli/kelvo)")
    parser.add_argument("--rounds", type=int, default=12,
                        help="timed rounds per goal and file, even and at least 2 (default 12; "
                        "0 times nothing)")
    add_input_arguments(parser, "programs")
    parser.add_argument("--no-memory", action="store_true", help="leave out the memory table")
    args = parser.parse_args()

    if not os.access(args.kelvo, os.X_OK):
        parser.error(f"{args.kelvo} is not an executable program")
    kelvo = os.path.abspath(args.kelvo)
    if args.rounds < 0 or args.rounds % 2 == 1:
        parser.error("--rounds must be 0 (no timing) or an even number")
    cores = choose_cores(parser, args.cores)
    files = corpus_files(parser, args.corpus, args.files)
    for program, package in (("gzip", "gzip"), ("xz", "xz-utils")):
        if shutil.which(program) is None:
            apt_install(package, log)
            if shutil.which(program) is None:
                sys.exit(f"{program} is missing and could not be installed")
    if not args.no_memory and not os.access(TIME, os.X_OK):
        apt_install("time", log)
        if not os.access(TIME, os.X_OK):
            sys.exit(f"{TIME} is missing and could not be installed")

    workdir = tempfile.mkdtemp(prefix="kelvo-goals.")
    try:
        log("making the streams and checking every round trip")
        problems, streams = make_streams(kelvo, files, args.corpus, workdir)
        if problems:
            for p in problems:
                log(p)
            return 1

        if args.rounds > 0:
            print("| goal | file | kelvo CPU ms | peer CPU ms | kelvo's speed, % of peer's "
                  f"({args.rounds} rounds) | target |")
            print("|:--|:--|--:|--:|--:|--:|")
            for name, target, own, peer in goals(kelvo):
                for f in files:
                    log(f"timing {name}, {f}")
                    own_s, peer_s, ratios = time_goal(own, peer, streams[f], args.rounds, cores)
                    ratio = statistics.median(ratios)
                    print(f"| {name} | {f} | {1000 * own_s:.1f} | {1000 * peer_s:.1f} | "
                          f"{100 * ratio:.1f}%{spread(ratios)} | {100 * target:.0f}% |", flush=True)

        if not args.no_memory:
            log("measuring peak memory")
            peaks, alone = peak_memory(kelvo, files, streams, workdir)
            if args.rounds > 0:
                print()
            print("| kelvo | peak MB | above `kelvo --version` (MB) | work areas (MB) |")
            print("|:--|--:|--:|--:|")
            for mode, peak in peaks.items():
                print(f"| {mode} | {peak / MB:.2f} | {(peak - alone) / MB:.2f} | "
                      f"{WORK_AREAS[mode] / MB:.2f} |")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
