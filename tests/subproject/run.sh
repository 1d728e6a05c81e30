#!/bin/bash
# Builds kelvo the two ways that need only a compiler and CMake: as a
# subproject of another project, and on its own on a machine without
# GoogleTest and Google Benchmark.
# Usage: run.sh SOURCE_DIR
set -eu
SRC=$1
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-plain.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)

echo "== add_subdirectory(kelvo)"
cmake -S "$HERE" -B "$WORK/parent" "${GENERATOR[@]}" -DKELVO_SOURCE_DIR="$SRC" -DCMAKE_BUILD_TYPE=Release \
    >"$WORK/parent.log" 2>&1 || { cat "$WORK/parent.log"; fail "configuring the parent project"; }
cmake --build "$WORK/parent" --target user_static kelvo_cli >>"$WORK/parent.log" 2>&1 \
    || { cat "$WORK/parent.log"; fail "building the parent project"; }
"$WORK/parent/user_static" || fail "user_static"
seq 1 20000 | "$WORK/parent/kelvo/cli/kelvo" | "$WORK/parent/kelvo/cli/kelvo" -d | cmp -s - <(seq 1 20000) \
    || fail "the subproject's kelvo round trip"

echo "== top level, without GoogleTest and Google Benchmark"
cmake -S "$SRC" -B "$WORK/plain" "${GENERATOR[@]}" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$WORK/plain.log" 2>&1 || { cat "$WORK/plain.log"; fail "configuring without GoogleTest and Google Benchmark"; }
grep -q "GoogleTest not found: the tests are not built" "$WORK/plain.log" || fail "no word that the tests are skipped"
grep -q "Google Benchmark not found: the benchmarks are not built" "$WORK/plain.log" \
    || fail "no word that the benchmarks are skipped"
cmake --build "$WORK/plain" >>"$WORK/plain.log" 2>&1 || { cat "$WORK/plain.log"; fail "building the library and the program"; }
for f in libkelvo.a libkelvo.so cli/kelvo; do [[ -e $WORK/plain/$f ]] || fail "$f not built"; done
echo "plain builds: ok"
