#!/usr/bin/env python3
"""Measures a change to kelvo: two builds of the program on the same bytes.

    bench/ab.py --old OLD/kelvo --new NEW/kelvo [--rounds N] [--instructions]

First it checks what a speed change must keep: for every file both builds
write the very same compressed bytes, and both decoders, in the fast and in
the low-memory mode, give the original back.  Any difference is reported
and the exit status is 1; nothing is timed then.

Then it times each mode (compression at --level, decompression, and
decompression with -s), one thread.  In every round the two builds run at
the same moment, each on a core of its own, and the cores are swapped from
one round to the next.  Load elsewhere on the machine then falls on both
alike, and the ratio of the two CPU times of one round is far steadier than
either time.  The table gives the median CPU time of each build and the
median ratio over pairs of rounds, in which each build had each core once.

With --instructions it also counts the instructions of one run of each
under valgrind's callgrind, which gives the same count on every run however
busy the machine is.  valgrind is installed from the distribution's packages
when it is missing.
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from compare import apt_install, file_digest as digest  # noqa: E402

CORPUS_FILES = ["prose.txt", "cxx-headers.tar", "x86-code.bin", "icu-tables.bin", "iso-3166-2.xml",
                "iso-3166-2.json", "service.log"]

# Mode name, and the arguments that select it after -T1.
MODES = {
    "compress": lambda level: [f"-{level}", "-c"],
    "decompress": lambda level: ["-d", "-c"],
    "small": lambda level: ["-d", "-s", "-c"],
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run_to_file(argv, src, dst):
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        result = subprocess.run(argv, stdin=fin, stdout=fout, stderr=subprocess.PIPE)
    if result.returncode != 0:
        err = result.stderr.decode(errors="replace").strip()
        raise RuntimeError(f"{' '.join(argv)} exited with {result.returncode}: {err}")


def round_trip_problem(argv, stream, expected, out, what):
    """Decodes stream with argv into out, which it then removes.  Returns
    None when that gives back the bytes of SHA-256 expected, or else what
    went wrong."""
    try:
        run_to_file(argv, stream, out)
        if digest(out) != expected:
            return f"{what} does not give the original back"
        return None
    except RuntimeError as e:
        return f"{what} failed: {e}"
    finally:
        if os.path.exists(out):
            os.remove(out)


def check_same_bits(builds, files, corpus, level, workdir):
    """Compresses every file with both builds and decompresses with both in
    both modes.  Returns the list of problems found and the compressed file
    of each input (the new build's)."""
    problems = []
    streams = {}
    for name in files:
        src = os.path.join(corpus, name)
        original = digest(src)
        packed = {}
        for label, program in builds.items():
            dst = os.path.join(workdir, f"{name}.{label}.jx")
            try:
                run_to_file([program, "-T1", *MODES["compress"](level)], src, dst)
                packed[label] = dst
            except RuntimeError as e:
                problems.append(f"{name}: the {label} build's compression failed: {e}")
        if len(packed) < 2:
            continue
        if digest(packed["old"]) != digest(packed["new"]):
            problems.append(f"{name}: the compressed bytes of the two builds differ")
        streams[name] = packed["new"]
        for label, program in builds.items():
            for mode in ("decompress", "small"):
                for source_label, stream in packed.items():
                    what = f"{name}: the {label} build's {mode} of the {source_label} build's stream"
                    problem = round_trip_problem([program, "-T1", *MODES[mode](level)], stream, original,
                                                 os.path.join(workdir, f"{name}.out"), what)
                    if problem:
                        problems.append(problem)
    return problems, streams


def pinned(core):
    return lambda: os.sched_setaffinity(0, {core})


def cpu_seconds_pair(argvs, source, cores):
    """Starts both programs at once, each pinned to its core, on the same
    input or, when source is a dict, each on its own, and returns their CPU
    times (user + system) in seconds."""
    running = []
    for label, argv in argvs.items():
        with open(source[label] if isinstance(source, dict) else source, "rb") as fin:
            proc = subprocess.Popen(argv, stdin=fin, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, preexec_fn=pinned(cores[label]))
        running.append((label, argv, proc))
    times = {}
    failed = None
    for label, argv, proc in running:
        # wait4 gives the child's own resource use, whatever else this
        # process has run.
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0 and failed is None:
            failed = f"{' '.join(argv)} exited with {proc.returncode}"
        times[label] = usage.ru_utime + usage.ru_stime
    if failed:
        raise RuntimeError(failed)
    return times


def paired_samples(argvs, source, rounds, cores):
    """Runs the two programs of argvs side by side `rounds` times, the
    first on cores[0] and the second on cores[1] in even rounds and the
    other way round in odd ones.  Returns each one's CPU seconds per round."""
    (a, _), (b, _) = argvs.items()
    samples = {a: [], b: []}
    for r in range(rounds):
        first, second = (cores[0], cores[1]) if r % 2 == 0 else (cores[1], cores[0])
        t = cpu_seconds_pair(argvs, source, {a: first, b: second})
        samples[a].append(t[a])
        samples[b].append(t[b])
    return samples


def pair_ratios(top, bottom):
    """One ratio of top's times to bottom's per pair of rounds: the
    geometric mean of the pair's two ratios cancels what one core gives
    over the other."""
    return [math.sqrt(top[k] / bottom[k] * top[k + 1] / bottom[k + 1])
            for k in range(0, len(top) - 1, 2)]


def time_mode(builds, mode, level, source, rounds, cores):
    """Median CPU seconds of each build and the median change of new over
    old.  Each pair of rounds has each build once on each core."""
    samples = paired_samples({label: [program, "-T1", *MODES[mode](level)]
                              for label, program in builds.items()}, source, rounds, cores)
    ratios = pair_ratios(samples["new"], samples["old"])
    ratio = statistics.median(ratios) if ratios else float("nan")
    return statistics.median(samples["old"]), statistics.median(samples["new"]), ratio


def ensure_valgrind():
    if shutil.which("valgrind") is None:
        apt_install("valgrind", log)
    return shutil.which("valgrind") is not None


def instructions(program, args, source, workdir):
    """The instruction count of one run under callgrind."""
    out = os.path.join(workdir, "callgrind.out")
    with open(source, "rb") as fin:
        result = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                 program, "-T1", *args],
                                stdin=fin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        err = result.stderr.decode(errors="replace").strip().splitlines()[-3:]
        raise RuntimeError(f"callgrind run of {program} failed: {' / '.join(err)}")
    total = None
    with open(out) as f:
        for line in f:
            # "summary:" in the file's header, "totals:" at its end.
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    os.remove(out)
    if total is None:
        raise RuntimeError(f"no instruction total in the callgrind output of {program}")
    return total


def percent(fraction):
    # Rounded first, so that a change too small to show is +0.0%, not -0.0%.
    return f"{round(100.0 * fraction, 1) + 0.0:+.1f}%"


def change(old, new):
    return percent(new / old - 1.0) if old else "?"


def add_input_arguments(parser, what):
    """--corpus, --files and --cores, read by corpus_files and choose_cores."""
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-corpus"),
                        help="directory of the input files (built by make_corpus.sh when a "
                        "corpus file is missing)")
    parser.add_argument("--files", help="comma-separated file names in the corpus directory "
                        "(default: the four corpus files)")
    parser.add_argument("--cores", help=f"two CPUs to pin the {what} to, e.g. 2,3 (default: the "
                        "last two this process may use)")


def choose_cores(parser, text):
    """The two CPUs of --cores, or the last two this process may use."""
    if not text:
        allowed = sorted(os.sched_getaffinity(0))
        return allowed[-2:] if len(allowed) >= 2 else allowed * 2
    try:
        cores = [int(c) for c in text.split(",")]
    except ValueError:
        cores = []
    if len(cores) != 2:
        parser.error("--cores takes two CPU numbers, e.g. 2,3")
    outside = [c for c in cores if c not in os.sched_getaffinity(0)]
    if outside:
        parser.error(f"this process may not run on CPU {', '.join(map(str, outside))}")
    return cores


def corpus_files(parser, corpus, text):
    """The files of --files in the corpus directory, by default the corpus
    files, which are built when one of them is missing."""
    files = [f for f in text.split(",") if f] if text else CORPUS_FILES
    missing = [f for f in files if not os.path.isfile(os.path.join(corpus, f))]
    if missing and all(f in CORPUS_FILES for f in missing):
        subprocess.run(["bash", os.path.join(HERE, "make_corpus.sh"), corpus],
                       check=True, stdout=subprocess.DEVNULL)
        missing = [f for f in files if not os.path.isfile(os.path.join(corpus, f))]
    if missing:
        parser.error(f"not in {corpus}: {', '.join(missing)}")
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--old", required=True, help="the kelvo program before the change")
    parser.add_argument("--new", required=True, help="the kelvo program after the change")
    parser.add_argument("--level", type=int, default=9, help="compression level (default 9)")
    parser.add_argument("--rounds", type=int, default=10,
                        help="timed rounds per file and mode, at least 2 (default 10; 0 times "
                        "nothing)")
    parser.add_argument("--modes", default="compress,decompress,small",
                        help="comma-separated, of compress, decompress and small "
                        "(decompression with -s); default all three")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions under callgrind")
    add_input_arguments(parser, "builds")
    args = parser.parse_args()

    builds = {}
    for label in ("old", "new"):
        program = getattr(args, label)
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not an executable program")
        builds[label] = os.path.abspath(program)
    if not 1 <= args.level <= 9:
        parser.error("--level must be 1 to 9")
    if args.rounds < 0 or args.rounds == 1:
        parser.error("--rounds must be 0 (no timing) or at least 2")
    modes = [m for m in args.modes.split(",") if m]
    unknown = [m for m in modes if m not in MODES]
    if unknown or not modes:
        parser.error(f"unknown modes: {', '.join(unknown)}" if unknown else "no modes given")
    cores = choose_cores(parser, args.cores)
    files = corpus_files(parser, args.corpus, args.files)
    if args.instructions and not ensure_valgrind():
        sys.exit("valgrind is missing and could not be installed")

    workdir = tempfile.mkdtemp(prefix="kelvo-ab.")
    try:
        log("checking that both builds write and read the same bytes")
        problems, streams = check_same_bits(builds, files, args.corpus, args.level, workdir)
        if problems:
            for p in problems:
                log(p)
            return 1

        rows = []
        for name in files:
            for mode in modes:
                source = os.path.join(args.corpus, name) if mode == "compress" else streams[name]
                row = [name, mode if mode != "compress" else f"compress -{args.level}"]
                if args.rounds > 0:
                    log(f"timing {name}, {mode}")
                    old, new, ratio = time_mode(builds, mode, args.level, source, args.rounds, cores)
                    row += [f"{1000 * old:.1f}", f"{1000 * new:.1f}", percent(ratio - 1.0)]
                if args.instructions:
                    log(f"counting instructions of {name}, {mode}")
                    counts = [instructions(builds[label], MODES[mode](args.level), source, workdir)
                              for label in ("old", "new")]
                    row += [f"{counts[0] / 1e6:.1f}", f"{counts[1] / 1e6:.1f}",
                            change(counts[0], counts[1])]
                rows.append(row)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    header = ["file", "mode"]
    if args.rounds > 0:
        header += ["old CPU ms", "new CPU ms", f"new/old ({args.rounds} rounds)"]
    if args.instructions:
        header += ["old instructions (M)", "new instructions (M)", "change"]
    print("| " + " | ".join(header) + " |")
    print("|:--|:--|" + "--:|" * (len(header) - 2))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
