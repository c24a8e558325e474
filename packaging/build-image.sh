#!/usr/bin/env bash
# Builds the container image (Containerfile) for each architecture and gathers the images in one
# manifest list, so that one name serves amd64 and arm64 machines alike and each pulls its own.
# For each architecture: the fully static program (preset static, or arm64-static with Debian's
# cross compiler), then a build context build/image/ARCH holding only the program, Debian's
# tini-static of that architecture and tini's copyright file, then the image with
# `podman build --platform linux/ARCH`. The Containerfile only copies files (FROM scratch, no
# RUN), so no image needs emulation to be built.
#   bash packaging/build-image.sh [TAG [ARCH...]]
# TAG defaults to rank-sync-server and names the manifest list; each architecture's image is also
# named TAG-ARCH. ARCH is amd64 or arm64 (Debian's names); both by default.
# tini for the build machine's own architecture is the installed one (package tini); for another
# it is fetched with `apt-get download tini:ARCH`, which needs that architecture added to dpkg
# (dpkg --add-architecture arm64, then apt-get update). Needs cmake, ninja-build, podman, g++ and,
# for arm64, g++-aarch64-linux-gnu. Prints the build's output only when it fails; exits non-zero
# then.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1
tag=${1:-rank-sync-server}
shift
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)
hostArch=$(dpkg --print-architecture)
context=build/image
log=$(mktemp /tmp/build-image.XXXXXX)
trap 'rm -f "$log"' EXIT

fail() {
    echo "build-image: $*"
    exit 1
}

# Debian's architecture name to the static preset that builds its program.
presetOf() {
    case "$1" in
    amd64) echo static ;;
    arm64) echo arm64-static ;;
    *) return 1 ;;
    esac
}
for arch in "${arches[@]}"; do
    presetOf "$arch" >/dev/null || fail "unknown architecture $arch (amd64 or arm64)"
done

# Puts tini-static and tini's copyright file of architecture $1 into directory $2.
fetchInit() { # arch directory
    local arch=$1 dir=$2
    if [ "$arch" = "$hostArch" ]; then
        [ -x /usr/bin/tini-static ] || fail "/usr/bin/tini-static missing (apt-get install tini)"
        cp /usr/bin/tini-static "$dir/tini-static" &&
            cp /usr/share/doc/tini/copyright "$dir/tini-copyright"
        return
    fi
    dpkg --print-foreign-architectures | grep -qx "$arch" ||
        fail "dpkg does not know $arch: dpkg --add-architecture $arch && apt-get update"
    local unpacked
    unpacked=$(mktemp -d /tmp/build-image-tini.XXXXXX)
    if ! (cd "$unpacked" && apt-get download "tini:$arch") >"$log" 2>&1; then
        cat "$log"
        rm -rf "$unpacked"
        fail "apt-get download tini:$arch failed"
    fi
    dpkg-deb -x "$unpacked"/tini_*_"$arch".deb "$unpacked/root" &&
        cp "$unpacked/root/usr/bin/tini-static" "$dir/tini-static" &&
        cp "$unpacked/root/usr/share/doc/tini/copyright" "$dir/tini-copyright"
    local status=$?
    rm -rf "$unpacked"
    return $status
}

rm -rf "$context"
for arch in "${arches[@]}"; do
    preset=$(presetOf "$arch")
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset"; } >"$log" 2>&1; then
        tail -n 30 "$log"
        fail "$preset build failed"
    fi
    mkdir -p "$context/$arch"
    cp "build/$preset/rank-sync-server" "$context/$arch/" || fail "no build/$preset/rank-sync-server"
    fetchInit "$arch" "$context/$arch" || fail "no tini-static for $arch"
done

# A new list each time: a list of the same name made before is removed (its images stay, under
# their TAG-ARCH names until these builds take them over), and an image that held the name alone
# gives it up.
if podman manifest exists "$tag" 2>/dev/null; then
    podman manifest rm "$tag" >/dev/null || fail "cannot remove the old manifest list $tag"
elif podman image exists "$tag"; then
    podman untag "$tag" "$tag" >/dev/null || fail "cannot take the name $tag from an old image"
fi
podman manifest create "$tag" >"$log" 2>&1 || { cat "$log"; fail "podman manifest create failed"; }
for arch in "${arches[@]}"; do
    if ! podman build --platform "linux/$arch" --manifest "$tag" -t "$tag-$arch" \
        -f Containerfile "$context/$arch" >"$log" 2>&1; then
        cat "$log"
        fail "podman build for linux/$arch failed"
    fi
    echo "build-image: built $tag-$arch for linux/$arch ($(podman image inspect --format '{{.Size}}' "$tag-$arch") bytes)"
done
echo "build-image: $tag lists $(podman manifest inspect "$tag" |
    python3 -c 'import json, sys
print(", ".join(m["platform"]["os"] + "/" + m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"]))')"
