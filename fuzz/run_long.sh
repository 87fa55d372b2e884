#!/usr/bin/env bash
# The long fuzzing run: every fuzz target for SECONDS of its own, PARALLEL
# targets at a time, each in a folder of its own under the run's folder,
# starting from its seeds (fuzz/corpus/NAME/) and grown inputs
# (fuzz/corpus/NAME.tar.xz). At the end each target's inputs are merged
# into RUN/NAME/merged, which keeps only the inputs that add coverage. One
# line per target: CPU seconds used, executions, coverage and features,
# corpus size before and after, and any finding. Nothing is written into
# the source tree: `bash fuzz/corpus.sh pack-run RUN` folds the merged
# corpora into the archives when they are to be kept.
#
# The run's folder is FUZZ_LONG_DIR when set, else a new one in memory when
# /dev/shm is there (the targets that write files, whose TMPDIR is their
# folder, then spend their time fuzzing rather than waiting for the disk),
# else in /tmp.
# Usage: run_long.sh <directory of fuzz binaries> <seconds per target> [parallel]
set -uo pipefail
bin_dir=$(cd "$1" && pwd)
seconds=$2
parallel=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${FUZZ_LONG_DIR:-}" ]; then
  work=$(realpath -m "$FUZZ_LONG_DIR")
else
  scratch_root=/tmp
  [ -d /dev/shm ] && [ -w /dev/shm ] && scratch_root=/dev/shm
  work=$(mktemp -d "$scratch_root/fuzz_long.XXXXXX")
fi
case $work/ in
"$(cd "$here/.." && pwd)"/*) echo "run_long.sh: the run's folder $work is inside the source tree" >&2; exit 2 ;;
esac
mkdir -p "$work" || exit 1
echo "run folder (inputs, logs, merged corpora): $work"

run_one() {
  local target=$1 seconds=$2 here=$3 work=$4
  local name
  name=$(basename "$target")
  local dir="$work/$name" seeds="$here/corpus/$name"
  rm -rf "$dir"
  mkdir -p "$dir/new" "$dir/artifacts" "$dir/merged"
  bash "$here/corpus.sh" unpack "$name" "$dir/grown" || return 1
  local corpora=("$dir/new" "$dir/grown")
  [ -d "$seeds" ] && corpora+=("$seeds")
  local before
  before=$(find "${corpora[@]:1}" -type f | wc -l)
  (cd "$dir" && TMPDIR="$dir" /usr/bin/time -f '%U %S' -o "$dir/cpu" "$target" -max_total_time="$seconds" \
     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
     "${corpora[@]}" >"$dir/log" 2>&1)
  local status=$?
  # Keep what adds coverage (the merge reads every corpus, writes merged).
  (cd "$dir" && TMPDIR="$dir" "$target" -merge=1 -timeout=10 -rss_limit_mb=2048 "$dir/merged" \
     "${corpora[@]}" >"$dir/merge.log" 2>&1)
  local after cpu runs cov ft findings
  after=$(find "$dir/merged" -type f | wc -l)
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
echo "to keep the merged corpora in the source tree: bash fuzz/corpus.sh pack-run $work"
! grep -q '^FAIL' "$work/summary"
