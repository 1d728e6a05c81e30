#!/usr/bin/env bash
# Runs every test of kelvo, stage by stage, and prints one line per stage:
# its name, result, tests passed and seconds.  Each stage's full output is
# kept in build/check/STAGE.log; a failed stage also prints its log's tail.
#
#   scripts/check.sh               every stage
#   scripts/check.sh STAGE...      those stages, in the order given
#
# Environment: KELVO_JOBS (default: the CPUs this process may use),
# KELVO_FUZZ_SECONDS (default 20, per fuzz target).
set -uo pipefail

cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}
fuzz_seconds=${KELVO_FUZZ_SECONDS:-20}
logs=$root/build/check

all_stages=(release clang asan tsan pgo fuzz noint aarch64 s390x python)
declare -A about=(
  [release]="GCC Release build, all tests"
  [clang]="Clang Release build, all tests"
  [asan]="GCC with AddressSanitizer and UndefinedBehaviorSanitizer, all tests"
  [tsan]="Clang with ThreadSanitizer, the tests that run threads"
  [pgo]="GCC with profile feedback (scripts/build-pgo.sh), all tests"
  [fuzz]="each libFuzzer target for KELVO_FUZZ_SECONDS seconds"
  [noint]="the portable build without vector instructions, all tests"
  [aarch64]="64-bit ARM cross build, the tests under qemu but those of the program"
  [s390x]="big-endian s390x cross build, the tests under qemu but those of the program"
  [python]="the Python package installed into build/python, its pytest tests"
)

usage() {
  echo "usage: scripts/check.sh [STAGE...]"
  echo "stages (all of them, in this order, when none is named):"
  for s in "${all_stages[@]}"; do printf '  %-8s %s\n' "$s" "${about[$s]}"; done
}

# ---------------------------------------------------------------- helpers
# A stage that cannot run here says why and ends with this.
skip() { echo "$*" >"$logs/$stage.skip"; exit 77; }

build_preset() {
  cmake --preset "$1" "${@:2}"
  cmake --build --preset "$1" -j "$jobs"
}

# Tests of a preset's build, with their output on failure.
test_preset() {
  ctest --preset "$1" -j "$jobs" --output-on-failure "${@:2}"
}

# ---------------------------------------------------------------- stages
stage_release() {
  build_preset release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
  test_preset release
}

stage_clang() {
  build_preset clang
  test_preset clang
}

stage_asan() {
  build_preset asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    test_preset asan
}

stage_tsan() {
  build_preset tsan
  # Only the tests that run threads; the rest gain nothing under TSan.
  TSAN_OPTIONS=halt_on_error=1 test_preset tsan -L threads
}

stage_pgo() {
  "$root/scripts/build-pgo.sh" build/pgo
  ctest --test-dir build/pgo -j "$jobs" --output-on-failure
}

stage_fuzz() {
  build_preset fuzz
  local targets=(build/fuzz/fuzz/*_fuzz)
  [ -x "${targets[0]}" ] || { echo "no fuzz targets built"; return 1; }
  # As many targets at a time as there are CPUs; each one is a single process.
  local work=$root/build/check/fuzz
  rm -rf "$work"
  mkdir -p "$work"
  local target name running=0
  for target in "${targets[@]}"; do
    name=$(basename "$target" _fuzz)
    mkdir -p "$work/$name"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
    "$target" -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1 &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
  local failed=0
  for target in "${targets[@]}"; do
    name=$(basename "$target" _fuzz)
    # libFuzzer's own last lines: crashes and leaks leave an artifact line.
    if grep -q '^stat::number_of_executed_units' "$work/$name.log" &&
       ! grep -q 'ERROR: \|SUMMARY: \|Test unit written' "$work/$name.log"; then
      echo "fuzz: $name $(grep -m1 '^stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs, ok"
    else
      echo "fuzz: $name FAILED"
      tail -n 40 "$work/$name.log"
      failed=1
    fi
  done
  return "$failed"
}

stage_noint() {
  build_preset noint
  test_preset noint
}

# Cross builds: the tests under user-mode emulation, but those that run the
# kelvo program from a shell script, which would need the host to start
# foreign programs by itself.
stage_aarch64() {
  build_preset aarch64
  test_preset aarch64
}

stage_s390x() {
  build_preset s390x
  test_preset s390x
}

# The Python package, built against this tree and installed into
# build/python with Debian's own interpreter and build tools.
stage_python() {
  [ -d python ] || skip "no python/ package in this tree yet"
  local py=/usr/bin/python3
  local target=$root/build/python
  rm -rf "$target"
  KELVO_BUILD_JOBS=$jobs "$py" -m pip install --no-build-isolation --no-deps --no-index --target "$target" ./python
  local rc=0
  PYTHONPATH=$target "$py" -m pytest -p no:cacheprovider python/tests || rc=$?
  [ "$rc" -ne 5 ] || skip "python/tests holds no tests yet"
  return "$rc"
}

# ---------------------------------------------------------------- driver
# Tests passed and failed in a stage's log: CTest's and pytest's summary
# lines and the fuzz stage's own.
count_tests() {
  awk '
    / tests passed, [0-9]+ tests? failed out of [0-9]+$/ { passed += $NF - $4; failed += $4 }
    /^fuzz: .* ok$/ { passed++ }
    /^fuzz: .* FAILED$/ { failed++ }
    /^(=+ )?[0-9]+ (passed|failed).* in [0-9.]+s/ {
      for (i = 1; i < NF; i++) {
        if ($(i + 1) ~ /^passed/) passed += $i
        if ($(i + 1) ~ /^failed/) failed += $i
      }
    }
    END { printf "%d %d\n", passed, failed }' "$1"
}

case ${1:-} in -h | --help) usage; exit 0 ;; esac
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  if [ -z "${about[$s]+set}" ]; then
    echo "unknown stage: $s" >&2
    usage >&2
    exit 2
  fi
done

mkdir -p "$logs"
printf '%-8s %-6s %6s %7s   (logs in build/check/, %s jobs)\n' stage result tests seconds "$jobs"
start=$SECONDS
if ! "$root/scripts/install-deps.sh" >"$logs/install-deps.log" 2>&1; then
  echo "install-deps failed:"
  tail -n 40 "$logs/install-deps.log"
  exit 1
fi

total_passed=0
total_failed=0
failed_stages=()
for stage in "${stages[@]}"; do
  log=$logs/$stage.log
  rm -f "$logs/$stage.skip"
  t0=$SECONDS
  ( set -e; "stage_$stage" ) >"$log" 2>&1
  rc=$?
  read -r passed failed < <(count_tests "$log")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  case $rc in
    0) result=ok ;;
    77) result=skip ;;
    *) result=FAILED; failed_stages+=("$stage") ;;
  esac
  printf '%-8s %-6s %6s %7s' "$stage" "$result" "$passed" "$((SECONDS - t0))"
  [ "$result" != skip ] || printf '   %s' "$(cat "$logs/$stage.skip")"
  printf '\n'
  if [ "$result" = FAILED ]; then
    echo "---- last lines of build/check/$stage.log"
    tail -n 40 "$log"
    echo "----"
  fi
done

if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "failed stages: ${failed_stages[*]} ($((SECONDS - start)) s)"
else
  echo "all stages passed: ${stages[*]} ($((SECONDS - start)) s)"
fi
echo "check: $total_passed passed, $total_failed failed"
[ ${#failed_stages[@]} -eq 0 ]
