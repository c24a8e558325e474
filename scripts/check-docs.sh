#!/usr/bin/env bash
# Checks that the docs point at what exists: every relative link in README.md and docs/ (a file,
# and a heading when it names one), every repository path named in them and in the manual page,
# every source file and identifier the architecture page names, and every preset the commands
# name. Also that the README holds the two set-up commands and
# the quick tier's, and that the first of those is the one CI runs. Prints one FAIL line per
# broken one, one PASS line per check, and "check-docs: N passed, N failed".
#
#   bash scripts/check-docs.sh
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

check_name=check-docs
source scripts/checks.sh

startCommand='cmake --preset release && cmake --build --preset release && ./build/release/rank-sync-server'
suiteCommand='bash scripts/test-all.sh'
quickCommand='bash scripts/test-all.sh --quick'

pages=(README.md docs/*.md)
manPage=packaging/rank-sync-server.8

# The heading anchors of a Markdown file, one a line, as links write them: lower case, spaces as
# hyphens, punctuation dropped. Lines in fenced blocks are no headings.
anchors() { # FILE
    awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | sed -e 's/[^[:alnum:] _-]//g' -e 's/ /-/g'
}

# The targets of the Markdown links of a file, one a line, outside fenced blocks.
linkTargets() { # FILE
    awk '/^```/ { fenced = !fenced; next } !fenced' "$1" | grep -o '\]([^) ]*)' | sed 's/^](\(.*\))$/\1/'
}

brokenLinks=0
for page in "${pages[@]}"; do
    while read -r target; do
        case $target in http://* | https://* | mailto:*) continue ;; esac
        path=${target%%#*}
        anchor=
        [[ $target == *#* ]] && anchor=${target#*#}
        file=$page
        [ -n "$path" ] && file=$(dirname "$page")/$path
        if [ ! -e "$file" ]; then
            fail "$page: the link to $target: no $path"
            brokenLinks=$((brokenLinks + 1))
        elif [ -n "$anchor" ] && [[ $file == *.md ]] && ! anchors "$file" | grep -qxF "$anchor"; then
            fail "$page: the link to $target: no heading #$anchor in $file"
            brokenLinks=$((brokenLinks + 1))
        fi
    done < <(linkTargets "$page")
done
[ "$brokenLinks" = 0 ] && pass "every relative link of ${pages[*]} leads to a file and heading"

# A repository path is a word that starts with a folder at the top of the tree and goes on with a
# slash; what the builds write (build/) is not in the tree. Trailing dots and commas end a
# sentence, not the path.
topFolders=$(find . -mindepth 1 -maxdepth 1 -type d ! -name .git ! -name build -printf '%f\n' |
    sed 's/\./\\./g' | paste -sd '|')
missingPaths=0
for page in "${pages[@]}" "$manPage"; do
    while read -r path; do
        path=$(sed 's/[.,:;]*$//' <<<"$path")
        if [ ! -e "$path" ]; then
            fail "$page names $path, which does not exist"
            missingPaths=$((missingPaths + 1))
        fi
    done < <(grep -oE "(^|[^[:alnum:]_./-])($topFolders)/[[:alnum:]_./-]*" "$page" |
        sed -E 's/^[^[:alnum:]_.]//' | sort -u)
done
[ "$missingPaths" = 0 ] && pass "every repository path named in ${pages[*]} $manPage exists"

# The request's path through the code names its files and functions: each source file it names
# in code is in the front or at the top, and each identifier (a part of "Type::member" too) is a
# word of the sources.
sources=(httpfront/* main.cpp)
inSources() { # NAME
    local part
    if [[ $1 =~ ^[[:alnum:]_]+\.[ch]pp$ ]]; then
        [ -e "httpfront/$1" ] || [ -e "$1" ]
        return
    fi
    for part in ${1//::/ }; do
        grep -qw -- "$part" "${sources[@]}" || return 1
    done
}
missingNames=0
while read -r name; do
    inSources "$name" && continue
    fail "docs/architecture.md names $name, which the sources do not have"
    missingNames=$((missingNames + 1))
done < <(awk '/^```/ { fenced = !fenced; next } !fenced' docs/architecture.md | grep -o '`[^`]*`' |
    tr -d '`' | grep -E '^([[:alpha:]_][[:alnum:]_]*(::[[:alpha:]_~][[:alnum:]_]*)?|[[:alnum:]_]+\.[ch]pp)$' | sort -u)
[ "$missingNames" = 0 ] && pass "every source file and identifier docs/architecture.md names is in the sources"

# Each preset a command names, of its kind: "cmake --preset" configures, "cmake --build --preset"
# builds, "cmake --workflow --preset" runs a workflow, "ctest --preset" tests.
missingPresets=0
checkPresets() { # KIND PATTERN
    local known
    known=$(cmake --list-presets="$1" 2>/dev/null | sed -n 's/^ *"\([^"]*\)".*/\1/p')
    while read -r name; do
        if ! grep -qxF "$name" <<<"$known"; then
            fail "the docs name the $1 preset $name, which CMakePresets.json does not have"
            missingPresets=$((missingPresets + 1))
        fi
    done < <(cat "${pages[@]}" | grep -oE "$2 [[:alnum:]_-]+" | awk '{ print $NF }' | sort -u)
}
checkPresets configure 'cmake --preset'
checkPresets build 'cmake --build --preset'
checkPresets workflow 'cmake --workflow --preset'
checkPresets test 'ctest --preset'
[ "$missingPresets" = 0 ] && pass "every preset the docs' commands name is in CMakePresets.json"

for command in "$startCommand" "$suiteCommand" "$quickCommand"; do
    grep -qxF "$command" README.md && pass "the README gives: $command" ||
        fail "the README does not give, as a line of its own: $command"
done
ciCommand=$(grep -vE '^(#|$|set |cd )' .ci/run | tail -n 1)
[ "$ciCommand" = "$suiteCommand" ] && pass "CI runs the README's suite command" ||
    fail "CI runs '$ciCommand', the README says '$suiteCommand'"

finish
