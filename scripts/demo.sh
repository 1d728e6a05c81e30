#!/usr/bin/env bash
# Builds kelvo (release preset) and runs its command-line tool on real data
# that every Debian machine has: licence texts, manual pages and the C++
# standard headers.  Each sample is compressed, tested and decompressed, the
# result is compared with the original, and sizes and times are printed,
# with gzip (and xz, where installed) on the same files for comparison.
#
#   scripts/demo.sh
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)

# ---------------------------------------------------------------- tools
"$root/scripts/install-deps.sh"

# ---------------------------------------------------------------- build
echo "== building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
kelvo=$root/build/release/cli/kelvo
[ -x "$kelvo" ] || { echo "the kelvo program was not built" >&2; exit 1; }
"$kelvo" --version

# ---------------------------------------------------------------- sample
work=$root/build/demo
rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "== making the sample in $work"
samples=()
if [ -d /usr/share/common-licenses ]; then
  tar -chf licenses.tar -C /usr/share common-licenses 2>/dev/null
  samples+=(licenses.tar)
fi
# The manuals of the base system's own programs (minimal images may have
# dropped them; the sample then goes without).
pages=$(dpkg -L coreutils bash tar findutils grep sed gzip dpkg apt util-linux 2>/dev/null |
  grep '/man/man[18]/[^/]*\.gz$' | sort -u || true)
for page in $pages; do
  [ -f "$page" ] && zcat "$page" >>manpages.txt 2>/dev/null
done
[ -s manpages.txt ] && samples+=(manpages.txt)
cxx=$(ls -d /usr/include/c++/* 2>/dev/null | sort -V | tail -n 1)
if [ -n "$cxx" ]; then
  tar -cf cxx-headers.tar -C "$(dirname "$cxx")" "$(basename "$cxx")"
  samples+=(cxx-headers.tar)
fi
# Whatever the machine lacks, its own programs are real data too.
tar -chf programs.tar -C /usr/bin bash ls cp tar 2>/dev/null || tar -chf programs.tar "$kelvo"
samples+=(programs.tar)

# ---------------------------------------------------------------- run
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { t = b - a; if (t <= 0) t = 1e-9; printf "%.1f", n / 1e6 / t }'; }
size() { stat -c %s "$1"; }
# Original size over compressed size, as in the README's tables.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

echo
printf '%-16s %11s %11s %6s %14s %14s %14s  %s\n' file bytes kelvo ratio compress test decompress check
failed=0
total_in=0
total_out=0
for f in "${samples[@]}"; do
  original=$(sha256sum <"$f" | cut -d' ' -f1)
  n=$(size "$f")
  t0=$(now); "$kelvo" -k "$f"; t1=$(now)
  m=$(size "$f.jx")
  "$kelvo" -t "$f.jx"; t2=$(now)
  mv "$f" "$f.orig"
  "$kelvo" -dk "$f.jx"; t3=$(now)
  restored=$(sha256sum <"$f" | cut -d' ' -f1)
  rm "$f.orig"
  check="sha256 ok"
  [ "$original" = "$restored" ] || { check="MISMATCH"; failed=1; }
  printf '%-16s %11d %11d %6s %7ss %5s %7ss %5s %7ss %5s  %s\n' "$f" "$n" "$m" "$(ratio "$n" "$m")" \
    "$(seconds "$t0" "$t1")" "$(rate "$n" "$t0" "$t1")" "$(seconds "$t1" "$t2")" "$(rate "$n" "$t1" "$t2")" \
    "$(seconds "$t2" "$t3")" "$(rate "$n" "$t2" "$t3")" "$check"
  total_in=$((total_in + n))
  total_out=$((total_out + m))
done
printf '%-16s %11d %11d %6s   (ratio: original/compressed; speeds in MB/s of uncompressed data)\n' all "$total_in" "$total_out" \
  "$(ratio "$total_in" "$total_out")"

# Several files in one call, and a pipe.
cat "${samples[@]/%/.jx}" >all.jx
cat "${samples[@]}" | sha256sum >all.sum
"$kelvo" -dc all.jx | sha256sum | cmp -s - all.sum || { echo "concatenated streams: MISMATCH"; failed=1; }
cat "${samples[@]}" | "$kelvo" -3 | "$kelvo" -d | sha256sum | cmp -s - all.sum || { echo "pipe: MISMATCH"; failed=1; }

echo
echo "== the same files with other compressors"
printf '%-16s %11s %11s %11s\n' file kelvo "gzip -9" "xz -6"
for f in "${samples[@]}"; do
  g=$(gzip -9 -c "$f" | wc -c)
  x=-
  command -v xz >/dev/null 2>&1 && x=$(xz -6 -c "$f" | wc -c)
  printf '%-16s %11d %11d %11s\n' "$f" "$(size "$f.jx")" "$g" "$x"
done

echo
if [ "$failed" -ne 0 ]; then
  echo "demo FAILED: some output differs from its input"
  exit 1
fi
echo "demo passed: every sample came back byte for byte (work files in $work)"
