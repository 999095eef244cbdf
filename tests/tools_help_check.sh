#!/usr/bin/env bash
# Every script in tools/ answers --help: a text on standard output, exit
# status 0, no traceback, and nothing started (a script that takes --help for
# a size or a folder would build or measure instead, and run into the time
# limit). Run from a scratch folder with the project's folder as argument.
set -u
project=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
status=0
for script in "$project"/tools/*.py "$project"/tools/*.sh; do
    out=$(timeout 20 "$script" --help 2>&1)
    rc=$?
    if [ $rc -ne 0 ] || [ -z "$out" ] || grep -q Traceback <<<"$out"; then
        echo "${script#"$project"/} --help: exit $rc"
        tail -3 <<<"$out"
        status=1
    fi
done
exit $status
