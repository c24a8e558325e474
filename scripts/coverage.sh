#!/usr/bin/env bash
# Which lines and branches of httpfront/ and main.cpp the tests reach: builds the coverage preset
# (clang's source-based coverage), runs every kind of test on it (unit, memory, wire, process,
# stress, fuzz-corpus) and the fault-injection run on its program and that program's
# failing-allocation twin, merges the counts of every process and writes
#   build/test-all/coverage.txt            lines, branches, regions and functions per file
#   build/test-all/coverage/index.html     the same, each file's lines shown with their counts
# Fails when a test, the fault-injection run or the report fails. As root the tests run in
# private network namespaces; as another user the fault-injection run is left out, with a line.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$PWD
build=build/coverage
profiles=$top/$build/profiles
report=build/test-all
isRoot=0
[ "$(id -u)" = 0 ] && isRoot=1

cmake --preset coverage >/dev/null || exit 1
cmake --build --preset coverage || exit 1

# The counters of every process live in a shared mapping of its own profile file (%c), named by
# its process id (%p); so a program ended by SIGTERM or SIGKILL has left its counts too. This
# machine's process ids go up to /proc/sys/kernel/pid_max (32,768 here), about as many as the
# tests and the fault-injection run start together with everything else the machine runs; as
# root each half runs in a process-id namespace of its own, into a directory of its own, so
# that no id, and so no profile file, comes twice.
rm -rf "$profiles"
mkdir -p "$profiles/tests" "$profiles/faults"

# Runs a command as root in namespaces of its own: network (the fixed port), process ids, and
# mounts for a /proc of those process ids.
private() {
    unshare -n -p -f --mount-proc sh -c 'ip link set lo up && "$@"' sh "$@"
}

failed=0
echo "---- tests"
if [ "$isRoot" = 1 ]; then
    LLVM_PROFILE_FILE="$profiles/tests/%p%c.profraw" private ctest --preset coverage || failed=1
else
    LLVM_PROFILE_FILE="$profiles/tests/%p%c.profraw" ctest --preset coverage || failed=1
fi
echo "---- fault injection"
if [ "$isRoot" = 1 ]; then
    LLVM_PROFILE_FILE="$profiles/faults/%p%c.profraw" private python3 tests/faults/faults.py \
        "$top/$build/rank-sync-server" "$top/$build/tests/rank-sync-server-failing-allocation" ||
        failed=1
else
    echo "fault injection: left out, needs root"
fi

echo "---- report"
started=$SECONDS
find "$profiles" -name '*.profraw' >"$build/profiles.list"
echo "$(wc -l <"$build/profiles.list") profiles"
llvm-profdata-14 merge -sparse -f "$build/profiles.list" -o "$build/coverage.profdata" || exit 1
# Every program and test executable that ran; their common sources count once.
objects=("$build/rank-sync-server" -object "$build/tests/rank-sync-server-failing-allocation")
for test in unit_tests memory_tests wire_tests process_tests stress/stress_tests \
    fuzz_replay/fuzz_replay_tests; do
    objects+=(-object "$build/tests/$test")
done
scope=(-instr-profile="$build/coverage.profdata" -ignore-filename-regex='/(tests|fuzz|bench)/|^/usr/')
mkdir -p "$report"
rm -rf "$report/coverage"
# An inline function that an executable never uses has an empty record there, which llvm-cov
# calls mismatched and leaves to the executables that ran it: that warning is left out.
quiet() { "$@" 2> >(grep -v "functions have mismatched data" >&2); }
quiet llvm-cov-14 report "${objects[@]}" "${scope[@]}" | sed "s|$top/||" >"$report/coverage.txt" ||
    exit 1
quiet llvm-cov-14 show "${objects[@]}" "${scope[@]}" -format=html -show-branches=count \
    -show-line-counts-or-regions -output-dir="$report/coverage" -path-equivalence="$top,." \
    -project-title="rank-sync-server" || exit 1
cat "$report/coverage.txt"
echo "report in $((SECONDS - started)) s: $report/coverage.txt, $report/coverage/index.html"
[ "$failed" = 0 ]
