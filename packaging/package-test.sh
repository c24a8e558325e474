#!/usr/bin/env bash
# Builds the Debian package with the release preset, checks it with lintian (no error or warning
# may remain), installs it, runs the installed program and asks it for a rank over loopback,
# checks the unit and the manual page, then removes and purges the package and checks that
# nothing is left. Then builds the arm64 package with the cross compiler (preset arm64-release),
# checks its architecture, dependencies and contents with dpkg-deb, lintian on it, and runs its
# program under qemu-aarch64-static. Needs root and a free TCP port 8085; stops only the
# processes it started.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1

pkg=rank-sync-server
bin=/usr/bin/rank-sync-server
unit=/usr/lib/systemd/system/rank-sync-server.service
manpage=/usr/share/man/man8/rank-sync-server.8.gz
# What enabling the unit makes (WantedBy=multi-user.target); a purge must remove it.
enabledLink=/etc/systemd/system/multi-user.target.wants/rank-sync-server.service
port=8085
outdir=$top/build/release/package
work=$(mktemp -d /tmp/package-test.XXXXXX)
server_pid=
installed=0

check_name=package-test
source scripts/checks.sh
source scripts/apt.sh

cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    if [ "$installed" = 1 ] && is_known; then
        dpkg -P "$pkg" >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

pkg_status() { dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null; }
is_installed() { [ "$(pkg_status)" = "install ok installed" ]; }
# dpkg keeps a removed package's record (and its postrm) until it is purged.
is_known() { case "$(pkg_status)" in "" | *not-installed) false ;; *) true ;; esac; }
port_busy() { ss -Htln "sport = :$port" | grep -q .; }
# Starts COMMAND... in the background, its console in $work, and waits up to 10 s until port
# $port listens or the program has exited; server_pid is the program's.
start_server() {
    "$@" >"$work/stdout" 2>"$work/stderr" </dev/null &
    server_pid=$!
    for _ in $(seq 100); do
        port_busy && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
}

# ---- tools ----
[ "$(id -u)" = 0 ] || die "must run as root (it installs and removes a package)"

# command:package pairs; apt-get runs only when something is missing.
mapfile -t need < <(packages_for_missing_commands cmake:cmake cpack:cmake ninja:ninja-build \
    g++:g++ dpkg-shlibdeps:dpkg-dev file:file objdump:binutils curl:curl ss:iproute2 \
    systemd-analyze:systemd lintian:lintian man:man-db setpriv:util-linux)
install_packages "${need[@]}" || echo "note: apt-get install failed; going on with the tools that are there"
for tool in cmake cpack ninja g++ dpkg-shlibdeps file objdump curl ss lintian man setpriv; do
    command -v "$tool" >/dev/null 2>&1 || die "tool missing: $tool"
done

# ---- build the package ----
port_busy && die "port $port is in use; free it first (ss -ltnp 'sport = :$port')"

build_release "$work/build.log"
rm -rf "$outdir"
if cpack --config build/release/CPackConfig.cmake -B "$outdir" >"$work/cpack.log" 2>&1; then
    pass "cpack DEB"
else
    cat "$work/cpack.log"
    die "cpack DEB"
fi
debs=("$outdir"/${pkg}_*.deb)
[ -f "${debs[0]}" ] || die "no ${pkg}_*.deb in $outdir"
deb=${debs[0]}
echo "package: $deb ($(stat -c %s "$deb") bytes)"

name=$(dpkg-deb -f "$deb" Package)
depends=$(dpkg-deb -f "$deb" Depends)
[ "$name" = "$pkg" ] && pass "package name $name" || fail "package name '$name', want $pkg"
if [[ $depends =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]]; then
    pass "depends on libc6 only: $depends"
else
    fail "Depends is '$depends', want libc6 alone"
fi

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
want_files="./usr/bin/rank-sync-server ./usr/lib/systemd/system/rank-sync-server.service \
./usr/share/doc/rank-sync-server/changelog.gz ./usr/share/doc/rank-sync-server/copyright \
./usr/share/man/man8/rank-sync-server.8.gz "
[ "$files" = "$want_files" ] && pass "package holds the program, the unit, the manual page, copyright and changelog" ||
    fail "package files: $files; want: $want_files"

# Debian's package checker: any error or warning fails. An override, if one is ever needed, goes
# in packaging/debian/lintian-overrides with the reason beside the tag; there is none today.
# lintian advises against running as root, so it runs as nobody, on a copy nobody can read.
lintianClean() { # deb
    cp "$1" "$work/check.deb"
    chmod 755 "$work"
    chmod 644 "$work/check.deb"
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp TMPDIR=/tmp \
        lintian --fail-on error,warning "$work/check.deb" >"$work/lintian.log" 2>&1
    local status=$?
    echo "lintian $(lintian --version | awk '{print $2}') on $(basename "$1"), $(wc -l <"$work/lintian.log") lines:"
    sed 's/^/  /' "$work/lintian.log"
    [ "$status" = 0 ] && pass "lintian: no error or warning on $(basename "$1")" ||
        fail "lintian on $(basename "$1") (status $status)"
}
lintianClean "$deb"

# Everything the packaged program loads must come with libc6.
dpkg-deb -x "$deb" "$work/root"
needed=$(objdump -p "$work/root$bin" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')
echo "NEEDED: $needed"
bad=
for lib in $needed; do
    case "$lib" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libpthread.so.0 | libdl.so.2 | librt.so.1) ;;
    *) bad+="$lib " ;;
    esac
done
[ -z "$bad" ] && pass "program needs only C library objects" || fail "program needs $bad"

# ---- install and run ----
is_installed && echo "note: $pkg was installed before this test; it is replaced, then removed"
installed=1
if dpkg -i "$deb" >"$work/dpkg.log" 2>&1 && is_installed; then
    pass "dpkg -i"
else
    cat "$work/dpkg.log"
    die "dpkg -i"
fi
[ -x "$bin" ] && [ -f "$unit" ] && pass "installed $bin and $unit" || fail "installed files missing"
found=$(man -w rank-sync-server 2>&1)
[ "$found" = "$manpage" ] && pass "man finds the page: $found" || fail "man -w rank-sync-server: $found"

port_busy && die "port $port was taken while the package was being built"
start_server "$bin"
if ! kill -0 "$server_pid" 2>/dev/null || ! port_busy; then
    cat "$work/stdout" "$work/stderr"
    die "installed program did not start listening on port $port"
fi

code=$(curl -sS --max-time 5 -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/get_rank")
if [ "$code" = 200 ] && printf '18,666' | cmp -s - "$work/body"; then
    pass "GET /get_rank answered 200 with body 18,666"
else
    fail "GET /get_rank: status '$code', body '$(cat "$work/body" 2>/dev/null)'"
fi

# The handler writes both console lines before the reply leaves, so they are there by now.
if grep -qxF ' Rank Sync Server started on :8085' "$work/stdout" &&
    grep -q '^\[LOG\] Запрос от игры! IP: 127\.0\.0\.1:[0-9]*$' "$work/stdout" &&
    grep -qxF '<<< Отправлено в игру: ранг 18, побед 666' "$work/stdout"; then
    pass "console shows the banner and the two lines of the query"
else
    echo "--- console:"
    cat "$work/stdout"
    fail "console lines"
fi

kill -TERM "$server_pid"
wait "$server_pid"
status=$?
server_pid=
[ "$status" = 143 ] && pass "SIGTERM ends the program (status 143)" || fail "exit status $status after SIGTERM, want 143"
[ -s "$work/stderr" ] && fail "error log not empty: $(cat "$work/stderr")" || pass "error log empty"

if command -v systemd-analyze >/dev/null 2>&1; then
    out=$(systemd-analyze verify "$unit" 2>&1)
    rc=$?
    [ "$rc" = 0 ] && [ -z "$out" ] && pass "systemd-analyze verify $unit" ||
        fail "systemd-analyze verify (status $rc): $out"
else
    echo "SKIP: systemd-analyze not available; the unit was not verified"
fi

# ---- remove ----
# As an administrator would: enable the unit, then remove the package. Removal keeps the
# enablement (Debian keeps an administrator's configuration until a purge); the purge removes it.
if systemctl enable "$pkg.service" >"$work/enable.log" 2>&1 && [ -L "$enabledLink" ]; then
    pass "systemctl enable made $enabledLink"
else
    cat "$work/enable.log"
    fail "systemctl enable made no $enabledLink"
fi
if dpkg -r "$pkg" >"$work/dpkg.log" 2>&1; then
    pass "dpkg -r"
else
    cat "$work/dpkg.log"
    fail "dpkg -r"
fi
if [ ! -e "$bin" ] && [ ! -e "$unit" ] && [ ! -e "$manpage" ] && ! is_installed; then
    pass "removal left neither program, unit nor manual page"
else
    fail "after dpkg -r: $(ls -l "$bin" "$unit" "$manpage" 2>&1 | tr '\n' ' ')"
fi
if dpkg -P "$pkg" >"$work/dpkg.log" 2>&1 && ! is_known; then
    pass "dpkg -P leaves no record of the package"
else
    cat "$work/dpkg.log"
    fail "dpkg -P: status '$(pkg_status)'"
fi
[ ! -e "$enabledLink" ] && [ ! -L "$enabledLink" ] && pass "the purge removed the enablement" ||
    fail "after dpkg -P: $enabledLink is still there"

# ---- the arm64 package ----
# Cross-built (preset arm64-release), it holds the same files; its program is checked as above
# and, unpacked, run under qemu-aarch64-static with the arm64 C library of the multiarch
# directories (libc6:arm64), which is what it needs once installed on an arm64 machine.
armOutdir=$top/build/arm64-release/package
if cmake --preset arm64-release >"$work/build.log" 2>&1 && cmake --build --preset arm64-release >>"$work/build.log" 2>&1; then
    pass "arm64 release build"
else
    tail -n 30 "$work/build.log"
    die "arm64 release build"
fi
rm -rf "$armOutdir"
if cpack --config build/arm64-release/CPackConfig.cmake -B "$armOutdir" >"$work/cpack.log" 2>&1; then
    pass "cpack DEB (arm64)"
else
    cat "$work/cpack.log"
    die "cpack DEB (arm64)"
fi
armDeb=$armOutdir/${pkg}_1.0.0_arm64.deb
[ -f "$armDeb" ] || die "no $(basename "$armDeb") in $armOutdir"
echo "package: $armDeb ($(stat -c %s "$armDeb") bytes)"
fields="$(dpkg-deb -f "$armDeb" Package) $(dpkg-deb -f "$armDeb" Architecture)"
[ "$fields" = "$pkg arm64" ] && pass "package name and architecture: $fields" ||
    fail "package name and architecture: '$fields', want '$pkg arm64'"
depends=$(dpkg-deb -f "$armDeb" Depends)
[[ $depends =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]] && pass "arm64 package depends on libc6 only: $depends" ||
    fail "arm64 package Depends is '$depends', want libc6 alone"
files=$(dpkg-deb -c "$armDeb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
[ "$files" = "$want_files" ] && pass "arm64 package holds the same files" ||
    fail "arm64 package files: $files; want: $want_files"
lintianClean "$armDeb"
rm -rf "$work/arm64"
dpkg-deb -x "$armDeb" "$work/arm64"
kind=$(file -b "$work/arm64$bin")
echo "arm64 program: $kind"
[[ $kind == "ELF 64-bit LSB pie executable, ARM aarch64,"* ]] && pass "arm64 package's program is an ARM aarch64 program" ||
    fail "arm64 package's program: $kind"
needed=$(objdump -p "$work/arm64$bin" | awk '$1 == "NEEDED" {print $2}' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] && pass "arm64 program needs only libc.so.6" || fail "arm64 program needs $needed"
if command -v qemu-aarch64-static >/dev/null 2>&1 && [ -e /lib/ld-linux-aarch64.so.1 ]; then
    port_busy && die "port $port is in use; free it first (ss -ltnp 'sport = :$port')"
    start_server qemu-aarch64-static "$work/arm64$bin"
    code=$(curl -sS --max-time 5 -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$port/get_rank")
    [ "$code" = 200 ] && printf '18,666' | cmp -s - "$work/body" &&
        pass "arm64 program under emulation: GET /get_rank answered 200 with body 18,666" ||
        fail "arm64 program under emulation: status '$code', body '$(cat "$work/body" 2>/dev/null)'"
    kill -TERM "$server_pid"
    wait "$server_pid"
    status=$?
    server_pid=
    [ "$status" = 143 ] && pass "arm64 program under emulation: SIGTERM ends it (status 143)" ||
        fail "arm64 program under emulation: exit status $status after SIGTERM, want 143"
else
    echo "SKIP: qemu-aarch64-static or the arm64 C library (libc6:arm64) missing; the arm64 program was not run"
fi

finish
