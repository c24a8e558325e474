#!/usr/bin/env bash
# Which lines and branches of httpfront/ and main.cpp the tests reach: builds the coverage preset
# (clang's source-based coverage), runs every kind of test on it (unit, memory, wire, process,
# stress, fuzz-corpus) and the fault-injection run on its program and that program's two twins,
# once with the program on one CPU and once on every CPU, merges the counts of every process and
# writes
#   build/test-all/coverage.txt            lines, branches, regions and functions per file
#   build/test-all/coverage/index.html     the same, and each file's lines with their counts
#
#   bash scripts/coverage.sh [STAGE...]    the stages in the order given; all four without one:
#     tests        every test (and the counts of any earlier run cleared)
#     faults-one   the fault-injection run, the program on the first CPU this script may use
#     faults-all   the same on every CPU it may use
#     report       the counts of the stages run so far, merged and reported
# Each stage builds first (nothing to do once built). Fails when the build, a test, a
# fault-injection run or the report fails. As root the tests run in private namespaces; as
# another user the fault-injection runs are left out, with a line.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$PWD
build=build/coverage
profiles=$top/$build/profiles
report=build/test-all
isRoot=0
[ "$(id -u)" = 0 ] && isRoot=1
started=$SECONDS
took() { echo "---- $1 in $((SECONDS - started)) s"; started=$SECONDS; }

stages=("$@")
[ $# -eq 0 ] && stages=(tests faults-one faults-all report)
for stage in "${stages[@]}"; do
    case "$stage" in
    tests | faults-one | faults-all | report) ;;
    *)
        echo "usage: bash scripts/coverage.sh [tests|faults-one|faults-all|report]..." >&2
        exit 2
        ;;
    esac
done

{ cmake --preset coverage >/dev/null && cmake --build --preset coverage; } || exit 1
took build

# The counters of every process live in a shared mapping of its own profile file (%c), named by
# its process id (%p): a program ended by SIGTERM or SIGKILL has left its counts too. The tests
# and each fault-injection run start thousands of processes each, and process ids here go up to
# 32,768 (kernel.pid_max) for the whole machine; so as root each runs in a process-id namespace
# of its own, and writes into a directory of its own, so that no id, and so no profile file,
# comes twice.

# Runs a command in namespaces of its own: network (the fixed port), process ids, and mounts,
# for a /proc that shows those process ids.
private() {
    unshare -n -p -f --mount-proc sh -c 'ip link set lo up && "$@"' sh "$@"
}

runTests() {
    rm -rf "$profiles"
    mkdir -p "$profiles/tests"
    if [ "$isRoot" = 1 ]; then
        LLVM_PROFILE_FILE="$profiles/tests/%p%c.profraw" private ctest --preset coverage
    else
        LLVM_PROFILE_FILE="$profiles/tests/%p%c.profraw" ctest --preset coverage
    fi
    local status=$?
    took tests
    return $status
}

runFaults() { # one or all: the CPUs the program runs on
    if [ "$isRoot" = 0 ]; then
        echo "fault injection: left out, needs root"
        return 0
    fi
    rm -rf "$profiles/faults-$1"
    mkdir -p "$profiles/faults-$1"
    LLVM_PROFILE_FILE="$profiles/faults-$1/%p%c.profraw" private python3 tests/faults/faults.py \
        "$top/$build/rank-sync-server" "$top/$build/tests/rank-sync-server-failing-allocation" \
        "$top/$build/tests/rank-sync-server-failing-calls" --cpus "$1"
    local status=$?
    took "fault injection, the program on $([ "$1" = one ] && echo one CPU || echo every CPU)"
    return $status
}

writeReport() {
    find "$profiles" -name '*.profraw' >"$build/profiles.list"
    echo "merging $(wc -l <"$build/profiles.list") profiles"
    llvm-profdata-14 merge -sparse -f "$build/profiles.list" -o "$build/coverage.profdata" ||
        return 1
    # Every executable that ran; the sources they share count once.
    local objects=("$build/rank-sync-server")
    local test
    for test in rank-sync-server-failing-allocation rank-sync-server-failing-calls unit_tests \
        memory_tests wire_tests process_tests stress/stress_tests fuzz_replay/fuzz_replay_tests; do
        objects+=(-object "$build/tests/$test")
    done
    local scope=(-instr-profile="$build/coverage.profdata"
        -ignore-filename-regex='/(tests|fuzz|bench)/|^/usr/')
    mkdir -p "$report"
    rm -rf "$report/coverage"
    # An inline function that an executable never uses has an empty record there, which llvm-cov
    # calls mismatched and leaves to the executables that ran it: that warning is left out.
    quiet() { "$@" 2> >(grep -v "functions have mismatched data" >&2); }
    quiet llvm-cov-14 report "${objects[@]}" "${scope[@]}" | sed "s|$top/||" \
        >"$report/coverage.txt" || return 1
    quiet llvm-cov-14 show "${objects[@]}" "${scope[@]}" -format=html -show-branches=count \
        -show-line-counts-or-regions -output-dir="$report/coverage" -path-equivalence="$top,." \
        -project-title="rank-sync-server" || return 1
    cat "$report/coverage.txt"
    took "report ($report/coverage.txt, $report/coverage/index.html)"
}

failed=0
for stage in "${stages[@]}"; do
    case "$stage" in
    tests) runTests ;;
    faults-one) runFaults one ;;
    faults-all) runFaults all ;;
    report) writeReport ;;
    esac || failed=1
done
[ "$failed" = 0 ]
