#!/usr/bin/env bash
# make_corpus.sh OUTDIR - builds the benchmark corpus from files that every
# machine of this kind has, the same bytes on every run:
#
#   prose.txt        licence texts, then the man pages of a fixed set of base
#                    packages (decompressed, sorted by path), cut to 16 MiB
#   cxx-headers.tar  /usr/include/c++/12 as a tar with sorted names and fixed
#                    times and owners
#   x86-code.bin     16 MiB of cc1plus's .text section
#   icu-tables.bin   16 MiB of the ICU data library's tables
#   iso-3166-2.xml   the ISO 3166-2 subdivision codes as XML (iso-codes)
#   iso-3166-2.json  the same codes as JSON
#   service.log      8 MiB of web-service log lines from a fixed
#                    pseudo-random sequence: timestamps, hosts, paths, codes
#
# Files whose bytes did not change are left untouched.  OUTDIR/SHA256SUMS
# lists the sums; they are checked against bench/corpus.sha256, and a
# mismatch (another machine image) is reported, since figures measured on
# different bytes do not compare.
set -euo pipefail
export LC_ALL=C

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
here=$(cd "$(dirname "$0")" && pwd)

MIB=$((1024 * 1024))
PROSE_BYTES=$((16 * MIB))

LICENCES=/usr/share/common-licenses
CXX_HEADERS=/usr/include/c++/12
CC1PLUS=/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus
ICUDATA=/usr/lib/x86_64-linux-gnu/libicudata.so.72.1
ISO_XML=/usr/share/xml/iso-codes/iso_3166-2.xml
ISO_JSON=/usr/share/iso-codes/json/iso_3166-2.json
LOG_BYTES=$((8 * MIB))

# Man pages come from named packages rather than a directory listing, so
# that installing a tool (the chart plotter, say) does not shift the bytes.
MAN_PACKAGES="apt bash binutils-common cmake-data coreutils dpkg dpkg-dev
findutils git-man grep groff-base iproute2 make manpages openssl passwd perl
procps sed systemd tar util-linux"

for f in "$LICENCES" "$CXX_HEADERS" "$CC1PLUS" "$ICUDATA" "$ISO_XML" "$ISO_JSON"; do
    if [ ! -e "$f" ]; then
        echo "make_corpus: $f is missing on this machine" >&2
        exit 1
    fi
done

mkdir -p "$out"
tmp=$(mktemp -d "$out/.build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# --- prose: licence texts first (the cut falls in the man pages), then man
# pages.  Symbolic links are skipped so no text appears twice.
{
    find "$LICENCES" -maxdepth 1 -type f | sort | xargs cat
    for p in $MAN_PACKAGES; do
        dpkg -L "$p" 2>/dev/null || echo "make_corpus: package $p is not installed" >&2
    done | grep -E '^/usr/share/man/man[1-8]/[^/]+\.gz$' | sort -u |
        while read -r page; do
            if [ -f "$page" ] && [ ! -L "$page" ]; then
                gzip -dc "$page"
            fi
        done
} > "$tmp/prose.all"
if [ "$(stat -c %s "$tmp/prose.all")" -lt "$PROSE_BYTES" ]; then
    echo "make_corpus: only $(stat -c %s "$tmp/prose.all") bytes of prose" >&2
fi
head -c "$PROSE_BYTES" "$tmp/prose.all" > "$tmp/prose.txt"
rm "$tmp/prose.all"

# --- C++ headers: nothing of this machine's clock or users goes in.
tar --format=gnu --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
    -cf "$tmp/cxx-headers.tar" -C "$(dirname "$CXX_HEADERS")" "$(basename "$CXX_HEADERS")"

# --- machine code: .text spans file offsets 2.3 MiB to 24.7 MiB.
dd if="$CC1PLUS" of="$tmp/x86-code.bin" bs=1M skip=4 count=16 iflag=fullblock status=none

# --- data tables: .rodata spans nearly the whole file (30 MiB).
dd if="$ICUDATA" of="$tmp/icu-tables.bin" bs=1M skip=8 count=16 iflag=fullblock status=none

# --- structured text: markup and records that repeat long field names.
cp "$ISO_XML" "$tmp/iso-3166-2.xml"
cp "$ISO_JSON" "$tmp/iso-3166-2.json"

# --- a service log from its own linear congruential generator, so that
# the bytes depend on nothing but this script.
/usr/bin/python3 - "$LOG_BYTES" > "$tmp/service.log" <<'PY'
import sys, time
limit = int(sys.argv[1])
method = "GET GET GET GET POST POST PUT DELETE".split()
path = ("/api/v1/items /api/v1/items/search /api/v1/users /api/v2/orders /static/app.js "
        "/static/style.css /healthz /login").split()
code = "200 200 200 200 200 201 204 301 304 400 401 403 404 404 500 503".split()
level = "INFO INFO INFO INFO INFO WARN WARN ERROR".split()
agent = "Mozilla/5.0 curl/7.88.1 python-requests/2.28.1 Go-http-client/1.1".split()
x, t, out, total = 12345, 1700000000, [], 0
while total < limit:
    x = (x * 1103515245 + 12345) % 2147483648
    r = x
    t += r % 3
    line = "%s.%03dZ web-%02d %s pid=%d %s %s/%d %s %dms bytes=%d ua=\"%s\" req=%08x\n" % (
        time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)), r // 7 % 1000, r // 13 % 12,
        level[r // 17 % 8], 1000 + r // 19 % 64, method[r // 23 % 8], path[r // 29 % 8],
        r // 31 % 5000, code[r // 37 % 16], r // 41 % 900, r // 43 % 65536, agent[r // 47 % 4],
        (r * 2654435761) % 2147483648)
    out.append(line)
    total += len(line)
sys.stdout.write("".join(out)[:limit])
PY

names="cxx-headers.tar icu-tables.bin iso-3166-2.json iso-3166-2.xml prose.txt service.log x86-code.bin"
(cd "$tmp" && sha256sum $names) > "$tmp/SHA256SUMS"
for f in $names SHA256SUMS; do
    if ! cmp -s "$tmp/$f" "$out/$f"; then
        mv "$tmp/$f" "$out/$f"
    fi
done

if [ -f "$here/corpus.sha256" ] && ! cmp -s "$here/corpus.sha256" "$out/SHA256SUMS"; then
    echo "make_corpus: the corpus differs from the reference in bench/corpus.sha256;" >&2
    echo "make_corpus: figures from this machine do not compare with the committed ones" >&2
fi
cat "$out/SHA256SUMS"
