#!/usr/bin/env bash
# Builds every shipped artifact twice under different conditions and checks that the two builds
# are the same, byte for byte: the amd64 and arm64 Debian packages, the amd64 and arm64 container
# images and their manifest list.
# Packages: Debian's reprotest builds both from a copy of the checkout (its tracked and untracked
# files as they are, with its history for the commit time) with the commands docs/operations.md
# gives, twice: the second build in another directory, under faketime about a year later, with
# umask 0002, the Estonian locale (whose order puts z between s and t), another time zone, HOME
# and PATH, host and domain name, a 2.6 kernel's uname, ASLR on, another CPU count and shuffled
# directory listings (disorderfs); it leaves out only the user variation, which needs a second
# account set up for sudo. This also builds each architecture's program twice, in two directories.
# Images: packaging/build-image.sh twice from the checkout's static programs: first as
# docs/operations.md says (in build/image; umask 022, LC_ALL=C, TZ=UTC, every CPU), then, minutes
# later, in another folder (IMAGE_DIR) with umask 077, the Estonian locale, TZ=Pacific/Chatham
# (UTC+13:45) and one CPU; each image's ID and the list's and manifests' digests as pushed are
# compared, and the two OCI layouts file by file. (That the programs themselves come out the same
# from two directories is shown by the packages' builds.)
# On a difference diffoscope explains it, in build/test-all/reproducible-*.diffoscope.txt; every
# build's output is kept there too. Prints the SHA-256 sums and digests of both builds.
# Needs root (reprotest's namespaces, disorderfs, podman), reprotest, diffoscope, disorderfs,
# faketime, locales, podman, git and what the package and image builds need (package-test.sh and
# image-test.sh say what). Removes the images and lists it made, by name.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1

# Names of its own: the lists NAME-1 and NAME-2, the images NAME-1-ARCH and NAME-2-ARCH.
name=rank-sync-server-reproducible-test
arches=(amd64 arm64)
reports=$top/build/test-all
work=

check_name=reproducible-test
source scripts/checks.sh

cleanup() {
    local build arch
    for build in 1 2; do
        podman manifest rm "$name-$build" >/dev/null 2>&1
        for arch in "${arches[@]}"; do
            podman rmi "$name-$build-$arch" >/dev/null 2>&1
        done
    done
    [ -n "$work" ] && rm -rf "$work"
}

[ "$(id -u)" = 0 ] || die "must run as root (reprotest's namespaces, disorderfs, podman)"
for pair in reprotest:reprotest diffoscope:diffoscope-minimal disorderfs:disorderfs faketime:faketime \
    localedef:locales podman:podman git:git taskset:util-linux python3:python3; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || die "tool missing: ${pair%%:*} (apt-get install ${pair#*:})"
done
for build in 1 2; do
    podman image exists "$name-$build" && die "an image named $name-$build exists (a leftover: podman manifest rm $name-$build)"
done
work=$(mktemp -d /tmp/reproducible-test.XXXXXX)
trap cleanup EXIT
mkdir -p "$reports"
rm -f "$reports"/reproducible-*

epoch=$(sh packaging/source-date-epoch.sh) || die "no SOURCE_DATE_EPOCH"
echo "SOURCE_DATE_EPOCH=$epoch ($(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ))"

# The Estonian locale, made here into a directory of its own (LOCPATH), so the second builds
# really sort and format by it; the system's locales stay as they are.
locales=$work/locales
mkdir -p "$locales"
localedef -i et_EE -f UTF-8 "$locales/et_EE.UTF-8" >"$work/localedef.log" 2>&1 ||
    { cat "$work/localedef.log"; die "localedef et_EE.UTF-8"; }
sorted=$(printf '%s\n' t z s | LOCPATH=$locales LC_ALL=et_EE.UTF-8 sort | tr -d '\n')
[ "$sorted" = szt ] && pass "the Estonian locale sorts z between s and t" || fail "et_EE.UTF-8 sorts t z s as $sorted"

# A copy of the checkout elsewhere: the files git knows of and those it does not ignore, as they
# are, and the history, so that the copy's time and commit are the checkout's.
copySource() { # directory
    git clone -q --no-checkout "$top" "$1" &&
        git -C "$top" ls-files -z --cached --others --exclude-standard |
        tar -C "$top" --null --ignore-failed-read -T - -cf - | tar -C "$1" -xf - &&
        git -C "$1" reset -q
}

imageBuild() { # build directory command-prefix...
    local build=$1 dir=$2 log=$reports/reproducible-image-$1.log
    shift 2
    IMAGE_DIR=$dir "$@" bash packaging/build-image.sh "$name-$build" "${arches[@]}" >"$log" 2>&1 ||
        { cat "$log"; return 1; }
    grep '^build-image: ' "$log" | sed "s/^/  image build $build: /"
}

# ---- the first images and list: as docs/operations.md builds them ----
started=$SECONDS
(umask 022 && imageBuild 1 build/image env LC_ALL=C TZ=UTC) || die "first image build"
echo "the first image build ran $((SECONDS - started)) s"

# ---- the packages: reprotest ----
started=$SECONDS
copySource "$work/source" || die "cannot copy the source to $work/source"
packageBuild='cmake --preset release && cmake --build --preset release &&
cpack --config build/release/CPackConfig.cmake -B build/release/package &&
cmake --preset arm64-release && cmake --build --preset arm64-release &&
cpack --config build/arm64-release/CPackConfig.cmake -B build/arm64-release/package'
log=$reports/reproducible-reprotest.log
reprotest --verbosity 1 --store-dir "$work/debs" --vary=-user_group \
    --vary="environment.variables+=LOCPATH=$locales" -c "$packageBuild" "$work/source" \
    'build/release/package/*.deb build/arm64-release/package/*.deb' >"$log" 2>&1
status=$?
echo "reprotest ran $((SECONDS - started)) s (status $status); its output: $log"
grep -E 'variation:|Reproduction' "$log" | sed 's/^/  /'
# Each build prints its packages' sums (cpack, deb-rebuild.cmake): the control build's first.
for arch in "${arches[@]}"; do
    sums=($(sed -n "s/^-- rank-sync-server_[^ ]*_$arch\.deb: SHA-256 //p" "$log"))
    echo "$arch package: first build ${sums[0]:-(none)}, second build ${sums[1]:-(none)}"
    [ ${#sums[@]} = 2 ] && [ "${sums[0]}" = "${sums[1]}" ] && pass "$arch package: both builds are the same file" ||
        fail "$arch package: the builds differ or did not both finish"
done
if [ "$status" = 0 ] && grep -qx 'Reproduction successful' "$log"; then
    pass "reprotest: reproduction successful"
else
    fail "reprotest (status $status)"
    # reprotest keeps diffoscope's account of the difference beside the two builds' packages.
    if [ -f "$work/debs/experiment-1.diffoscope.out" ]; then
        cp "$work/debs/experiment-1.diffoscope.out" "$reports/reproducible-packages.diffoscope.txt"
        echo "diffoscope: $reports/reproducible-packages.diffoscope.txt"
        head -n 60 "$reports/reproducible-packages.diffoscope.txt"
    else
        tail -n 30 "$log"
    fi
fi

# ---- the second images and list ----
# From the same static programs, in another folder, minutes after the first, with another
# umask, locale and time zone, on one CPU.
started=$SECONDS
(umask 077 && imageBuild 2 "$work/image" env LOCPATH="$locales" LC_ALL=et_EE.UTF-8 TZ=Pacific/Chatham taskset -c 0) ||
    die "second image build"
echo "the second image build ran $((SECONDS - started)) s"

for arch in "${arches[@]}"; do
    ids=()
    for build in 1 2; do
        ids+=("$(podman image inspect --format '{{.Id}}' "$name-$build-$arch")")
    done
    echo "$arch image ID: first build sha256:${ids[0]}, second build sha256:${ids[1]}"
    [ "${ids[0]}" = "${ids[1]}" ] && pass "$arch image: both builds have the same ID" || fail "$arch image: the IDs differ"
done
# The layouts hold the list, the manifests, the configurations and the compressed layers as
# pushed: the same files, the same digests. Their files are named by digest, so for diffoscope
# each is also copied under the name of what it is (list.json, ARCH/config.json and so on).
layouts=("$top/build/image/oci" "$work/image/oci")
for build in 1 2; do
    python3 - "${layouts[$((build - 1))]}" "$work/named-$build" "$build" <<'END'
import json, os, shutil, sys
layout, named, build = sys.argv[1:4]
blob = lambda digest: f"{layout}/blobs/sha256/{digest.split(':')[1]}"
listDigest = json.load(open(f"{layout}/index.json"))["manifests"][0]["digest"]
entries = json.load(open(blob(listDigest)))["manifests"]
print(f"as pushed, build {build}: list {listDigest}, " + ", ".join(
    f"linux/{m['platform']['architecture']} {m['digest']}" for m in entries))
os.makedirs(named)
shutil.copy(blob(listDigest), f"{named}/list.json")
for entry in entries:
    folder = f"{named}/{entry['platform']['architecture']}"
    os.makedirs(folder)
    shutil.copy(blob(entry["digest"]), f"{folder}/manifest.json")
    manifest = json.load(open(blob(entry["digest"])))
    shutil.copy(blob(manifest["config"]["digest"]), f"{folder}/config.json")
    for i, layer in enumerate(manifest["layers"]):
        shutil.copy(blob(layer["digest"]), f"{folder}/layer-{i}.tar.gz")
END
done
if diff -r "${layouts[@]}" >/dev/null; then
    pass "the list, manifests, configurations and layers as pushed are the same files"
else
    fail "the two OCI layouts differ"
    diffoscope --exclude-directory-metadata=yes --text "$reports/reproducible-images.diffoscope.txt" \
        "$work/named-1" "$work/named-2" >/dev/null 2>&1
    echo "diffoscope: $reports/reproducible-images.diffoscope.txt"
    head -n 60 "$reports/reproducible-images.diffoscope.txt"
fi

finish
