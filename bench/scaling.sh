#!/usr/bin/env bash
# scaling.sh: the many-core mode of the benchmark. For each core count N it runs our server, the
# floor of the job forked into N copies (bench/floor.cpp) and nginx with N workers, each on the
# first N CPUs of this script's affinity, with wrk (2N threads, 50 connections per server core)
# on the CPUs after them, and measures requests per second, the server's CPU time per request
# (all its threads and processes), wrk's 99th percentile and its timeouts. Every server writes
# its console (nginx its access log) to a regular file on tmpfs. Writes a markdown summary
# (bench/results/scaling-latest.md) and its plot beside it (.png).
#
#   bash bench/scaling.sh [OURS [BEFORE]]
#       OURS    our server's binary [build/release/rank-sync-server, built first]
#       BEFORE  an earlier build, measured beside it as "before" in the same rounds
#
# Settings (environment variables, defaults in brackets):
#   ROUNDS [5]        rounds; each runs every core count, scenario and server once
#   DURATION [6]      seconds of each measured wrk run
#   WARMUP [1]        seconds of wrk before each measured run (not counted)
#   CORES ["1 2 4 M"] server core counts; M is half the CPUs of the affinity, rounded down,
#                     and no count may exceed it, since wrk needs at least as many
#   SCENARIOS ["ka pipe16 close"]   keep-alive; 16 pipelined per write; a new connection each
#   SERVERS ["ours floor nginx", then before when BEFORE is given]   turn order
#   OUT [bench/results/scaling-latest.md]   NOTE [none]: a line under the summary's title
#   BUILD [1]  NETNS [1]  KEEP_TMP [0]   as in run.sh
#
# Every process started here is recorded and ended by PID when the script exits;
# all traffic goes to 127.0.0.1; every wait is bounded.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-6}
WARMUP=${WARMUP:-1}
CORES=${CORES:-}
SCENARIOS=${SCENARIOS:-"ka pipe16 close"}
OUT=${OUT:-$BENCH_DIR/results/scaling-latest.md}
NOTE=${NOTE:-}
BUILD=${BUILD:-1}
NETNS=${NETNS:-1}
KEEP_TMP=${KEEP_TMP:-0}
OURS_BIN=${1:-}
BEFORE_BIN=${2:-}
SERVERS=${SERVERS:-"ours floor nginx${BEFORE_BIN:+ before}"}

# The consoles and access logs go to regular files in this directory, so it is on tmpfs.
TMP=$(mktemp -d /dev/shm/rank-scaling.XXXXXX)
# shellcheck source=bench/common.sh
source "$BENCH_DIR/common.sh"
[[ $(stat -f -c %T "$TMP") == tmpfs ]] || die "/dev/shm is not tmpfs"

for setting in ROUNDS DURATION WARMUP; do
    [[ ${!setting} =~ ^[0-9]+$ ]] || die "$setting must be a whole number, not '${!setting}'"
done
((ROUNDS >= 1 && DURATION >= 1)) || die "ROUNDS and DURATION must be at least 1"
read -r -a server_list <<<"$SERVERS"
read -r -a scenario_list <<<"$SCENARIOS"
for server in "${server_list[@]}"; do
    case $server in ours | before | floor | nginx) ;; *) die "unknown server $server" ;; esac
done
for scenario in "${scenario_list[@]}"; do
    case $scenario in ka | pipe16 | close) ;; *) die "unknown scenario $scenario" ;; esac
done
[[ " $SERVERS " != *" before "* || -n $BEFORE_BIN ]] || die "SERVERS names before, but no BEFORE binary is given"

# ---- CPUs: the servers on the first N of the affinity, wrk on the rest ----

mapfile -t CPUS < <(awk '/^Cpus_allowed_list/ {
    n = split($2, parts, ",")
    for (i = 1; i <= n; i++) {
        split(parts[i], range, "-")
        last = range[2] == "" ? range[1] : range[2]
        for (cpu = range[1]; cpu <= last; cpu++) print cpu
    } }' /proc/self/status)
max_cores=$((${#CPUS[@]} / 2))
((max_cores >= 1)) || die "needs at least 2 CPUs, one for the server and one for wrk"
if [[ -z $CORES ]]; then
    for count in 1 2 4 "$max_cores"; do
        if ((count <= max_cores)) && [[ " $CORES " != *" $count "* ]]; then CORES+="${CORES:+ }$count"; fi
    done
fi
read -r -a core_list <<<"$CORES"
for count in "${core_list[@]}"; do
    if [[ ! $count =~ ^[0-9]+$ ]] || ((count < 1 || count > max_cores)); then
        die "core count '$count' is not between 1 and $max_cores (half of the ${#CPUS[@]} CPUs)"
    fi
done

# cpu_list FIRST COUNT: COUNT CPUs of the affinity from the FIRST-th on, comma-separated.
cpu_list() {
    local IFS=,
    echo "${CPUS[*]:$1:$2}"
}

# ---- tools and builds ----

need wrk wrk
need taskset util-linux
need prlimit util-linux
need python3 python3
need gnuplot gnuplot-nox
[[ " $SERVERS " == *" nginx "* ]] && need nginx nginx-light nginx
[[ $NETNS == 1 ]] && need unshare util-linux && need ip iproute2
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
raise_open_files

if [[ -z $OURS_BIN ]]; then
    OURS_BIN=$ROOT/build/release/rank-sync-server
    [[ $BUILD == 1 ]] && build_release
fi
[[ " $SERVERS " == *" floor "* ]] && build_floor
for program in "$OURS_BIN" ${BEFORE_BIN:+"$BEFORE_BIN"}; do
    [[ -x $program ]] || die "no server binary at '$program'"
done
OURS_BIN=$(realpath "$OURS_BIN")
[[ -n $BEFORE_BIN ]] && BEFORE_BIN=$(realpath "$BEFORE_BIN")

enter_netns "${BASH_SOURCE[0]}" "$OURS_BIN" ${BEFORE_BIN:+"$BEFORE_BIN"}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
RAW=$TMP/raw.txt
: >"$RAW"
CLK_TCK=$(getconf CLK_TCK)
LOG=$TMP/console.log  # the console or access log of the server running now

# ---- starting and stopping servers ----

SERVER_PIDS=()  # the server's processes: the first is the one started, then its children
PORT=

# start_server NAME CORES: starts NAME on the first CORES CPUs, its console or access log in $LOG.
start_server() {
    local name=$1 cores=$2 cpus program=$OURS_BIN pid children=0
    cpus=$(cpu_list 0 "$cores")
    case $name in
    ours | before)
        [[ $name == before ]] && program=$BEFORE_BIN
        PORT=$OURS_PORT
        wait_port_free "$PORT"
        prlimit --nofile="$NOFILE:$NOFILE" taskset -c "$cpus" "$program" \
            >"$LOG" 2>>"$TMP/ours-stderr.log" &
        ;;
    floor)
        PORT=$FLOOR_PORT
        children=$((cores - 1))
        wait_port_free "$PORT"
        prlimit --nofile="$NOFILE:$NOFILE" taskset -c "$cpus" "$FLOOR_BIN" "$PORT" "$cores" \
            >"$LOG" 2>>"$TMP/floor-stderr.log" &
        ;;
    nginx)
        PORT=$NGINX_PORT
        children=$cores
        wait_port_free "$PORT"
        prlimit --nofile="$NOFILE:$NOFILE" taskset -c "$cpus" "$NGINX" -p "$TMP/nginx/" \
            -c "$TMP/nginx/nginx-$cores.conf" -e "$TMP/nginx/startup-$cores.log" \
            >/dev/null 2>>"$TMP/nginx/stderr.log" &
        ;;
    esac
    pid=$!
    track "$pid"
    wait_port_open "$PORT" "$pid" 10
    children_of "$pid" "$children"
    SERVER_PIDS=("$pid" "${CHILDREN[@]}")
}

# Ends the server, the process started first (nginx's master ends its workers itself), and
# removes its log.
stop_server() {
    local pid
    for pid in "${SERVER_PIDS[@]}"; do stop_pid "$pid" 10; done
    SERVER_PIDS=()
    rm -f "$LOG"
}

# ---- wrk runs ----

# run_wrk SCENARIO CORES SECONDS OUTFILE: one wrk run against $PORT on the CPUs after the server's.
run_wrk() {
    local scenario=$1 cores=$2 seconds=$3 out=$4 pid
    local args=(-t$((2 * cores)) -c$((50 * cores)) -d"${seconds}s" --timeout 10s --latency)
    case $scenario in
    ka) args+=(-s "$BENCH_DIR/report.lua") ;;
    close) args+=(-H "Connection: close" -s "$BENCH_DIR/report.lua") ;;
    pipe16) args+=(-s "$BENCH_DIR/pipeline.lua") ;;
    esac
    timeout -k 5 $((seconds + 60)) taskset -c "$(cpu_list "$cores" "${#CPUS[@]}")" wrk "${args[@]}" \
        "http://127.0.0.1:$PORT/get_rank" >"$out" 2>&1 &
    pid=$!
    track "$pid"
    if ! wait "$pid"; then
        cat "$out" >&2
        die "wrk failed ($scenario, $cores cores, port $PORT)"
    fi
    grep -q '^BENCH ' "$out" || die "wrk printed no result line: $(cat "$out")"
}

# Requests wrk completed, from its result line in OUTFILE.
wrk_requests() { grep -m1 -o 'requests=[0-9]*' "$1" | cut -d= -f2; }

if [[ " $SERVERS " == *" nginx "* ]]; then
    for cores in "${core_list[@]}"; do nginx_conf "$cores" on "$cores" "$LOG" >/dev/null; done
fi

# ---- rounds ----

# A run takes its warm-up and measured seconds and about half a second to start and stop a server.
count=${#server_list[@]}
runs=$((ROUNDS * ${#core_list[@]} * ${#scenario_list[@]} * count))
say "$ROUNDS rounds x cores ($CORES) x ${#scenario_list[@]} scenarios x $count servers:" \
    "$runs runs of ${WARMUP}+${DURATION}s, about $(((runs * (2 * (WARMUP + DURATION) + 1) / 2 + 59) / 60)) minutes"
SECONDS=0
turn=0
for ((round = 1; round <= ROUNDS; round++)); do
    for cores in "${core_list[@]}"; do
        for scenario in "${scenario_list[@]}"; do
            # Each group of runs starts with the next server, so none always runs first.
            for ((k = 0; k < count; k++)); do
                server=${server_list[(k + turn) % count]}
                start_server "$server" "$cores"
                warmup_requests=0
                if ((WARMUP > 0)); then
                    run_wrk "$scenario" "$cores" "$WARMUP" "$TMP/warmup.out"
                    warmup_requests=$(wrk_requests "$TMP/warmup.out")
                fi
                before=$(cpu_ticks "${SERVER_PIDS[@]}")
                run_wrk "$scenario" "$cores" "$DURATION" "$TMP/wrk.out"
                after=$(cpu_ticks "${SERVER_PIDS[@]}")
                log_bytes=$(stat -c %s "$LOG")
                stop_server
                result=$(grep -m1 '^BENCH ' "$TMP/wrk.out")
                depth=1
                [[ $scenario == pipe16 ]] && depth=16
                echo "run round=$round cores=$cores scenario=$scenario server=$server conns=$((50 * cores)) depth=$depth cpu_ticks=$((after - before)) clk_tck=$CLK_TCK warmup_requests=$warmup_requests log_bytes=$log_bytes ${result#BENCH }" >>"$RAW"
                say "round $round/$ROUNDS, $cores cores, $scenario, $server: $(python3 "$BENCH_DIR/report.py" --line "$(tail -1 "$RAW")")"
            done
            turn=$((turn + 1))
        done
    done
done
say "rounds done in ${SECONDS}s"

# ---- summary and plot ----

# sha256 of a binary, its first 12 digits, so a summary says which build ran.
digest() { sha256sum "$1" | cut -c1-12; }
{
    echo "meta date $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "meta commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD -- 2>/dev/null || echo ' (with uncommitted changes)')"
    echo "meta ours $OURS_BIN (sha256 $(digest "$OURS_BIN"))"
    [[ -n $BEFORE_BIN ]] && echo "meta before $BEFORE_BIN (sha256 $(digest "$BEFORE_BIN"))"
    echo "meta nproc $(nproc)"
    echo "meta cpu $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "meta kernel $(uname -r)"
    echo "meta load $LOAD_AT_START"
    echo "meta wrk $(wrk -v 2>&1 | head -1 | cut -d' ' -f2)"
    [[ " $SERVERS " == *" nginx "* ]] && echo "meta nginx $("$NGINX" -v 2>&1 | sed 's#.*/##')"
    echo "meta settings $ROUNDS rounds, ${DURATION}s per run after ${WARMUP}s warm-up; server on CPUs $(cpu_list 0 1)..N-1 of $(cpu_list 0 "${#CPUS[@]}"), wrk (2N threads, 50N connections) on the rest; consoles and access log in files on tmpfs; $([[ -n ${RANK_BENCH_NETNS:-} ]] && echo "loopback of a private network namespace" || echo "host loopback")"
    [[ -n $NOTE ]] && echo "meta note $NOTE"
} >>"$RAW"

mkdir -p "$(dirname "$OUT")"
python3 "$BENCH_DIR/report-scaling.py" --raw "$RAW" --out "$OUT"
cp "$RAW" "${OUT%.md}.raw"
python3 "$BENCH_DIR/plot-scaling.py" "$OUT" "${OUT%.md}.png"
say "summary written to $OUT (raw figures in ${OUT%.md}.raw, plot in ${OUT%.md}.png)"
