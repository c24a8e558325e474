#!/usr/bin/env bash
# run.sh: measures rank-sync-server beside the floor of the job (bench/floor.cpp)
# and nginx on this machine: throughput, latency and server CPU time per request
# under wrk, server CPU per byte of heads that arrive one byte at a time, idle
# memory per keep-alive connection, and instructions per request under callgrind.
# Prints a markdown summary and writes it to bench/results/latest.md.
#
#   bash bench/run.sh                 # everything, about 10 minutes
#   ROUNDS=3 DURATION=3 bash bench/run.sh
#
# Settings (environment variables, defaults in brackets):
#   ROUNDS [5]        rounds; each round runs every scenario once on every server
#   DURATION [5]      seconds of each measured wrk run
#   WARMUP [1]        seconds of wrk before each measured run (not counted)
#   SERVERS ["ours-a floor nginx ours-b"]   ours-a: console to /dev/null;
#                     ours-b: console to a regular file; floor: the least the job
#                     needs (bench/floor.cpp); nginx: the peer; base: ours as
#                     built elsewhere (BASE_BIN), for before and after in one run
#   SCENARIOS ["ka50 ka1000 close pipe16"]   set but empty: no wrk runs
#   DRIP [1]          drip test: heads that arrive one byte at a time (0 skips it)
#   DRIP_ROUNDS [3]  DRIP_BYTES [150000]
#   IDLE [1]          idle-memory test (0 skips it)
#   IDLE_COUNTS ["10000,19000"]
#   CALLGRIND [1]     instruction counts (0 skips them)
#   CG_REQUESTS [20000]  CG_WARMUP [1000]
#   BUILD [1]         build the release preset first (0 uses the binary as it is)
#   BIN [build/release/rank-sync-server]   BASE_BIN [none]
#   SERVER_CPU [1]  CLIENT_CPU [0]
#   NETNS [1]         measure inside a new network namespace (0: on the host's loopback)
#   OUT [bench/results/latest.md]   KEEP_TMP [0] (1 keeps the temporary directory)
#
# Every process started here is recorded and ended by PID when the script exits;
# all traffic goes to 127.0.0.1; every wait is bounded.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
SERVERS=${SERVERS:-"ours-a floor nginx ours-b"}
SCENARIOS=${SCENARIOS-"ka50 ka1000 close pipe16"}
DRIP=${DRIP:-1}
DRIP_ROUNDS=${DRIP_ROUNDS:-3}
DRIP_BYTES=${DRIP_BYTES:-150000}
IDLE=${IDLE:-1}
IDLE_COUNTS=${IDLE_COUNTS:-10000,19000}
CALLGRIND=${CALLGRIND:-1}
CG_REQUESTS=${CG_REQUESTS:-20000}
CG_WARMUP=${CG_WARMUP:-1000}
BUILD=${BUILD:-1}
BIN=${BIN:-$ROOT/build/release/rank-sync-server}
BASE_BIN=${BASE_BIN:-}
SERVER_CPU=${SERVER_CPU:-1}
CLIENT_CPU=${CLIENT_CPU:-0}
OUT=${OUT:-$BENCH_DIR/results/latest.md}
KEEP_TMP=${KEEP_TMP:-0}
NETNS=${NETNS:-1}

TMP=$(mktemp -d /tmp/rank-bench.XXXXXX)
# shellcheck source=bench/common.sh
source "$BENCH_DIR/common.sh"

for setting in ROUNDS DURATION WARMUP CG_REQUESTS CG_WARMUP SERVER_CPU CLIENT_CPU DRIP_ROUNDS DRIP_BYTES; do
    [[ ${!setting} =~ ^[0-9]+$ ]] || die "$setting must be a whole number, not '${!setting}'"
done
((ROUNDS >= 1 && DURATION >= 1)) || die "ROUNDS and DURATION must be at least 1"

# ---- tools ----

uses_ours() { [[ " $SERVERS " == *" ours-"* ]]; }
uses_nginx() { [[ " $SERVERS " == *" nginx "* ]]; }
uses_floor() { [[ " $SERVERS " == *" floor "* ]]; }
uses_base() { [[ " $SERVERS " == *" base "* ]]; }

[[ -n $SCENARIOS ]] && need wrk wrk
need taskset util-linux
need prlimit util-linux
need python3 python3
uses_nginx && need nginx nginx-light nginx
[[ $CALLGRIND == 1 ]] && need valgrind valgrind
[[ $NETNS == 1 ]] && need unshare util-linux && need ip iproute2
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

raise_open_files
if [[ $IDLE == 1 ]]; then
    max_idle=${IDLE_COUNTS##*,}
    if ((max_idle + 100 > NOFILE)); then
        say "open-files hard limit $NOFILE is too low for $max_idle idle connections; idle test skipped"
        IDLE=0
    fi
fi

if uses_ours && [[ $BUILD == 1 ]]; then
    build_release
    say "building the microbenchmarks (Google Benchmark)"
    if ! (cd "$ROOT" && cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DWITH_BENCHMARKS=ON && cmake --build build/bench) \
        >"$TMP/bench-build.log" 2>&1; then
        tail -30 "$TMP/bench-build.log" >&2
        say "microbenchmarks not built (is libbenchmark-dev installed?); going on without them"
    fi
fi
uses_floor && build_floor
if uses_ours; then
    [[ -x $BIN ]] || die "no server binary at $BIN"
fi
if uses_base; then
    [[ -n $BASE_BIN && -x $BASE_BIN ]] || die "SERVERS names base, but BASE_BIN is no program: '$BASE_BIN'"
fi

# The measurements run in a network namespace of their own (NETNS=1).
enter_netns "${BASH_SOURCE[0]}"

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
RAW=$TMP/raw.txt
: >"$RAW"
CLK_TCK=$(getconf CLK_TCK)

# ---- starting and stopping servers ----

SERVER_PID=   # the process to signal: our server, nginx's master, or valgrind
MEASURE_PID=  # the process whose CPU time and memory are read: ours, or nginx's worker
PORT=

# start_server NAME [WRAPPER...]: NAME is ours-a, ours-b, base, floor, nginx or
# nginx-single (master_process off); the wrapper (valgrind) goes between taskset
# and the server.
start_server() {
    local name=$1
    shift
    case $name in
    ours-a | ours-b | base)
        local console=/dev/null program=$BIN
        [[ $name == ours-b ]] && console=$TMP/console-b.log
        [[ $name == base ]] && program=$BASE_BIN
        PORT=$OURS_PORT
        wait_port_free "$PORT"
        prlimit --nofile="$NOFILE:$NOFILE" taskset -c "$SERVER_CPU" "$@" "$program" \
            >"$console" 2>>"$TMP/ours-stderr.log" &
        ;;
    floor)
        PORT=$FLOOR_PORT
        wait_port_free "$PORT"
        prlimit --nofile="$NOFILE:$NOFILE" taskset -c "$SERVER_CPU" "$@" "$FLOOR_BIN" "$PORT" \
            >/dev/null 2>>"$TMP/floor-stderr.log" &
        ;;
    nginx | nginx-single)
        local mode=on
        [[ $name == nginx-single ]] && mode=off
        PORT=$NGINX_PORT
        wait_port_free "$PORT"
        prlimit --nofile="$NOFILE:$NOFILE" taskset -c "$SERVER_CPU" "$@" "$NGINX" \
            -p "$TMP/nginx/" -c "$TMP/nginx/nginx-$mode.conf" -e "$TMP/nginx/startup-$mode.log" \
            >/dev/null 2>>"$TMP/nginx/stderr.log" &
        ;;
    *) die "unknown server $name" ;;
    esac
    SERVER_PID=$!
    track "$SERVER_PID"
    MEASURE_PID=$SERVER_PID
    if (($# > 0)); then wait_port_open "$PORT" "$SERVER_PID" 120; else wait_port_open "$PORT" "$SERVER_PID" 10; fi
    # With master_process on, requests are served by the one worker process.
    if [[ $name == nginx ]]; then
        children_of "$SERVER_PID" 1
        MEASURE_PID=${CHILDREN[0]}
    fi
}

stop_server() {
    local grace=${1:-10} worker=$MEASURE_PID
    stop_pid "$SERVER_PID" "$grace"
    [[ $worker != "$SERVER_PID" ]] && stop_pid "$worker" 5
    SERVER_PID="" MEASURE_PID=""
}

# ---- wrk runs ----

scenario_conns() { if [[ $1 == ka1000 ]]; then echo 1000; else echo 50; fi; }
scenario_depth() { if [[ $1 == pipe16 ]]; then echo 16; else echo 1; fi; }
for scenario in $SCENARIOS; do
    case $scenario in ka50 | ka1000 | close | pipe16) ;; *) die "unknown scenario $scenario" ;; esac
done

# run_wrk SCENARIO SECONDS OUTFILE: one wrk run against $PORT, pinned to CLIENT_CPU.
run_wrk() {
    local scenario=$1 seconds=$2 out=$3 pid
    local args=(-t1 -c"$(scenario_conns "$scenario")" -d"${seconds}s" --timeout 10s)
    case $scenario in
    ka50 | ka1000) args+=(-s "$BENCH_DIR/report.lua") ;;
    close) args+=(-H "Connection: close" -s "$BENCH_DIR/report.lua") ;;
    pipe16) args+=(-s "$BENCH_DIR/pipeline.lua") ;;
    esac
    timeout -k 5 $((seconds + 60)) taskset -c "$CLIENT_CPU" wrk "${args[@]}" \
        "http://127.0.0.1:$PORT/get_rank" >"$out" 2>&1 &
    pid=$!
    track "$pid"
    if ! wait "$pid"; then
        cat "$out" >&2
        die "wrk failed ($scenario on port $PORT)"
    fi
    grep -q '^BENCH ' "$out" || die "wrk printed no result line: $(cat "$out")"
}

# ---- 1. throughput, latency and CPU per request ----

read -r -a server_list <<<"$SERVERS"
read -r -a scenario_list <<<"$SCENARIOS"
for server in "${server_list[@]}"; do
    case $server in ours-a | ours-b | base | floor | nginx) ;; *) die "unknown server $server" ;; esac
done
uses_nginx && nginx_conf on on 1 off >/dev/null
[[ $CALLGRIND == 1 ]] && uses_nginx && nginx_conf off off 1 off >/dev/null

SECONDS=0
count=${#server_list[@]}
((${#scenario_list[@]} > 0)) && say "throughput: $ROUNDS rounds x ${#scenario_list[@]} scenarios x $count servers, ${DURATION}s each"
for ((round = 1; round <= ROUNDS; round++)); do
    for scenario in "${scenario_list[@]}"; do
        # Each round starts with the next server, so no server always runs first.
        for ((k = 0; k < count; k++)); do
            server=${server_list[(k + round - 1) % count]}
            start_server "$server"
            if ((WARMUP > 0)); then run_wrk "$scenario" "$WARMUP" "$TMP/warmup.out"; fi
            before=$(cpu_ticks "$MEASURE_PID")
            run_wrk "$scenario" "$DURATION" "$TMP/wrk.out"
            after=$(cpu_ticks "$MEASURE_PID")
            stop_server
            result=$(grep -m1 '^BENCH ' "$TMP/wrk.out")
            echo "run round=$round scenario=$scenario server=$server conns=$(scenario_conns "$scenario") depth=$(scenario_depth "$scenario") cpu_ticks=$((after - before)) clk_tck=$CLK_TCK ${result#BENCH }" >>"$RAW"
            say "round $round/$ROUNDS $scenario $server: $(python3 "$BENCH_DIR/report.py" --line "$(tail -1 "$RAW")")"
        done
    done
done
((${#scenario_list[@]} > 0)) && say "throughput done in ${SECONDS}s"

# ---- 2. heads that arrive one byte at a time ----

# Server CPU per byte when 50 peers each hold a 900 KiB head that has not ended and then
# send one byte at a time: continuing one long unfinished line, or short lines.
if [[ $DRIP == 1 ]]; then
    for ((round = 1; round <= DRIP_ROUNDS; round++)); do
        for server in "${server_list[@]}"; do
            [[ $server == ours-a || $server == base ]] || continue
            label=$server
            [[ $server == ours-a ]] && label=ours
            for shape in short long; do
                start_server "$server"
                timeout 300 taskset -c "$CLIENT_CPU" python3 "$BENCH_DIR/drip.py" --port "$PORT" \
                    --pid "$MEASURE_PID" --shape "$shape" --bytes "$DRIP_BYTES" >"$TMP/drip.out" &
                pid=$!
                track "$pid"
                wait "$pid" || die "drip client failed against $server ($shape)"
                stop_server
                sed -e "s/^DRIP /drip server=$label round=$round /" "$TMP/drip.out" >>"$RAW"
                say "drip round $round/$DRIP_ROUNDS $label $shape: $(cat "$TMP/drip.out")"
            done
        done
    done
fi

# ---- 3. idle memory per keep-alive connection ----

if [[ $IDLE == 1 ]]; then
    for server in "${server_list[@]}"; do
        # The console target changes nothing when idle; the floor keeps nothing per connection
        # worth comparing, and the earlier build is measured where it is run alone.
        [[ $server == ours-b || $server == floor || $server == base ]] && continue
        label=$server
        [[ $server == ours-a ]] && label=ours
        say "idle connections: $label"
        start_server "$server"
        python3 "$BENCH_DIR/keepalive_client.py" "$PORT" 1 || die "$server answers wrongly"
        timeout 300 taskset -c "$CLIENT_CPU" python3 "$BENCH_DIR/idle_conns.py" --port "$PORT" \
            --pid "$MEASURE_PID" --counts "$IDLE_COUNTS" >"$TMP/idle.out" &
        pid=$!
        track "$pid"
        wait "$pid" || die "idle client failed against $server"
        stop_server
        sed -e "s/^IDLE /idle server=$label /" "$TMP/idle.out" >>"$RAW"
        cat "$TMP/idle.out" >&2
    done
fi

# ---- 4. instructions per request under callgrind ----

# callgrind_ir SERVER REQUESTS: starts SERVER under callgrind, sends CG_WARMUP+REQUESTS
# (or nothing when REQUESTS is "none") over one connection, ends it with SIGTERM and
# sets CG_IR to the total instruction count of the profile valgrind writes on the way out.
callgrind_ir() {
    local server=$1 requests=$2 file n pid
    file=$TMP/callgrind/$server-$requests.out
    mkdir -p "$TMP/callgrind"
    start_server "$server" valgrind --tool=callgrind --trace-children=no \
        --callgrind-out-file="$file" --log-file="$file.log"
    if [[ $requests != none ]]; then
        n=$((CG_WARMUP + requests))
        timeout 900 python3 "$BENCH_DIR/keepalive_client.py" "$PORT" "$n" --timeout 120 &
        pid=$!
        track "$pid"
        wait "$pid" || die "callgrind client failed against $server"
    fi
    # Our server ends by SIGTERM's default action; valgrind still runs the tool's
    # exit code and writes the profile. nginx exits on SIGTERM by itself.
    stop_server 120
    [[ -s $file ]] || die "callgrind wrote no profile for $server ($requests); see $file.log"
    CG_IR=$(awk '/^totals:/ { print $2; exit }' "$file")
    [[ $CG_IR =~ ^[0-9]+$ ]] || die "no totals line in $file"
}

if [[ $CALLGRIND == 1 ]]; then
    for server in "${server_list[@]}"; do
        [[ $server == ours-b ]] && continue
        label=$server cg_server=$server
        [[ $server == ours-a ]] && label=ours
        [[ $server == nginx ]] && cg_server=nginx-single
        say "callgrind: $label (start-up only; $CG_WARMUP warm-up requests; warm-up and $CG_REQUESTS more)"
        callgrind_ir "$cg_server" none
        ir_none=$CG_IR
        callgrind_ir "$cg_server" 0
        ir_warm=$CG_IR
        callgrind_ir "$cg_server" "$CG_REQUESTS"
        ir_full=$CG_IR
        echo "cg server=$label warmup=$CG_WARMUP requests=$CG_REQUESTS ir_none=$ir_none ir_warm=$ir_warm ir_full=$ir_full" >>"$RAW"
        say "callgrind $label: $(((ir_full - ir_warm) / CG_REQUESTS)) Ir per request"
    done
fi

# ---- summary ----

{
    echo "meta date $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "meta nproc $(nproc)"
    echo "meta cpu $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "meta kernel $(uname -r)"
    echo "meta load $LOAD_AT_START"
    echo "meta commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD -- 2>/dev/null || echo ' (with uncommitted changes)')"
    [[ -n $SCENARIOS ]] && echo "meta wrk $(wrk -v 2>&1 | head -1 | cut -d' ' -f2)"
    uses_nginx && echo "meta nginx $("$NGINX" -v 2>&1 | sed 's#.*/##')"
    [[ $CALLGRIND == 1 ]] && echo "meta valgrind $(valgrind --version | sed 's/^valgrind-//')"
    echo "meta settings $ROUNDS rounds, ${DURATION}s per run after ${WARMUP}s warm-up; servers on CPU $SERVER_CPU, wrk (1 thread) on CPU $CLIENT_CPU; open-files limit $NOFILE; $([[ -n ${RANK_BENCH_NETNS:-} ]] && echo "loopback of a private network namespace" || echo "host loopback")"
} >>"$RAW"

mkdir -p "$(dirname "$OUT")"
python3 "$BENCH_DIR/report.py" --raw "$RAW" --out "$OUT"
# ---- 5. microbenchmarks: the per-request path without sockets, allocations per request ----
MICRO=$ROOT/build/bench/bench/request_bench
if uses_ours && [[ -x $MICRO ]]; then
    say "microbenchmarks"
    {
        echo
        echo "## Microbenchmarks"
        echo
        echo "Google Benchmark on CPU $SERVER_CPU: reading a head and routing plus completing a reply"
        echo "without sockets; heap allocations per keep-alive request through the real front."
        echo
        echo '```'
        taskset -c "$SERVER_CPU" "$MICRO" 2>/dev/null | sed -n '/^Benchmark/,$p'
        echo '```'
    } >>"$OUT"
fi
cp "$RAW" "${OUT%.md}.raw"
say "summary written to $OUT (raw figures in ${OUT%.md}.raw)"
