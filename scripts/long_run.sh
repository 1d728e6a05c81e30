#!/usr/bin/env bash
# Long run through the kelvo tool: several gigabytes of generated data are
# compressed and decompressed at once in one pipe,
#
#   generator | head -c SIZE | kelvo | kelvo -d
#
# and the checksums of what went in and what came out are compared.  The
# default size is past 2^32 bytes, so the library's 32-bit byte totals wrap
# on the way in both processes; the tool must not care.  Both processes'
# resident memory is sampled throughout and must stay flat: everything is
# allocated once per stream, nothing per block.
#
#   scripts/long_run.sh [-k KELVO] [-s BYTES] [-l LEVEL] [-m] [-t THREADS] [-i SECONDS] [-o REPORT]
#
#   -k  the kelvo binary (default: build/release/cli/kelvo)
#   -s  bytes to push through (default 5368709120, 5 GiB; suffixes K M G)
#   -l  compression level 1..9 (default 9)
#   -m  decompress with the low-memory mode (kelvo -d -s)
#   -t  threads for both processes (kelvo -T THREADS; 1 is the plain stream
#       path, which the 32-bit totals belong to); default: the tool's default
#   -i  memory sampling interval in seconds (default 1)
#   -o  also write the report to this file, and the memory samples to
#       REPORT.memory (seconds, then VmRSS and VmHWM in kB of each process)
#
# Exit status 0 when the output matches the input and the memory stayed
# flat, 1 otherwise.  Takes about 7 minutes for 5 GiB at level 9 on one
# core of a current machine; it is a benchmark-style check, not a unit test.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
kelvo="$root/build/release/cli/kelvo"
size=5G
level=9
interval=1
report=""
small=""
threads=()
while getopts "k:s:l:mt:i:o:h" opt; do
  case $opt in
    k) kelvo=$OPTARG ;;
    s) size=$OPTARG ;;
    l) level=$OPTARG ;;
    m) small=-s ;;
    t) threads=(-T "$OPTARG") ;;
    i) interval=$OPTARG ;;
    o) report=$OPTARG ;;
    *) sed -n '2,27p' "$0"; exit 2 ;;
  esac
done

bytes=$(numfmt --from=iec "$size")
[ -x "$kelvo" ] || { echo "long_run: no kelvo binary at $kelvo (build it, or pass -k)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "long_run: python3 is needed for the generator" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo_long_run.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The generator: an endless, deterministic mix of text lines, byte runs of
# every length and noise, cut from a pool of 1 MiB segments at random
# rotations with a counter in front, so no two chunks are alike.
cat >"$work/generate.py" <<'EOF'
import random, sys
rng = random.Random(2024)
words = ("block sort rotation suffix move front zero run huffman table selector group code "
         "length stream signature level marker trailer combined checksum decoder encoder "
         "buffer chunk the of and to in is that for on with as at by from this be or are it "
         "an which").split()
segments = []
for i in range(48):
    kind = i % 4
    if kind < 2:
        parts, n = [], 0
        while n < 1 << 20:
            line = " ".join(rng.choice(words) for _ in range(rng.randrange(4, 14))) + "\n"
            parts.append(line)
            n += len(line)
        segment = "".join(parts).encode()[: 1 << 20]
    elif kind == 2:
        parts, n = [], 0
        while n < 1 << 20:
            run = bytes([rng.randrange(256)]) * rng.choice([1, 2, 3, 4, 5, 100, 255, 256, 1000, 5000])
            parts.append(run)
            n += len(run)
        segment = b"".join(parts)[: 1 << 20]
    else:
        segment = rng.randbytes(1 << 20)
    segments.append(segment)
out = sys.stdout.buffer
count = 0
try:
    while True:
        s = segments[rng.randrange(len(segments))]
        cut = rng.randrange(len(s))
        out.write(count.to_bytes(8, "little") + s[cut:] + s[:cut])
        count += 1
except BrokenPipeError:
    sys.stderr.close()
EOF

mkfifo "$work/plain" "$work/packed" "$work/unpacked"

say() { printf '%s\n' "$*" | tee -a "$work/report"; }
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

say "kelvo long run: $bytes bytes ($(numfmt --to=iec "$bytes")) at level $level," \
  "decompressed in the $([ -n "$small" ] && echo low-memory || echo fast) mode," \
  "threads: ${threads[1]:-the default}, through $kelvo"
say "started $(date -u '+%Y-%m-%d %H:%M:%S UTC') on $(nproc) cores"
start=$(date +%s.%N)

python3 "$work/generate.py" | head -c "$bytes" | tee >(md5sum | cut -d' ' -f1 >"$work/in.md5") >"$work/plain" &
pids+=($!)
"$kelvo" "-$level" "${threads[@]}" -v <"$work/plain" >"$work/packed" 2>"$work/compress.log" &
compressor=$!
pids+=($compressor)
"$kelvo" -d $small "${threads[@]}" -v <"$work/packed" >"$work/unpacked" 2>"$work/decompress.log" &
decompressor=$!
pids+=($decompressor)
md5sum <"$work/unpacked" | cut -d' ' -f1 >"$work/out.md5" &
pids+=($!)

# Resident memory (VmRSS, kB) of both processes every interval, until both
# have ended; VmHWM is each one's peak so far.
rss() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
: >"$work/memory"
while kill -0 "$compressor" 2>/dev/null || kill -0 "$decompressor" 2>/dev/null; do
  printf '%s %s %s %s %s\n' "$(since "$start")" \
    "$(rss "$compressor" VmRSS)" "$(rss "$compressor" VmHWM)" \
    "$(rss "$decompressor" VmRSS)" "$(rss "$decompressor" VmHWM)" >>"$work/memory"
  sleep "$interval"
done

status=0
wait "$compressor" || { say "FAIL: the compressor exited with status $?"; status=1; }
wait "$decompressor" || { say "FAIL: the decompressor exited with status $?"; status=1; }
wait
elapsed=$(since "$start")
# The input's checksum comes from a process substitution, which may finish
# a moment after everything else.
for _ in $(seq 100); do [ -s "$work/in.md5" ] && break; sleep 0.1; done

in_md5=$(cat "$work/in.md5")
out_md5=$(cat "$work/out.md5")
say "compressor:   $(cat "$work/compress.log")"
say "decompressor: $(cat "$work/decompress.log")"
packed=$(sed -n 's/.*-> \([0-9]*\) bytes.*/\1/p' "$work/compress.log")
unpacked=$(sed -n 's/.*-> \([0-9]*\) bytes.*/\1/p' "$work/decompress.log")
say "md5 in  $in_md5"
say "md5 out $out_md5"
if [ "$in_md5" = "$out_md5" ] && [ "${unpacked:-0}" = "$bytes" ]; then
  say "round trip: identical, $bytes bytes"
else
  say "FAIL: the output differs from the input (or its size, ${unpacked:-?}, is not $bytes)"
  status=1
fi
if [ "$bytes" -gt 4294967295 ]; then
  if [ "${threads[1]:-}" = 1 ]; then
    say "byte totals: $bytes bytes is past 2^32, so the library's 32-bit input total wrapped in the" \
      "compressor and its output total in the decompressor (${packed:-?} bytes compressed)"
  else
    say "byte totals: $bytes bytes is past 2^32; the sizes the tool reports above are whole"
  fi
fi
say "$(awk -v b="$bytes" -v t="$elapsed" \
  'BEGIN { printf "time %.0f s, %.1f MB/s of input through both processes at once", t, b / t / 1e6 }')"

# Flat memory: after the warm-up (the first tenth of the run, at least 20 s:
# start-up, the first blocks, code paths paged in on first use) the run is cut
# in quarters, and the highest resident size of the last quarter may exceed
# that of the third by at most 1 MiB: memory still growing at the end fails.
# The serial path holds its size to the kilobyte from the first blocks on;
# the threaded decompressor sets up a buffer for each block slot when a slot
# is first used, so its size can step up once or twice before it settles.
awk '
  NF == 5 { n++; t[n] = $1; c[n] = $2; ch[n] = $3; d[n] = $4; dh[n] = $5 }
  function quarterMax(v, q,    i, m, lo, hi) {
    lo = from + int((n - from + 1) * q / 4); hi = from + int((n - from + 1) * (q + 1) / 4) - 1
    m = 0
    for (i = lo; i <= hi; i++) if (v[i] != "" && v[i] + 0 > m) m = v[i] + 0
    return m
  }
  END {
    from = int(n / 10) + 1
    while (from <= n && t[from] < 20) from++
    if (n - from < 20) { print "memory: too few samples after the warm-up (run longer)"; exit 0 }
    cmin = dmin = 1e18; cmax = dmax = 0
    for (i = from; i <= n; i++) {
      if (c[i] != "") { if (c[i] + 0 < cmin) cmin = c[i] + 0; if (c[i] + 0 > cmax) cmax = c[i] + 0 }
      if (d[i] != "") { if (d[i] + 0 < dmin) dmin = d[i] + 0; if (d[i] + 0 > dmax) dmax = d[i] + 0 }
    }
    for (i = n; i > 0; i--) if (ch[i] != "") { chwm = ch[i]; break }
    for (i = n; i > 0; i--) if (dh[i] != "") { dhwm = dh[i]; break }
    cgrow = quarterMax(c, 3) - quarterMax(c, 2)
    dgrow = quarterMax(d, 3) - quarterMax(d, 2)
    printf "memory: %d samples; after the first %.0f s, compressor RSS %d..%d kB, decompressor RSS %d..%d kB\n", n, t[from], cmin, cmax, dmin, dmax
    printf "memory: highest RSS of the last quarter minus the first: compressor %+d kB, decompressor %+d kB\n", quarterMax(c, 3) - quarterMax(c, 0), quarterMax(d, 3) - quarterMax(d, 0)
    printf "memory: highest RSS of the last quarter minus the third: compressor %+d kB, decompressor %+d kB\n", cgrow, dgrow
    printf "memory: peak (VmHWM) compressor %d kB, decompressor %d kB\n", chwm, dhwm
    flat = cgrow <= 1024 && dgrow <= 1024
    print flat ? "memory: flat" : "FAIL: memory grew during the run"
    exit flat ? 0 : 1
  }' "$work/memory" | tee -a "$work/report" || status=1

say "finished $(date -u '+%Y-%m-%d %H:%M:%S UTC'): $([ $status -eq 0 ] && echo PASS || echo FAIL)"
if [ -n "$report" ]; then
  cp "$work/report" "$report"
  cp "$work/memory" "$report.memory"
fi
exit $status
