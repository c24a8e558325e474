#!/usr/bin/env bash
# Builds the static programs and the container images for linux/amd64 and linux/arm64, gathered
# in one manifest list (packaging/build-image.sh), and checks that the list names both. Then for
# each architecture, the arm64 one under emulation (qemu-user-static, through binfmt_misc): runs
# the image by the list's name and the architecture, with podman in a private network namespace,
# without podman's own init, asks it for a rank and a welcome over loopback byte for byte, checks
# its user, its console in podman's log, stops it with `podman stop` and checks that SIGTERM ended
# it with status 143 within 2 s.
# Needs root, podman with runc, tini, qemu-user-static and dpkg's arm64 architecture; removes the
# containers, the images and the list it made, by name. It registers qemu-user-static's arm64
# interpreter with binfmt_misc (mounting binfmt_misc first where it is not mounted) when it is not
# registered, as the package's own set-up does on a machine booted with systemd, and leaves it so.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1

# Names of its own, so an image or container a user built as rank-sync-server is left alone:
# the list is NAME, each architecture's image and container NAME-ARCH.
name=rank-sync-server-image-test
arches=(amd64 arm64)
port=8085
made_image=0
made_containers=()

check_name=image-test
source scripts/checks.sh

# The test runs in a network namespace of its own, so the container's host network is that
# namespace's loopback and the host's port 8085 is not touched.
if [ "${IMAGE_TEST_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || die "must run as root (podman, network namespace)"
    for pair in podman:podman runc:runc tini-static:tini file:file python3:python3 cmake:cmake \
        aarch64-linux-gnu-g++:g++-aarch64-linux-gnu qemu-aarch64-static:qemu-user-static; do
        command -v "${pair%%:*}" >/dev/null 2>&1 ||
            die "tool missing: ${pair%%:*} (apt-get install ${pair#*:})"
    done
    for arch in "${arches[@]}"; do
        podman container exists "$name-$arch" &&
            die "a container named $name-$arch exists (a leftover: podman rm -f $name-$arch)"
        podman image exists "$name-$arch" && die "an image named $name-$arch exists (a leftover: podman rmi $name-$arch)"
    done
    podman image exists "$name" && die "an image named $name exists (a leftover: podman manifest rm $name)"
    # The arm64 image runs under emulation: the kernel hands arm64 programs to qemu-user-static's
    # interpreter once it is registered with binfmt_misc. Its entry has the F flag, so the
    # interpreter is opened now and found from inside the container too.
    binfmt=/proc/sys/fs/binfmt_misc
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" || die "cannot mount binfmt_misc on $binfmt"
    fi
    if [ ! -e "$binfmt/qemu-aarch64" ]; then
        /usr/lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf ||
            die "cannot register qemu-aarch64 with binfmt_misc"
    fi
    unshare -n true 2>/dev/null || die "cannot create a network namespace"
    # The images are built out here, where apt-get can fetch the arm64 tini; the namespace has no
    # way out. The run inside checks and removes them.
    log=$(mktemp /tmp/image-test-build.XXXXXX)
    if ! bash packaging/build-image.sh "$name" "${arches[@]}" >"$log" 2>&1; then
        cat "$log"
        rm -f "$log"
        podman manifest rm "$name" >/dev/null 2>&1
        for arch in "${arches[@]}"; do
            podman rmi "$name-$arch" >/dev/null 2>&1
        done
        die "static builds or podman builds"
    fi
    cat "$log"
    rm -f "$log"
    export IMAGE_TEST_INSIDE=1
    exec unshare -n sh -c 'ip link set lo up && exec bash "$0"' "$top/packaging/image-test.sh"
fi

work=$(mktemp -d /tmp/image-test.XXXXXX)
cleanup() {
    for container in "${made_containers[@]}"; do
        podman rm -f -t 0 "$container" >/dev/null 2>&1
    done
    if [ "$made_image" = 1 ]; then
        podman manifest rm "$name" >/dev/null 2>&1
        for arch in "${arches[@]}"; do
            podman rmi "$name-$arch" >/dev/null 2>&1
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the programs, the images and the list ----
made_image=1
pass "static builds and podman builds"
grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 && pass "qemu-aarch64 is registered with binfmt_misc" ||
    fail "qemu-aarch64 is not enabled in binfmt_misc"
podman manifest inspect "$name" >"$work/manifest.json"
echo "podman manifest inspect $name:"
cat "$work/manifest.json"
platforms=$(python3 -c 'import json, sys
print(" ".join(m["platform"]["os"] + "/" + m["platform"]["architecture"] for m in json.load(open(sys.argv[1]))["manifests"]))' "$work/manifest.json")
[ "$platforms" = "linux/amd64 linux/arm64" ] && pass "$name lists linux/amd64 and linux/arm64" ||
    fail "$name lists: $platforms"

# What the annotations must say: the last commit, and its time as the creation time.
created=$(date -u -d "@$(sh packaging/source-date-epoch.sh)" +%Y-%m-%dT%H:%M:%SZ)
revision=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] || revision+=-dirty

# The binary's architecture, as file(1) names it.
declare -A machineOf=([amd64]="x86-64" [arm64]="ARM aarch64")
declare -A presetOf=([amd64]=static [arm64]=arm64-static)
# The emulator's interpreter comes first in an emulated process's command line.
emulator=/usr/libexec/qemu-binfmt/aarch64-binfmt-P

nofile=$(ulimit -Hn)
nproc=$(ulimit -Hu)
[ "$nofile" = unlimited ] || [ "$nofile" -gt 20000 ] && nofile=20000
[ "$nproc" = unlimited ] || [ "$nproc" -gt 20000 ] && nproc=20000
printf '%s\n' '------------------------------------------' ' Rank Sync Server started on :8085' \
    ' Endpoint: http://YOUR_IP:8085/get_rank' '------------------------------------------' \
    '[LOG] Запрос от игры! IP: 127.0.0.1:PORT' '<<< Отправлено в игру: ранг 18, побед 666' \
    '<<< Отправлен Welcome (4007)' >"$work/want"

for arch in "${arches[@]}"; do
    echo "---- linux/$arch"
    image=$name-$arch
    container=$name-$arch
    binary=build/${presetOf[$arch]}/rank-sync-server
    kind=$(file -b "$binary")
    [[ $kind == *"${machineOf[$arch]}"*"statically linked"* ]] && ! ldd "$binary" >/dev/null 2>&1 &&
        pass "$binary is a static ${machineOf[$arch]} program ($(stat -c %s "$binary") bytes)" ||
        fail "$binary is not a static ${machineOf[$arch]} program: $kind"
    echo "image size ($arch): $(podman image inspect --format '{{.Size}}' "$image") bytes"
    config=$(podman image inspect --format '{{.Os}}/{{.Architecture}} {{.Config.User}} {{.Config.ExposedPorts}} {{.Config.Entrypoint}}' "$image")
    [ "$config" = "linux/$arch 65534:65534 map[8085/tcp:{}] [/tini -- /rank-sync-server]" ] &&
        pass "$arch image runs /tini -- /rank-sync-server as 65534:65534 and exposes 8085" ||
        fail "$arch image config: $config"
    # The OCI annotations, the same as labels, in the manifest and in the list's entry; the times
    # are the last commit's.
    podman image inspect "$image" >"$work/image.json"
    if python3 - "$work/image.json" "$work/manifest.json" "$arch" "$created" "$revision" <<'END'; then
import json, sys
image = json.load(open(sys.argv[1]))[0]
entries = json.load(open(sys.argv[2]))["manifests"]
arch, created, revision = sys.argv[3:6]
prefix = "org.opencontainers.image."
want = {"title": "rank-sync-server", "version": "1.0.0", "created": created,
        "licenses": "LicenseRef-proprietary AND MIT", "revision": revision}
labels = {k[len(prefix):]: v for k, v in image["Labels"].items() if k.startswith(prefix)}
problems = [f"{k} is {labels.get(k)!r}, want {v!r}" for k, v in want.items() if labels.get(k) != v]
if not labels.get("description"):
    problems.append("no description")
if not labels.get("source", "").startswith(("https://", "http://")) or "@" in labels.get("source", ""):
    problems.append(f"source {labels.get('source')!r} is no address without credentials")
for where, found in (("annotations", image["Annotations"]),
                     ("list entry", next(e.get("annotations", {}) for e in entries
                                         if e["platform"]["architecture"] == arch))):
    if {k: v for k, v in found.items() if k in image["Labels"]} != image["Labels"]:
        problems.append(f"the {where} differ from the labels: {found}")
if image["Created"].replace("+00:00", "Z") != created and image["Created"] != created:
    problems.append(f"created at {image['Created']}, want {created}")
print("\n".join(problems) or "labels: " + ", ".join(f"{k}={v}" for k, v in sorted(labels.items())))
sys.exit(1 if problems else 0)
END
        pass "$arch image: the OCI annotations, as labels, in the manifest and in the list, dated by the last commit"
    else
        fail "$arch image: OCI annotations"
    fi

    # ---- run it ----
    # By the list's name and the platform, as a node of that architecture pulls it. No --init:
    # the image's own init (tini) is the container's first process and passes SIGTERM on to the
    # program. runc and limits at or below the hard ones are what podman needs on hosts where
    # its defaults fail.
    made_containers+=("$container")
    if podman run -d --name "$container" --platform "linux/$arch" --runtime runc --network host \
        --ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc" "$name" >"$work/run.log" 2>&1; then
        pass "podman run --platform linux/$arch $name"
    else
        cat "$work/run.log"
        fail "podman run --platform linux/$arch $name"
        continue
    fi
    [ "$(podman inspect --format '{{.Image}}' "$container")" = "$(podman image inspect --format '{{.Id}}' "$image")" ] &&
        pass "the list gave the $arch image" || fail "the list gave another image than $image"
    for _ in $(seq 100); do
        ss -Htln "sport = :$port" | grep -q . && break
        [ "$(podman inspect --format '{{.State.Running}}' "$container")" = true ] || break
        sleep 0.1
    done
    if ! ss -Htln "sport = :$port" | grep -q .; then
        podman logs "$container"
        fail "the $arch container is not listening on $port"
        continue
    fi
    # tini is the first process and the program its child; both run as 65534.
    processes=$(podman top "$container" user group pid ppid args |
        awk -v emulator="$emulator" 'NR > 1 {print $1, $2, ($3 == 1 ? "pid 1" : "ppid " $4), ($5 == emulator ? $6 : $5)}' | sort)
    want_processes=$'65534 65534 pid 1 /tini\n65534 65534 ppid 1 /rank-sync-server'
    [ "$processes" = "$want_processes" ] && pass "$arch: tini is PID 1, the program its child, both as 65534" ||
        fail "$arch processes: $processes"

    python3 tests/support/replies.py 127.0.0.1 "$port" rank && pass "$arch: GET /get_rank is exact" ||
        fail "$arch: GET /get_rank"
    python3 tests/support/replies.py 127.0.0.1 "$port" welcome && pass "$arch: GC 4006 welcome is exact" ||
        fail "$arch: GC 4006 welcome"

    # The handlers write their lines before the reply leaves, so they are in the log by now.
    podman logs "$container" >"$work/stdout" 2>"$work/stderr"
    if sed -E 's/^(\[LOG\] Запрос от игры! IP: 127\.0\.0\.1:)[0-9]+$/\1PORT/' "$work/stdout" |
        cmp -s - "$work/want"; then
        pass "$arch: podman logs: the banner, the query's two lines and the welcome line"
    else
        echo "--- podman logs:"
        cat "$work/stdout"
        fail "$arch: podman logs"
    fi
    [ -s "$work/stderr" ] && fail "$arch: error log not empty: $(cat "$work/stderr")" || pass "$arch: error log empty"

    # ---- stop it ----
    # podman stop sends SIGTERM and sends SIGKILL only after 10 s (status 137): the init must pass
    # SIGTERM on and the program end by it at once.
    started=$(date +%s%N)
    podman stop --time 10 "$container" >/dev/null
    stop_ms=$((($(date +%s%N) - started) / 1000000))
    status=$(podman inspect --format '{{.State.ExitCode}}' "$container")
    echo "podman stop ($arch) took $stop_ms ms"
    [ "$status" = 143 ] && pass "$arch: SIGTERM ends the program (exit code 143)" ||
        fail "$arch: exit code '$status' after SIGTERM, want 143"
    [ "$stop_ms" -lt 2000 ] && pass "$arch: podman stop ended it within 2 s" || fail "$arch: podman stop took $stop_ms ms"
    # The next architecture's program takes the same port.
    podman rm "$container" >/dev/null 2>&1
done

finish
