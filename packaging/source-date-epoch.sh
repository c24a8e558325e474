#!/bin/sh
# Prints the time that every shipped artifact carries in place of the build's clock (the
# package's file and member times, the images' creation times), in seconds since 1970, the
# convention named SOURCE_DATE_EPOCH:
#   1. $SOURCE_DATE_EPOCH itself, when it is set (to rebuild an artifact made elsewhere);
#   2. else the commit time of the checkout's last commit (git log -1 --format=%ct);
#   3. else, in a tree that is no git checkout (an unpacked source archive), the date of the
#      newest entry of packaging/debian/changelog.
# So two builds of the same commit carry the same time, however far apart they were made.
#   sh packaging/source-date-epoch.sh
set -eu

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    case "$SOURCE_DATE_EPOCH" in
    *[!0-9]*)
        echo "source-date-epoch: SOURCE_DATE_EPOCH is '$SOURCE_DATE_EPOCH', not a number of seconds" >&2
        exit 1
        ;;
    esac
    echo "$SOURCE_DATE_EPOCH"
    exit 0
fi

top=$(cd "$(dirname "$0")/.." && pwd -P)
# Only this tree's own repository counts, not one that happens to hold the tree.
if command -v git >/dev/null 2>&1 &&
    [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git -C "$top" log -1 --format=%ct
    exit 0
fi

echo "source-date-epoch: $top is no git checkout; the time is the changelog's newest entry" >&2
# The trailer line of the newest entry: " -- NAME <MAIL>  Tue, 15 Dec 2026 18:30:00 +0000".
date=$(sed -n 's/^ -- .*>  //p' "$top/packaging/debian/changelog" | head -n 1)
[ -n "$date" ] || {
    echo "source-date-epoch: no git checkout and no dated entry in packaging/debian/changelog" >&2
    exit 1
}
date -d "$date" +%s
