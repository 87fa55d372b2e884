#!/usr/bin/env bash
# Makes a boot medium of the test guest that plays the guest script SCRIPT
# (a text file in the language of the VBoxManage simulator's guests):
#
#   make-image.sh [--guest DIR] SCRIPT OUT.img      bootable raw disk image
#   make-image.sh [--guest DIR] SCRIPT OUT.vdi      the same disk as a VDI image
#   make-image.sh [--guest DIR] SCRIPT OUT.iso      bootable ISO (isolinux)
#   make-image.sh [--guest DIR] SCRIPT OUT.initrd   initramfs for -kernel DIR/vmlinuz -initrd OUT
#
# The script travels as a second initramfs (script.cpio, holding
# /guest/script) beside the guest's own one: in the FAT file system of the
# disk image, in the ISO, or appended to the initramfs. DIR is the guest
# that build.sh made (default: the one build.sh finds in its cache, built
# when missing). A disk image is a sparse copy of the cached one with the
# script written in: a few milliseconds.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
guest=
if [ "${1:-}" = --guest ]; then
    guest=$2
    shift 2
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 [--guest DIR] SCRIPT OUT.img|OUT.vdi|OUT.iso|OUT.initrd" >&2
    exit 2
fi
script=$1
out=$2
[ -f "$script" ] || { echo "make-image.sh: no such script: $script" >&2; exit 1; }
[ -n "$guest" ] || guest=$("$here/build.sh")
[ -f "$guest/done" ] || { echo "make-image.sh: no test guest in $guest" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/guest-image.XXXXXX")
trap 'rm -rf "$work"; rm -f "${tmp_out:-}"' EXIT
mkdir -p "$work/root/guest"
cp "$script" "$work/root/guest/script"
(cd "$work/root" && printf '%s\n' guest guest/script | cpio -o -H newc -R 0:0 --quiet) >"$work/script.cpio"

tmp_out="$out.tmp.$$"
case $out in
*.iso)
    xorriso -as mkisofs -quiet -o "$tmp_out" -iso-level 3 -R -V GUEST \
        -b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot -boot-load-size 4 \
        -boot-info-table -graft-points "$guest/iso" "/script.cpio=$work/script.cpio" \
        2>"$work/xorriso.log" || { cat "$work/xorriso.log" >&2; exit 1; }
    ;;
*.initrd)
    # The kernel reads an uncompressed archive only at a 4-byte boundary.
    cp "$guest/initrd.gz" "$tmp_out"
    truncate -s %4 "$tmp_out"
    cat "$work/script.cpio" >>"$tmp_out"
    ;;
*.vdi)
    # A disk named as a VDI image must be one: its header is checked
    # against its name before QEMU reads it.
    cp --sparse=always "$guest/disk.img" "$work/disk.img"
    chmod u+w "$work/disk.img"
    mcopy -o -i "$work/disk.img" "$work/script.cpio" ::script.cpio
    qemu-img convert -f raw -O vdi "$work/disk.img" "$tmp_out"
    ;;
*)
    cp --sparse=always "$guest/disk.img" "$tmp_out"
    chmod u+w "$tmp_out"
    mcopy -o -i "$tmp_out" "$work/script.cpio" ::script.cpio
    ;;
esac
mv -f "$tmp_out" "$out"
