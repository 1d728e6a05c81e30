#!/usr/bin/env python3
"""Compares kelvo with other compressors on the benchmark corpus.

    bench/compare.py [--kelvo PATH] [--runs N] [--corpus DIR] [--out DIR]

Builds the corpus with bench/make_corpus.sh, then for every corpus file and
every codec compresses and decompresses through files (stdin from a file,
stdout to a file, the same for every program), checks that each round trip
gives back the original bytes, and records the wall time on a monotonic
clock and the peak resident memory of the program (GNU time, installed from
the distribution's packages when missing).
Each measurement is repeated --runs times, round-robin over files and codecs
so that a burst of load elsewhere spreads over all of them, and the median
is reported.

Writes OUT/compare.md (tables) and OUT/compare.png (ratio against compression
speed, drawn by gnuplot, which is installed from the distribution's packages
when missing).  Exits non-zero when any round trip failed.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# File name, label for the tables, what it stands for.
CORPUS = [
    ("prose.txt", "prose", "licence texts and man pages"),
    ("cxx-headers.tar", "C++ headers", "tar of /usr/include/c++/12"),
    ("x86-code.bin", "x86-64 code", "16 MiB of cc1plus's .text"),
    ("icu-tables.bin", "ICU tables", "16 MiB of libicudata's tables"),
    ("iso-3166-2.xml", "XML", "ISO 3166-2 codes as XML"),
    ("iso-3166-2.json", "JSON", "ISO 3166-2 codes as JSON"),
    ("service.log", "service log", "8 MiB of generated web-service log lines"),
]

TIME = "/usr/bin/time"
MB = 1e6
MIB = 1024 * 1024


class Codec:
    def __init__(self, name, family, compress, decompress):
        self.name = name          # label in tables and chart, e.g. "zstd -19"
        self.family = family      # colour in the chart
        self.compress = compress  # argv reading stdin, writing stdout
        self.decompress = decompress


def kelvo_supports_threads(kelvo):
    try:
        out = subprocess.run([kelvo, "--help"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return re.search(r"(^|[\s,\[])-T", out.stdout + out.stderr) is not None


def codecs(kelvo):
    result = []
    if kelvo:
        threads = kelvo_supports_threads(kelvo)
        one = ["-T1"] if threads else []
        for level in (1, 9):
            result.append(Codec(f"kelvo -{level}", "kelvo",
                                [kelvo, f"-{level}", *one, "-c"],
                                [kelvo, "-d", *one, "-c"]))
        if threads:
            for level in (1, 9):
                result.append(Codec(f"kelvo -{level} -T0", "kelvo -T0",
                                    [kelvo, f"-{level}", "-T0", "-c"],
                                    [kelvo, "-d", "-T0", "-c"]))
    for level in (6, 9):
        result.append(Codec(f"gzip -{level}", "gzip",
                            ["gzip", f"-{level}", "-c"], ["gzip", "-d", "-c"]))
    result.append(Codec("xz -6", "xz",
                        ["xz", "-6", "-T1", "-c"], ["xz", "-d", "-T1", "-c"]))
    for level in (3, 19):
        result.append(Codec(f"zstd -{level}", "zstd",
                            ["zstd", f"-{level}", "-T1", "-q", "-c"],
                            ["zstd", "-d", "-q", "-c"]))
    result.append(Codec("lz4 -9", "lz4",
                        ["lz4", "-9", "-q", "-c"], ["lz4", "-d", "-q", "-c"]))
    return result


def run_timed(argv, src, dst, workdir):
    """Runs argv with stdin from src and stdout to dst.  Returns (seconds,
    peak resident bytes); raises on a non-zero exit."""
    # GNU time reports the peak of the program alone.  The rusage of a
    # child forked from here would not: Linux carries the high-water mark
    # across exec, so it would include this interpreter's own memory.
    memfile = os.path.join(workdir, "peak")
    with open(src, "rb") as fin, open(dst, "wb") as fout, tempfile.TemporaryFile() as ferr:
        start = time.monotonic()
        status = subprocess.run([TIME, "-f", "%M", "-o", memfile, *argv],
                                stdin=fin, stdout=fout, stderr=ferr).returncode
        elapsed = time.monotonic() - start
        ferr.seek(0)
        err = ferr.read().decode(errors="replace").strip()
    if status != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {status}: {err}")
    with open(memfile) as f:
        peak_kib = int(f.read().split()[-1])
    return elapsed, peak_kib * 1024


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def first_line(argv):
    try:
        out = subprocess.run(argv, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (out.stdout or out.stderr).strip()
    if not text:
        return "?"
    # Keep the program's name and version only, not its banner.
    line = text.splitlines()[0].strip("* ")
    return re.split(r",\s+by\s+", line)[0]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def measure(corpus_dir, files, codec_list, runs, workdir, log):
    """Returns {(file, codec name): record} with lists of per-run figures."""
    digests = {f: file_digest(os.path.join(corpus_dir, f)) for f in files}
    records = {}
    for f in files:
        for c in codec_list:
            records[(f, c.name)] = {"size": [], "ctime": [], "dtime": [],
                                    "cmem": [], "dmem": [], "failures": []}
    packed = os.path.join(workdir, "packed")
    unpacked = os.path.join(workdir, "unpacked")
    for run in range(1, runs + 1):
        for f in files:
            src = os.path.join(corpus_dir, f)
            for c in codec_list:
                rec = records[(f, c.name)]
                try:
                    ct, cm = run_timed(c.compress, src, packed, workdir)
                    size = os.path.getsize(packed)
                    dt, dm = run_timed(c.decompress, packed, unpacked, workdir)
                    if file_digest(unpacked) != digests[f]:
                        raise RuntimeError("round trip gave different bytes")
                except (OSError, RuntimeError) as e:
                    rec["failures"].append(str(e))
                    log(f"run {run}/{runs} {f:16} {c.name:14} FAILED: {e}")
                    continue
                rec["size"].append(size)
                rec["ctime"].append(ct)
                rec["dtime"].append(dt)
                rec["cmem"].append(cm)
                rec["dmem"].append(dm)
                log(f"run {run}/{runs} {f:16} {c.name:14} {size:>10} B"
                    f"  c {ct:7.3f} s  d {dt:7.3f} s")
    for p in (packed, unpacked):
        if os.path.exists(p):
            os.remove(p)
    return records


def summarise(records, corpus_dir, files, codec_list):
    """Medians per file and codec, and totals over all files."""
    sizes = {f: os.path.getsize(os.path.join(corpus_dir, f)) for f in files}
    rows = {}
    for f in files:
        for c in codec_list:
            rec = records[(f, c.name)]
            if rec["failures"] or not rec["size"]:
                rows[(f, c.name)] = None
                continue
            rows[(f, c.name)] = {
                "input": sizes[f],
                "size": int(statistics.median(rec["size"])),
                "size_varies": len(set(rec["size"])) > 1,
                "ctime": statistics.median(rec["ctime"]),
                "dtime": statistics.median(rec["dtime"]),
                "cmem": statistics.median(rec["cmem"]),
                "dmem": statistics.median(rec["dmem"]),
            }
    for c in codec_list:
        per_file = [rows[(f, c.name)] for f in files]
        if any(r is None for r in per_file):
            rows[("all", c.name)] = None
            continue
        rows[("all", c.name)] = {
            "input": sum(r["input"] for r in per_file),
            "size": sum(r["size"] for r in per_file),
            "size_varies": any(r["size_varies"] for r in per_file),
            # Speed over the whole corpus: total bytes over total time.
            "ctime": sum(r["ctime"] for r in per_file),
            "dtime": sum(r["dtime"] for r in per_file),
            "cmem": max(r["cmem"] for r in per_file),
            "dmem": max(r["dmem"] for r in per_file),
        }
    return rows


def table(rows, key, codec_list):
    lines = ["| codec | compressed bytes | ratio | compress MB/s | decompress MB/s "
             "| compress peak MiB | decompress peak MiB |",
             "|:--|--:|--:|--:|--:|--:|--:|"]
    for c in codec_list:
        r = rows[(key, c.name)]
        if r is None:
            lines.append(f"| {c.name} | round trip failed | | | | | |")
            continue
        mark = " (varies)" if r["size_varies"] else ""
        lines.append(
            f"| {c.name} | {r['size']:,}{mark} | {r['input'] / r['size']:.3f} "
            f"| {r['input'] / r['ctime'] / MB:.1f} | {r['input'] / r['dtime'] / MB:.1f} "
            f"| {r['cmem'] / MIB:.1f} | {r['dmem'] / MIB:.1f} |")
    return lines


def write_markdown(path, rows, files, codec_list, runs, corpus_dir, kelvo, chart):
    sizes = {f: os.path.getsize(os.path.join(corpus_dir, f)) for f in files}
    total = sum(sizes.values())
    out = ["# kelvo against other compressors", ""]
    out.append(f"Measured {datetime.date.today().isoformat()} on {cpu_model()}, "
               f"{os.cpu_count()} cores, by `bench/compare.py --runs {runs}`. "
               f"Each figure is the median of {runs} runs; every round trip was "
               "checked byte for byte. MB/s is 10^6 bytes of uncompressed data per "
               "second of wall time, through files (stdin from a file, stdout to a "
               "file), including process start. Peak memory is the child's maximum "
               "resident set. Single-threaded unless the row says -T0.")
    out.append("")
    if chart:
        out += [f"![compression ratio against compression speed]({os.path.basename(chart)})", ""]
    out += [f"## All files ({total:,} bytes)", ""]
    out += table(rows, "all", codec_list)
    out.append("")
    labels = {name: (label, what) for name, label, what in CORPUS}
    for f in files:
        label, what = labels.get(f, (f, ""))
        out += [f"## {label}: `{f}`, {what} ({sizes[f]:,} bytes)", ""]
        out += table(rows, f, codec_list)
        out.append("")
    out += ["## Programs", ""]
    tools = [("gzip", ["gzip", "--version"]), ("xz", ["xz", "--version"]),
             ("zstd", ["zstd", "--version"]), ("lz4", ["lz4", "--version"])]
    if kelvo:
        tools.insert(0, ("kelvo", [kelvo, "--version"]))
    for name, argv in tools:
        out.append(f"- {name}: {first_line(argv)}")
    out.append("")
    out += ["## Corpus (bench/make_corpus.sh)", "", "```"]
    with open(os.path.join(corpus_dir, "SHA256SUMS")) as f:
        out += [line.rstrip() for line in f]
    out += ["```", ""]
    with open(path, "w") as f:
        f.write("\n".join(out))


def apt_install(package, log):
    log(f"installing {package} from the distribution's packages")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for argv in (sudo + ["apt-get", "update", "-qq"],
                 sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", package]):
        if subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL).returncode != 0:
            return


def ensure_gnuplot(log):
    if shutil.which("gnuplot") is None:
        apt_install("gnuplot-nox", log)
    return shutil.which("gnuplot") is not None


def write_chart(path, rows, codec_list, workdir, log):
    if not ensure_gnuplot(log):
        log("no gnuplot: the chart is skipped")
        return None
    families = []
    data = os.path.join(workdir, "chart.dat")
    with open(data, "w") as f:
        for c in codec_list:
            r = rows[("all", c.name)]
            if r is None:
                continue
            if c.family not in families:
                families.append(c.family)
            f.write(f"{r['input'] / r['ctime'] / MB:.3f} {r['input'] / r['size']:.4f} "
                    f"{families.index(c.family) + 1} \"{c.name}\"\n")
    script = f"""
set terminal pngcairo size 1000,650 font ",11"
set output "{path}"
set title "All corpus files: compression ratio against compression speed (one thread unless -T0)"
set xlabel "compression speed, MB/s (log scale)"
set ylabel "compression ratio (original / compressed)"
set logscale x
set grid xtics ytics mxtics
set offsets graph 0.08, graph 0.15, graph 0.08, graph 0.08
set key off
set linetype 1 linecolor rgb "#d62728"
set linetype 2 linecolor rgb "#ff7f0e"
set linetype 3 linecolor rgb "#1f77b4"
set linetype 4 linecolor rgb "#2ca02c"
set linetype 5 linecolor rgb "#9467bd"
set linetype 6 linecolor rgb "#17becf"
plot "{data}" using 1:2:3 with points pointtype 7 pointsize 1.6 linecolor variable, \\
     "" using 1:2:4 with labels left offset char 1,0.6
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0 and "pngcairo" in result.stderr:
        result = subprocess.run(["gnuplot"], input=script.replace("pngcairo", "png"),
                                text=True, capture_output=True)
    if result.returncode != 0:
        log(f"gnuplot failed: {result.stderr.strip()}")
        return None
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kelvo", help="the kelvo program (default: build/release/cli/kelvo "
                        "when it exists; without it only the other compressors run)")
    parser.add_argument("--runs", type=int, default=3, help="runs per measurement (default 3)")
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-corpus"),
                        help="corpus directory, built or refreshed by make_corpus.sh")
    parser.add_argument("--out", default=os.path.join(HERE, "results"),
                        help="where compare.md and compare.png go (default bench/results)")
    parser.add_argument("--workdir", help="where compressed files are written (default: a "
                        "temporary directory)")
    parser.add_argument("--files", help="comma-separated corpus files (default: all)")
    parser.add_argument("--codecs", help="comma-separated codec names to keep, e.g. "
                        "'kelvo -9,xz -6' (default: all)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    kelvo = args.kelvo
    if kelvo is None:
        default = os.path.join(ROOT, "build", "release", "cli", "kelvo")
        kelvo = default if os.access(default, os.X_OK) else None
        if kelvo is None:
            log(f"no kelvo program at {default}: measuring the other compressors only")
    elif not os.access(kelvo, os.X_OK):
        parser.error(f"{kelvo} is not an executable program")
    if kelvo:
        kelvo = os.path.abspath(kelvo)

    subprocess.run(["bash", os.path.join(HERE, "make_corpus.sh"), args.corpus],
                   check=True, stdout=subprocess.DEVNULL)
    files = [name for name, _, _ in CORPUS]
    if args.files:
        files = [f for f in args.files.split(",") if f]
        unknown = [f for f in files if not os.path.isfile(os.path.join(args.corpus, f))]
        if unknown:
            parser.error(f"not in the corpus: {', '.join(unknown)}")
    codec_list = codecs(kelvo)
    if args.codecs:
        keep = {c.strip() for c in args.codecs.split(",")}
        codec_list = [c for c in codec_list if c.name in keep]
    if not os.access(TIME, os.X_OK):
        apt_install("time", log)
        if not os.access(TIME, os.X_OK):
            sys.exit(f"{TIME} is missing and could not be installed")
    missing = sorted({c.compress[0] for c in codec_list if shutil.which(c.compress[0]) is None})
    if missing:
        sys.exit(f"missing programs: {', '.join(missing)}")

    os.makedirs(args.out, exist_ok=True)
    workdir = args.workdir or tempfile.mkdtemp(prefix="kelvo-compare.")
    os.makedirs(workdir, exist_ok=True)
    try:
        records = measure(args.corpus, files, codec_list, args.runs, workdir, log)
        rows = summarise(records, args.corpus, files, codec_list)
        chart = write_chart(os.path.join(os.path.abspath(args.out), "compare.png"),
                            rows, codec_list, workdir, log)
        md = os.path.join(args.out, "compare.md")
        write_markdown(md, rows, files, codec_list, args.runs, args.corpus, kelvo, chart)
        with open(os.path.join(args.out, "compare.json"), "w") as f:
            json.dump({f"{k[0]}|{k[1]}": v for k, v in records.items()}, f, indent=1)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    log(f"wrote {md}")
    failed = [k for k, v in records.items() if v["failures"]]
    if failed:
        log("round trips failed: " + ", ".join(f"{f} {c}" for f, c in failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
