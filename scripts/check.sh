#!/usr/bin/env bash
# Runs every test of kelvo: the Release build with GCC, a Clang build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build of the threaded tests, the build with profile feedback, and a short
# run of each fuzz target.
#
#   scripts/check.sh            all stages
#   scripts/check.sh release    one stage (release, clang, asan, tsan, pgo, fuzz)
set -euo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${KELVO_FUZZ_SECONDS:-30}

"$root/scripts/install-deps.sh"

banner() { printf '\n==== %s ====\n' "$*"; }

stage_release() {
  banner "Release build (GCC) and tests"
  cmake --preset release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
  cmake --build --preset release -j "$jobs"
  ctest --preset release -j "$jobs"
}

stage_clang() {
  banner "Clang build and tests"
  cmake --preset clang >/dev/null
  cmake --build --preset clang -j "$jobs"
  ctest --preset clang -j "$jobs"
}

stage_asan() {
  banner "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  cmake --preset asan -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --preset asan -j "$jobs"
}

stage_tsan() {
  banner "ThreadSanitizer build, threaded tests"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  # Only the tests that run threads; the rest gain nothing under TSan.
  TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs" -L threads --no-tests=ignore
}

stage_pgo() {
  banner "Build with profile feedback, and its tests"
  "$root/scripts/build-pgo.sh" build/pgo
  ctest --test-dir build/pgo -j "$jobs" --output-on-failure
}

stage_fuzz() {
  banner "Fuzz targets, ${fuzz_seconds}s each"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  local found=0
  for target in build/fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    found=1
    local name corpus work
    name=$(basename "$target" _fuzz)
    corpus="$root/fuzz/corpus/$name"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    echo "-- $name"
    "$target" -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 "$work" 2>&1 | tail -n 12
    rm -rf "$work"
  done
  [ "$found" -eq 1 ] || { echo "no fuzz targets built"; return 1; }
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release clang asan tsan pgo fuzz)
for s in "${stages[@]}"; do "stage_$s"; done
banner "all stages passed: ${stages[*]}"
