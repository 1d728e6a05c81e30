# Sourced by the shell tests of the kelvo program and of the benchmark
# tools: `source shell_test.sh NAME` makes a work directory of the test's own
# and enters it, and gives the checks the tests share.  A script that needs
# more cleaning up on exit defines clean_up_more.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-$1.XXXXXX")
trap 'end_of_test' EXIT
end_of_test() {
    if [[ $(type -t clean_up_more) == function ]]; then
        clean_up_more
    fi
    rm -rf "$WORK"
}
cd "$WORK" || exit 1

FAILURES=0
fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# expect STATUS COMMAND...: runs the command with its stderr in $WORK/err.
expect() {
    local want=$1
    shift
    "$@" 2>"$WORK/err"
    local got=$?
    if [[ $got != "$want" ]]; then
        fail "exit status $got, expected $want: $*"
        sed 's/^/    stderr: /' "$WORK/err" >&2
    fi
}
# expect_output STATUS COMMAND...: the same, with its stdout in $WORK/out.
expect_output() {
    expect "$@" >"$WORK/out"
}

stderr_has() {
    grep -qF -- "$1" "$WORK/err" || { fail "stderr lacks '$1'"; sed 's/^/    stderr: /' "$WORK/err" >&2; }
}
stdout_has() {
    grep -qF -- "$1" "$WORK/out" || { fail "stdout lacks '$1'"; sed 's/^/    stdout: /' "$WORK/out" >&2; }
}
same() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }

# The end of a case: its verdict and exit status.
report_case() {
    if [[ $FAILURES -ne 0 ]]; then
        echo "$1: $FAILURES failure(s)" >&2
        exit 1
    fi
    echo "$1: ok"
}
