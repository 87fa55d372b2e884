#!/usr/bin/env bash
# Runs ctest in the build directory DIR with the given arguments, then lists
# the tests that skipped themselves with the reason each gave (GoogleTest's
# GTEST_SKIP message, which ctest's own summary leaves out, or a shell
# test's "SKIPPED:" line), and ends with ctest's status.
# Usage: ctest_run.sh DIR [ctest arguments...]
set -uo pipefail
dir=$1
shift
cd "$dir" || exit 1
ctest "$@"
rc=$?
log=Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  # A skipped case prints "<file>:<line>: Skipped", its message (zero or
  # more lines), then "[  SKIPPED ] <name> (<time>)".
  awk '
    / Test: / && /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); test = $0 }
    /: Skipped$/ { in_reason = 1; reason = ""; next }
    # A shell test that skips itself (exit 77) prints "SKIPPED: <reason>".
    !in_reason && /^SKIPPED: / { lines[++n] = "  " test ": " substr($0, 10); next }
    in_reason && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      in_reason = 0
      if (reason == "") reason = "(no reason given)"
      lines[++n] = "  " test ": " reason
      next
    }
    in_reason && $0 != "" { reason = reason == "" ? $0 : reason " " $0 }
    END {
      if (n) {
        printf "Skipped tests and their reasons (%d):\n", n
        for (i = 1; i <= n; i++) print lines[i]
      }
    }' "$log"
fi
exit $rc
