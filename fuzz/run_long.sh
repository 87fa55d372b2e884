#!/usr/bin/env bash
# The long fuzzing run: every fuzz target for SECONDS of its own, PARALLEL
# targets at a time, each in a scratch directory of its own, starting from
# its seed corpus under fuzz/corpus/. At the end each target's new inputs
# are merged into its seed corpus, which keeps only the inputs that add
# coverage. One line per target: CPU seconds used, executions, coverage
# and features, corpus size before and after, and any finding. The scratch
# directories (and TMPDIR, where targets lay out their slots) are in memory
# when /dev/shm is there, so the targets that write files spend their time
# fuzzing rather than waiting for the disk.
# Usage: run_long.sh <directory of fuzz binaries> <seconds per target> [parallel]
set -uo pipefail
bin_dir=$(cd "$1" && pwd)
seconds=$2
parallel=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
scratch_root=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
work=$(mktemp -d "$scratch_root/fuzz_long.XXXXXX")
echo "scratch and logs: $work"

run_one() {
  local target=$1 seconds=$2 here=$3 work=$4
  local name
  name=$(basename "$target")
  local dir="$work/$name" seeds="$here/corpus/$name"
  mkdir -p "$dir/new" "$dir/artifacts" "$seeds"
  local before
  before=$(find "$seeds" -type f | wc -l)
  (cd "$dir" && TMPDIR="$dir" /usr/bin/time -f '%U %S' -o "$dir/cpu" "$target" -max_total_time="$seconds" \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
     "$dir/new" "$seeds" >"$dir/log" 2>&1)
  local status=$?
  # Keep what adds coverage to the seeds (the merge reads both, writes seeds).
  (cd "$dir" && TMPDIR="$dir" "$target" -merge=1 -timeout=10 -rss_limit_mb=2048 "$seeds" "$dir/new" \
     >"$dir/merge.log" 2>&1)
  local after cpu runs cov ft findings
  after=$(find "$seeds" -type f | wc -l)
  cpu=$(awk '{printf "%.0f", $1 + $2}' "$dir/cpu" 2>/dev/null)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$dir/log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$dir/log" | tail -n 1 | cut -d' ' -f2)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  local verdict=ok
  [ "$status" = 0 ] && [ "$findings" = 0 ] || verdict=FAIL
  printf '%-4s %-30s cpu %5ss  runs %10s  cov %5s  ft %6s  corpus %4s -> %4s  findings %s\n' \
    "$verdict" "$name" "${cpu:-?}" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$before" "$after" "$findings"
}
export -f run_one

ls "$bin_dir"/fuzz_* | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$here" "$work" \
  | tee "$work/summary"
! grep -q '^FAIL' "$work/summary"
