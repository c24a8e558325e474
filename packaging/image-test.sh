#!/usr/bin/env bash
# Builds the static program and the container image (packaging/build-image.sh), runs the image
# with podman in a private network namespace, without podman's own init, asks it for a rank and a
# welcome over loopback byte for byte, checks its console in podman's log, stops it with
# `podman stop` and checks that SIGTERM ended it with status 143 within 2 s.
# Needs root, podman with runc, and tini; removes the container and the image it made, by name.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1

# A name of its own, so an image or container a user built as rank-sync-server is left alone.
name=rank-sync-server-image-test
binary=build/static/rank-sync-server
port=8085
made_image=0
made_container=0

check_name=image-test
source scripts/checks.sh

# The test runs in a network namespace of its own, so the container's host network is that
# namespace's loopback and the host's port 8085 is not touched.
if [ "${IMAGE_TEST_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || die "must run as root (podman, network namespace)"
    for pair in podman:podman runc:runc tini-static:tini file:file python3:python3 cmake:cmake; do
        command -v "${pair%%:*}" >/dev/null 2>&1 ||
            die "tool missing: ${pair%%:*} (apt-get install ${pair#*:})"
    done
    podman container exists "$name" && die "a container named $name exists (a leftover: podman rm -f $name)"
    podman image exists "$name" && die "an image named $name exists (a leftover: podman rmi $name)"
    unshare -n true 2>/dev/null || die "cannot create a network namespace"
    export IMAGE_TEST_INSIDE=1
    exec unshare -n sh -c 'ip link set lo up && exec bash "$0"' "$top/packaging/image-test.sh"
fi

work=$(mktemp -d /tmp/image-test.XXXXXX)
cleanup() {
    [ "$made_container" = 1 ] && podman rm -f -t 0 "$name" >/dev/null 2>&1
    [ "$made_image" = 1 ] && podman rmi "$name" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the program and the image ----
made_image=1
if bash packaging/build-image.sh "$name" >"$work/image.log" 2>&1; then
    pass "static build and podman build"
else
    cat "$work/image.log"
    die "static build or podman build"
fi
kind=$(file -b "$binary")
[[ $kind == *"statically linked"* ]] && ! ldd "$binary" >/dev/null 2>&1 &&
    pass "$binary is statically linked" || fail "$binary is not static: $kind"
size=$(podman image inspect --format '{{.Size}}' "$name")
echo "image size: $size bytes"
config=$(podman image inspect --format '{{.Config.User}} {{.Config.ExposedPorts}} {{.Config.Entrypoint}}' "$name")
[ "$config" = "65534:65534 map[8085/tcp:{}] [/tini -- /rank-sync-server]" ] &&
    pass "image runs /tini -- /rank-sync-server as 65534:65534 and exposes 8085" || fail "image config: $config"

# ---- run it ----
# No --init: the image's own init (tini) is the container's first process and passes SIGTERM on
# to the program. runc and limits at or below the hard ones are what podman needs on hosts where
# its defaults fail.
nofile=$(ulimit -Hn)
nproc=$(ulimit -Hu)
[ "$nofile" = unlimited ] || [ "$nofile" -gt 20000 ] && nofile=20000
[ "$nproc" = unlimited ] || [ "$nproc" -gt 20000 ] && nproc=20000
made_container=1
if podman run -d --name "$name" --runtime runc --network host \
    --ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc" "$name" >"$work/run.log" 2>&1; then
    pass "podman run"
else
    cat "$work/run.log"
    die "podman run"
fi
for _ in $(seq 100); do
    ss -Htln "sport = :$port" | grep -q . && break
    [ "$(podman inspect --format '{{.State.Running}}' "$name")" = true ] || break
    sleep 0.1
done
ss -Htln "sport = :$port" | grep -q . || { podman logs "$name"; die "the container is not listening on $port"; }
# tini is the first process and the program its child; both run as 65534.
processes=$(podman top "$name" user group pid ppid args |
    awk 'NR > 1 {print $1, $2, ($3 == 1 ? "pid 1" : "ppid " $4), $5}' | sort)
want_processes=$'65534 65534 pid 1 /tini\n65534 65534 ppid 1 /rank-sync-server'
[ "$processes" = "$want_processes" ] && pass "tini is PID 1, the program its child, both as 65534" ||
    fail "processes: $processes"

python3 tests/support/replies.py 127.0.0.1 "$port" rank && pass "GET /get_rank is exact" ||
    fail "GET /get_rank"
python3 tests/support/replies.py 127.0.0.1 "$port" welcome && pass "GC 4006 welcome is exact" ||
    fail "GC 4006 welcome"

# The handlers write their lines before the reply leaves, so they are in the log by now.
podman logs "$name" >"$work/stdout" 2>"$work/stderr"
printf '%s\n' '------------------------------------------' ' Rank Sync Server started on :8085' \
    ' Endpoint: http://YOUR_IP:8085/get_rank' '------------------------------------------' \
    '[LOG] Запрос от игры! IP: 127.0.0.1:PORT' '<<< Отправлено в игру: ранг 18, побед 666' \
    '<<< Отправлен Welcome (4007)' >"$work/want"
if sed -E 's/^(\[LOG\] Запрос от игры! IP: 127\.0\.0\.1:)[0-9]+$/\1PORT/' "$work/stdout" |
    cmp -s - "$work/want"; then
    pass "podman logs: the banner, the query's two lines and the welcome line"
else
    echo "--- podman logs:"
    cat "$work/stdout"
    fail "podman logs"
fi
[ -s "$work/stderr" ] && fail "error log not empty: $(cat "$work/stderr")" || pass "error log empty"

# ---- stop it ----
# podman stop sends SIGTERM and sends SIGKILL only after 10 s (status 137): the init must pass
# SIGTERM on and the program end by it at once.
started=$(date +%s%N)
podman stop --time 10 "$name" >/dev/null
stop_ms=$((($(date +%s%N) - started) / 1000000))
status=$(podman inspect --format '{{.State.ExitCode}}' "$name")
echo "podman stop took $stop_ms ms"
[ "$status" = 143 ] && pass "SIGTERM ends the program (exit code 143)" ||
    fail "exit code '$status' after SIGTERM, want 143"
[ "$stop_ms" -lt 2000 ] && pass "podman stop ended it within 2 s" || fail "podman stop took $stop_ms ms"

finish
