#!/usr/bin/env bash
# Real HTTP clients against the built release program on port 8085: curl, wget, python3's
# http.client, ab (a new connection per request) and h2load over HTTP/1.1 with pipelining. Each
# must get the exact bodies and report no errors; at the end the console must hold exactly the
# lines of the requests made and the error log nothing. Prints one PASS or FAIL line per check
# and "real-clients: N passed, N failed"; exits non-zero when any check fails.
# Installs missing tools with apt-get and builds the release preset, unless REAL_CLIENTS_BINARY
# names a program to use instead. Needs port 8085 free; as root it runs in a private network
# namespace, so a server elsewhere on the machine does not matter.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

binary=${REAL_CLIENTS_BINARY:-build/release/rank-sync-server}
url=http://127.0.0.1:8085
rankBody=18,666
welcomeHex=080112001a0022002801

if [ "${REAL_CLIENTS_INSIDE:-}" != 1 ]; then
    source scripts/apt.sh
    mapfile -t missing < <(packages_for_missing_commands curl:curl wget:wget ab:apache2-utils \
        h2load:nghttp2-client python3:python3)
    install_packages "${missing[@]}" >/dev/null ||
        { echo "FAIL: installing ${missing[*]}"; echo "real-clients: 0 passed, 1 failed"; exit 1; }
    if [ -z "${REAL_CLIENTS_BINARY:-}" ]; then
        { cmake --preset release && cmake --build --preset release; } >/dev/null ||
            { echo "FAIL: building the release program"; echo "real-clients: 0 passed, 1 failed"; exit 1; }
    fi
    export REAL_CLIENTS_INSIDE=1
    if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
        exec unshare -n sh -c 'ip link set lo up && exec bash "$0"' "$0"
    fi
fi

passed=0
failed=0
rankQueries=0 # requests that reach /get_rank: two console lines each
welcomes=0    # GC messages of type 4006: one console line each
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() {
    local name=$1
    shift
    echo "FAIL: $name${*:+: $*}"
    failed=$((failed + 1))
}
finish() {
    echo "real-clients: $passed passed, $failed failed"
    [ "$failed" = 0 ]
    exit
}
hexOf() { od -An -v -tx1 "$1" | tr -d ' \n'; }

if (exec 3<>/dev/tcp/127.0.0.1/8085) 2>/dev/null; then
    fail "port 8085 is in use"
    finish
fi

work=$(mktemp -d)
"$binary" >"$work/console" 2>"$work/errors" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8085) 2>/dev/null && break
    sleep 0.1
done

# ---- curl ----
out=$(timeout 30 curl -sS "$url/get_rank" 2>&1)
[ "$out" = "$rankBody" ] && pass "curl GET /get_rank" || fail "curl GET /get_rank" "$out"
rankQueries=$((rankQueries + 1))

timeout 30 curl -sS -o "$work/body" -H 'X-GC-Msg-Type: 4006' --data hello "$url/gc" 2>"$work/err" &&
    [ "$(hexOf "$work/body")" = "$welcomeHex" ] && pass "curl POST /gc 4006" ||
    fail "curl POST /gc 4006" "$(hexOf "$work/body") $(cat "$work/err")"
welcomes=$((welcomes + 1))

out=$(timeout 30 curl -sS -I "$url/get_rank" 2>&1 | tr -d '\r')
grep -qx 'HTTP/1.1 200 OK' <<<"$out" && grep -qx 'Content-Length: 6' <<<"$out" &&
    grep -qx 'Content-Type: text/plain' <<<"$out" && pass "curl HEAD /get_rank" ||
    fail "curl HEAD /get_rank" "$out"
rankQueries=$((rankQueries + 1))

out=$(timeout 30 curl -sS -L -w ' %{num_redirects} %{url_effective}' "$url//get_rank?x=1" 2>&1)
[ "$out" = "$rankBody 1 $url/get_rank?x=1" ] && pass "curl follows the 301 from //get_rank?x=1" ||
    fail "curl follows the 301 from //get_rank?x=1" "$out"
rankQueries=$((rankQueries + 1))

out=$(timeout 30 curl -sS -w '%{http_code}' "$url/" 2>&1)
[ "$out" = "404 page not found
404" ] && pass "curl GET / gets 404" || fail "curl GET / gets 404" "$out"

# One curl, three transfers: one connection, kept alive.
out=$(timeout 30 curl -sS -w '%{num_connects}' "$url/get_rank" "$url/get_rank" "$url/get_rank" 2>&1)
[ "$out" = "${rankBody}1${rankBody}0${rankBody}0" ] && pass "curl reuses its connection" ||
    fail "curl reuses its connection" "$out"
rankQueries=$((rankQueries + 3))

# ---- wget ----
out=$(timeout 30 wget -q -O - "$url/get_rank" 2>&1)
[ "$out" = "$rankBody" ] && pass "wget GET /get_rank" || fail "wget GET /get_rank" "$out"
rankQueries=$((rankQueries + 1))

timeout 30 wget -q -O "$work/body" --header 'X-GC-Msg-Type: 4006' --post-data hello "$url/gc" &&
    [ "$(hexOf "$work/body")" = "$welcomeHex" ] && pass "wget POST /gc 4006" ||
    fail "wget POST /gc 4006" "$(hexOf "$work/body")"
welcomes=$((welcomes + 1))

# ---- python3 http.client: 200 requests on one kept-alive connection ----
out=$(timeout 60 python3 - <<'EOF' 2>&1
import http.client
welcome = bytes.fromhex("080112001a0022002801")
conn = http.client.HTTPConnection("127.0.0.1", 8085, timeout=10)
conn.connect()
sock = conn.sock
for i in range(50):
    for method, path, headers, body, chunked, want in (
            ("GET", "/get_rank", {}, None, False, b"18,666"),
            ("POST", "/gc", {"X-GC-Msg-Type": "4006"}, b"x" * 300, False, welcome),
            ("POST", "/gc", {"X-GC-Msg-Type": "4006"}, iter([b"hello", b" ", b"world"]), True, welcome),
            ("HEAD", "/get_rank", {}, None, False, b"")):
        conn.request(method, path, body=body, headers=headers, encode_chunked=chunked)
        response = conn.getresponse()
        got = response.read()
        if response.status != 200 or got != want:
            raise SystemExit(f"{method} {path}: {response.status} {got!r}")
        if conn.sock is not sock:
            raise SystemExit("the connection was not kept alive")
print("ok")
EOF
)
[ "$out" = ok ] && pass "python3 http.client: 200 requests on one connection" ||
    fail "python3 http.client: 200 requests on one connection" "$out"
rankQueries=$((rankQueries + 100))
welcomes=$((welcomes + 100))

# ---- ab: a new connection per request ----
abCheck() { # name, requests, body length, ab arguments...
    local name=$1 requests=$2 length=$3
    shift 3
    local out
    out=$(timeout 120 ab -q -n "$requests" -c 20 "$@" 2>&1)
    if grep -q "^Complete requests: *$requests$" <<<"$out" && grep -q '^Failed requests: *0$' <<<"$out" &&
        ! grep -q 'Non-2xx' <<<"$out" && grep -q "^Document Length: *$length bytes$" <<<"$out" &&
        grep -q "^HTML transferred: *$((requests * length)) bytes$" <<<"$out"; then
        pass "$name ($(grep '^Requests per second' <<<"$out" | tr -s ' '))"
    else
        fail "$name" "$(grep -E 'requests|Length|transferred|Non-2xx|error' <<<"$out")"
    fi
}
abCheck "ab: 2000 GET /get_rank, a connection each" 2000 6 "$url/get_rank"
rankQueries=$((rankQueries + 2000))
printf hello >"$work/post"
abCheck "ab: 1000 POST /gc 4006, a connection each" 1000 10 -p "$work/post" \
    -T application/octet-stream -H 'X-GC-Msg-Type: 4006' "$url/gc"
welcomes=$((welcomes + 1000))

# ---- h2load over HTTP/1.1, ten requests pipelined per connection ----
h2loadCheck() { # name, requests, body length, h2load arguments...
    local name=$1 requests=$2 length=$3
    shift 3
    local out
    out=$(timeout 120 h2load --h1 -n "$requests" -c 10 -m 10 "$@" 2>&1)
    if grep -q "^requests: $requests total, $requests started, $requests done, $requests succeeded, 0 failed, 0 errored, 0 timeout$" <<<"$out" &&
        grep -q "^status codes: $requests 2xx, 0 3xx, 0 4xx, 0 5xx$" <<<"$out" &&
        grep -q "($((requests * length))) data$" <<<"$out"; then
        pass "$name ($(grep '^finished in' <<<"$out"))"
    else
        fail "$name" "$(grep -E '^(requests|status codes|traffic):' <<<"$out")"
    fi
}
h2loadCheck "h2load --h1: 4000 GET /get_rank, 10 connections, 10 pipelined" 4000 6 "$url/get_rank"
rankQueries=$((rankQueries + 4000))
h2loadCheck "h2load --h1: 4000 GET /gc 4006, 10 connections, 10 pipelined" 4000 10 \
    -H 'X-GC-Msg-Type: 4006' "$url/gc"
welcomes=$((welcomes + 4000))

# ---- the console and the error log ----
sleep 0.2
queryLines=$(grep -c '^\[LOG\] Запрос от игры! IP: 127\.0\.0\.1:[0-9]*$' "$work/console")
sentLines=$(grep -cx '<<< Отправлено в игру: ранг 18, побед 666' "$work/console")
welcomeLines=$(grep -cx '<<< Отправлен Welcome (4007)' "$work/console")
allLines=$(wc -l <"$work/console")
if [ "$queryLines" = "$rankQueries" ] && [ "$sentLines" = "$rankQueries" ] &&
    [ "$welcomeLines" = "$welcomes" ] && [ "$allLines" = $((4 + 2 * rankQueries + welcomes)) ]; then
    pass "console: $rankQueries rank queries, $welcomes welcomes, nothing else after the banner"
else
    fail "console" "[LOG] $queryLines, sent $sentLines, welcome $welcomeLines, lines $allLines;" \
        "expected $rankQueries, $rankQueries, $welcomes, $((4 + 2 * rankQueries + welcomes))"
fi
[ ! -s "$work/errors" ] && pass "error log empty" || fail "error log" "$(head -5 "$work/errors")"
kill -0 "$server" 2>/dev/null && pass "program still running" || fail "program still running"

finish
