# checks.sh: sourced by the test scripts for their PASS/FAIL lines and closing count. Set
# check_name first; finish prints "NAME: N passed, N failed" and exits, non-zero after a failure.
passed=0
failed=0
pass() { echo "PASS: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
finish() {
    echo "$check_name: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}
# A failure that the following steps depend on ends the run.
die() {
    fail "$*"
    finish
}

# Builds the release preset, its output in LOG; a failure shows the log's last lines and ends the
# run. The scripts that ship or run the release program start with it.
build_release() { # LOG
    if cmake --preset release >"$1" 2>&1 && cmake --build --preset release >>"$1" 2>&1; then
        pass "release build"
    else
        tail -n 30 "$1"
        die "release build"
    fi
}
