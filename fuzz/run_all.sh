#!/usr/bin/env bash
# Runs each fuzz target for a fixed time on its seed corpus.
# New inputs go to a scratch corpus, so the committed seeds stay as they are.
# Usage: run_all.sh <directory of fuzz binaries> <seconds per target>
set -euo pipefail
bin_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

found=0
for target in "$bin_dir"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  seeds="$here/corpus/$name"
  mkdir -p "$scratch/$name" "$scratch/artifacts/$name"
  echo "== $name: ${seconds}s"
  args=("-max_total_time=$seconds" "-timeout=10" "-rss_limit_mb=2048"
        "-artifact_prefix=$scratch/artifacts/$name/" "-print_final_stats=1")
  if [ -d "$seeds" ]; then
    "$target" "${args[@]}" "$scratch/$name" "$seeds"
  else
    "$target" "${args[@]}" "$scratch/$name"
  fi
done
[ "$found" = 1 ] || { echo "no fuzz targets in $bin_dir" >&2; exit 1; }
