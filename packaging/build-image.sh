#!/usr/bin/env bash
# Builds the container image (Containerfile): the fully static program with the static preset,
# then the build context build/image with the program, Debian's tini-static and tini's copyright
# file, then the image with podman.
#   bash packaging/build-image.sh [TAG]     TAG defaults to rank-sync-server
# Needs cmake, ninja-build, g++, podman and tini. Prints the build's output only when it fails;
# exits non-zero then.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1
tag=${1:-rank-sync-server}
init=/usr/bin/tini-static
initCopyright=/usr/share/doc/tini/copyright
context=build/image

[ -x "$init" ] || { echo "build-image: $init missing (apt-get install tini)"; exit 1; }
log=$(mktemp /tmp/build-image.XXXXXX)
trap 'rm -f "$log"' EXIT

if ! { cmake --preset static && cmake --build --preset static; } >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "build-image: static build failed"
    exit 1
fi
rm -rf "$context"
mkdir -p "$context"
cp build/static/rank-sync-server "$init" "$context/" &&
    cp "$initCopyright" "$context/tini-copyright" || exit 1
if ! podman build -t "$tag" -f Containerfile "$context" >"$log" 2>&1; then
    cat "$log"
    echo "build-image: podman build failed"
    exit 1
fi
echo "build-image: built $tag ($(podman image inspect --format '{{.Size}}' "$tag") bytes)"
