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
# The same commit gives the same images and list, byte for byte: their times are
# SOURCE_DATE_EPOCH (packaging/source-date-epoch.sh: the last commit's time), the context's files
# have fixed modes, and each image is built whole, without podman's layer cache. Each image and
# each entry of the list carry the OCI annotations (also as labels): source, revision, version,
# created, licenses, title, description. source is the git remote (origin, or the first remote) as
# an address without credentials, or IMAGE_SOURCE when set, or else https://example.org/rank-sync-server;
# revision is the commit (with -dirty when tracked files differ from it), or IMAGE_REVISION.
# The list is also written as it is pushed (OCI form, layers compressed) to the OCI layout
# build/image/oci, and the script prints each image's ID and the digests a registry would show.
# IMAGE_DIR, when set, is the folder used in place of build/image (to keep two builds side by side).
# tini for the build machine's own architecture is the installed one (package tini); for another
# it is fetched with `apt-get download tini:ARCH`, which needs that architecture added to dpkg
# (dpkg --add-architecture arm64, then apt-get update). Needs cmake, ninja-build, podman, g++,
# git and, for arm64, g++-aarch64-linux-gnu. Prints the build's output only when it fails; exits
# non-zero then.
set -uo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 1
tag=${1:-rank-sync-server}
shift
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)
hostArch=$(dpkg --print-architecture)
context=${IMAGE_DIR:-build/image}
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

sourceDateEpoch=$(sh packaging/source-date-epoch.sh) || fail "no SOURCE_DATE_EPOCH"
created=$(date -u -d "@$sourceDateEpoch" +%Y-%m-%dT%H:%M:%SZ)

# Where the source can be fetched: the remote's address without user or password (an access
# token in a remote's address must not end up in an image), an ssh address as the https address
# of the same host and path. A remote that is a local path names no place others can fetch from;
# then, or without a remote, the project's placeholder.
sourceAddress() {
    local remote url scheme=https host= path
    remote=$(git remote 2>/dev/null | grep -x origin || git remote 2>/dev/null | head -n 1)
    url=$([ -n "$remote" ] && git remote get-url "$remote" 2>/dev/null)
    case "$url" in
    http://* | https://*)
        scheme=${url%%://*}
        url=${url#*://}
        host=${url%%/*}
        path=${url#"$host"}
        host=${host##*@}
        ;;
    ssh://* | git://*)
        url=${url#*://}
        host=${url%%/*}
        path=${url#"$host"}
        host=${host##*@}
        host=${host%%:*} # the port of an ssh or git address is not the https one
        ;;
    /* | .* | file://*) ;;
    *:*) # user@host:path, git's short form of ssh
        host=${url%%:*}
        host=${host##*@}
        path=${url#*:}
        path=/${path#/}
        ;;
    esac
    if [ -n "$host" ]; then
        path=${path%/}
        echo "$scheme://$host${path%.git}"
    else
        echo https://example.org/rank-sync-server
    fi
}
sourceUrl=${IMAGE_SOURCE:-$(sourceAddress)}
revision=${IMAGE_REVISION:-}
if [ -z "$revision" ] && revision=$(git rev-parse HEAD 2>/dev/null); then
    [ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || revision+=-dirty
fi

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
    # COPY keeps the files' modes, which cp took from the umask.
    chmod 0755 "$context/$arch/rank-sync-server" "$context/$arch/tini-static" &&
        chmod 0644 "$context/$arch/tini-copyright" || fail "cannot set the modes in $context/$arch"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build/$(presetOf "${arches[0]}")/CMakeCache.txt")

# The OCI image annotations, read by registries and scanners. The program is offered under no
# licence (packaging/debian/copyright: all rights reserved), which SPDX writes as a reference to
# the licence's own text, LicenseRef-proprietary; tini, in the image too, is under the MIT licence.
annotations=(
    "org.opencontainers.image.title=rank-sync-server"
    "org.opencontainers.image.description=HTTP service answering a game's rank queries on TCP port 8085"
    "org.opencontainers.image.version=$version"
    "org.opencontainers.image.created=$created"
    "org.opencontainers.image.source=$sourceUrl"
    "org.opencontainers.image.licenses=LicenseRef-proprietary AND MIT"
)
[ -n "$revision" ] && annotations+=("org.opencontainers.image.revision=$revision")
buildAnnotations=()
listAnnotations=()
for annotation in "${annotations[@]}"; do
    buildAnnotations+=(--annotation "$annotation" --label "$annotation")
    listAnnotations+=(--annotation "$annotation")
done
echo "build-image: SOURCE_DATE_EPOCH=$sourceDateEpoch ($created), revision ${revision:-(none: no git checkout)}, source $sourceUrl"

# A new list each time: a list of the same name made before is removed (its images stay, under
# their TAG-ARCH names until these builds take them over), and an image that held the name alone
# gives it up.
if podman manifest exists "$tag" 2>/dev/null; then
    podman manifest rm "$tag" >/dev/null || fail "cannot remove the old manifest list $tag"
elif podman image exists "$tag"; then
    podman untag "$tag" "$tag" >/dev/null || fail "cannot take the name $tag from an old image"
fi
podman manifest create "$tag" >"$log" 2>&1 || { cat "$log"; fail "podman manifest create failed"; }
# --layers=false: one layer, committed once, so no cached layer of an earlier build is taken
# and no intermediate image is recorded. --timestamp: the image's and its history's creation
# times and the times of the layer's files. --identity-label=false: no label naming podman's
# version, so a rebuild with another podman release can still match.
for arch in "${arches[@]}"; do
    if ! podman build --platform "linux/$arch" --manifest "$tag" -t "$tag-$arch" \
        --layers=false --timestamp "$sourceDateEpoch" --identity-label=false "${buildAnnotations[@]}" \
        -f Containerfile "$context/$arch" >"$log" 2>&1; then
        cat "$log"
        fail "podman build for linux/$arch failed"
    fi
    echo "build-image: built $tag-$arch for linux/$arch ($(podman image inspect --format '{{.Size}}' "$tag-$arch") bytes), image ID sha256:$(podman image inspect --format '{{.Id}}' "$tag-$arch")"
done
# The list's entries carry the annotations too; `podman manifest push --format oci` keeps them.
for digest in $(podman manifest inspect "$tag" | python3 -c 'import json, sys
print(" ".join(m["digest"] for m in json.load(sys.stdin)["manifests"]))'); do
    podman manifest annotate "${listAnnotations[@]}" "$tag" "$digest" >"$log" 2>&1 ||
        { cat "$log"; fail "podman manifest annotate $tag $digest failed"; }
done
echo "build-image: $tag lists $(podman manifest inspect "$tag" |
    python3 -c 'import json, sys
print(", ".join(m["platform"]["os"] + "/" + m["platform"]["architecture"] for m in json.load(sys.stdin)["manifests"]))')"

# The list and its images as `podman manifest push --all --format oci` sends them to a registry
# (layers compressed), into an OCI layout; the digests printed are those the registry shows.
layout=$(cd "$context" && pwd)/oci
if ! podman manifest push --all --format oci --quiet --digestfile "$context/list.digest" \
    "$tag" "oci:$layout:$version" >"$log" 2>&1; then
    cat "$log"
    fail "podman manifest push $tag to $layout failed"
fi
echo "build-image: as pushed (OCI layout $context/oci): $(python3 - "$layout" "$(cat "$context/list.digest")" <<'END'
import json, sys
layout, digest = sys.argv[1], sys.argv[2]
index = json.load(open(f"{layout}/blobs/sha256/{digest.split(':')[1]}"))
print(f"list {digest}, " + ", ".join(
    f"linux/{m['platform']['architecture']} {m['digest']}" for m in index["manifests"]))
END
)"
