#!/usr/bin/env bash
# Runs the sample task of this folder on a real VM under QEMU: the client
# simulator lays out a fresh slot and starts corvane in it, and corvane
# boots the test guest of tests/guest with QEMU (KVM when it works, else
# TCG), the guest playing the script of vm_image.vdi. On the client's
# schedule the task is suspended and resumed, then quit (its VM snapshotted
# and its state saved) and started again from the checkpoint; the guest then
# finishes it with its completion file. The outcome checks are those of
# demo.sh, read from QEMU's side.
#
# Exit status 0 only when the task finished as intended; otherwise 1 with
# a line saying what went wrong. The slot stays for inspection.
#
# Needs QEMU (qemu-system-x86, qemu-utils) and the packages the test guest
# is built from (the sets qemu and guest of packages/debian.txt), which it
# installs first when they are missing; the guest is built once and kept in
# its cache. Environment: BUILD, DEMO_BUILD, JOBS, CMAKE_FLAGS as
# for demo.sh.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root" || exit 1

demo="demo-qemu"
# shellcheck source=examples/demo-lib.sh
. "$here/demo-lib.sh"

# QEMU and everything the test guest is built from, checked (and installed
# where it can be) at once, before the build and the guest's kernel download.
demo_need_packages demo qemu guest

demo_choose_build
say "building corvane and the client simulator in $build"
cmake --build "$build" -j "$JOBS" --target corvane tavro-client-sim >>"$build_log" 2>&1 ||
    build_failed "the build in $build failed"
rm -f "$build_log"

corvane=$(cd "$build" && pwd)/corvane/corvane
bin=$(cd "$build" && pwd)/sim/bin
for program in "$corvane" "$bin/tavro-client-sim"; do
    [ -x "$program" ] || fail "$program was not built"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo-qemu.XXXXXX") || fail "cannot make a temporary folder"
slot=$work/slot
project=$work/project
mkdir -p "$slot" || fail "cannot make $slot"
ln -s shared/partial_result.txt "$slot/partial_result.txt" || fail "cannot make a link in $slot"

say "making the guest's boot disk (the test guest is built once, then found in its cache)"
bash "$root/tests/guest/make-image.sh" "$here/vm_image.vdi" "$work/vm_image.vdi" >"$work/guest.log" 2>&1 ||
    { tail -n 20 "$work/guest.log" >&2; fail "the test guest could not be made"; }
# The sample job, told to run under QEMU.
sed 's|<vbox_job>|<vbox_job>\n    <hypervisor>qemu</hypervisor>|' "$here/vbox_job.xml" >"$work/vbox_job.xml"

# The first periodic checkpoint comes after the job's short interval.
export CORVANE_CHECKPOINT_OFFSET=0
# Only QEMU is on PATH for this task, and no VBoxManage simulator.
export PATH=/usr/local/bin:/usr/bin:/bin

# The orders count from the checkpoint file's first appearance, when the VM
# is online: suspended from 4 s to 7 s, quit at 18 s (its script runs about
# 28 s of the guest's own time).
client=("$bin/tavro-client-sim"
    --slot "$slot" --project-dir "$project"
    --job "$work/vbox_job.xml" --image "$work/vm_image.vdi"
    --result-name corvane_demo_task_0 --wu-name corvane_demo_task
    --checkpoint-period 4 --features "fpu tsc sse2 vmx"
    --at-origin vbox_checkpoint.xml
    --at 4:suspend --at 7:resume --at 18:quit
    --restart-after-temporary-exit --restart-delay 1 --max-restarts 1
    --timeout 150
    -- "$corvane")

say "slot $slot"
say "running the sample task on a real VM (about a minute)"
echo
log=$work/client-sim.out
"${client[@]}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
echo

demo_show_slot "$log"
replay=$slot/vbox_replay.txt
stderr_txt=$slot/stderr.txt
takes=$(grep -c '"execute":"snapshot-save"' "$replay" 2>/dev/null)
check "the client simulator ended with status $status" test "$status" -eq 0
check "the task did not finish with status 0 after one restart (${summary:-no summary line})" \
    grep -q 'outcome=finished status=0' <<<"$summary"
check "the task was not started twice" grep -q ' runs=2 ' <<<"$summary"
check "QEMU was not the hypervisor" grep -q 'Detected: Hypervisor QEMU (qemu)' "$stderr_txt"
# shellcheck disable=SC2016  # the awk program is meant for awk
check "the client's suspension did not pause the VM until the resume" \
    awk '/"execute":"cont"/ && previous ~ /"execute":"stop"/ { found = 1 }
         /"execute":/ && !/query-/ { previous = $0 } END { exit !found }' "$replay"
check "no periodic checkpoint before the quit (${takes:-0} snapshots taken)" test "${takes:-0}" -ge 2
check "the client's quit did not save the VM's state" grep -q '"tag":"tavro_saved_state"' "$replay"
check "the quit did not end in a temporary exit" grep -q 'temporary exit: delay=86400' "$log"
check "the restart did not load the checkpoint snapshot" \
    grep -q "Loading the VM state of snapshot 'tavro_" "$stderr_txt"
check "the guest booted more than once" test "$(grep -c 'Guest Log: demo guest: booting' "$stderr_txt")" -eq 1
check "no trickle-up reached the project" compgen -G "$project/trickle_up_*.xml"
check "the intermediate file was not uploaded" test -f "$project/uploads/partial_result.txt"
check "the guest wrote no completion file" test -f "$slot/shared/completed"
check "corvane did not see the completion file" grep -q 'VM Completion File Detected.' "$stderr_txt"
check "the VM's folder is still in the slot" test ! -e "$slot/tavro_$(printf %s corvane_demo_task_0 | md5sum | cut -c1-16)"
vm_pids=$(sed -n "s/.*Successfully started VM. (PID = '\([0-9]*\)').*/\1/p" "$stderr_txt")
running=""
for pid in $vm_pids; do
    kill -0 "$pid" 2>/dev/null && running="$running $pid"
done
check "a QEMU process of the task still runs (${running# })" test -z "$running"

if demo_report_problems "$log"; then
    exit 1
fi
echo "== outcome: the task finished with status 0 on a real VM: created and started, suspended"
echo "   and resumed, quit with its state saved, restarted from its checkpoint, completed by"
echo "   the guest, and its VM removed. (${summary#summary: })"
exit 0
