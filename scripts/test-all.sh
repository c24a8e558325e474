#!/usr/bin/env bash
# Builds and runs the test suite.
#   bash scripts/test-all.sh           the whole suite (CI's): unit, wire, process, stress and
#                                      fuzz-corpus tests with g++, again under ASan + UBSan and
#                                      under TSan (clang); all of them again, and every
#                                      failure point tried (fault injection), on the coverage
#                                      build; the head reader's tests with the portable
#                                      scanner; the arm64 build's tests under emulation; the
#                                      package, container image,
#                                      reproducibility (every artifact
#                                      built twice and compared),
#                                      Kubernetes and scale-out tests; the cost guard; fuzzing;
#                                      real clients
#   bash scripts/test-all.sh --quick   the g++ build's unit, wire, process and fuzz-corpus tests
# Installs the Debian packages it needs when run as root; otherwise names the missing ones and
# stops. Runs every step even after one fails; as another user it skips, with a line each, the
# steps that need root. Ends with "steps: N passed, N failed, N skipped" and exits non-zero when
# a step failed.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

case "${1:-}" in
"") quick=0 ;;
--quick) quick=1 ;;
*)
    echo "usage: bash scripts/test-all.sh [--quick]" >&2
    exit 2
    ;;
esac
isRoot=0
[ "$(id -u)" = 0 ] && isRoot=1

# ---- Debian packages ----
# The quick tier needs the first list, and as root, for its private network namespaces, the
# second. The whole suite needs the third as well, and as root, for the steps that need root,
# the fourth.
quickPackages=(cmake ninja-build g++ libgtest-dev libgmock-dev util-linux)
namespacePackages=(iproute2)
suitePackages=(clang libclang-rt-14-dev llvm-14 libbenchmark-dev valgrind python3 curl wget
               apache2-utils nghttp2-client)
# kubectl, for the Kubernetes test, is not in these lists: this machine's image ships a current one
# (package kubectl, outside Debian), and Debian's kubernetes-client is both in conflict with it and
# too old (1.20) to know the manifests' fields; deploy/kubernetes/kube-test.sh checks its version.
rootPackages=(dpkg-dev file binutils systemd haproxy podman runc catatonit tini lintian strace)
# Building every artifact twice and comparing (reproducible-test.sh).
rootPackages+=(reprotest diffoscope-minimal disorderfs faketime locales git)
# The arm64 build and its tests under emulation (whole suite): the cross compiler, the emulator,
# and from Debian's arm64 architecture (added to dpkg as root) GoogleTest and the C library, whose
# symbols the arm64 package's dependencies are worked out from.
crossPackages=(g++-aarch64-linux-gnu qemu-user-static libgtest-dev:arm64 libc6:arm64)
wanted=("${quickPackages[@]}")
[ "$isRoot" = 1 ] && wanted+=("${namespacePackages[@]}")
if [ "$quick" = 0 ]; then
    wanted+=("${suitePackages[@]}" "${crossPackages[@]}")
    [ "$isRoot" = 1 ] && wanted+=("${rootPackages[@]}")
fi
source scripts/apt.sh
mapfile -t missing < <(missing_packages "${wanted[@]}")
if [ ${#missing[@]} -gt 0 ] && [ "$isRoot" = 0 ]; then
    # Packages of another architecture need it added to dpkg first.
    addArch=
    [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64 &&
        addArch="sudo dpkg --add-architecture arm64 && sudo apt-get update && "
    echo "missing Debian packages: ${missing[*]}; install them with: ${addArch}sudo apt-get install ${missing[*]}"
    exit 1
fi
if ! install_packages "${missing[@]}"; then
    echo "apt-get could not install: ${missing[*]}"
    exit 1
fi

# ---- steps ----
passed=0
failed=0
skipped=0
failedSteps=()
failedLogs=()

# Each step's output is kept in build/test-all/, so that what failed can be shown again at the end.
logDir=build/test-all
rm -rf "$logDir"
mkdir -p "$logDir"
stepLogs=()

step() { # name, command...
    local name=$1 started=$SECONDS log="$logDir/step-$((${#stepLogs[@]} + 1)).log"
    shift
    stepLogs+=("$log")
    echo "==== $name"
    if "$@" 2>&1 | tee "$log"; then
        echo "==== $name: passed in $((SECONDS - started)) s"
        passed=$((passed + 1))
    else
        echo "==== $name: FAILED after $((SECONDS - started)) s"
        failed=$((failed + 1))
        failedSteps+=("$name")
        failedLogs+=("$log")
    fi
}

# A step that needs root: namespaces of its own, installing a package, running containers.
rootStep() { # name, command...
    if [ "$isRoot" = 1 ]; then
        step "$@"
    else
        echo "==== $1: skipped: needs root"
        skipped=$((skipped + 1))
    fi
}

# The process and stress tests and the package test use the program's fixed port 8085. As root
# they run in a private network namespace, so nothing else on this machine can hold that port
# while they run. (The packages are installed above: the namespace has no way out.)
isolated() {
    if [ "$isRoot" = 1 ] && unshare -n true 2>/dev/null; then
        unshare -n sh -c 'ip link set lo up && "$@"' sh "$@"
    else
        "$@"
    fi
}

step "docs: links and paths" bash scripts/check-docs.sh
# The program runs one event loop per CPU it may use, so the tests that serve run twice: on every
# CPU of this machine, and pinned to one (the first this script may use).
cpuCount=$(nproc)
oneCpu=$(taskset -cp $$ | sed 's/.*: *//; s/[^0-9].*//')
if [ "$quick" = 1 ]; then
    step "default without stress: build and test, every CPU ($cpuCount)" isolated cmake --workflow --preset quick
    step "default on one CPU: wire and process tests" isolated taskset -c "$oneCpu" ctest --preset quick -L '^(wire|process)$'
else
    for preset in default asan tsan; do
        step "$preset: build and test, every CPU ($cpuCount)" isolated cmake --workflow --preset "$preset"
    done
    step "default on one CPU: wire, process and stress tests" isolated taskset -c "$oneCpu" ctest --preset default -L '^(wire|process|stress)$'
    # Every kind of test again on a build that counts the lines and branches reached, then every
    # system call and every allocation of a scripted session made to fail in turn on its program
    # (fault injection, as root), pinned to one CPU and on every CPU; the counts of all of them
    # are reported in build/test-all/.
    step "coverage: build, every test" bash scripts/coverage.sh tests
    rootStep "fault injection, the program on one CPU" bash scripts/coverage.sh faults-one
    rootStep "fault injection, the program on every CPU ($cpuCount)" bash scripts/coverage.sh faults-all
    step "coverage: report" bash scripts/coverage.sh report
    step "portable: build and test" cmake --workflow --preset portable
    step "arm64: build; unit, memory and fuzz-corpus tests under emulation" cmake --workflow --preset arm64-unit
    rootStep "arm64: wire and process tests under emulation" isolated ctest --preset arm64-wire-process
    rootStep "package" isolated bash packaging/package-test.sh
    rootStep "container image" bash packaging/image-test.sh
    rootStep "reproducible packages and images" bash packaging/reproducible-test.sh
    rootStep "kubernetes" bash deploy/kubernetes/kube-test.sh
    rootStep "scale-out" bash deploy/scaleout-test.sh
    step "cost guard" bash bench/cost-guard.sh
    step "fuzz" bash fuzz/run.sh
    step "real clients" bash tests/clients/real-clients.sh
fi

# A long run's failures scroll far up: repeat them here, for each failed step the list of its
# failed tests, then each failure with the lines that say why.
for i in "${!failedSteps[@]}"; do
    echo "==== what failed in ${failedSteps[$i]} (whole output: ${failedLogs[$i]})"
    sed -n '/^The following tests FAILED/,/^Errors while running CTest/p' "${failedLogs[$i]}"
    grep -E -A 15 ': Failure$|^FAIL|error:|^FAILED:' "${failedLogs[$i]}" | head -n 200
done
[ "$failed" -gt 0 ] && echo "failed steps: ${failedSteps[*]}"
echo "steps: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
