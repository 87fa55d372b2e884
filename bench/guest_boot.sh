#!/usr/bin/env bash
# The test guest's figures: how long building the guest and a per-test image
# takes, and, under QEMU alone, the time from QEMU's start to the guest's
# script (boot_s) and to its first write into the share, the snapshot times
# and QEMU's peak resident size. Runs each smoke test ROUNDS times (default
# 3) one after the other and prints the minimum, median and maximum of each
# figure.
#
#   bench/guest_boot.sh [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
guest_tools=$here/../tests/guest
rounds=${1:-3}
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/guest-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

guest=$("$guest_tools/build.sh")
echo "guest: $guest"
echo "accelerator: $("$guest_tools/probe-accel.sh" --guest "$guest")"

# A build from scratch into an empty cache; the kernel package comes from
# the cache of the real guest, so no download is counted.
deb=$(ls "$(dirname "$guest")"/debs/*.deb 2>/dev/null | head -n 1 || true)
for i in $(seq "$rounds"); do
    rm -rf "$work/cache"
    t0=$EPOCHREALTIME
    if [ -n "$deb" ]; then
        CORVANE_GUEST_CACHE=$work/cache CORVANE_GUEST_KERNEL_DEB=$deb "$guest_tools/build.sh" >/dev/null 2>&1
    else
        CORVANE_GUEST_CACHE=$work/cache "$guest_tools/build.sh" >/dev/null 2>&1
    fi
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "figure: build guest_build_s %.2f\n", b - a }'
done >>"$work/figures"

for i in $(seq "$rounds"); do
    for case in disk iso snapshot crash; do
        "$guest_tools/smoke_test.sh" "$case" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
        sed -n "s/^figure: /figure: $case /p" "$work/out" >>"$work/figures"
    done
done

printf '%-10s %-28s %8s %8s %8s\n' test figure min median max
sort -k2,2 -k3,3 -k4,4n "$work/figures" | awk '
    { key = $2 " " $3; if (key != last && last != "") flush(); last = key; v[n++] = $4 }
    END { flush() }
    function flush() {
        split(last, k, " ")
        printf "%-10s %-28s %8s %8s %8s\n", k[1], k[2], v[0], v[int(n / 2)], v[n - 1]
        n = 0; delete v
    }'
