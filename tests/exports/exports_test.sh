#!/usr/bin/env bash
# The shared library exports exactly the functions its public headers
# declare with KELVO_API: nothing of the C++ runtime or of the internals.
#   exports_test.sh LIBRARY INCLUDE_DIR
set -euo pipefail
lib=$1
include=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Declarations may span lines: join each header before looking.
for h in "$include"/*.h; do tr '\n' ' ' < "$h" | grep -o 'KELVO_API[^;(]*(' || true; done |
  sed -n 's/.*[ *]\(jx[A-Za-z0-9_]*\)[ ]*($/\1/p' | sort -u > "$tmp/declared"
nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u > "$tmp/exported"

status=0
if [ ! -s "$tmp/declared" ]; then
  echo "no KELVO_API declarations found in $include"; status=1
fi
if ! diff -u "$tmp/declared" "$tmp/exported" > "$tmp/diff"; then
  echo "exported symbols differ from the public declarations (- declared only, + exported only):"
  cat "$tmp/diff"
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l < "$tmp/exported") exported symbols, all declared"
exit $status
