# shellcheck shell=bash
# apt.sh: sourced by the scripts that install the Debian packages they need (as root, with only
# the Debian registry reachable). It installs; each script says what it needs and what a failure
# means to it.

# missing_packages PACKAGE...: prints, one a line, each package dpkg does not hold installed
# (a name may carry its architecture: libc6:arm64).
missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            echo "$package"
    done
}

# packages_for_missing_commands COMMAND:PACKAGE...: prints, one a line and each once, the package
# of every command that is not on PATH.
packages_for_missing_commands() {
    local pair
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || echo "${pair#*:}"
    done | awk '!seen[$0]++'
}

# install_packages PACKAGE...: installs those of the packages that are missing, saying which
# first ("installing: ..."): adds to dpkg the foreign architectures they name, then apt-get update
# (once per shell) and apt-get install without recommends, quiet and noninteractive, each waiting
# up to 5 minutes for dpkg's lock. On failure prints the last lines apt-get wrote and returns 1.
aptUpdated=0
install_packages() {
    local missing arch log status=0
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "installing: ${missing[*]}"
    log=$(mktemp)
    for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
        dpkg --print-foreign-architectures | grep -qx "$arch" && continue
        if dpkg --add-architecture "$arch" >>"$log" 2>&1; then
            aptUpdated=0 # the new architecture's package lists are not fetched yet
        else
            status=1
        fi
    done
    if [ "$status" = 0 ] && [ "$aptUpdated" = 0 ]; then
        if DEBIAN_FRONTEND=noninteractive apt-get update -qq -o DPkg::Lock::Timeout=300 \
            >>"$log" 2>&1; then
            aptUpdated=1
        else
            status=1
        fi
    fi
    if [ "$status" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            -o DPkg::Lock::Timeout=300 "${missing[@]}" >>"$log" 2>&1 || status=1
    fi
    [ "$status" = 0 ] || tail -n 20 "$log"
    rm -f "$log"
    return "$status"
}
