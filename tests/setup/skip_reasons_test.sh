#!/usr/bin/env bash
# tests/ctest_run.sh lists every skipped test with its reason, from a log
# as ctest writes it: a GoogleTest case's GTEST_SKIP message (over one or
# more lines, or none) and a shell test's "SKIPPED:" line (exit 77).
# Usage: skip_reasons_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build/Testing/Temporary"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/ctest"
chmod +x "$work/bin/ctest"
cat >"$work/build/Testing/Temporary/LastTest.log" <<'EOF2'
1/4 Testing: Suite.NeedsRoot
1/4 Test: Suite.NeedsRoot
Output:
----------------------------------------------------------
[ RUN      ] Suite.NeedsRoot
a_test.cpp:10: Skipped
switching to another user
needs root

[  SKIPPED ] Suite.NeedsRoot (0 ms)
<end of output>
2/4 Testing: Suite.Silent
2/4 Test: Suite.Silent
Output:
----------------------------------------------------------
a_test.cpp:20: Skipped

[  SKIPPED ] Suite.Silent (0 ms)
<end of output>
3/4 Testing: guest_smoke
3/4 Test: guest_smoke
Output:
----------------------------------------------------------
SKIPPED: qemu-system-x86_64 is not installed
<end of output>
4/4 Testing: Suite.Runs
4/4 Test: Suite.Runs
Output:
----------------------------------------------------------
[ RUN      ] Suite.Runs
[       OK ] Suite.Runs (1 ms)
<end of output>
EOF2
got=$(PATH="$work/bin:$PATH" bash "$source_dir/tests/ctest_run.sh" "$work/build")
want='Skipped tests and their reasons (3):
  Suite.NeedsRoot: switching to another user needs root
  Suite.Silent: (no reason given)
  guest_smoke: qemu-system-x86_64 is not installed'
[ "$got" = "$want" ] || { printf 'FAILED: the summary was\n%s\nexpected\n%s\n' "$got" "$want"; exit 1; }
