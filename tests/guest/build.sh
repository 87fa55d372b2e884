#!/usr/bin/env bash
# Builds the test guest from Debian packages and keeps it in a cache keyed by
# its inputs (this script, the guest's init and power-button handler, the
# versions of the packages it is made of), so that it is built once per
# machine and found again by every test.
#
#   build.sh               builds the guest unless the cache holds it; prints its directory
#   build.sh --print-dir   prints the directory the guest is (or would be) in; builds nothing
#   build.sh --print-key   prints the cache key
#
# The guest: a Debian kernel (from `apt-get download`, unpacked, never
# installed) and an initramfs of busybox, the kernel modules the guest needs
# and its init (tests/guest/init). The directory holds
#
#   vmlinuz, initrd.gz   the kernel and the initramfs, for a boot with -kernel/-initrd
#   cmdline              the kernel command line
#   disk.img             a bootable raw disk image (a FAT file system with syslinux)
#                        whose script is empty: make-image.sh makes per-test copies
#   iso/                 the tree of the ISO (isolinux), for make-image.sh
#   inputs.txt           what the key was made of
#
# Needs: the packages of the set guest of packages/debian.txt (busybox-static,
# cpio, syslinux and the rest), and apt lists that know a linux-image-6.1.0-*-amd64 (or
# CORVANE_GUEST_KERNEL_DEB naming such a .deb). The cache is
# $CORVANE_GUEST_CACHE, else $XDG_CACHE_HOME/corvane-test-guest, else
# ~/.cache/corvane-test-guest.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=build
case ${1:-} in
"") ;;
--print-dir) mode=dir ;;
--print-key) mode=key ;;
*) echo "usage: $0 [--print-dir|--print-key]" >&2; exit 2 ;;
esac

die() { echo "tests/guest/build.sh: $*" >&2; exit 1; }

cache_root=${CORVANE_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/corvane-test-guest}

# The modules the guest loads (their dependencies come along): the shared
# folder over virtio 9p, virtio devices, the floppy, the ACPI power button
# and its input events, and the panic notifier device.
modules=(9p 9pnet 9pnet_virtio virtio_pci floppy virtio_net virtio_blk button evdev
         pvpanic_mmio pvpanic_pci)
kernel_cmdline="console=ttyS0,115200 quiet loglevel=3 mitigations=off panic=0"
# The packages the guest is made of: the set guest of packages/debian.txt.
read -r -a host_packages < <(bash "$here/../../packages/need.sh" --list guest)
[ ${#host_packages[@]} -gt 0 ] || die "packages/debian.txt names no package of the set guest"

# Every missing package is named at once, before anything is downloaded.
check_packages() {
    local p missing=()
    for p in "${host_packages[@]}"; do
        dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] ||
        die "missing Debian packages: ${missing[*]}; install them as root with: apt-get install --no-install-recommends ${missing[*]}"
}

pkg_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || die "package $1 is not installed"
}

# The kernel package: the one the linux-image-amd64 metapackage points at,
# else the newest linux-image-6.1.0-N-amd64 apt knows.
kernel_package() {
    local p
    p=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n 1)
    if [ -z "$p" ]; then
        p=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null |
            awk '{ print $1 }' | sort -V | tail -n 1)
    fi
    [ -n "$p" ] || die "apt knows no linux-image-6.1.0-*-amd64 (run apt-get update)"
    echo "$p"
}

# "kernel PACKAGE VERSION" of the kernel apt offers. Asking apt takes about
# a second, so the answer is kept beside the builds together with a stamp of
# apt's package lists and preferences; it is asked again when they change.
kernel_choice() {
    local stamp memo=$cache_root/.kernel-choice
    stamp=$(stat -c '%n %Y %s' /var/lib/apt/lists /var/lib/apt/lists/*Packages* \
                /etc/apt/preferences /etc/apt/preferences.d 2>/dev/null | sha256sum | cut -c1-32)
    if [ -f "$memo" ] && [ "$(head -n 1 "$memo")" = "$stamp" ]; then
        sed -n 2p "$memo"
        return
    fi
    local k v
    k=$(kernel_package)
    v=$(apt-cache policy "$k" | sed -n 's/^ *Candidate: //p')
    [ -n "$v" ] && [ "$v" != "(none)" ] || die "apt offers no version of $k (run apt-get update)"
    mkdir -p "$cache_root"
    printf '%s\nkernel %s %s\n' "$stamp" "$k" "$v" >"$memo.$$" && mv -f "$memo.$$" "$memo"
    echo "kernel $k $v"
}

inputs() {
    local f
    for f in build.sh init acpi-power; do
        echo "file $f $(sha256sum <"$here/$f" | cut -d' ' -f1)"
    done
    for p in "${host_packages[@]}"; do echo "package $p $(pkg_version "$p")"; done
    if [ -n "${CORVANE_GUEST_KERNEL_DEB:-}" ]; then
        [ -f "$CORVANE_GUEST_KERNEL_DEB" ] || die "no such file: $CORVANE_GUEST_KERNEL_DEB"
        echo "kernel $(dpkg-deb -f "$CORVANE_GUEST_KERNEL_DEB" Package) $(dpkg-deb -f "$CORVANE_GUEST_KERNEL_DEB" Version)"
    else
        kernel_choice
    fi
}

check_packages
input_text=$(inputs)
key=$(printf '%s\n' "$input_text" | sha256sum | cut -c1-16)
dir=$cache_root/$key
case $mode in
key) echo "$key"; exit 0 ;;
dir) echo "$dir"; exit 0 ;;
esac

# A build in use is touched, so that the pruning below keeps it.
if [ -f "$dir/done" ]; then touch "$dir" 2>/dev/null || true; echo "$dir"; exit 0; fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$dir/done" ]; then echo "$dir"; exit 0; fi

t0=$(date +%s.%N)
work=$(mktemp -d "$cache_root/.build-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The kernel package, kept beside the builds so that a new key (a changed
# init) does not download it again.
read -r _ kpkg kver < <(printf '%s\n' "$input_text" | grep '^kernel ')
if [ -n "${CORVANE_GUEST_KERNEL_DEB:-}" ]; then
    deb=$CORVANE_GUEST_KERNEL_DEB
else
    mkdir -p "$cache_root/debs"
    find_deb() {
        local f
        deb=
        for f in "$cache_root/debs/${kpkg}_${kver//:/%3a}_"*.deb; do
            if [ -f "$f" ]; then deb=$f; return 0; fi
        done
        return 1
    }
    if ! find_deb; then
        echo "downloading $kpkg $kver" >&2
        (cd "$work" && apt-get download -q "$kpkg=$kver" >&2) || die "cannot download $kpkg $kver"
        mv "$work"/"${kpkg}"_*.deb "$cache_root/debs/"
        find_deb || die "apt-get download left no ${kpkg}_${kver}_*.deb"
    fi
fi
dpkg-deb -x "$deb" "$work/kernel"
kdir=$(ls -d "$work"/kernel/lib/modules/*/ | head -n 1)
kdir=${kdir%/}
vmlinuz=$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)

# The initramfs: busybox with a link per applet, the modules in the order
# they load (dependencies first), the init, the power-button handler.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,mnt,etc/acpi/PWRF,guest,lib/modules,tmp,var/run,var/log}
cp /bin/busybox "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
    [ "$applet" = busybox ] || ln -s busybox "$root/bin/$applet"
done
install -m 0755 "$here/init" "$root/init"
install -m 0755 "$here/acpi-power" "$root/etc/acpi/PWRF/00000080"

# name (with _ for -) -> path of each module of the kernel
declare -A modpath
while IFS= read -r f; do
    n=${f##*/}; n=${n%%.ko*}; n=${n//-/_}
    modpath[$n]=$f
done < <(find "$kdir/kernel" -name '*.ko' -o -name '*.ko.xz' -o -name '*.ko.zst')
builtin=$(sed 's|.*/||; s|\.ko$||; s|-|_|g' "$kdir/modules.builtin")
declare -A visited
order=()
visit() {
    local m=$1 f deps d
    [ -z "${visited[$m]:-}" ] || return 0
    visited[$m]=1
    if grep -qx "$m" <<<"$builtin"; then return 0; fi
    f=${modpath[$m]:-}
    [ -n "$f" ] || die "kernel module $m is neither built in nor in $kpkg"
    deps=$(tr '\0' '\n' <"$f" | sed -n 's/^depends=//p' | head -n 1)
    IFS=, read -r -a deps <<<"$deps"
    for d in "${deps[@]}"; do [ -z "$d" ] || visit "${d//-/_}"; done
    order+=("$m")
}
for m in "${modules[@]}"; do visit "$m"; done
: >"$root/lib/modules/load-order"
for m in "${order[@]}"; do
    f=${modpath[$m]}
    case $f in
    *.xz) xz -dc "$f" >"$root/lib/modules/$m.ko" ;;
    *.zst) zstd -qdc "$f" >"$root/lib/modules/$m.ko" ;;
    *) cp "$f" "$root/lib/modules/$m.ko" ;;
    esac
    echo "$m.ko" >>"$root/lib/modules/load-order"
done
out=$work/out
mkdir -p "$out"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -n -6 >"$out/initrd.gz"
cp "$vmlinuz" "$out/vmlinuz"
echo "$kernel_cmdline" >"$out/cmdline"

# An empty script archive: the base images boot to a guest that idles.
empty=$work/empty
mkdir -p "$empty"
(cd "$empty" && echo . | cpio -o -H newc -R 0:0 --quiet) >"$work/script.cpio"

cfg() {
    printf 'DEFAULT guest\nPROMPT 0\nTIMEOUT 0\nLABEL guest\n  KERNEL /vmlinuz\n'
    printf '  INITRD /initrd.gz,/script.cpio\n  APPEND %s\n' "$kernel_cmdline"
}

# The disk: a FAT file system over the whole image (no partition table),
# syslinux in its boot sector, room for a large script.
img=$out/disk.img
ksize=$(( ($(stat -c %s "$out/vmlinuz") + $(stat -c %s "$out/initrd.gz")) / 1048576 ))
mb=$(( ksize + 16 ))
truncate -s "${mb}M" "$img"
mkfs.vfat -n GUEST "$img" >/dev/null
cfg >"$work/syslinux.cfg"
mcopy -i "$img" "$out/vmlinuz" "$out/initrd.gz" "$work/script.cpio" "$work/syslinux.cfg" ::
syslinux --install "$img"

# The ISO tree; make-image.sh adds the script and makes the ISO.
iso=$out/iso
mkdir -p "$iso/isolinux"
cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$iso/isolinux/"
cfg >"$iso/isolinux/isolinux.cfg"
ln "$out/vmlinuz" "$iso/vmlinuz"
ln "$out/initrd.gz" "$iso/initrd.gz"

t1=$(date +%s.%N)
{
    printf '%s\n' "$input_text"
    echo "modules ${order[*]}"
    echo "built $(date -u +%FT%TZ) in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s"
} >"$out/inputs.txt"
touch "$out/done"
rm -rf "$dir"
mv "$out" "$dir"
# Builds of other inputs and kernel packages left unused for a week go.
find "$cache_root" -mindepth 1 -maxdepth 1 -type d -name '????????????????' ! -name "$key" -mtime +7 \
    -exec rm -rf {} + 2>/dev/null || true
find "$cache_root/debs" -maxdepth 1 -name '*.deb' ! -samefile "$deb" -mtime +7 -delete 2>/dev/null || true
case $deb in "$cache_root/debs/"*) touch "$deb" 2>/dev/null || true ;; esac
echo "built the test guest in $dir ($(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s)" >&2
echo "$dir"
