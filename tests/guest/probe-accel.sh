#!/usr/bin/env bash
# Prints the accelerator the test guest runs with here: "kvm" when a guest
# under KVM boots and powers off within a few seconds, else "tcg". An open
# /dev/kvm is not enough: under some nested hypervisors KVM starts but the
# guest kernel never boots. The answer is kept in the guest cache for this
# boot of the host and this QEMU; CORVANE_GUEST_ACCEL=kvm|tcg overrides it.
#
#   probe-accel.sh [--guest DIR]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -n "${CORVANE_GUEST_ACCEL:-}" ]; then
    echo "$CORVANE_GUEST_ACCEL"
    exit 0
fi
guest=
if [ "${1:-}" = --guest ]; then guest=$2; fi

qemu=$(command -v qemu-system-x86_64) || { echo tcg; exit 0; }
if [ ! -r /dev/kvm ] || [ ! -w /dev/kvm ]; then
    echo tcg
    exit 0
fi
[ -n "$guest" ] || guest=$("$here/build.sh")
cache_root=$(dirname "$guest")
stamp=$( { cat /proc/sys/kernel/random/boot_id; uname -r; "$qemu" --version | head -n 1; } |
         sha256sum | cut -c1-16)
memo=$cache_root/.accel-$stamp
if [ -f "$memo" ]; then
    cat "$memo"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/guest-probe.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo poweroff >"$work/script"
"$here/make-image.sh" --guest "$guest" "$work/script" "$work/probe.initrd"
accel=tcg
if timeout -k 2 15 "$qemu" -accel kvm -cpu host -m 128 -display none -no-reboot -nodefaults \
        -serial "file:$work/serial.log" -kernel "$guest/vmlinuz" -initrd "$work/probe.initrd" \
        -append "$(cat "$guest/cmdline")" </dev/null >/dev/null 2>&1 &&
   grep -q "The guest powered the VM off" "$work/serial.log"; then
    accel=kvm
fi
echo "$accel" >"$memo.$$" && mv -f "$memo.$$" "$memo"
echo "$accel"
