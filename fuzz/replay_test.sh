#!/usr/bin/env bash
# Checks the replay driver with a target that aborts on "boom": relative
# folders and files are read below the working folder the test started in
# (the target's set-up leaves it), every input is run, and a failing input
# fails the run and is named.
# Usage: replay_test.sh REPLAY_PROGRAM
set -u
program=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir -p good/sub bad empty
printf ok >good/a
printf ok >good/sub/b
printf 'boom!' >bad/c
failed=0
expect() {  # expect DESCRIPTION STATUS PATTERN ARGS...: the run's status and a line of its output
    local what=$1 status=$2 pattern=$3 out rc
    shift 3
    out=$("$program" "$@" 2>&1)
    rc=$?
    if [ "$rc" != "$status" ] || ! grep -q -- "$pattern" <<<"$out"; then
        echo "FAILED: $what: status $rc (expected $status), output: $out"
        failed=1
    fi
}
expect "a folder and its subfolder" 0 '^replay: ran 2 inputs$' good
expect "files and folders given together" 0 '^replay: ran 3 inputs$' good good/a
expect "a crashing input" 134 "failed on the input $work/bad/c\$" good bad
expect "a folder without inputs" 1 'no inputs' empty
expect "a missing path" 2 'neither a file nor a folder' good missing
exit $failed
