#!/usr/bin/env bash
# Holds the cost of one keep-alive request to a budget: user-space instructions per request under
# callgrind, which repeat from run to run on a noisy machine, against the number in bench/budget,
# and heap allocations per request in steady state, which must be none. Both are counted by
# bench/run.sh (its callgrind runs with fewer requests, and its allocation microbenchmark); no
# throughput is measured. The floor of the job (bench/floor.cpp) is counted the same way and
# shown beside ours, as the figure to approach. Prints the figures beside the budget and
# "cost-guard: N passed, N failed"; exits non-zero when either is over or could not be counted.
#
#   bash bench/cost-guard.sh          # about three minutes
#
# To change the budget on purpose, measure, then write the new number into bench/budget.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check_name=cost-guard
source scripts/checks.sh

budget=$(grep -v '^#' bench/budget | tr -d '[:space:]')
[[ $budget =~ ^[0-9]+$ ]] || { fail "bench/budget holds no whole number"; finish; }

work=$(mktemp -d /tmp/cost-guard.XXXXXX)
trap 'rm -rf "$work"' EXIT

# As root the counts run in a network namespace of their own; otherwise on the host's loopback,
# where run.sh waits for port 8085 to be free.
netns=0
[ "$(id -u)" = 0 ] && netns=1
if ! SERVERS="ours-a floor" SCENARIOS= IDLE=0 DRIP=0 CALLGRIND=1 CG_WARMUP=1000 CG_REQUESTS=5000 NETNS=$netns \
    OUT="$work/cost.md" bash bench/run.sh >"$work/run.log" 2>&1; then
    tail -n 30 "$work/run.log"
    fail "bench/run.sh did not finish"
    finish
fi

# run.sh's raw line: cg server=NAME warmup=N requests=N ir_none=N ir_warm=N ir_full=N
instructionsPerRequest() {
    awk -v server="server=$1" '$1 == "cg" && $2 == server {
        for (i = 3; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        printf "%.0f", (f["ir_full"] - f["ir_warm"]) / f["requests"] }' "$work/cost.raw"
}
perRequest=$(instructionsPerRequest ours)
floorPerRequest=$(instructionsPerRequest floor)
if [[ $floorPerRequest =~ ^[0-9]+$ ]] && ((floorPerRequest > 0)); then
    echo "the floor of the job: $floorPerRequest instructions per keep-alive request (bench/floor.cpp)"
    [[ $perRequest =~ ^[0-9]+$ ]] &&
        echo "ours / floor: $(awk -v a="$perRequest" -v b="$floorPerRequest" 'BEGIN { printf "%.2f", a / b }')"
fi
if [[ ! $perRequest =~ ^[0-9]+$ ]]; then
    fail "no instruction count in run.sh's output"
elif ((perRequest <= budget)); then
    pass "instructions per keep-alive request: $perRequest, budget $budget (bench/budget)"
else
    fail "instructions per keep-alive request: $perRequest, over the budget of $budget (bench/budget)"
fi

# Google Benchmark prints the counter as allocations/request=VALUE, with a unit suffix (u, m, k)
# for values other than 0; one allocation in the whole run is already not 0.
allocations=$(grep -o 'allocations/request=[^ ]*' "$work/cost.md" | cut -d= -f2)
if [ -z "$allocations" ]; then
    fail "no allocation count (is libbenchmark-dev installed?)"
elif [ "$allocations" = 0 ]; then
    pass "heap allocations per keep-alive request: 0, budget 0"
else
    fail "heap allocations per keep-alive request: $allocations, budget 0"
fi

finish
