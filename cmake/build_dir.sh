#!/usr/bin/env bash
# Tells what state the CMake build folder DIR is in, for this source tree:
#
#   build_dir.sh [--for WHAT] DIR
#
# prints one word and exits 0:
#   new         no build there yet (no CMakeCache.txt)
#   unfinished  a configure began there and did not finish (a cache, but no
#               build system): configure it again
#   configured  a build system made by a configure that finished
# or exits 1 with one line when DIR holds the cache of another source tree
# (copied or moved from elsewhere), which CMake refuses to reuse, and the
# command that fixes it. WHAT (e.g. "make demo") begins that line.
set -u
what=${0##*/}
if [ "${1:-}" = --for ]; then
    what=$2
    shift 2
fi
dir=${1:?usage: build_dir.sh [--for WHAT] DIR}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

cache=$dir/CMakeCache.txt
if [ ! -f "$cache" ]; then
    echo new
    exit 0
fi
home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache" | head -n 1)
if [ -n "$home" ] && [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$source_dir" ]; then
    echo "$what: $dir holds the build of another source tree ($home), which cannot be reused here; remove it and run again: rm -rf $dir" >&2
    exit 1
fi
if [ -f "$dir/Makefile" ] || [ -f "$dir/build.ninja" ]; then
    echo configured
else
    echo unfinished
fi
