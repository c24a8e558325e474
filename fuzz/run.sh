#!/usr/bin/env bash
# Builds the libFuzzer targets (ASan + UBSan, the fuzz preset) and fuzzes each for a bounded
# time, starting from a copy of its seeds in fuzz/corpus/. Prints libFuzzer's final figures per
# target and fails on any crash, leak, hang or failed check; the failing input is kept under
# build/fuzz/artifacts/. FUZZ_SECONDS sets the time per target (default 120).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds=${FUZZ_SECONDS:-120}
artifacts=build/fuzz/artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p "$artifacts"

failed=0
for target in request connection; do
    case $target in
        request) maxLen=8192 ;;
        connection) maxLen=16384 ;;
    esac
    mkdir "$work/$target"
    cp fuzz/corpus/$target/* "$work/$target/"
    echo "==== fuzz $target: ${seconds}s"
    log="$work/$target.log"
    if build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -max_len="$maxLen" -timeout=30 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
        "$work/$target" >"$log" 2>&1; then
        result=PASS
    else
        result=FAIL
        failed=1
        grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | tail -60
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE|^Done [0-9]+ runs|^stat::' "$log" || true
    echo "$result: $target: corpus $(find "$work/$target" -type f | wc -l) inputs" \
        "($(find "$work/$target" -type f -exec cat {} + | wc -c) bytes)"
done
exit "$failed"
