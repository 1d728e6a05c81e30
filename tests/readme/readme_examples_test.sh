#!/usr/bin/env bash
# Builds every example program of the README (the fenced blocks marked
# "c example" or "cpp example") and runs it: C ones as C and as C++, C++
# ones as C++, all with -Wall -Wextra -Werror, so the text cannot drift from
# the library.
#   readme_examples_test.sh README INCLUDE_DIR STATIC_LIBRARY CC CXX
set -euo pipefail
readme=$1
include=$2
library=$3
cc=$4
cxx=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v dir="$work" '
  /^```(c|cpp) example[ ]*$/ { n++; lang = $1; sub(/^```/, "", lang);
                               file = sprintf("%s/example%02d.%s", dir, n, lang); inside = 1; next }
  inside && /^```[ ]*$/      { inside = 0; close(file); next }
  inside                     { print > file }
' "$readme"

count=0
failed=0
flags=(-Wall -Wextra -Werror -I"$include")
for src in "$work"/example*.*; do
  [ -e "$src" ] || break
  name=$(basename "$src")
  builds=()
  case "$src" in
    *.c) builds=("c" "c++") ;;
    *.cpp) builds=("c++") ;;
  esac
  for as in "${builds[@]}"; do
    count=$((count + 1))
    exe="$work/${name%.*}-$as"
    if [ "$as" = c ]; then
      compile=("$cc" -std=c99 -pedantic "${flags[@]}" -x c -c "$src" -o "$exe.o")
    else
      compile=("$cxx" -std=c++17 "${flags[@]}" -x c++ -c "$src" -o "$exe.o")
    fi
    if ! "${compile[@]}" 2> "$exe.log" || ! "$cxx" "$exe.o" "$library" -pthread -o "$exe" 2>> "$exe.log"; then
      echo "FAIL: $name as $as does not build:"; cat "$exe.log"; failed=$((failed + 1)); continue
    fi
    if ! (cd "$work" && "$exe" > "$exe.out" 2>&1); then
      echo "FAIL: $name as $as exits with an error:"; cat "$exe.out"; failed=$((failed + 1)); continue
    fi
    echo "ok: $name as $as"
  done
done
if [ "$count" -eq 0 ]; then echo "no examples found in $readme"; exit 1; fi
echo "$((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
