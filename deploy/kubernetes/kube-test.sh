#!/usr/bin/env bash
# Tries the Kubernetes manifests on one machine without a cluster:
#  - kubectl, offline, renders the kustomization (what `kubectl apply -k` applies), which must
#    hold the three manifests unchanged and nothing else, and decodes each rendered manifest into
#    its API types; for the Deployment and the Service every field given must come back
#    unchanged, so a misspelt or misplaced field (which the decoder drops) or a value of the wrong
#    type fails;
#  - podman kube play runs the Deployment from the locally built image (packaging/build-image.sh)
#    in a private network namespace: each replica comes up as a pod of its own with the
#    manifest's user, read-only root, capabilities, seccomp and limits, answers /get_rank and /gc
#    byte for byte at its own address on podman's bridge network, and logs the banner and the
#    request lines; stopped as the kubelet stops a pod (SIGTERM, then SIGKILL after the grace
#    period), each ends by SIGTERM with status 143 long before the grace period; podman kube down
#    then removes them.
# What podman does not do (the Service's load balancing, the disruption budget, spreading over
# nodes, probes, the preStop sleep) is not tested here. Needs root, podman with runc, catatonit,
# tini and kubectl; removes the pods and the image it made.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top" || exit 1

# Names of their own, so a user's rank-sync-server image or pods are left alone. podman names a
# Deployment's pods NAME-pod-0, NAME-pod-1, ...
name=rank-sync-server-kube-test
image=localhost/$name
manifests=deploy/kubernetes
port=8085
made_image=0
played=0

check_name=kube-test
source scripts/checks.sh

# The test runs in a network namespace of its own: podman's bridge and the pods' addresses live
# there, and the host's port 8085 is not touched.
# The outer run passes its own namespace's name on, so the inner run can tell that it is elsewhere.
if [ -z "${KUBE_TEST_OUTER_NETNS:-}" ]; then
    [ "$(id -u)" = 0 ] || die "must run as root (podman, network namespace)"
    for pair in podman:podman runc:runc tini-static:tini kubectl:kubectl python3:python3 cmake:cmake; do
        command -v "${pair%%:*}" >/dev/null 2>&1 ||
            die "tool missing: ${pair%%:*} (apt-get install ${pair#*:})"
    done
    [ -x /usr/libexec/podman/catatonit ] || die "catatonit missing (apt-get install catatonit)"
    # The manifests use the preStop sleep action (API 1.30): an older kubectl's types drop it.
    minor=$(kubectl version --client -o json 2>/dev/null |
        python3 -c 'import json, sys; print(int(json.load(sys.stdin)["clientVersion"]["minor"].rstrip("+")))')
    [ "${minor:-0}" -ge 30 ] || die "kubectl 1.${minor:-?} is older than 1.30 and does not know the preStop sleep action"
    podman pod exists "$name-pod-0" && die "a pod named $name-pod-0 exists (a leftover: podman pod rm -f $name-pod-0)"
    podman image exists "$name" && die "an image named $name exists (a leftover: podman manifest rm $name)"
    podman image exists "$name-amd64" && die "an image named $name-amd64 exists (a leftover: podman rmi $name-amd64)"
    unshare -n true 2>/dev/null || die "cannot create a network namespace"
    KUBE_TEST_OUTER_NETNS=$(readlink /proc/self/ns/net)
    export KUBE_TEST_OUTER_NETNS
    exec unshare -n sh -c 'ip link set lo up && exec bash "$0"' "$top/deploy/kubernetes/kube-test.sh"
fi

# podman makes a bridge and firewall rules in the network namespace it runs in: never the outer one.
[ "$(readlink /proc/self/ns/net)" != "$KUBE_TEST_OUTER_NETNS" ] ||
    die "still in the outer network namespace ($KUBE_TEST_OUTER_NETNS)"

work=$(mktemp -d /tmp/kube-test.XXXXXX)
# Only the manifests are read: no user's kubeconfig, and no server is asked.
export KUBECONFIG=$work/no-kubeconfig
# podman's defaults for a pod's descriptor and process limits exceed this machine's hard limits,
# which runc refuses; these fit, and name runc as the runtime.
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]

[engine]
runtime = "runc"
EOF
export CONTAINERS_CONF=$work/containers.conf

cleanup() {
    # Inside the namespace, so podman can take the pods' bridge addresses down with them.
    [ "$played" = 1 ] && podman kube down "$work/deployment.yaml" >/dev/null 2>&1
    if [ "$made_image" = 1 ]; then
        podman manifest rm "$name" >/dev/null 2>&1
        podman rmi "$name-amd64" >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# ---- kubectl, offline ----
# `kubectl apply --dry-run=client` and `--validate` need a cluster's API discovery and schema, so
# they fail here. What works without one: the --local forms. `label --local` only parses a file
# (with a label it already has, so it changes nothing); `set image --local` and
# `set selector --local` decode it into kubectl's API types and print what survived.
# Prints the fields given in GIVEN (JSON) that did not come back unchanged in TYPED (JSON); the
# path in IGNORE is one the typed command changed on purpose.
dropped_fields() { # given typed [ignore]
    python3 - "$@" <<'EOF'
import json, sys

given, typed = (json.load(open(path)) for path in sys.argv[1:3])
ignore = sys.argv[3] if len(sys.argv) > 3 else None


def walk(a, b, path):
    if path == ignore:
        return
    if isinstance(a, dict):
        for key, value in a.items():
            if not isinstance(b, dict) or key not in b:
                print(f"{path}.{key}: dropped")
            else:
                walk(value, b[key], f"{path}.{key}")
    elif isinstance(a, list):
        if not isinstance(b, list) or len(a) != len(b):
            print(f"{path}: {a!r} became {b!r}")
        else:
            for i, (x, y) in enumerate(zip(a, b)):
                walk(x, y, f"{path}[{i}]")
    elif a != b:
        print(f"{path}: {a!r} became {b!r}")


walk(given, typed, "")
EOF
}

label=app.kubernetes.io/name=rank-sync-server
kubectl version --client 2>/dev/null | head -n 1
# What `kubectl apply -k` applies: the kustomization rendered offline, split into one file per
# kind. It must hold the three manifests and nothing else, each as its file has it; the checks
# below then decode what was rendered.
rendered=$work/rendered
mkdir -p "$rendered"
if kubectl kustomize "$manifests" >"$work/rendered.yaml" 2>"$work/kubectl.err"; then
    pass "kubectl kustomize renders $manifests"
else
    die "kubectl kustomize $manifests: $(cat "$work/kubectl.err")"
fi
kinds=$(python3 - "$work/rendered.yaml" "$rendered" <<'EOF'
import re, sys

kinds = []
for document in re.split(r"^---\n", open(sys.argv[1]).read(), flags=re.M):
    kind = re.search(r"^kind: (\S+)$", document, flags=re.M)
    if kind:
        kinds.append(kind.group(1).lower())
        open(f"{sys.argv[2]}/{kinds[-1]}.yaml", "w").write(document)
print(" ".join(sorted(kinds)))
EOF
)
[ "$kinds" = "deployment poddisruptionbudget service" ] &&
    pass "the kustomization renders a Deployment, a PodDisruptionBudget and a Service" ||
    fail "the kustomization renders: $kinds"
for kind in deployment service poddisruptionbudget; do
    if kubectl label --local -f "$manifests/$kind.yaml" --overwrite --dry-run=client -o json "$label" \
        >"$work/$kind.file.json" 2>"$work/kubectl.err" &&
        kubectl label --local -f "$rendered/$kind.yaml" --overwrite --dry-run=client -o json "$label" \
            >"$work/$kind.given.json" 2>>"$work/kubectl.err"; then
        pass "kubectl parses $kind.yaml and its rendered copy"
    else
        fail "kubectl cannot parse $kind.yaml or its rendered copy: $(cat "$work/kubectl.err")"
    fi
    python3 -c 'import json, sys; sys.exit(json.load(open(sys.argv[1])) != json.load(open(sys.argv[2])))' \
        "$work/$kind.file.json" "$work/$kind.given.json" &&
        pass "the rendered $kind is $kind.yaml unchanged" || fail "kustomize changed $kind.yaml"
done

# The Deployment, decoded with the test's image in place of the registry's: the copy podman plays.
imagePath=".spec.template.spec.containers[0].image"
if kubectl set image --local -f "$rendered/deployment.yaml" --dry-run=client -o json \
    "rank-sync-server=$image" >"$work/deployment.typed.json" 2>"$work/kubectl.err"; then
    lost=$(dropped_fields "$work/deployment.given.json" "$work/deployment.typed.json" "$imagePath")
    [ -z "$lost" ] && pass "kubectl decodes deployment.yaml into its API types, every field kept" ||
        fail "kubectl's API types lose fields of deployment.yaml: $lost"
else
    fail "kubectl cannot decode deployment.yaml: $(cat "$work/kubectl.err")"
fi
if kubectl set selector --local -f "$rendered/service.yaml" --dry-run=client -o json "$label" \
    >"$work/service.typed.json" 2>"$work/kubectl.err"; then
    lost=$(dropped_fields "$work/service.given.json" "$work/service.typed.json")
    [ -z "$lost" ] && pass "kubectl decodes service.yaml into its API types, every field kept" ||
        fail "kubectl's API types lose fields of service.yaml: $lost"
else
    fail "kubectl cannot decode service.yaml: $(cat "$work/kubectl.err")"
fi
# No --local command prints a disruption budget back: `set selector` decodes it, then refuses
# the kind. The refusal (rather than a decoding error) shows that its values have the right types;
# its field names are not checked.
out=$(kubectl set selector --local -f "$rendered/poddisruptionbudget.yaml" --dry-run=client -o json "$label" 2>&1)
[ "$out" = "error: setting a selector is only supported for Services" ] &&
    pass "kubectl decodes poddisruptionbudget.yaml into its API types" ||
    fail "kubectl on poddisruptionbudget.yaml: $out"

# ---- the image ----
# The image list with this machine's image alone: the pods run natively, and the namespace has
# no way out to fetch another architecture's init. The image test runs the arm64 image.
made_image=1
if bash packaging/build-image.sh "$name" amd64 >"$work/image.log" 2>&1; then
    pass "static build and podman build ($image)"
else
    cat "$work/image.log"
    die "static build or podman build"
fi

# ---- play the Deployment ----
# All replicas use the same containerPort, which podman publishes as the same port of the host
# (this namespace) for every pod: the second pod would fail to bind it. So podman plays a copy
# without the port list, under a name of its own, and the test reaches each pod at its own address
# on podman's bridge network, as a Service reaches a pod's address in a cluster.
[ -s "$work/deployment.typed.json" ] || die "no decoded Deployment to play"
if kubectl patch --local -f "$work/deployment.typed.json" --type=json --dry-run=client -o yaml -p \
    '[{"op": "remove", "path": "/spec/template/spec/containers/0/ports"},
      {"op": "replace", "path": "/metadata/name", "value": "'"$name"'"}]' \
    >"$work/deployment.yaml" 2>"$work/kubectl.err"; then
    pass "the copy to play: the test's image, name $name, no port list"
else
    die "kubectl patch: $(cat "$work/kubectl.err")"
fi
replicas=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["spec"]["replicas"])' "$work/deployment.typed.json")
grace=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["spec"]["template"]["spec"]["terminationGracePeriodSeconds"])' "$work/deployment.typed.json")

played=1
if podman kube play "$work/deployment.yaml" >"$work/play.log" 2>&1; then
    pass "podman kube play"
else
    cat "$work/play.log"
    die "podman kube play"
fi
pods=()
for i in $(seq 0 $((replicas - 1))); do
    pods+=("$name-pod-$i")
done
[ "$(podman pod ps --filter "name=^$name-pod-" --format '{{.Name}} {{.Status}}' | sort | tr '\n' ' ')" = \
    "$(printf '%s Running\n' "${pods[@]}" | tr '\n' ' ')" ] &&
    pass "${#pods[@]} pods running, one per replica" ||
    fail "pods: $(podman pod ps --filter "name=^$name-pod-" --format '{{.Name}} {{.Status}}' | tr '\n' ' ')"

# ---- each pod ----
printf '%s\n' '------------------------------------------' ' Rank Sync Server started on :8085' \
    ' Endpoint: http://YOUR_IP:8085/get_rank' '------------------------------------------' \
    '[LOG] Запрос от игры! IP: GATEWAY:PORT' '<<< Отправлено в игру: ранг 18, побед 666' \
    '<<< Отправлен Welcome (4007)' >"$work/want"
for pod in "${pods[@]}"; do
    container=$pod-rank-sync-server
    address=$(podman inspect --format '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$container")
    gateway=$(podman inspect --format '{{range .NetworkSettings.Networks}}{{.Gateway}}{{end}}' "$container")
    [ -n "$address" ] || { fail "$pod has no address on the bridge"; continue; }
    # Ready as the readiness probe sees it: port 8085 accepts a connection.
    for _ in $(seq 100); do
        timeout 1 bash -c "exec 3<>/dev/tcp/$address/$port" 2>/dev/null && break
        sleep 0.1
    done

    # What the manifest's securityContext and limits became, as the kernel applies them to the
    # program (tini's child).
    init_pid=$(podman inspect --format '{{.State.Pid}}' "$container")
    program_pid=$(cat "/proc/$init_pid/task/$init_pid/children" 2>/dev/null | awk '{print $1}')
    if [ -n "$program_pid" ] && [ -r "/proc/$program_pid/status" ]; then
        applied=$(awk '$1 == "Uid:" {u = $2} $1 == "Gid:" {g = $2} $1 == "CapEff:" {c = $2}
            $1 == "NoNewPrivs:" {n = $2} $1 == "Seccomp:" {s = $2}
            END {print "uid " u " gid " g " caps " c " no_new_privs " n " seccomp " s}' "/proc/$program_pid/status")
        [ "$applied" = "uid 65534 gid 65534 caps 0000000000000000 no_new_privs 1 seccomp 2" ] &&
            pass "$pod: the program runs as 65534:65534, no capabilities, no new privileges, seccomp filter" ||
            fail "$pod: $applied"
    else
        fail "$pod: no program process under tini ($init_pid)"
    fi
    limits=$(podman inspect --format 'read-only root {{.HostConfig.ReadonlyRootfs}}, memory {{.HostConfig.Memory}}, cpu {{.HostConfig.NanoCpus}}, stop {{.Config.StopTimeout}} s' "$container")
    [ "$limits" = "read-only root true, memory 268435456, cpu 1000000000, stop $grace s" ] &&
        pass "$pod: $limits" || fail "$pod: $limits"

    python3 tests/support/replies.py "$address" "$port" rank >"$work/reply" &&
        pass "$pod ($address): GET /get_rank is exact" || fail "$pod ($address): $(cat "$work/reply")"
    python3 tests/support/replies.py "$address" "$port" welcome >"$work/reply" &&
        pass "$pod ($address): GC 4006 welcome is exact" || fail "$pod ($address): $(cat "$work/reply")"

    # The handlers write their lines before the reply leaves, so they are in the log by now. The
    # peer is the bridge's gateway: this namespace's end of podman's bridge.
    podman logs "$container" >"$work/stdout" 2>"$work/stderr"
    if sed -E "s/^(\[LOG\] Запрос от игры! IP: )${gateway//./\\.}:[0-9]+\$/\1GATEWAY:PORT/" "$work/stdout" |
        cmp -s - "$work/want"; then
        pass "$pod: podman logs: the banner, the query's two lines and the welcome line"
    else
        echo "--- podman logs $container:"
        cat "$work/stdout"
        fail "$pod: podman logs"
    fi
    [ -s "$work/stderr" ] && fail "$pod: error log not empty: $(cat "$work/stderr")" ||
        pass "$pod: error log empty"
done

# ---- stop them ----
# podman kube down (podman 4.3) stops pods with no grace at all: SIGKILL follows SIGTERM at once.
# So the pods are first stopped as the kubelet stops them: SIGTERM, then SIGKILL only after the
# grace period. (podman runs no preStop hook, so the manifest's pause is not part of this time.)
started=$(date +%s%N)
podman pod stop --time "$grace" "${pods[@]}" >"$work/stop.log" 2>&1
stop_ms=$((($(date +%s%N) - started) / 1000000))
echo "podman pod stop of ${#pods[@]} pods took $stop_ms ms (grace period $grace s)"
for pod in "${pods[@]}"; do
    status=$(podman inspect --format '{{.State.ExitCode}}' "$pod-rank-sync-server")
    [ "$status" = 143 ] && pass "$pod: SIGTERM ended the program (exit code 143)" ||
        fail "$pod: exit code '$status' after SIGTERM, want 143"
done
# SIGKILL would come only at the grace period: half of it is a wide margin for podman's own work.
[ "$stop_ms" -lt $((grace * 500)) ] && pass "all stopped in less than half the $grace s grace period" ||
    fail "stopping took $stop_ms ms"

started=$(date +%s%N)
if podman kube down "$work/deployment.yaml" >"$work/down.log" 2>&1; then
    played=0
    echo "podman kube down took $((($(date +%s%N) - started) / 1000000)) ms"
    pass "podman kube down"
else
    cat "$work/down.log"
    fail "podman kube down"
fi
left=$(podman pod ps --filter "name=^$name-pod-" --format '{{.Name}}')
[ -z "$left" ] && pass "no pod left" || fail "pods left: $left"

finish
