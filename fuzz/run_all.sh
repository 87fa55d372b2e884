#!/usr/bin/env bash
# Runs each fuzz target for a fixed time on its seed corpus and prints one
# summary line per target (executions, coverage, corpus size); a failing
# target's full output is shown. New inputs go to a scratch corpus, so the
# committed seeds stay as they are.
# Usage: run_all.sh <directory of fuzz binaries> <seconds per target>
set -uo pipefail
bin_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

found=0
failed=0
for target in "$bin_dir"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  seeds="$here/corpus/$name"
  mkdir -p "$scratch/$name" "$scratch/artifacts/$name"
  log="$scratch/$name.log"
  args=("-max_total_time=$seconds" "-timeout=10" "-rss_limit_mb=2048"
        "-artifact_prefix=$scratch/artifacts/$name/" "-print_final_stats=1")
  corpora=("$scratch/$name")
  [ -d "$seeds" ] && corpora+=("$seeds")
  if "$target" "${args[@]}" "${corpora[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    units=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$done_line")
    echo "ok   $name: ${seconds}s, ${runs:-?} runs, cov ${cov:-?}, corpus ${units:-?}"
  else
    failed=1
    echo "FAIL $name; its output follows"
    cat "$log"
    ls -l "$scratch/artifacts/$name"
  fi
done
[ "$found" = 1 ] || { echo "no fuzz targets in $bin_dir" >&2; exit 1; }
exit "$failed"
