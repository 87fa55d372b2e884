#!/usr/bin/env bash
# Lays PROGRAM out as the release artefact NAME (with a .debug beside it,
# unstripped and dynamically linked as it is) and expects the release check
# to reject it for the shared libraries and the newer C library it needs.
set -uo pipefail
check=$1 program=$2 name=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$program" "$dir/$name"
objcopy --only-keep-debug "$program" "$dir/$name.debug"
out=$(bash "$check" "$dir" 2>&1)
rc=$?
echo "$out"
fail=0
[ $rc -ne 0 ] || { echo "the check passed a dynamically linked program"; fail=1; }
for expected in "needs the shared libraries: .*libc\.so" "needs GLIBC_2\.(1[89]|[2-9][0-9])" "is not stripped"; do
  grep -qE "$expected" <<<"$out" || { echo "no fault matching '$expected'"; fail=1; }
done
exit $fail
