#!/usr/bin/env bash
# Runs each fuzz target for a fixed time on its seed corpus, JOBS targets at
# once (default 1), and prints one summary line per target as it ends
# (executions, coverage, corpus size); a failing target's full output is
# shown. Each starts from its seeds and its grown inputs (unpacked from
# fuzz/corpus/NAME.tar.xz); new inputs go to a scratch corpus, so the
# source tree stays as it is.
# Usage: run_all.sh <directory of fuzz binaries> <seconds per target> [JOBS]
set -uo pipefail
bin_dir=$1
seconds=$2
jobs=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs one target and writes its summary (or its failure report) to
# $scratch/<name>.result; the status file says whether it failed.
run_target() {
  local target=$1 name
  name=$(basename "$target")
  local seeds="$here/corpus/$name"
  mkdir -p "$scratch/$name" "$scratch/artifacts/$name"
  local log="$scratch/$name.log" result="$scratch/$name.result"
  local args=("-max_total_time=$seconds" "-timeout=10" "-rss_limit_mb=2048"
              "-artifact_prefix=$scratch/artifacts/$name/" "-print_final_stats=1")
  local corpora=("$scratch/$name")
  [ -d "$seeds" ] && corpora+=("$seeds")
  if [ -f "$here/corpus/$name.tar.xz" ]; then
    bash "$here/corpus.sh" unpack "$name" "$scratch/$name.grown" && corpora+=("$scratch/$name.grown")
  fi
  if "$target" "${args[@]}" "${corpora[@]}" >"$log" 2>&1; then
    local runs done_line cov units
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    units=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$done_line")
    echo "ok   $name: ${seconds}s, ${runs:-?} runs, cov ${cov:-?}, corpus ${units:-?}" >"$result"
  else
    { echo "FAIL $name; its output follows"; cat "$log"; ls -l "$scratch/artifacts/$name"; } >"$result"
    touch "$scratch/failed"
  fi
}

found=0
running=0
for target in "$bin_dir"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  (run_target "$target"; cat "$scratch/$(basename "$target").result") &
  running=$((running + 1))
done
wait
[ "$found" = 1 ] || { echo "no fuzz targets in $bin_dir" >&2; exit 1; }
[ ! -e "$scratch/failed" ]
