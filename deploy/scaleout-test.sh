#!/usr/bin/env bash
# Two copies of the release build, each in a network namespace of its own (each owns port 8085
# there) joined to the root namespace by a veth pair on a private /30, behind HAProxy
# (deploy/haproxy.cfg) on loopback. Sends a bounded number of rank queries through the balancer,
# checks every reply byte for byte, and counts from each copy's console how many it served. Then
# one source holds as many connections as the balancer allows it: one more is refused and logged,
# while another source is still served.
# Needs root and network namespaces; where they cannot be made it prints SKIP and exits 0.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1

requests=200
lb_port=18085
server=$top/build/release/rank-sync-server
names=(rs-a rs-b)
host_ifs=(rs-a-host rs-b-host)
ns_ifs=(rs-a-ns rs-b-ns)
host_ips=(10.208.85.1 10.208.85.5)
ns_ips=(10.208.85.2 10.208.85.6)
work=$(mktemp -d /tmp/scaleout-test.XXXXXX)
pids=()
made_links=()
made_ns=()

check_name=scaleout-test
source scripts/checks.sh
source scripts/apt.sh
skip() {
    echo "SKIP: $*"
    exit 0
}

# Stops what this run started, by PID, then deletes its veth pairs and namespaces. The pairs go
# first and explicitly: a deleted namespace takes its pair along only later, in the background.
cleanup() {
    local pid link ns
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    for link in "${made_links[@]}"; do
        ip link del "$link" 2>/dev/null
    done
    for ns in "${made_ns[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

listening() { ss -Htln "sport = :$1" | grep -q .; }
listening_in() { ip netns exec "$1" ss -Htln "sport = :$2" | grep -q .; }

# ---- tools and permissions ----
[ "$(id -u)" = 0 ] || skip "network namespaces need root"

mapfile -t need < <(packages_for_missing_commands ip:iproute2 ss:iproute2 haproxy:haproxy \
    python3:python3 cmake:cmake ninja:ninja-build g++:g++)
install_packages "${need[@]}" || echo "note: apt-get install failed; going on with the tools that are there"
command -v ip >/dev/null 2>&1 || skip "no ip command (iproute2) to create network namespaces"
for tool in ss haproxy python3 cmake; do
    command -v "$tool" >/dev/null 2>&1 || die "tool missing: $tool"
done

# ---- build ----
build_release "$work/build.log"

# ---- network: one namespace and one /30 per copy ----
for i in 0 1; do
    ns=${names[i]}
    [ -e "/run/netns/$ns" ] && die "network namespace $ns exists (another run, or a leftover: ip netns del $ns)"
    ip link show "${host_ifs[i]}" >/dev/null 2>&1 && die "interface ${host_ifs[i]} exists (another run, or a leftover)"
done
ip -4 -o addr show | grep -q ' 10\.208\.85\.' && die "addresses in 10.208.85.0/29 are in use on this host"
listening "$lb_port" && die "port $lb_port on this host is in use; free it first"

for i in 0 1; do
    ns=${names[i]}
    if ! err=$(ip netns add "$ns" 2>&1); then
        skip "cannot create network namespaces here (ip netns add: $err)"
    fi
    made_ns+=("$ns")
    if ! err=$(ip link add "${host_ifs[i]}" type veth peer name "${ns_ifs[i]}" netns "$ns" 2>&1); then
        skip "cannot create veth pairs here (ip link add: $err)"
    fi
    made_links+=("${host_ifs[i]}")
    ip addr add "${host_ips[i]}/30" dev "${host_ifs[i]}" &&
        ip link set "${host_ifs[i]}" up &&
        ip -n "$ns" addr add "${ns_ips[i]}/30" dev "${ns_ifs[i]}" &&
        ip -n "$ns" link set "${ns_ifs[i]}" up &&
        ip -n "$ns" link set lo up ||
        die "could not address the veth pair of $ns"
done
pass "namespaces ${names[*]} with veth pairs on 10.208.85.0/30 and 10.208.85.4/30"

# ---- two copies and the balancer ----
# ip netns exec replaces itself with the program, so $! is the server's own PID.
for i in 0 1; do
    ns=${names[i]}
    ip netns exec "$ns" "$server" >"$work/$ns.out" 2>"$work/$ns.err" </dev/null &
    pids+=($!)
done
for i in 0 1; do
    ns=${names[i]}
    for _ in $(seq 100); do
        listening_in "$ns" 8085 && break
        kill -0 "${pids[i]}" 2>/dev/null || break
        sleep 0.1
    done
    listening_in "$ns" 8085 || { cat "$work/$ns.out" "$work/$ns.err"; die "copy in $ns is not listening on 8085"; }
done
pass "a copy listens on port 8085 in each namespace"

RS_LISTEN=127.0.0.1:$lb_port RS_A=${ns_ips[0]}:8085 RS_B=${ns_ips[1]}:8085 \
    haproxy -db -f deploy/haproxy.cfg >"$work/haproxy.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do
    listening "$lb_port" && break
    kill -0 "${pids[2]}" 2>/dev/null || break
    sleep 0.1
done
listening "$lb_port" || { cat "$work/haproxy.log"; die "HAProxy is not listening on 127.0.0.1:$lb_port"; }
pass "HAProxy listens on 127.0.0.1:$lb_port"

# ---- queries through the balancer ----
# One connection per query, so round robin alternates. The client half-closes after the
# request; the copy answers, finds the end of input and closes, so each reply is read whole.
timeout 120 python3 tests/support/replies.py 127.0.0.1 "$lb_port" rank --count "$requests" &&
    pass "$requests replies through the balancer, each byte-exact" ||
    fail "replies through the balancer"

# ---- who served them ----
# Each query logs one "[LOG] " line naming its peer: here the balancer's end of that copy's pair.
total=0
for i in 0 1; do
    ns=${names[i]}
    counts[i]=$(grep -c '^\[LOG\] ' "$work/$ns.out")
    from_lb=$(grep -c "^\[LOG\] Запрос от игры! IP: ${host_ips[i]//./\\.}:[0-9]*\$" "$work/$ns.out")
    total=$((total + counts[i]))
    [ "${counts[i]}" -gt 0 ] && pass "copy in $ns served ${counts[i]} queries" || fail "copy in $ns served none"
    [ "$from_lb" = "${counts[i]}" ] && pass "every query in $ns came from the balancer at ${host_ips[i]}" ||
        fail "$ns: ${counts[i]} [LOG] lines, $from_lb from ${host_ips[i]}"
    [ -s "$work/$ns.err" ] && fail "$ns error log: $(head -n 3 "$work/$ns.err")" || pass "$ns error log empty"
done
echo "replies per copy: ${names[0]} ${counts[0]}, ${names[1]} ${counts[1]} (of $requests)"
[ "$total" = "$requests" ] && pass "the copies logged $total queries, one per request" ||
    fail "the copies logged $total queries for $requests requests"

# ---- the cap on connections per source address ----
# 127.0.0.2 opens as many connections as the balancer allows one source, asks a rank on each and
# keeps them all open; one more from it must be closed, while 127.0.0.1 is still served and a
# held connection still answers. Each query that is answered logs one [LOG] line.
cap=200
timeout 120 python3 - "$lb_port" "$cap" <<'EOF'
import socket, sys
sys.path.insert(0, "tests/support")
from replies import CASES, exchange, matches

port, cap = int(sys.argv[1]), int(sys.argv[2])
request, want = CASES["rank"]


def connect(source):
    return socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))


def ask(sock):
    """One query on a kept-alive connection: returns the reply, or b"" when the connection closes."""
    sock.sendall(request)
    reply = b""
    while len(reply) < len(want):
        chunk = sock.recv(len(want) - len(reply))
        if not chunk:
            break
        reply += chunk
    return reply


held = [connect("127.0.0.2") for _ in range(cap)]
exact = sum(matches("rank", ask(sock)) for sock in held)
print(f"held from 127.0.0.2: {cap} connections, {exact} answered byte-exact")

# It sends nothing: an accepted connection would stay open and silent, a refused one is closed,
# and HAProxy must log it though it carried no byte.
over = connect("127.0.0.2")
try:
    refusal = over.recv(1)
except socket.timeout:
    refusal = b"(still open after 5 s)"
except OSError:
    refusal = b""  # reset
over.close()
print(f"connection {cap + 1} from 127.0.0.2: " + ("refused" if not refusal else f"got {refusal!r}"))

other = exchange("127.0.0.1", port, "127.0.0.1", request)
print("from 127.0.0.1 meanwhile: " + ("byte-exact" if matches("rank", other) else f"{other!r}"))
again = ask(held[0])
print("a held one from 127.0.0.2 again: " + ("byte-exact" if matches("rank", again) else f"{again!r}"))
for sock in held:
    sock.close()
sys.exit(0 if exact == cap and not refusal and matches("rank", other) and matches("rank", again) else 1)
EOF
status=$?
[ "$status" = 0 ] && pass "one source is capped at $cap connections while another is served" ||
    fail "the per-source cap (client status $status)"

# HAProxy logs the refused connection: from 127.0.0.2, no server, closed by the proxy (PR).
if refusedLine=$(grep -m1 '127\.0\.0\.2:[0-9]* .* rank_sync rank_sync/<NOSRV> .* PR ' "$work/haproxy.log"); then
    echo "HAProxy: $refusedLine"
    pass "HAProxy logged the refused connection"
else
    tail -n 3 "$work/haproxy.log"
    fail "no log line of the refused connection"
fi
served=$(cat "$work/${names[0]}.out" "$work/${names[1]}.out" | grep -c '^\[LOG\] ')
[ "$served" = $((requests + cap + 2)) ] && pass "the copies logged $served queries in all" ||
    fail "the copies logged $served queries, want $((requests + cap + 2))"

finish
