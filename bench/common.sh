# shellcheck shell=bash
# common.sh: what bench/run.sh (one core) and bench/scaling.sh (many cores) share, sourced by
# both: the record of processes they start and the ending of them by PID, tools from apt, the
# builds, the network namespace, ports, CPU time and the peer's configuration. The caller sets
# BENCH_DIR, ROOT, TMP (its temporary directory), KEEP_TMP, BUILD and NETNS first.

# shellcheck disable=SC2034 # the sourcing scripts start ours and the floor on these
readonly OURS_PORT=8085 FLOOR_PORT=8087
readonly NGINX_PORT=8086
# nginx keeps opening connections past 15/16 of worker_connections only by
# closing idle ones, so the table is sized well above the 19,000 idle clients.
readonly NGINX_WORKER_CONNECTIONS=32768
FLOOR_BIN=$ROOT/build/floor/floor-server

say() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { say "error: $*"; exit 1; }

# ---- processes the script starts, ended by PID on exit ----

STARTED=()  # "pid:start-time" of every process started here

# Prints a process's start time (field 22 of /proc/PID/stat), which tells a
# process from a later one that reuses its PID; fails for a gone or zombie one.
proc_start() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    # shellcheck disable=SC2086
    set -- $stat
    [[ $1 != Z ]] || return 1
    echo "${20}"
}

track() {
    local start
    start=$(proc_start "$1") || return 0
    STARTED+=("$1:$start")
}

is_alive() { [[ "$(proc_start "$1" 2>/dev/null)" == "$2" ]]; }

# Ends one recorded process: SIGTERM, up to 'grace' seconds, then SIGKILL.
end_process() {
    local pid=$1 start=$2 grace=${3:-10} i
    is_alive "$pid" "$start" || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < grace * 10; i++)); do
        is_alive "$pid" "$start" || break
        sleep 0.1
    done
    if is_alive "$pid" "$start"; then
        say "pid $pid ignored SIGTERM for ${grace}s; sending SIGKILL"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# Ends a process started here, by PID, if it is still the one recorded.
stop_pid() {
    local pid=$1 grace=${2:-10} entry
    for entry in "${STARTED[@]}"; do
        [[ ${entry%%:*} == "$pid" ]] && end_process "$pid" "${entry#*:}" "$grace"
    done
    return 0
}

cleanup() {
    local entry
    trap - EXIT INT TERM
    for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
        entry=${STARTED[i]}
        end_process "${entry%%:*}" "${entry#*:}" 5
    done
    if [[ $KEEP_TMP == 1 ]]; then
        say "temporary files kept in $TMP"
    else
        rm -rf "$TMP"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# children_of PID COUNT: waits up to 10 s until PID has COUNT children, records them and sets
# CHILDREN to their PIDs.
CHILDREN=()
children_of() {
    local parent=$1 count=$2 i
    for ((i = 0; i < 100; i++)); do
        read -r -a CHILDREN <<<"$(ps -o pid= --ppid "$parent" | tr '\n' ' ')"
        ((${#CHILDREN[@]} >= count)) && break
        sleep 0.1
    done
    ((${#CHILDREN[@]} >= count)) || die "process $parent started ${#CHILDREN[@]} children, not $count"
    for i in "${CHILDREN[@]}"; do track "$i"; done
}

# ---- tools ----

APT_UPDATED=0
need() {  # need COMMAND PACKAGE...: installs the first package that provides COMMAND
    local cmd=$1 pkg
    shift
    command -v "$cmd" >/dev/null 2>&1 && return 0
    [[ -x /usr/sbin/$cmd ]] && return 0
    [[ $(id -u) == 0 ]] || die "$cmd is missing; install it with: sudo apt-get install $1"
    if [[ $APT_UPDATED == 0 ]]; then
        say "apt-get update"
        apt-get update -qq -o DPkg::Lock::Timeout=300 >/dev/null
        APT_UPDATED=1
    fi
    for pkg in "$@"; do
        say "installing $pkg"
        if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
            "$pkg" >"$TMP/apt.log" 2>&1; then
            return 0
        fi
    done
    tail -5 "$TMP/apt.log" >&2
    die "could not install $cmd"
}

# The shell and everything it starts get the hard limit of open files, up to 20,000:
# 1,000 wrk connections and 19,000 idle ones need it. Sets NOFILE.
raise_open_files() {
    NOFILE=$(ulimit -Hn)
    [[ $NOFILE == unlimited ]] && NOFILE=1048576
    ((NOFILE > 20000)) && NOFILE=20000
    ulimit -n "$NOFILE"
}

# ---- builds ----

build_release() {
    say "building the release preset"
    if ! (cd "$ROOT" && cmake --preset release && cmake --build --preset release) \
        >"$TMP/build.log" 2>&1; then
        tail -30 "$TMP/build.log" >&2
        die "release build failed"
    fi
}

# The floor is rebuilt with BUILD=1 and whenever its binary is missing.
build_floor() {
    [[ $BUILD == 1 || ! -x $FLOOR_BIN ]] || return 0
    say "building the floor server"
    mkdir -p "$(dirname "$FLOOR_BIN")"
    g++ -O2 -std=c++20 -Wall -Wextra -Werror -o "$FLOOR_BIN" "$BENCH_DIR/floor.cpp" ||
        die "the floor server did not build"
}

# ---- the network namespace ----

# enter_netns SCRIPT ARG...: with NETNS=1, runs SCRIPT again with ARGs inside a new network
# namespace, where port 8085 is free even while tests or another copy of the server hold it on
# the host; its loopback behaves as the host's. Tools are installed and the servers built before,
# since the namespace has no way out. Inside, brings its loopback up and returns.
enter_netns() {
    local script=$1
    shift
    if [[ $NETNS == 1 && -z ${RANK_BENCH_NETNS:-} ]]; then
        [[ $(id -u) == 0 ]] || die "NETNS=1 needs root; NETNS=0 uses the host's loopback"
        rm -rf "$TMP"
        trap - EXIT INT TERM
        say "entering a new network namespace"
        exec unshare --net -- env RANK_BENCH_NETNS=1 BUILD=0 bash "$script" "$@"
    fi
    if [[ -n ${RANK_BENCH_NETNS:-} ]]; then
        ip link set lo up || die "cannot bring up loopback in the new network namespace"
    fi
}

# ---- ports and CPU time ----

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_port_free() {
    local i
    for ((i = 0; i < 300; i++)); do
        port_open "$1" || return 0
        sleep 0.1
    done
    die "port $1 is still taken after 30s by a process this script did not start (tests running?)"
}

# wait_port_open PORT PID SECONDS: waits until PORT accepts connections while PID lives.
wait_port_open() {
    local port=$1 pid=$2 limit=$3 i
    for ((i = 0; i < limit * 10; i++)); do
        port_open "$port" && return 0
        proc_start "$pid" >/dev/null || die "server (pid $pid) exited during start-up; see $TMP"
        sleep 0.1
    done
    die "server (pid $pid) did not open port $port within ${limit}s"
}

# Prints utime+stime, in clock ticks, of whole processes (all their threads), added up.
cpu_ticks() {
    local stat pid total=0
    for pid in "$@"; do
        stat=$(cat "/proc/$pid/stat") || die "process $pid is gone"
        stat=${stat##*) }
        # shellcheck disable=SC2086
        set -- $stat
        total=$((total + ${12} + ${13}))
    done
    echo "$total"
}

# nginx_conf NAME MASTER WORKERS ACCESS_LOG: writes the peer's configuration to
# $TMP/nginx/nginx-NAME.conf and prints its path: MASTER (on or off) for master_process, WORKERS
# worker processes, ACCESS_LOG a file or "off".
nginx_conf() {
    local name=$1 master=$2 workers=$3 access_log=$4 conf=$TMP/nginx/nginx-$1.conf
    mkdir -p "$TMP/nginx"
    sed -e "s#@PREFIX@#$TMP/nginx#g" -e "s#@MASTER_PROCESS@#$master#g" -e "s#@NAME@#$name#g" \
        -e "s#@WORKER_PROCESSES@#$workers#g" -e "s#@ACCESS_LOG@#$access_log#g" \
        -e "s#@NOFILE@#$NOFILE#g" -e "s#@WORKER_CONNECTIONS@#$NGINX_WORKER_CONNECTIONS#g" \
        -e "s#@PORT@#$NGINX_PORT#g" "$BENCH_DIR/nginx.conf.in" >"$conf"
    "$NGINX" -t -q -p "$TMP/nginx/" -c "$conf" -e "$TMP/nginx/startup-$name.log" 2>/dev/null ||
        die "nginx rejects $conf: $(cat "$TMP/nginx/startup-$name.log")"
    echo "$conf"
}
