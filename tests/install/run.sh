#!/bin/bash
# Installs a built tree into a temporary prefix and builds a user project
# against it, once with find_package(kelvo) and once with pkg-config.
# Usage: run.sh BUILD_DIR
set -eu
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-install.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PREFIX=$WORK/prefix

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }
# The libkelvo.so.0 that the dynamic linker picks for a program.
loaded_kelvo() { realpath "$(ldd "$1" | awk '$1 == "libkelvo.so.0" {print $3}')"; }
PC=$(find "$PREFIX" -name kelvo.pc)
[[ -n $PC ]] || fail "no kelvo.pc installed"
LIBDIR=$(dirname "$(dirname "$PC")")
for f in bin/kelvo include/kelvo.h include/kelvo_parallel.h share/man/man1/kelvo.1; do
    [[ -f $PREFIX/$f ]] || fail "$f not installed"
done
for f in libkelvo.a libkelvo.so libkelvo.so.0 cmake/kelvo/kelvoConfig.cmake cmake/kelvo/kelvoConfigVersion.cmake; do
    [[ -e $LIBDIR/$f ]] || fail "$LIBDIR/$f not installed"
done
readelf -d "$LIBDIR/libkelvo.so" | grep -q 'SONAME.*\[libkelvo\.so\.0\]' || fail "libkelvo.so has no soname libkelvo.so.0"
[[ $("$PREFIX/bin/kelvo" -V) == "kelvo 0.9.0c" ]] || fail "installed kelvo -V"
seq 1 20000 | "$PREFIX/bin/kelvo" | "$PREFIX/bin/kelvo" -d | cmp -s - <(seq 1 20000) || fail "installed kelvo round trip"
# Only the public functions leave the shared library.
nm -D --defined-only "$LIBDIR/libkelvo.so" | awk '$2 == "T" && $3 !~ /^jx/ {print; bad = 1} END {exit bad}' \
    || fail "libkelvo.so exports symbols other than jx*"

echo "== find_package(kelvo)"
GENERATOR=()
command -v ninja >/dev/null && GENERATOR=(-G Ninja)
cmake -S "$HERE" -B "$WORK/user" "${GENERATOR[@]}" -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_BUILD_TYPE=Release >"$WORK/user.log" \
    || { cat "$WORK/user.log"; fail "configuring the user project"; }
cmake --build "$WORK/user" >>"$WORK/user.log" || { cat "$WORK/user.log"; fail "building the user project"; }
"$WORK/user/user_shared" || fail "user_shared"
"$WORK/user/user_static" || fail "user_static"
[[ $(loaded_kelvo "$WORK/user/user_shared") == $(realpath "$LIBDIR/libkelvo.so.0") ]] || fail "user_shared does not use the installed libkelvo.so.0"
if ldd "$WORK/user/user_static" | grep -q libkelvo; then fail "user_static depends on libkelvo.so"; fi

echo "== pkg-config"
[[ $(PKG_CONFIG_PATH=$LIBDIR/pkgconfig pkg-config --modversion kelvo) == 0.9.0 ]] || fail "pkg-config --modversion"
mkdir "$WORK/pc"
PKG_CONFIG_PATH="$LIBDIR/pkgconfig" make -s -C "$WORK/pc" -f "$HERE/Makefile" SRCDIR="$HERE" \
    || fail "building with pkg-config"
"$WORK/pc/user_pc" || fail "user_pc"
"$WORK/pc/user_pc_static" || fail "user_pc_static"
[[ $(loaded_kelvo "$WORK/pc/user_pc") == $(realpath "$LIBDIR/libkelvo.so.0") ]] || fail "user_pc does not use the installed libkelvo.so.0"

# A moved installation still works through pkg-config's relative prefix.
mv "$PREFIX" "$WORK/moved"
MOVED_PC=$WORK/moved/${LIBDIR#"$PREFIX"/}/pkgconfig
PKG_CONFIG_PATH=$MOVED_PC pkg-config --cflags kelvo | grep -q "moved" || fail "pkg-config prefix does not follow a move"
echo "install: ok"
