#!/usr/bin/env bash
# Boots the test guest under QEMU alone (no corvane) and checks that it plays
# its script on a real VM:
#
#   smoke_test.sh build     builds the test guest (unless cached) and probes the accelerator
#   smoke_test.sh disk      from a per-test disk image: progress and completion
#                           files in the 9p share, the floppy's text read into
#                           the share, a refused write, its own power-off
#   smoke_test.sh iso       the same from a per-test ISO
#   smoke_test.sh crash     (kernel and initramfs given to QEMU) a crash resets the
#                           guest, which under -no-reboot ends QEMU
#   smoke_test.sh guru      a guru is a kernel panic: QEMU stays, guest-panicked
#   smoke_test.sh hang      a hung guest no longer answers the power button
#   smoke_test.sh snapshot  a snapshot (disk and VM state, the floppy left out)
#                           taken while the guest sleeps with the share
#                           unmounted; the guest goes on; the ACPI power button
#                           powers it off; a second QEMU loads the snapshot and
#                           the guest continues without booting again
#
# Prints "figure: NAME VALUE" lines (times in seconds from the start of
# QEMU, sizes in MiB). Exits 77 (skipped) with the reason when QEMU or the
# tools that build the guest are missing.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case=${1:-}
case $case in build | disk | iso | crash | guru | hang | snapshot) ;;
*) echo "usage: $0 build|disk|iso|crash|guru|hang|snapshot" >&2; exit 2 ;;
esac

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
    echo "FAILED: $*"
    if [ -n "${work:-}" ] && [ -f "$work/serial.log" ]; then
        echo "--- serial console:"; tail -n 40 "$work/serial.log"
    fi
    if [ -n "${work:-}" ] && [ -s "$work/qemu.err" ]; then
        echo "--- qemu stderr:"; tail -n 20 "$work/qemu.err"
    fi
    exit 1
}

command -v qemu-system-x86_64 >/dev/null ||
    skip "qemu-system-x86_64 is not installed (apt-get install --no-install-recommends qemu-system-x86 qemu-utils)"
for tool in qemu-img busybox cpio mcopy syslinux xorriso mkfs.vfat; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed: the test guest cannot be built (see tests/guest/build.sh)"
done
[ -f /usr/lib/ISOLINUX/isolinux.bin ] || skip "isolinux is not installed: the test guest cannot be built"

guest=$("$here/build.sh") || fail "the test guest could not be built"
accel=$("$here/probe-accel.sh" --guest "$guest")
echo "accelerator: $accel"
if [ "$case" = build ]; then
    echo "test guest: $guest"
    cat "$guest/inputs.txt"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/guest-smoke.XXXXXX")
qpid=
cleanup() {
    if [ -n "$qpid" ] && kill -0 "$qpid" 2>/dev/null; then kill -KILL "$qpid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/share/sub"
share=$work/share

now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
figure() { echo "figure: $1 $2"; }

# The floppy as corvane writes it: the host's text at offset 0 ended by a
# zero byte, the control byte at 28670 set.
floppy_text=$'TAVRO_USERNAME=smoke\nTAVRO_HOSTID=42\n'
truncate -s 28672 "$work/floppy.img"
printf '%s' "$floppy_text" | dd of="$work/floppy.img" conv=notrunc status=none
printf '\001' | dd of="$work/floppy.img" bs=1 seek=28670 conv=notrunc status=none

# Starts QEMU with QMP on a pipe pair (coprocess); "$@" adds the medium.
start_qemu() {
    t_start=$(now)
    t_boot=
    rss=
    coproc QEMU {
        exec qemu-system-x86_64 -accel "$accel" -m 256 -smp 1 -display none -no-reboot \
            -serial "file:$work/serial.log" -qmp stdio -device pvpanic -action panic=pause \
            -drive "file=$work/floppy.img,format=raw,if=floppy" \
            -fsdev "local,id=share0,path=$share,security_model=none" \
            -device virtio-9p-pci,fsdev=share0,mount_tag=shared \
            "$@" 2>>"$work/qemu.err"
    }
    qpid=$QEMU_PID
    exec {qin}>&"${QEMU[1]}" {qout}<&"${QEMU[0]}"
    local greeting
    read -t 30 -r _ <&"$qout" || fail "no QMP greeting"
    qmp '{"execute": "qmp_capabilities"}'
}

# Sends one QMP command; its reply line goes into $reply, events are kept
# in $events.
events=
qmp() {
    printf '%s\n' "$1" >&"$qin"
    while read -t 30 -r reply <&"$qout"; do
        case $reply in
        *'"return"'* | *'"error"'*) return 0 ;;
        *'"event"'*) events+="$reply"$'\n' ;;
        esac
    done
    fail "no QMP reply to $1"
}

# Waits (at most $2 seconds) until file $1 exists. On the way it notes when
# the guest's init began its script (boot_s) and QEMU's peak resident size.
t_boot=
rss=
wait_file() {
    local end=$((SECONDS + $2))
    while sample; [ ! -e "$1" ]; do
        [ "$SECONDS" -lt "$end" ] || fail "no $(basename "$1") after $2 s"
        kill -0 "$qpid" 2>/dev/null || fail "QEMU ended before $(basename "$1") appeared"
        sleep 0.05
    done
}

# Waits (at most $1 seconds) until QEMU ends; its status goes into $qstatus.
wait_exit() {
    local end=$((SECONDS + $1))
    while kill -0 "$qpid" 2>/dev/null; do
        [ "$SECONDS" -lt "$end" ] || fail "QEMU still runs after $1 s"
        sleep 0.05
    done
    qstatus=0
    wait "$qpid" || qstatus=$?
    qpid=
}

# Waits (at most $2 seconds) until the serial console holds the text $1.
wait_serial() {
    local end=$((SECONDS + $2))
    until sample; grep -qF -- "$1" "$work/serial.log" 2>/dev/null; do
        [ "$SECONDS" -lt "$end" ] || fail "the serial console lacks '$1' after $2 s"
        kill -0 "$qpid" 2>/dev/null || fail "QEMU ended before the serial console showed '$1'"
        sleep 0.05
    done
}

# The events QEMU sent after the last reply, up to the end of its output.
drain_events() {
    local line
    while read -t 5 -r line <&"$qout"; do events+="$line"$'\n'; done
    return 0
}

peak_rss() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$qpid/status"; }
sample() {
    local r
    r=$(peak_rss 2>/dev/null) && [ -n "$r" ] && rss=$r
    if [ -z "$t_boot" ] && grep -q "Guest script:" "$work/serial.log" 2>/dev/null; then
        t_boot=$(since "$t_start")
        figure boot_s "$t_boot"
    fi
    return 0
}
serial_has() { grep -qF -- "$1" "$work/serial.log" || fail "the serial console lacks: $1"; }
same_text() { [ "$(cat "$1"; echo x)" = "$2x" ] || fail "$(basename "$1") holds '$(cat "$1")', not '$2'"; }

play_and_power_off() {
    cat >"$work/script" <<'EOF'
# smoke test of the test guest
log smoke guest: booted
write progress 0.5\n
burn 0.5
floppy floppy.txt
write sub/nested.txt in a subdirectory
write ../outside must not be written
write completed 0\n1\nsmoke finished\ttab\\n\n
log smoke guest: done
poweroff
EOF
    local t0 out
    t0=$(now)
    case $case in
    disk) out=$work/guest.img ;;
    iso) out=$work/guest.iso ;;
    esac
    "$here/make-image.sh" --guest "$guest" "$work/script" "$out"
    figure image_build_s "$(since "$t0")"
    if [ "$case" = disk ]; then
        start_qemu -drive "file=$out,format=raw,if=virtio"
    else
        start_qemu -cdrom "$out" -boot d
    fi
    wait_file "$share/progress" 90
    figure first_write_s "$(since "$t_start")"
    wait_file "$share/completed" 90
    figure completion_s "$(since "$t_start")"
    sample; figure qemu_peak_rss_mib "$rss"
    wait_exit 30
    figure poweroff_s "$(since "$t_start")"
    [ "$qstatus" -eq 0 ] || fail "QEMU ended with status $qstatus"
    serial_has "Guest script: '/guest/script' (10 lines)"
    serial_has "Guest Log: smoke guest: booted"
    serial_has "Guest Log: write refused: '../outside' is not a name inside the shared folder"
    serial_has "Guest Log: smoke guest: done"
    serial_has "The guest powered the VM off"
    same_text "$share/progress" $'0.5\n'
    same_text "$share/completed" $'0\n1\nsmoke finished\ttab\\n\n'
    same_text "$share/sub/nested.txt" "in a subdirectory"
    same_text "$share/floppy.txt" "$floppy_text"
    [ ! -e "$work/outside" ] || fail "the guest wrote outside the share"
    leftovers=$(find "$share" -name '*guest-tmp*')
    [ -z "$leftovers" ] || fail "temporary files left in the share: $leftovers"
}

# Runs a snapshot job ($1: snapshot-save or snapshot-load) of the VM state
# and the disk, leaving the floppy out, and waits for it to conclude. A
# save that finds the share still mounted (the guest unmounts it just after
# its write) is tried again for a few seconds.
snapshot_job() {
    local tries=0
    until try_snapshot_job "$@"; do
        case $reply in *"is mounted in the guest"*) ;; *) fail "$1 failed: $reply" ;; esac
        tries=$((tries + 1))
        [ "$tries" -lt 30 ] || fail "$1 blocked by the mounted share for 3 s: $reply"
        sleep 0.1
    done
    [ "$1" != snapshot-save ] || figure snapshot_save_blocked_tries "$tries"
}

# One snapshot job; false (the reply in $reply) when it ends in an error.
try_snapshot_job() {
    local job=$2-job
    qmp "{\"execute\": \"$1\", \"arguments\": {\"job-id\": \"$job\", \"tag\": \"$2\", \"vmstate\": \"disk0\", \"devices\": [\"disk0\"]}}"
    case $reply in *'"error"'*) fail "$1: $reply" ;; esac
    local end=$((SECONDS + 60))
    while :; do
        qmp '{"execute": "query-jobs"}'
        case $reply in *'"status": "concluded"'*) break ;; esac
        [ "$SECONDS" -lt "$end" ] || fail "$1 did not conclude: $reply"
        sleep 0.02
    done
    local status=$reply
    qmp "{\"execute\": \"job-dismiss\", \"arguments\": {\"id\": \"$job\"}}"
    reply=$status
    case $reply in *'"error"'*) return 1 ;; esac
}

snapshot_while_asleep() {
    cat >"$work/script" <<'EOF'
write started 1\n
sleep 6
write woke 1\n
sleep 600
EOF
    local t0 t_save
    t0=$(now)
    "$here/make-image.sh" --guest "$guest" "$work/script" "$work/guest.img"
    qemu-img convert -O qcow2 "$work/guest.img" "$work/guest.qcow2"
    figure image_build_s "$(since "$t0")"
    local disk=(-blockdev "driver=file,filename=$work/guest.qcow2,node-name=file0"
                -blockdev "driver=qcow2,file=file0,node-name=disk0"
                -device virtio-blk-pci,drive=disk0)
    start_qemu "${disk[@]}"
    wait_file "$share/started" 90
    figure first_write_s "$(since "$t_start")"
    # The guest unmounts the share right after the rename that made the file
    # visible; it then sleeps for 6 s.
    t_save=$(now)
    snapshot_job snapshot-save smoke
    figure snapshot_save_s "$(since "$t_save")"
    wait_file "$share/woke" 30
    sample; figure qemu_peak_rss_mib "$rss"
    qmp '{"execute": "system_powerdown"}'
    local t_down
    t_down=$(now)
    wait_exit 30
    figure powerdown_s "$(since "$t_down")"
    [ "$qstatus" -eq 0 ] || fail "QEMU ended with status $qstatus after system_powerdown"
    serial_has "The guest powered the VM off"
    qemu-img snapshot -l "$work/guest.qcow2" | grep -q ' smoke ' ||
        fail "the disk holds no snapshot 'smoke': $(qemu-img snapshot -l "$work/guest.qcow2")"

    # A new QEMU loads the snapshot: the guest continues in its sleep (no
    # second boot) and writes its next file.
    rm -f "$share/started" "$share/woke"
    mv "$work/serial.log" "$work/serial-1.log"
    start_qemu "${disk[@]}" -S
    local t_load
    t_load=$(now)
    snapshot_job snapshot-load smoke
    figure snapshot_load_s "$(since "$t_load")"
    qmp '{"execute": "cont"}'
    wait_file "$share/woke" 30
    figure woke_after_load_s "$(since "$t_load")"
    [ ! -e "$share/started" ] || fail "the guest started its script again after the snapshot was loaded"
    if grep -q "Guest script:" "$work/serial.log"; then fail "the guest booted again after the snapshot was loaded"; fi
    qmp '{"execute": "quit"}'
    wait_exit 30
}

# A script that logs, then fails as $case says, then would log again.
misbehave() {
    printf 'log before\n%s\nlog after\n' "$case" >"$work/script"
    "$here/make-image.sh" --guest "$guest" "$work/script" "$work/guest.initrd"
    start_qemu -kernel "$guest/vmlinuz" -initrd "$work/guest.initrd" -append "$(cat "$guest/cmdline")"
    wait_serial "Guest Log: before" 90
    case $case in
    crash)
        wait_exit 30
        drain_events
        [ "$qstatus" -eq 0 ] || fail "QEMU ended with status $qstatus"
        grep -q '"reason": "guest-reset"' <<<"$events" || fail "QEMU ended without a guest reset: $events"
        ;;
    guru)
        local end=$((SECONDS + 30))
        while :; do
            qmp '{"execute": "query-status"}'
            case $reply in *'"status": "guest-panicked"'*) break ;; esac
            [ "$SECONDS" -lt "$end" ] || fail "the VM is not guest-panicked: $reply"
            sleep 0.1
        done
        serial_has "Kernel panic"
        qmp '{"execute": "quit"}'
        wait_exit 30
        ;;
    hang)
        wait_serial "The guest hangs" 30
        qmp '{"execute": "system_powerdown"}'
        sleep 3
        qmp '{"execute": "query-status"}'
        case $reply in *'"status": "running"'*) ;; *) fail "a hung guest is no longer running: $reply" ;; esac
        qmp '{"execute": "quit"}'
        wait_exit 30
        if grep -q "The guest powered the VM off" "$work/serial.log"; then
            fail "a hung guest answered the power button"
        fi
        ;;
    esac
    if grep -q "Guest Log: after" "$work/serial.log"; then fail "the guest went on after '$case'"; fi
}

case $case in
disk | iso) play_and_power_off ;;
crash | guru | hang) misbehave ;;
snapshot) snapshot_while_asleep ;;
esac
echo "PASSED: $case"
