#!/bin/bash
# Tests of the kelvo program itself: each case_NAME function runs the real
# binary in a fresh temporary directory.  Usage: cli_test.sh KELVO CASE [N]
# With N every run of kelvo gets -TN first, so that each case can check the
# single-threaded path as well as the default one.  CTest registers each case
# (cli.cmake reads the names from here).
set -u

PROGRAM=$(realpath "$1")
CASE=$2
THREADS=${3:-}
SKIP=77

WRAPPER_DIR=""
source "$(dirname "$0")/../support/shell_test.sh" cli
clean_up_more() {
    [[ -n ${MOUNTED:-} ]] && umount "$MOUNTED" 2>/dev/null
    [[ -n $WRAPPER_DIR ]] && rm -rf "$WRAPPER_DIR"
}
KELVO=$PROGRAM
if [[ -n $THREADS ]]; then
    # Outside $WORK, which some cases list; exec keeps the process id for
    # the signal cases.
    WRAPPER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-cli-bin.XXXXXX")
    printf '#!/bin/sh\nexec %q -T%s "$@"\n' "$PROGRAM" "$THREADS" >"$WRAPPER_DIR/kelvo"
    chmod +x "$WRAPPER_DIR/kelvo"
    KELVO=$WRAPPER_DIR/kelvo
fi

stderr_empty() {
    [[ ! -s $WORK/err ]] || { fail "stderr not empty"; sed 's/^/    stderr: /' "$WORK/err" >&2; }
}
# Inverts COUNT bytes of FILE at OFFSET, so they differ whatever they were.
invert_bytes() {
    local file=$1 offset=$2 count=$3 byte out=""
    for byte in $(od -An -tu1 -j "$offset" -N "$count" "$file"); do
        out+=$(printf '\\x%02x' $((byte ^ 0xff)))
    done
    printf "$out" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}
exists() { [[ -e $1 ]] || fail "$1 missing"; }
absent() { [[ ! -e $1 && ! -L $1 ]] || fail "$1 should not exist"; }
no_temp_files() {
    local left
    left=$(find "${1:-.}" -name '.*.kelvo-*' | head -1)
    [[ -z $left ]] || fail "temporary file left behind: $left"
}

# Reproducible data: text with repeats plus the bytes of a real program.
make_sample() {
    { seq 1 "${2:-40000}"; cat "$PROGRAM"; seq 7 3 "${2:-40000}"; } >"$1"
}

case_options() {
    expect 0 "$KELVO" --help >out
    grep -q '^Usage: kelvo' out || fail "--help shows no usage"
    local listed
    for listed in --decompress '-r, --recursive' '-S, --suffix=SUF' '-M, --memlimit=SIZE'; do
        grep -qF -- "$listed" out || fail "--help does not list $listed"
    done
    expect 0 "$KELVO" -h >out2
    same out out2

    expect 0 "$KELVO" -V >out
    [[ $(cat out) == "kelvo 0.9.0c" ]] || fail "-V printed '$(cat out)'"
    expect 0 "$KELVO" --version >out2
    same out out2

    # Usage errors: message, a pointer to --help, exit status 1.
    local bad
    for bad in -x --bogus --no --keep=yes --block-size=0 --block-size=10 --block-size; do
        expect 1 "$KELVO" "$bad"
        stderr_has "Try 'kelvo --help'"
    done
    expect 1 "$KELVO" -x
    stderr_has "invalid option -- 'x'"
    expect 1 "$KELVO" --no
    stderr_has "ambiguous"

    # Output that cannot be written is a failure, not silence.
    expect 1 "$KELVO" --help >/dev/full
    stderr_has "No space left on device"
}

case_environment_options() {
    make_sample a
    cp a a.orig
    # Options from KELVO_OPT come first: the command line wins.
    KELVO_OPT=-1 expect 0 "$KELVO" -c a >l1.jx
    [[ $(head -c 4 l1.jx) == JXh1 ]] || fail "KELVO_OPT=-1 does not write level 1"
    KELVO_OPT=-1 expect 0 "$KELVO" -c -4 a >l4.jx
    [[ $(head -c 4 l4.jx) == JXh4 ]] || fail "-4 does not win over KELVO_OPT=-1"
    KELVO_OPT=$' -2\t-k\n--threads 2 ' expect 0 "$KELVO" a
    [[ $(head -c 4 a.jx) == JXh2 ]] || fail "words split at blanks are not taken"
    same a a.orig
    rm a.jx
    KELVO_OPT=-q expect 0 "$KELVO" -vk a
    stderr_has "% saved"
    rm a.jx
    KELVO_OPT="" expect 0 "$KELVO" -k a
    rm a.jx
    # Only option words: a file name would be handled by every run.
    local bad
    for bad in a "-k a" - "-- -k" --bogus "-T" "-T x"; do
        KELVO_OPT=$bad expect 1 "$KELVO" -k a
        stderr_has "kelvo: KELVO_OPT: "
        stderr_has "Try 'kelvo --help'"
        absent a.jx
    done
    KELVO_OPT="-k a" expect 1 "$KELVO" -k a
    stderr_has "kelvo: KELVO_OPT: only options may be given here, not 'a'"
    # Tuning a program that runs kelvo itself.
    if command -v tar >/dev/null; then
        mkdir d
        cp a d/a
        KELVO_OPT=-3 tar -I "$KELVO" -cf d.tjx d || fail "tar -I kelvo failed"
        [[ $(head -c 4 d.tjx) == JXh3 ]] || fail "tar -I kelvo did not take KELVO_OPT"
        rm -r d
        KELVO_OPT=-3 tar -I "$KELVO" -xf d.tjx || fail "tar -I kelvo -x failed"
        same d/a a.orig
    fi
}

case_levels() {
    make_sample in
    local level
    for level in 1 5 9; do
        expect 0 "$KELVO" "-$level" -c in >"l$level.jx"
        [[ $(head -c 4 "l$level.jx") == "JXh$level" ]] || fail "-$level does not write level $level"
        expect 0 "$KELVO" -dc "l$level.jx" >"l$level.out"
        same in "l$level.out"
    done
    expect 0 "$KELVO" --block-size=3 --stdout in >b3.jx
    [[ $(head -c 4 b3.jx) == "JXh3" ]] || fail "--block-size=3 does not write level 3"
    expect 0 "$KELVO" --fast -c in >fast.jx
    same l1.jx fast.jx
    expect 0 "$KELVO" -c in >default.jx
    same l9.jx default.jx
    # Options after operands and clustered short options.
    expect 0 "$KELVO" in -c2 >c2.jx
    [[ $(head -c 4 c2.jx) == "JXh2" ]] || fail "'in -c2' does not write level 2"
}

case_roundtrip_file() {
    make_sample data
    cp data orig
    : >empty
    expect 0 "$KELVO" data empty
    stderr_empty
    absent data
    absent empty
    exists data.jx
    [[ $(stat -c %s empty.jx) == 14 ]] || fail "empty input does not give the 14-byte stream"
    expect 0 "$KELVO" -d data.jx empty.jx
    absent data.jx
    same data orig
    [[ -f empty && ! -s empty ]] || fail "empty file did not come back empty"

    # Low-memory decompression and the long forms.
    expect 0 "$KELVO" --compress data
    expect 0 "$KELVO" --decompress --small data.jx
    same data orig
    # .tjx is a compressed tar.
    cp orig pack.tar
    expect 0 "$KELVO" -c pack.tar >pack.tjx
    rm pack.tar
    expect 0 "$KELVO" -d pack.tjx
    same pack.tar orig
    no_temp_files
}

case_roundtrip_pipe() {
    make_sample data
    expect 0 "$KELVO" <data >data.jx
    expect 0 "$KELVO" -d <data.jx >out
    same data out
    "$KELVO" <data | "$KELVO" -d | cmp -s - data || fail "pipe round trip differs"
    # "-" is standard input among other operands.
    expect 0 "$KELVO" -c - <data >dash.jx
    same data.jx dash.jx
    expect 0 "$KELVO" -dc - <dash.jx >out
    same data out
    "$KELVO" </dev/null | "$KELVO" -d >out || fail "empty pipe round trip failed"
    [[ ! -s out ]] || fail "empty pipe did not come back empty"
    expect 0 "$KELVO" -t <data.jx
    # Data that is not compressed, read from a pipe.
    expect 1 "$KELVO" -d <data >out
    stderr_has "kelvo: (stdin): not in kelvo format"
    expect 1 "$KELVO" -d </dev/null >out
    stderr_has "kelvo: (stdin): unexpected end of input"
}

case_keep_and_stdout() {
    make_sample a
    seq 1 5000 >b
    cp a a.orig
    cp b b.orig
    expect 0 "$KELVO" -k a
    same a a.orig
    exists a.jx
    expect 0 "$KELVO" -dk a.jx -f
    exists a.jx
    same a a.orig

    rm a.jx
    expect 0 "$KELVO" -c a b >ab.jx
    same a a.orig
    same b b.orig
    absent a.jx
    absent b.jx
    # Several files with -c form one concatenation of streams.
    expect 0 "$KELVO" -dc ab.jx >ab.out
    cat a.orig b.orig >ab.orig
    same ab.out ab.orig
    expect 0 "$KELVO" -d --stdout --keep ab.jx >ab.out2
    same ab.out2 ab.orig
    exists ab.jx
}

case_force_and_refused_overwrite() {
    make_sample a
    cp a a.orig
    echo "precious" >a.jx
    cp a.jx jx.orig
    expect 1 "$KELVO" a
    stderr_has "kelvo: a.jx: already exists; not overwritten"
    same a a.orig
    same a.jx jx.orig
    no_temp_files

    expect 0 "$KELVO" -f a
    absent a
    expect 0 "$KELVO" -dc a.jx >a.out
    same a.out a.orig

    # Decompressing over an existing file.
    cp a.orig a
    echo "other" >a
    cp a a.before
    expect 1 "$KELVO" -d a.jx
    stderr_has "kelvo: a: already exists; not overwritten"
    same a a.before
    exists a.jx
    expect 0 "$KELVO" -df a.jx
    same a a.orig
    absent a.jx
    no_temp_files
}

case_test_mode() {
    make_sample a
    expect 0 "$KELVO" -k a
    expect 0 "$KELVO" -t a.jx
    stderr_empty
    exists a.jx
    expect 0 "$KELVO" -tv a.jx
    stderr_has "a.jx: OK"
    # -t reads a file whatever its name, and writes nothing.
    cp a.jx noname
    expect 0 "$KELVO" --test noname
    [[ $(ls | sort | tr '\n' ' ') == "a a.jx err noname " ]] || fail "-t left files: $(ls)"
    cp a.jx bad.jx
    invert_bytes bad.jx 5000 1
    expect 1 "$KELVO" -t bad.jx
    stderr_has "kelvo: bad.jx: compressed data is corrupt"
    expect 1 "$KELVO" -t a
    stderr_has "kelvo: a: not in kelvo format"
}

case_unknown_suffix() {
    make_sample a
    cp a a.orig
    expect 0 "$KELVO" -c a >packed
    cp packed packed.orig
    expect 2 "$KELVO" -d packed
    stderr_has "kelvo: packed: unknown suffix -- ignored"
    same packed packed.orig
    cp packed .jx
    expect 2 "$KELVO" -d .jx
    stderr_has "kelvo: .jx: unknown suffix -- ignored"
    # With -c or -t the name does not matter.
    expect 0 "$KELVO" -dc packed >out
    same out a.orig
    # Compressing what already has the suffix is refused.
    cp packed x.jx
    expect 2 "$KELVO" x.jx
    stderr_has "kelvo: x.jx: already has .jx suffix -- unchanged"
    absent x.jx.jx
    expect 2 "$KELVO" -q x.jx
    stderr_empty
}

case_suffix() {
    make_sample a
    cp a a.orig
    expect 0 "$KELVO" -S .kx a
    absent a
    exists a.kx
    # Another suffix is not recognised unless asked for.
    expect 2 "$KELVO" -d a.kx
    stderr_has "kelvo: a.kx: unknown suffix -- ignored"
    expect 0 "$KELVO" -d --suffix=.kx a.kx
    same a a.orig
    # With -S, the usual suffixes are still recognised when decompressing,
    # and refused when compressing.
    expect 0 "$KELVO" -k a
    rm a
    expect 0 "$KELVO" -dS .kx a.jx
    same a a.orig
    cp a a.kx
    expect 2 "$KELVO" -S .kx a.kx
    stderr_has "kelvo: a.kx: already has .kx suffix -- unchanged"
    rm a.kx
    # Suffixes of any case, as on systems that keep names in capitals.
    local name
    for name in A.JX B.Jx C.TJX; do
        "$KELVO" -c a >"$name"
    done
    expect 0 "$KELVO" -d A.JX B.Jx C.TJX
    same A a.orig
    same B a.orig
    same C.tar a.orig
    cp a D.JX
    expect 2 "$KELVO" D.JX
    stderr_has "kelvo: D.JX: already has .JX suffix -- unchanged"
    # -c ignores the suffix; -r uses it.
    expect 0 "$KELVO" -c -S .kx a >a.c.jx
    expect 0 "$KELVO" -dc a.c.jx >out
    same out a.orig
    mkdir d
    cp a d/x
    expect 0 "$KELVO" -r -S _k d
    exists d/x_k
    expect 0 "$KELVO" -dr -S _k d
    same d/x a.orig
    # Suffixes that cannot make a name.
    local bad
    for bad in "" a/b "$(printf '%031d' 0)"; do
        expect 1 "$KELVO" -S "$bad" a
        stderr_has "for '-S'"
        exists a
    done
    expect 1 "$KELVO" --suffix= a
    stderr_has "kelvo: invalid argument '' for '--suffix'"
}

case_several_files_one_bad() {
    make_sample a
    seq 1 1000 >b
    cp a a.orig
    cp b b.orig
    expect 1 "$KELVO" a missing b
    stderr_has "kelvo: missing: No such file or directory"
    absent a
    absent b
    exists a.jx
    exists b.jx

    # Decompressing with a corrupt one in the middle.
    cp a.jx bad.jx
    printf 'JUNKJUNK' | dd of=bad.jx bs=1 seek=100 conv=notrunc status=none
    cp bad.jx bad.orig
    expect 1 "$KELVO" -d a.jx bad.jx b.jx
    stderr_has "kelvo: bad.jx: compressed data is corrupt"
    same a a.orig
    same b b.orig
    same bad.jx bad.orig
    absent bad
    no_temp_files
}

case_concatenated_streams() {
    make_sample a
    seq 1 3000 >b
    : >empty
    "$KELVO" -c -3 a >a.jx
    "$KELVO" -c b >b.jx
    "$KELVO" -c empty >e.jx
    cat a.jx e.jx b.jx a.jx >all.jx
    cat a empty b a >all.orig
    expect 0 "$KELVO" -t all.jx
    expect 0 "$KELVO" -d all.jx
    same all all.orig
    expect 0 "$KELVO" -d <b.jx >out
    same out b
    cat b.jx b.jx | "$KELVO" -d >out || fail "concatenated pipe failed"
    cat b b | cmp -s - out || fail "concatenated pipe output differs"
}

case_trailing_garbage() {
    make_sample a
    "$KELVO" -c a >a.jx
    local tail
    # printf formats: zero bytes, a cut-off signature, a bad level digit.
    for tail in 'garbage' '\0\0\0\0' 'JX' 'JXh0more' 'JXhx'; do
        { cat a.jx; printf "$tail"; } >g.jx
        cp g.jx g.orig
        expect 2 "$KELVO" -d g.jx
        stderr_has "kelvo: g.jx: trailing garbage ignored"
        same g a
        # The bytes after the stream may matter: the input is kept.
        same g.jx g.orig
        rm g
        { cat a.jx; printf "$tail"; } | "$KELVO" -d >out 2>"$WORK/err"
        [[ $? == 2 ]] || fail "pipe with trailing '$tail': status not 2"
        stderr_has "kelvo: (stdin): trailing garbage ignored"
        same out a
    done
    # A second signature whose stream is broken is an error, not garbage.
    { cat a.jx; printf 'JXh9broken'; } >h.jx
    expect 1 "$KELVO" -d h.jx
    absent h
    exists h.jx
    no_temp_files
}

case_corrupt_input() {
    make_sample a
    "$KELVO" -c a >good.jx
    local size
    size=$(stat -c %s good.jx)
    # A flipped byte in the middle, a cut-off end, a wrong trailer, a
    # foreign file.
    cp good.jx flip.jx
    invert_bytes flip.jx $((size / 2)) 1
    head -c $((size - 7)) good.jx >cut.jx
    cp good.jx crc.jx
    invert_bytes crc.jx $((size - 3)) 2
    cp a foreign.jx
    local f reason
    for f in flip:"compressed data is corrupt" cut:"unexpected end of input" \
             crc:"compressed data is corrupt" foreign:"not in kelvo format"; do
        reason=${f#*:}
        f=${f%%:*}
        cp "$f.jx" "$f.orig"
        expect 1 "$KELVO" -d "$f.jx"
        stderr_has "kelvo: $f.jx: $reason"
        same "$f.jx" "$f.orig"
        absent "$f"
        expect 1 "$KELVO" -t "$f.jx"
        expect 1 "$KELVO" -ds "$f.jx"
        absent "$f"
    done
    no_temp_files
}

case_dev_full() {
    make_sample a
    cp a a.orig
    expect 1 "$KELVO" -c a >/dev/full
    stderr_has "kelvo: (stdout): No space left on device"
    same a a.orig
    absent a.jx
    "$KELVO" -c a >a.jx
    expect 1 "$KELVO" -dc a.jx >/dev/full
    stderr_has "No space left on device"
    expect 1 "$KELVO" <a >/dev/full
    exists a.jx
    # A closed standard output is a failure too, never a silent loss.
    expect 1 "$KELVO" -c a >&-
    stderr_has "kelvo: (stdout): Bad file descriptor"
    expect 1 "$KELVO" -dc a.jx >&-
    same a a.orig
}

case_full_disk() {
    # A small file system of our own, where the output cannot fit.
    mkdir small
    mount -t tmpfs -o size=256k tmpfs small 2>/dev/null || { echo "cannot mount a tmpfs: skipped"; exit $SKIP; }
    MOUNTED=$WORK/small
    head -c 200000 /dev/urandom >small/r
    cp small/r r.orig
    expect 1 "$KELVO" small/r
    stderr_has "kelvo: small/r.jx: No space left on device"
    same small/r r.orig
    absent small/r.jx
    no_temp_files small
    # Decompression into the full file system.
    rm small/r
    "$KELVO" -c r.orig >small/r.jx
    head -c 100000 /dev/zero >small/filler 2>/dev/null
    expect 1 "$KELVO" -d small/r.jx
    stderr_has "No space left on device"
    exists small/r.jx
    absent small/r
    no_temp_files small
}

case_attributes() {
    make_sample a
    chmod 640 a
    touch -d '2001-02-03 04:05:06.123456789' a
    local want
    want=$(stat -c '%a %y' a)
    expect 0 "$KELVO" a
    [[ $(stat -c '%a %y' a.jx) == "$want" ]] || fail "a.jx has '$(stat -c '%a %y' a.jx)', expected '$want'"
    chmod 604 a.jx
    touch -d '1999-12-31 23:59:58.5' a.jx
    want=$(stat -c '%a %y' a.jx)
    expect 0 "$KELVO" -d a.jx
    [[ $(stat -c '%a %y' a) == "$want" ]] || fail "a has '$(stat -c '%a %y' a)', expected '$want'"
    # -k keeps attributes too; -c writes no file to give them to.
    chmod 600 a
    expect 0 "$KELVO" -k a
    [[ $(stat -c %a a.jx) == 600 ]] || fail "-k output mode $(stat -c %a a.jx)"
}

case_not_regular_and_links() {
    make_sample a
    cp a a.orig
    mkdir dir
    ln -s a link
    expect 2 "$KELVO" dir
    stderr_has "kelvo: dir: is a directory -- ignored"
    absent dir.jx
    expect 2 "$KELVO" -c /dev/null
    stderr_has "kelvo: /dev/null: is not a regular file -- ignored"
    mkfifo fifo
    expect 2 "$KELVO" fifo
    stderr_has "kelvo: fifo: is not a regular file -- ignored"

    expect 2 "$KELVO" link
    stderr_has "kelvo: link: is a symbolic link -- ignored"
    [[ -L link ]] || fail "link was removed"
    absent link.jx
    # Reading through a link to standard output replaces nothing.
    expect 0 "$KELVO" -c link >l.jx
    expect 0 "$KELVO" -dc l.jx >l.out
    same l.out a.orig
    # -f follows the link; the link is what gets replaced.
    expect 0 "$KELVO" -f link
    absent link
    exists link.jx
    same a a.orig

    # A file with other hard links is left alone unless -k or -f.
    ln a hard
    expect 2 "$KELVO" a
    stderr_has "kelvo: a: has 1 other link -- ignored"
    absent a.jx
    expect 0 "$KELVO" -k a
    exists a.jx
    rm a.jx
    expect 0 "$KELVO" -f a
    same hard a.orig
    absent a

    # One status for the whole run: an error outweighs a warning.
    expect 1 "$KELVO" dir missing
}

# Set-id files are never replaced (not even with -f): each operation that
# writes a file skips them; -c and -t read them.
check_set_id_refused() {
    local run=("$@") mode which
    for mode in 4755:user 2755:group 6755:user; do
        which=${mode#*:}
        mode=${mode%%:*}
        "${run[@]}" sh -c 'seq 1 2000 >prog && chmod "$1" prog' sh "$mode"
        cp prog prog.orig
        local op
        for op in "" -k -f -kf; do
            expect 2 "${run[@]}" "$PROGRAM" ${THREADS:+-T$THREADS} $op prog
            stderr_has "kelvo: prog: is set-$which-ID on execution -- ignored"
            absent prog.jx
            [[ $(stat -c %a prog) == "$mode" ]] || fail "prog lost mode $mode"
            same prog prog.orig
        done
        expect 0 "${run[@]}" "$PROGRAM" ${THREADS:+-T$THREADS} -c prog >prog.out
        expect 0 "$PROGRAM" -dc prog.out >prog.back
        same prog.back prog.orig
        # A compressed file with the bits is not decompressed into one.
        "${run[@]}" sh -c 'cp prog.out prog.jx && chmod "$1" prog.jx' sh "$mode"
        rm prog
        expect 2 "${run[@]}" "$PROGRAM" ${THREADS:+-T$THREADS} -d prog.jx
        stderr_has "kelvo: prog.jx: is set-$which-ID on execution -- ignored"
        absent prog
        exists prog.jx
        expect 0 "${run[@]}" "$PROGRAM" ${THREADS:+-T$THREADS} -t prog.jx
        rm -f prog.jx prog.out prog.back prog.orig
    done
    no_temp_files
}

case_set_id_files() {
    [[ $(id -u) == 0 ]] || { echo "not root: skipped"; exit $SKIP; }
    check_set_id_refused
    # The same for an ordinary user, in a directory of its own.
    local runner
    if command -v setpriv >/dev/null; then
        runner=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    elif command -v runuser >/dev/null; then
        runner=(runuser -u nobody --)
    else
        echo "no setpriv or runuser: the ordinary user part skipped"
        return
    fi
    chmod 755 "$WORK"
    mkdir user
    chown nobody: user
    cd user || return
    "${runner[@]}" true || { echo "cannot run as nobody: skipped"; exit $SKIP; }
    check_set_id_refused "${runner[@]}"
    cd ..
}

# A tree of regular files, in d/ and two levels below, and their copy.
make_tree() {
    mkdir -p d/sub/deeper d/empty
    make_sample d/a
    seq 1 3000 >d/sub/b
    seq 5 7 9000 >"d/sub/deeper/c with space"
    : >d/sub/zero
    rm -rf tree.orig
    cp -a d tree.orig
}

case_recursive() {
    make_tree
    "$KELVO" -c d/a >d/sub/done.jx
    cp d/sub/done.jx done.orig
    expect 0 "$KELVO" -r d
    stderr_empty
    local f
    for f in a sub/b "sub/deeper/c with space" sub/zero; do
        absent "d/$f"
        exists "d/$f.jx"
    done
    # What already has the suffix is passed over without a word unless -v.
    same d/sub/done.jx done.orig
    absent d/sub/done.jx.jx
    [[ -d d/empty ]] || fail "an empty directory went away"
    expect 0 "$KELVO" -dr d
    stderr_empty
    for f in a sub/b "sub/deeper/c with space" sub/zero; do
        same "d/$f" "tree.orig/$f"
        absent "d/$f.jx"
    done
    same d/sub/done tree.orig/a
    rm d/sub/done
    # Decompressing and testing take only names with a known suffix.
    "$KELVO" d/a
    expect 0 "$KELVO" -dr d
    stderr_empty
    absent d/a.jx
    same d/a tree.orig/a
    same d/sub/b tree.orig/sub/b
    expect 0 "$KELVO" -rk d
    expect 0 "$KELVO" -trv d
    stderr_has "d/sub/b.jx: OK"
    stderr_has "kelvo: d/sub/b: unknown suffix -- ignored"
    expect 0 "$KELVO" -rvf -k d/sub
    stderr_has "kelvo: d/sub/b.jx: already has .jx suffix -- unchanged"
    invert_bytes d/sub/b.jx 100 1
    expect 1 "$KELVO" -tr d
    stderr_has "kelvo: d/sub/b.jx: compressed data is corrupt"
    find d -name '*.jx' -delete

    # -c: one concatenation, in name order.
    expect 0 "$KELVO" -rc d >all.jx
    "$KELVO" -dc all.jx >all.out
    cat d/a d/sub/b "d/sub/deeper/c with space" d/sub/zero | cmp -s - all.out || fail "-rc order or content"
    exists d/a
    no_temp_files d

    # Without -r a directory is still skipped.
    expect 2 "$KELVO" d
    stderr_has "kelvo: d: is a directory -- ignored"
    exists d/a
}

case_recursive_links_and_others() {
    make_tree
    ln -s a d/link
    ln -s sub d/dirlink
    ln -s d dlink
    mkfifo d/fifo
    expect 2 "$KELVO" -r d
    stderr_has "kelvo: d/link: is a symbolic link -- ignored"
    stderr_has "kelvo: d/dirlink: is a symbolic link -- ignored"
    stderr_has "kelvo: d/fifo: is not a regular file -- ignored"
    [[ -L d/link && -L d/dirlink && -p d/fifo ]] || fail "a link or the FIFO was replaced"
    exists d/a.jx
    exists d/sub/b.jx
    # The other files went once, through their own directory.
    [[ $(grep -c . "$WORK/err") == 3 ]] || fail "unexpected messages: $(cat "$WORK/err")"
    expect 0 "$KELVO" -dr d/sub
    # A link named on the command line: skipped, or followed with -f.
    expect 2 "$KELVO" -r dlink
    stderr_has "kelvo: dlink: is a symbolic link -- ignored"
    exists d/sub/b
    rm d/link d/dirlink d/fifo
    expect 0 "$KELVO" -rf dlink
    exists d/sub/b.jx
    expect 0 "$KELVO" -drf dlink
    same d/sub/b tree.orig/sub/b
    # With -f a link to a file inside is followed, one to a directory not.
    ln -s sub/b d/blink
    ln -s sub d/dirlink
    expect 2 "$KELVO" -rfk d
    stderr_has "kelvo: d/dirlink: is a directory -- ignored"
    exists d/blink.jx
    no_temp_files d
}

case_end_of_options() {
    make_sample ./-v
    cp ./-v orig
    expect 0 "$KELVO" -- -v
    exists ./-v.jx
    absent ./-v
    expect 0 "$KELVO" -d -- -v.jx
    same ./-v orig
}

# No byte of stderr is a control character but newline (and the carriage
# return of the status line): a crafted name cannot forge a message or
# drive the terminal.
stderr_clean() {
    if LC_ALL=C grep -q $'[\x01-\x09\x0b\x0c\x0e-\x1f\x7f\x9b]' "$WORK/err"; then
        fail "control characters in stderr: $(od -c "$WORK/err" | head -5)"
    fi
}

case_hostile_names() {
    # Each name, and how a message shows it and its .jx: as a shell would
    # read it back.
    local files=($'a\nb' $'\e[2J\e]0;owned\a.txt' $'x\x9by')
    local shown=("'a'\$'\\n''b'" "\$'\\033''[2J'\$'\\033'']0;owned'\$'\\a''.txt'" "'x'\$'\\233''y'")
    local shownjx=("'a'\$'\\n''b.jx'" "\$'\\033''[2J'\$'\\033'']0;owned'\$'\\a''.txt.jx'" "'x'\$'\\233''y.jx'")
    local i file name
    for i in 0 1 2; do
        file=${files[i]}
        seq 1 1000 >"$file"
        cp "$file" orig
        expect 0 "$KELVO" -v "$file"
        stderr_clean
        stderr_has "${shown[i]}: "
        stderr_has "replaced with ${shownjx[i]}"
        exists "$file.jx"
        expect 0 "$KELVO" -d "$file.jx"
        same "$file" orig
        expect 0 "$KELVO" --progress -k "$file"
        stderr_clean
        expect 1 "$KELVO" "$file"
        stderr_clean
        stderr_has "kelvo: ${shownjx[i]}: already exists; not overwritten"
        rm "$file.jx"
        expect 1 "$KELVO" "missing$file"
        stderr_clean
        expect 2 "$KELVO" -d "$file"
        stderr_has "kelvo: ${shown[i]}: unknown suffix -- ignored"
        mkdir "dir$file"
        expect 2 "$KELVO" "dir$file"
        stderr_clean
        # Usage errors show the argument the same way.
        expect 1 "$KELVO" "--$file"
        stderr_clean
        expect 1 "$KELVO" "--threads=$file"
        stderr_clean
        rm -r "$file" "dir$file"
    done
    stderr_has "kelvo: invalid argument 'x'\$'\\233''y' for '--threads'"
    # Printable names, UTF-8 ones too, are shown as they are; a quote only
    # when there is something else to quote.
    for name in "café" "it's here" "ünï cødé"; do
        seq 1 100 >"$name"
        expect 1 "$KELVO" -d "$name.jx"
        stderr_has "kelvo: $name.jx: No such file or directory"
        rm "$name"
    done
    printf 'x\n' >$'it\'s\n'
    expect 2 "$KELVO" -d $'it\'s\n'
    stderr_has "kelvo: 'it'\\''s'\$'\\n': unknown suffix -- ignored"
    # Every byte in a name: what is shown is clean, and is the name itself
    # (printable ASCII) or reads back as the name in a shell.
    local code byte back shownName
    for code in $(seq 1 255); do
        [[ $code == 47 ]] && continue
        printf -v byte '\\x%02x' "$code"
        printf -v name 'x%by' "$byte"
        : >"$name"
        expect 2 "$KELVO" -d "$name"
        stderr_clean
        shownName=$(sed -n 's/^kelvo: \(.*\): unknown suffix -- ignored$/\1/p' "$WORK/err")
        if [[ $code -ge 32 && $code -lt 127 ]]; then
            [[ $shownName == "$name" ]] || fail "byte $code: shown as $shownName"
        else
            eval "back=$shownName"
            [[ $back == "$name" && $shownName != "$name" ]] || fail "byte $code: shown as $shownName"
        fi
        rm -- "$name"
    done
    # Names that a walk finds, not the user.
    mkdir w
    mkfifo $'w/f\e[1A'
    seq 1 100 >$'w/g\n'
    expect 2 "$KELVO" -rv w
    stderr_clean
    stderr_has "kelvo: 'w/f'\$'\\033''[1A': is not a regular file -- ignored"
    exists $'w/g\n.jx'
}

case_verbose_and_quiet() {
    make_sample a
    expect 0 "$KELVO" -vk a
    stderr_has "a: "
    stderr_has "% saved"
    stderr_has "written to a.jx"
    expect 0 "$KELVO" -vvf a
    local lines
    lines=$(wc -l <"$WORK/err")
    [[ $lines -ge 2 ]] || fail "-vv shows no library diagnostics"
    expect 2 "$KELVO" -q a.jx -k
    stderr_empty
    rm a
    expect 0 "$KELVO" -dv a.jx
    stderr_has "a.jx: "
    stderr_has "replaced with a"
    # -q does not hide errors.
    expect 1 "$KELVO" -q missing
    stderr_has "kelvo: missing: No such file or directory"
}

case_progress() {
    make_sample a 200000
    expect 0 "$KELVO" --progress -k a
    grep -q '%' "$WORK/err" || fail "--progress shows no percent"
    stderr_has "MiB/s"
    # One system of units: binary sizes, binary rates.
    grep -q ' MB\| kB\| KB' "$WORK/err" && fail "decimal units on the status line: $(cat "$WORK/err")"
    # The line is cleared at the end: the last thing written is a carriage return.
    [[ $(tail -c 1 "$WORK/err" | od -An -c | tr -d ' ') == '\r' ]] || fail "progress line not cleared"
    expect 0 "$KELVO" --progress -dc <a.jx >out
    stderr_has "MiB/s"
    same out a
    expect 0 "$KELVO" --no-progress -kf a
    stderr_empty
    # Not a terminal: nothing unless asked.
    expect 0 "$KELVO" -kf a
    stderr_empty
    expect 0 "$KELVO" --progress --no-progress -kf a
    stderr_empty
}

case_progress_on_terminal() {
    command -v script >/dev/null || { echo "no script(1): skipped"; exit $SKIP; }
    # Small work shows no status line even on a terminal; long work does,
    # and clears it again.
    seq 1 1000 >small
    script -qec "$KELVO -k small" /dev/null >tty.out </dev/null
    [[ ! -s tty.out ]] || fail "status line for a small file: $(od -c tty.out | head -3)"
    # Input that pauses makes the work long on any machine.
    local slow="{ seq 1 200000; sleep 1.5; seq 1 200000; }"
    script -qec "$slow | $KELVO >slow.jx" /dev/null >tty.out </dev/null
    grep -q '(stdin): .*MiB  .*MiB/s' tty.out || fail "no status line for a long compression"
    [[ $(tail -c 1 tty.out | od -An -c | tr -d ' ') == '\r' ]] || fail "status line not cleared"
    "$KELVO" -d <slow.jx | cmp -s - <(seq 1 200000; seq 1 200000) || fail "slow pipe round trip differs"
    script -qec "$slow | $KELVO --no-progress >slow.jx" /dev/null >tty.out </dev/null
    [[ ! -s tty.out ]] || fail "status line despite --no-progress"
}

case_terminal() {
    # A pseudo-terminal for standard input and output.
    command -v script >/dev/null || { echo "no script(1): skipped"; exit $SKIP; }
    make_sample a
    "$KELVO" -c a >a.jx
    script -qec "$KELVO -c a" /dev/null >tty.out </dev/null
    grep -qF "compressed data not written to a terminal" tty.out || fail "compressed data went to a terminal"
    script -qec "$KELVO -d" /dev/null >tty.out </dev/null
    grep -qF "compressed data not read from a terminal" tty.out || fail "compressed data read from a terminal"
    # Decompressed data may go to a terminal.
    script -qec "$KELVO -dc a.jx >/dev/null; echo status=\$?" /dev/null >tty.out </dev/null
    grep -q "status=0" tty.out || fail "decompressing to a terminal failed"
    script -qec "$KELVO -cf a | $KELVO -d | cmp - a && echo same" /dev/null >tty.out </dev/null
    grep -q "same" tty.out || fail "-f did not allow a terminal"
}

# Bytes without equal neighbours, so the run-length stage keeps every one of
# them: N such bytes fill N places of a block.
make_unrun() {
    perl -e '$x = 1; $p = -1;
        for (1 .. $ARGV[0]) {
            $x = ($x * 1103515245 + 12345) % 2147483648;
            $b = ($x >> 16) & 255;
            $b = ($b + 1) & 255 if $b == $p;
            print chr $b;
            $p = $b;
        }' "$2" >"$1"
}

# threads_*: checks of -T itself, which the wrapper of cli_test.sh N would
# only override; cli.cmake runs them once.
case_threads_same_output() {
    make_sample multi        # several blocks at -1
    seq 1 300 >small
    : >empty
    make_unrun edge 99981    # ends exactly at the -1 block limit
    make_unrun edge2 199962  # two full blocks
    local f t
    for f in multi small empty edge edge2; do
        expect 0 "$KELVO" -1 -T1 -c "$f" >"$f.1.jx"
        for t in 2 3 8 0; do
            expect 0 "$KELVO" -1 "-T$t" -c "$f" >"$f.$t.jx"
            same "$f.1.jx" "$f.$t.jx"
        done
        expect 0 "$KELVO" -dc -T4 "$f.1.jx" >"$f.out"
        same "$f.out" "$f"
    done
    # The default level and thread count, and a file output with -v.
    expect 0 "$KELVO" -T1 -c multi >multi.9.1.jx
    expect 0 "$KELVO" -c multi >multi.9.0.jx
    same multi.9.1.jx multi.9.0.jx
    expect 0 "$KELVO" -vk -1 --threads=4 multi
    same multi.jx multi.1.jx
    stderr_has "multi: "
    stderr_has "% saved, $(stat -c %s multi) -> $(stat -c %s multi.1.jx) bytes, written to multi.jx"
    no_temp_files
}

case_threads_decompress() {
    make_sample a
    seq 1 3000 >b
    : >empty
    "$KELVO" -T1 -c -1 a >a.jx
    "$KELVO" -T1 -c b >b.jx
    "$KELVO" -T1 -c empty >e.jx
    cat a.jx e.jx b.jx a.jx >all.jx
    cat a empty b a >all.orig
    local t
    for t in 2 3 8 0; do
        expect 0 "$KELVO" -dc "-T$t" all.jx >out
        same out all.orig
    done
    cp all.jx keep.jx
    expect 0 "$KELVO" -d -T4 all.jx
    same all all.orig
    absent all.jx
    cat a.jx b.jx | "$KELVO" -d -T4 >out || fail "concatenated pipe failed"
    cat a b | cmp -s - out || fail "concatenated pipe output differs"
    expect 0 "$KELVO" -dv -T4 -c keep.jx >out
    stderr_has "keep.jx: $(stat -c %s keep.jx) -> $(stat -c %s all.orig) bytes"

    # Trailing bytes: the same warning and status as the stream path, the
    # input kept, the streams before them written.
    local tail
    for tail in 'garbage' '\0\0\0\0' 'JX' 'JXh0more'; do
        { cat a.jx; printf "$tail"; } >g.jx
        cp g.jx g.orig
        expect 2 "$KELVO" -T1 -d g.jx
        mv err err.1
        mv g g.1
        expect 2 "$KELVO" -T4 -d g.jx
        same err err.1
        same g g.1
        same g a
        same g.jx g.orig
        rm g
        { cat a.jx; printf "$tail"; } | "$KELVO" -T4 -d >out 2>"$WORK/err"
        [[ $? == 2 ]] || fail "pipe with trailing '$tail': status not 2"
        stderr_has "kelvo: (stdin): trailing garbage ignored"
        same out a
    done
    no_temp_files
}

# Each broken input fails with -T4 as with -T1: status 1, the same message,
# the input left alone and no output.
case_threads_broken_input() {
    make_sample a
    "$KELVO" -T1 -c -1 a >good.jx
    local size
    size=$(stat -c %s good.jx)
    cp good.jx flip.jx
    invert_bytes flip.jx $((size / 2)) 1
    head -c $((size - 7)) good.jx >cut.jx
    head -c $((size / 3)) good.jx >third.jx
    cp good.jx crc.jx
    invert_bytes crc.jx $((size - 3)) 2
    cp a foreign.jx
    : >empty.jx
    printf 'JX' >short.jx
    { cat good.jx; printf 'JXh9broken'; } >second.jx
    local f
    for f in flip cut third crc foreign empty short second; do
        cp "$f.jx" "$f.orig"
        expect 1 "$KELVO" -T1 -d "$f.jx"
        mv err err.1
        expect 1 "$KELVO" -T4 -d "$f.jx"
        same err err.1
        [[ -s err ]] || fail "$f.jx: no message"
        same "$f.jx" "$f.orig"
        absent "$f"
        expect 1 "$KELVO" -T4 -t "$f.jx"
        same err err.1
        expect 1 "$KELVO" -T4 -ds "$f.jx"
        absent "$f"
    done
    no_temp_files
    # The first stream's bytes are out before the second one fails.
    "$KELVO" -T4 -dc second.jx >out 2>/dev/null
    same out a
}

case_threads_test_mode() {
    make_sample a
    expect 0 "$KELVO" -T1 -k a
    cat a.jx a.jx >two.jx
    expect 0 "$KELVO" -t -T4 a.jx two.jx
    stderr_empty
    expect 0 "$KELVO" -tv -T4 two.jx
    stderr_has "two.jx: OK"
    cp a.jx bad.jx
    invert_bytes bad.jx 5000 1
    expect 1 "$KELVO" -t -T4 bad.jx
    stderr_has "kelvo: bad.jx: compressed data is corrupt"
    expect 0 "$KELVO" -t -T4 <two.jx
    [[ $(ls | sort | tr '\n' ' ') == "a a.jx bad.jx err two.jx " ]] || fail "-t left files: $(ls)"
}

case_threads_option() {
    seq 1 2000 >a
    local bad
    for bad in -T-1 -Tx -T '-T 1x' --threads= --threads=-2 --threads=+3 --threads=99999999999; do
        # shellcheck disable=SC2086
        expect 1 "$KELVO" $bad a
        stderr_has "Try 'kelvo --help'"
        exists a
        absent a.jx
    done
    expect 1 "$KELVO" -Tx a
    stderr_has "kelvo: invalid argument 'x' for '-T'"
    expect 1 "$KELVO" --threads=-1 a
    stderr_has "kelvo: invalid argument '-1' for '--threads'"
    expect 1 "$KELVO" -T
    stderr_has "option requires an argument -- 'T'"
    # The value forms: attached, separate, in a cluster, long with or
    # without '=', and counts past the library's limit.
    local form
    for form in -T3 '-T 3' -kT3 '--threads 3' --threads=3 --thr=0 -T100000; do
        # shellcheck disable=SC2086
        expect 0 "$KELVO" -c $form a >a.jx
        expect 0 "$KELVO" -dc a.jx >out
        same out a
    done
    expect 0 "$KELVO" --help >out
    grep -qF -- '-T, --threads=N' out || fail "--help does not list --threads"
}

case_threads_failures() {
    make_sample a
    cp a a.orig
    expect 1 "$KELVO" -T4 -c a >/dev/full
    stderr_has "kelvo: (stdout): No space left on device"
    expect 1 "$KELVO" -T4 <a >/dev/full
    stderr_has "kelvo: (stdout): No space left on device"
    "$KELVO" -T1 -c a >a.jx
    expect 1 "$KELVO" -T4 -dc a.jx >/dev/full
    stderr_has "kelvo: (stdout): No space left on device"
    expect 1 "$KELVO" -T4 -c a >&-
    stderr_has "kelvo: (stdout): Bad file descriptor"
    same a a.orig
    # A read that fails names the input and the cause.
    local op
    for op in -c -dc -t; do
        expect 1 "$KELVO" -T1 "$op" </ >out
        stderr_has "kelvo: (stdin): Is a directory"
        mv err err.1
        expect 1 "$KELVO" -T4 "$op" </ >out
        same err err.1
    done
    no_temp_files
}

# Threads of a kelvo that has coded the first part of its input and waits for
# the rest: the thread count chosen is the one that runs.  RUN_WITH, when
# set, is a command that runs kelvo (taskset and the like).
RUN_WITH=()
threads_while_working() {
    local input=$1
    shift
    rm -f fifo release held.out
    mkfifo fifo
    { cat "$input"; while [[ ! -e release ]]; do sleep 0.02; done; } >fifo &
    local writer=$!
    "${RUN_WITH[@]}" "$KELVO" "$@" <fifo >held.out 2>/dev/null &
    local pid=$! waited=0
    while [[ ! -s held.out ]] && kill -0 "$pid" 2>/dev/null && [[ $waited -lt 1500 ]]; do
        sleep 0.02
        waited=$((waited + 1))
    done
    # Workers start as blocks wait for them: the most seen for a while.
    local most=0 now i
    for i in $(seq 30); do
        now=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
        [[ -n $now ]] || { most=gone; break; }
        [[ $now -gt $most ]] && most=$now
        sleep 0.02
    done
    echo "$most"
    touch release
    wait "$writer"
    wait "$pid" || fail "kelvo $* failed on the held input"
}

case_threads_workers() {
    [[ -r /proc/self/status ]] || { echo "no /proc: skipped"; exit $SKIP; }
    seq 1 400000 >a   # many blocks at -1
    local count
    count=$(threads_while_working a -1 -T1)
    [[ $count == 1 ]] || fail "-T1 runs $count threads"
    count=$(threads_while_working a -1 -T4)
    [[ $count =~ ^[0-9]+$ && $count -gt 1 ]] || fail "-T4 runs $count threads"
    # The parallel decoder reads its input in chunks of 1 MB: give it a few.
    head -c 4000000 /dev/urandom >r
    "$KELVO" -T1 -1 -c r >r.jx
    count=$(threads_while_working r.jx -d -T1)
    [[ $count == 1 ]] || fail "-d -T1 runs $count threads"
    count=$(threads_while_working r.jx -d -T4)
    [[ $count =~ ^[0-9]+$ && $count -gt 1 ]] || fail "-d -T4 runs $count threads"
    same held.out r
}

case_threads_memory_limit() {
    [[ -r /proc/self/status ]] || { echo "no /proc: skipped"; exit $SKIP; }
    seq 1 400000 >a   # three blocks at -9
    "$KELVO" -T1 -c a >a.1.jx
    # At -9 the library counts 36 MiB for two threads and 47 MiB for three
    # (jxParallelCompressMemory): 40 MiB is room for two.
    expect 0 "$KELVO" -v -T8 --memlimit=40M -c a >a.8.jx
    stderr_has "kelvo: 2 threads instead of 8, to stay within the memory limit of 40.0 MiB"
    same a.1.jx a.8.jx
    local count
    count=$(threads_while_working a -T8 -M40MiB)
    # Two workers and the main thread, and room for a sanitizer's own.
    [[ $count =~ ^[0-9]+$ && $count -gt 1 && $count -le 5 ]] || fail "-T8 -M40MiB runs $count threads"
    count=$(threads_while_working a -T8 -M1K)
    [[ $count == 1 ]] || fail "-T8 -M1K runs $count threads"
    expect 0 "$KELVO" -v -T8 -M1K -c a >a.m.jx
    stderr_has "kelvo: 1 thread instead of 8, to stay within the memory limit of 1.0 KiB"
    same a.1.jx a.m.jx
    # Decompression, where the level comes from the file.
    expect 0 "$KELVO" -dv -T8 -M30M -c a.1.jx >out
    stderr_has "1 thread instead of 8"
    same out a
    "$KELVO" -1 -T1 -c a >a1.jx
    # A -1 stream: 50 MiB for three threads, 63 MiB for four.
    expect 0 "$KELVO" -dv -T8 -M56M -c a1.jx >out
    stderr_has "3 threads instead of 8"
    # No limit, a share of memory, the default again: no note.
    local form
    for form in max 100% 0 1G 2GiB 4096m; do
        expect 0 "$KELVO" -v -T8 "--memlimit=$form" -c a >a.f.jx
        grep -q "instead of" "$WORK/err" && fail "--memlimit=$form lowered the threads: $(cat "$WORK/err")"
        same a.1.jx a.f.jx
    done
    local bad
    for bad in "" x 10X 5MiBs 0% 101% -5 1.5G 99999999999999999999 20000000000T; do
        expect 1 "$KELVO" "--memlimit=$bad" -c a
        stderr_has "invalid argument"
    done
}

# A control group with a quota of two CPUs, for the running test, or
# nothing where none can be made.
make_cpu_quota_group() {
    local group
    if [[ -w /sys/fs/cgroup/cpu && -e /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]]; then
        group=/sys/fs/cgroup/cpu/kelvo-test-$$
        mkdir "$group" 2>/dev/null || return
        if echo 100000 >"$group/cpu.cfs_period_us" && echo 200000 >"$group/cpu.cfs_quota_us"; then
            echo "$group"
        else
            rmdir "$group"
        fi
    elif [[ -w /sys/fs/cgroup ]] && grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
        group=/sys/fs/cgroup/kelvo-test-$$
        mkdir "$group" 2>/dev/null || return
        if echo "200000 100000" >"$group/cpu.max"; then echo "$group"; else rmdir "$group"; fi
    fi 2>/dev/null
}

# The default thread count: one per CPU that the process may use.
case_threads_usable_cpus() {
    [[ -r /proc/self/status ]] || { echo "no /proc: skipped"; exit $SKIP; }
    command -v taskset >/dev/null || { echo "no taskset: skipped"; exit $SKIP; }
    # Enough blocks that every worker asked for gets one while the sample runs.
    seq 1 1500000 >a
    local count
    RUN_WITH=(taskset -c 0)
    count=$(threads_while_working a -1)
    [[ $count == 1 ]] || fail "one CPU: $count threads"
    if [[ $(nproc --all) -ge 2 ]]; then
        RUN_WITH=(taskset -c 0,1)
        count=$(threads_while_working a -1)
        # Two workers and the main thread, or fewer while workers start, and
        # room for a sanitizer's thread of its own.
        [[ $count =~ ^[0-9]+$ && $count -gt 1 && $count -le 4 ]] || fail "two CPUs: $count threads"
        # A count asked for is not bounded by the CPUs.
        count=$(threads_while_working a -1 -T8)
        [[ $count =~ ^[0-9]+$ && $count -gt 4 ]] || fail "two CPUs, -T8: $count threads"
    fi
    RUN_WITH=()
    [[ $(nproc --all) -ge 5 ]] || return
    local group
    group=$(make_cpu_quota_group)
    if [[ -z $group ]]; then
        echo "no control group with a CPU quota can be made here: that part skipped"
        return
    fi
    RUN_WITH=(sh -c 'echo $$ >"$0" && exec "$@"' "$group/cgroup.procs")
    count=$(threads_while_working a -1)
    RUN_WITH=()
    rmdir "$group" 2>/dev/null
    [[ $count =~ ^[0-9]+$ && $count -gt 1 && $count -le 4 ]] || fail "a quota of two CPUs: $count threads"
}

case_threads_progress() {
    make_sample a 200000
    expect 0 "$KELVO" -T4 --progress -k a
    grep -q '%' "$WORK/err" || fail "--progress shows no percent with -T4"
    stderr_has "MiB/s"
    [[ $(tail -c 1 "$WORK/err" | od -An -c | tr -d ' ') == '\r' ]] || fail "progress line not cleared"
    expect 0 "$KELVO" -T4 --progress -d <a.jx >out
    stderr_has "(stdin): "
    stderr_has "MiB/s"
    same out a
    expect 0 "$KELVO" -T4 --progress -t a.jx
    stderr_has "a.jx: "
    grep -q '%' "$WORK/err" || fail "--progress -t shows no percent with -T4"
}

# change_while_read HOW FILE KELVO-ARGS...: runs kelvo, whose first read of
# its input waits (the test hook of cli/fdio.cpp) while FILE is truncated,
# grown or overwritten at its start, which has been read already.  The exit
# status goes to $STATUS, stderr to $WORK/err.
change_while_read() {
    local how=$1 file=$2
    shift 2
    rm -f gate
    mkfifo gate
    KELVO_TEST_READ_PAUSE=1:$WORK/gate "$KELVO" "$@" 2>"$WORK/err" &
    local pid=$!
    # The open waits until kelvo waits; kelvo goes on when the shell ends.
    timeout 60 bash -c '
        exec 3>gate
        case $1 in
        truncate) truncate -s 100000 "$2" ;;
        grow) head -c 300000 /dev/urandom >>"$2" ;;
        overwrite) printf CHANGED | dd of="$2" conv=notrunc status=none ;;
        esac' changer "$how" "$file" || fail "kelvo did not pause at the test hook"
    wait "$pid"
    STATUS=$?
}

case_input_changes() {
    local how
    for how in truncate grow overwrite; do
        head -c 3000000 /dev/urandom >big
        # An old time, so that a write shows in it however fine or coarse
        # the file system's clock.
        touch -d '2001-01-01' big
        cp big big.orig
        change_while_read "$how" big big
        [[ $STATUS == 2 ]] || fail "$how: exit status $STATUS, expected 2"
        stderr_has "kelvo: big: changed while being compressed; input kept, and big.jx may not match it"
        exists big
        exists big.jx
        no_temp_files
        # What kelvo wrote is still a sound stream.
        expect 0 "$KELVO" -t big.jx
        rm -f big.jx

        # Kept inputs and standard output: the warning, the status.
        cp big.orig big
        touch -d '2001-01-01' big
        change_while_read "$how" big -k big
        [[ $STATUS == 2 ]] || fail "$how -k: exit status $STATUS, expected 2"
        stderr_has "kelvo: big: changed while being compressed; input kept, and big.jx may not match it"
        rm -f big.jx
        cp big.orig big
        touch -d '2001-01-01' big
        change_while_read "$how" big -c big >out.jx
        [[ $STATUS == 2 ]] || fail "$how -c: exit status $STATUS, expected 2"
        stderr_has "kelvo: big: changed while being compressed; the output may not match it"
    done

    # Decompression: the compressed file written to where it was read.
    head -c 3000000 /dev/urandom >big
    "$KELVO" -1 big
    touch -d '2001-01-01' big.jx
    cp big.jx big.jx.orig
    change_while_read overwrite big.jx -d big.jx
    [[ $STATUS == 2 ]] || fail "-d: exit status $STATUS, expected 2"
    stderr_has "kelvo: big.jx: changed while being decompressed; input kept, and big may not match it"
    exists big
    exists big.jx
    no_temp_files
    rm big
    cp big.jx.orig big.jx
    touch -d '2001-01-01' big.jx
    change_while_read truncate big.jx -d big.jx
    [[ $STATUS == 1 ]] || fail "-d truncated: exit status $STATUS, expected 1"
    exists big.jx
    absent big
    cp big.jx.orig big.jx
    touch -d '2001-01-01' big.jx
    change_while_read overwrite big.jx -t big.jx
    [[ $STATUS == 2 ]] || fail "-t: exit status $STATUS, expected 2"
    stderr_has "kelvo: big.jx: changed while being tested"

    # Files whose size says nothing of what they hold.
    if [[ -r /proc/self/status ]]; then
        expect 0 "$KELVO" -c /proc/self/status >status.jx
        stderr_empty
        expect 0 "$KELVO" -t status.jx
    fi
    # A file left alone passes the same checks: the hook changes nothing.
    rm -f big.jx big
    head -c 3000000 /dev/urandom >big
    cp big big.orig
    expect 0 env KELVO_TEST_READ_PAUSE=1:/nonexistent "$KELVO" big
    absent big
    expect 0 "$KELVO" -d big.jx
    same big big.orig
    no_temp_files
}

# SIGINT or SIGTERM in the middle of a large compression: no partial output,
# the input untouched, death by that signal.
interrupt_case() {
    local signal=$1 status=$2
    seq 1 6000000 >big
    cp big big.orig
    set -m  # background jobs must not start with SIGINT ignored
    "$KELVO" big 2>"$WORK/err" &
    local pid=$!
    local temp="" waited=0
    while [[ -z $temp ]]; do
        temp=$(find . -name '.big.jx.kelvo-*' -size +0 | head -1)
        sleep 0.02
        waited=$((waited + 1))
        if [[ $waited -gt 1500 ]] || ! kill -0 "$pid" 2>/dev/null; then
            fail "no temporary output appeared"
            break
        fi
    done
    kill "-$signal" "$pid"
    wait "$pid"
    local got=$?
    set +m
    [[ $got == "$status" ]] || fail "exit status $got after SIG$signal, expected $status"
    absent big.jx
    no_temp_files
    same big big.orig
}

# kelvo -9 in the middle of writing FILE's output; prints what it left.
killed_output() {
    local file=$1
    shift
    # Held half-way through its input, so that it is surely at work when
    # killed, however fast the machine.
    rm -f gate
    mkfifo gate
    set -m
    KELVO_TEST_READ_PAUSE=$(($(stat -c %s "$file") / 2)):$WORK/gate "$KELVO" "$@" 2>/dev/null &
    local pid=$! temp="" waited=0
    while [[ -z $temp ]] && [[ $waited -lt 1500 ]] && kill -0 "$pid" 2>/dev/null; do
        temp=$(find . -maxdepth 1 -name '.*.kelvo-*' | head -1)
        sleep 0.02
        waited=$((waited + 1))
    done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    set +m
    rm -f gate
    find . -maxdepth 1 -name '.*.kelvo-*' | sed 's|^\./||'
}

# What a crash leaves behind says what it was going to be.
case_temporary_names() {
    seq 1 6000000 >big
    local left
    left=$(killed_output big big)
    [[ $left =~ ^\.big\.jx\.kelvo-[A-Za-z0-9]{6}$ ]] || fail "compressing left '$left'"
    rm -f .big.jx.kelvo-*
    "$KELVO" -1 big
    left=$(killed_output big.jx -d big.jx)
    [[ $left =~ ^\.big\.kelvo-[A-Za-z0-9]{6}$ ]] || fail "decompressing left '$left'"
    rm -f .big.kelvo-*
    # A name as long as a name may be still gets its temporary file.
    local long
    long=$(printf 'n%.0s' {1..240})é.txt
    seq 1 6000000 >"$long"
    cp "$long" long.orig
    left=$(killed_output "$long" "$long")
    [[ ${#left} -gt 200 && $(printf %s "$left" | wc -c) -le 255 ]] || fail "a long name left '$left'"
    [[ $left == .nnnn*.kelvo-* ]] || fail "a long name left '$left'"
    printf %s "$left" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 || fail "a long name cut inside a character"
    rm -f .*.kelvo-*
    expect 0 "$KELVO" "$long"
    exists "$long.jx"
    expect 0 "$KELVO" -d "$long.jx"
    same "$long" long.orig
    no_temp_files
}

case_sigint() { interrupt_case INT 130; }
case_sigterm() { interrupt_case TERM 143; }

declare -F "case_$CASE" >/dev/null || { echo "no case '$CASE'" >&2; exit 1; }
"case_$CASE"
report_case "$CASE"
