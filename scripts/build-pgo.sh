#!/usr/bin/env bash
# Builds kelvo with profile feedback from GCC: a first build records which
# branches its runs take, it compresses and decompresses some training data,
# and a second build lays out the code for the paths those runs took.  The
# program writes the same bytes as any other build; it is only faster.
#
#   scripts/build-pgo.sh [BUILD_DIR]      (default build/pgo)
#
# The training data is not the benchmark corpus, so that the benchmarks
# measure the gain on data the profile has not seen: a tar of this source
# tree, the cmake program and the C++ runtime library.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
dir=${1:-build/pgo}
case $dir in /*) ;; *) dir=$root/$dir ;; esac
jobs=${KELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}

configure() {
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DKELVO_PROFILE="$1" -DKELVO_PROFILE_DIR="$dir/profile" >/dev/null
}

echo "== instrumented build in $dir"
rm -rf "$dir/profile"
configure generate
cmake --build "$dir" -j "$jobs" --target kelvo_cli

train=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-pgo.XXXXXX")
trap 'rm -rf "$train"' EXIT
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$train/source.tar" \
    -C "$root" include src cli tests docs README.md
head -c 8000000 "$(command -v cmake)" >"$train/cmake.bin"
runtime=$(g++ -print-file-name=libstdc++.so.6)
# Without a path of its own, g++ names the file alone: then the library's
# own objects stand in for machine code.
if [ -f "$runtime" ]; then
  cat "$runtime" >"$train/runtime.bin"
else
  cat "$dir"/CMakeFiles/kelvo_static.dir/src/*/*.o >"$train/runtime.bin"
fi

echo "== training runs"
kelvo=$dir/cli/kelvo
for f in "$train"/*.tar "$train"/*.bin; do
  for level in 1 9; do
    "$kelvo" -T1 -"$level" -c "$f" >"$f.jx"
    "$kelvo" -T1 -d -c "$f.jx" | cmp - "$f"
    "$kelvo" -T1 -d -s -c "$f.jx" | cmp - "$f"
  done
done

echo "== build with the profile"
configure use
cmake --build "$dir" -j "$jobs"
for f in "$train"/*.tar "$train"/*.bin; do
  "$dir/cli/kelvo" -T1 -9 -c "$f" | "$dir/cli/kelvo" -d -c | cmp - "$f"
done
echo "built $dir/cli/kelvo"
