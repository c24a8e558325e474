#!/usr/bin/env bash
# Builds and runs the whole test suite: unit, wire and process tests with g++, again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer (clang), then the
# package test and the scale-out test. Exits non-zero when any of them fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The process tests use the program's fixed port 8085. As root they run in a private network
# namespace, so nothing else on this machine can hold that port while they run.
isolated() {
    if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
        unshare -n sh -c 'ip link set lo up && "$@"' sh "$@"
    else
        "$@"
    fi
}

for preset in default asan tsan; do
    echo "==== $preset: build and test"
    isolated cmake --workflow --preset "$preset"
done

echo "==== package"
bash packaging/package-test.sh
echo "==== scale-out"
bash deploy/scaleout-test.sh
echo "==== fuzz"
bash fuzz/run.sh
echo "==== real clients"
bash tests/clients/real-clients.sh
