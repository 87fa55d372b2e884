#!/usr/bin/env bash
# Runs the sample task of this folder end to end, the way a volunteer's
# client would, on the two simulators that stand in for the client and the
# hypervisor: tavro-client-sim lays out a fresh slot and starts corvane in
# it, corvane drives the VBoxManage simulator, whose guest plays
# vm_image.vdi. On the client's schedule the task is suspended and resumed,
# then quit (its VM snapshotted and saved) and started again from the
# checkpoint; the guest then finishes it with its completion file.
#
# Exit status 0 only when the task finished as intended; otherwise 1 with
# a line saying what went wrong. The slot stays for inspection.
#
# The Debian packages it needs are installed first when missing (see
# packages/need.sh). Environment: BUILD, a configured build directory to use
# (default build);
# when it has not been configured, DEMO_BUILD (default build-demo) is
# configured without the tests, so that the demo needs no test framework.
# JOBS, CMAKE_FLAGS as for make.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root" || exit 1

demo=demo
# shellcheck source=examples/demo-lib.sh
. "$here/demo-lib.sh"

# ---- build what the demo needs --------------------------------------------

demo_need_packages demo
demo_choose_build
say "building corvane and the two simulators in $build (a first build takes a minute or so)"
# A line for each program linked, so that a long build is seen to go on;
# the whole output stays in the log.
set -o pipefail
cmake --build "$build" -j "$JOBS" --target corvane tavro-client-sim VBoxManage 2>&1 |
    tee -a "$build_log" |
    sed -un -e 's/^\[ *\([0-9]*%\)\] Linking [A-Z+]* [a-z ]*\(executable\|library\) \(.*\)$/demo:   \1 linking \3/p' \
        -e 's/^\[\([0-9]*\/[0-9]*\)\] Linking [A-Z+]* [a-z ]*\(executable\|library\) \(.*\)$/demo:   \1 linking \3/p' ||
    build_failed "the build in $build failed"
set +o pipefail
rm -f "$build_log"

corvane=$(cd "$build" && pwd)/corvane/corvane
bin=$(cd "$build" && pwd)/sim/bin
for program in "$corvane" "$bin/tavro-client-sim" "$bin/VBoxManage"; do
    [ -x "$program" ] || fail "$program was not built"
done

# ---- a fresh slot, project folder and hypervisor home ----------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX") || fail "cannot make a temporary folder"
slot=$work/slot
project=$work/project
export VBOX_USER_HOME=$work/vbox-home
export PATH="$bin:$PATH"
# The first periodic checkpoint comes after the job's short interval, not
# after a random offset of up to ten minutes.
export CORVANE_CHECKPOINT_OFFSET=0
# No hypervisor call may hold the demo up for long.
export CORVANE_COMMAND_TIMEOUT=30

# Whatever happens, no VM process of the demo outlives it.
trap 'VBoxManage --sim-shutdown >/dev/null 2>&1' EXIT

# The client uploads the slot's file of an upload's logical name; here that
# name leads to the file that the guest writes in the shared directory
# (which corvane creates).
mkdir -p "$slot" || fail "cannot make $slot"
ln -s shared/partial_result.txt "$slot/partial_result.txt" || fail "cannot make a link in $slot"

# ---- run the task ------------------------------------------------------------

# The host record names a processor with hardware virtualisation, which
# the 64-bit guest needs. Seconds after the first start: the VM runs from
# about 2 s; the task is suspended from 5 s to 8 s; the quit comes after the
# 20th loop pass, when the guest has burnt CPU time, sent its trickle-up
# and had its file uploaded, and before it is done (its script runs about
# 28 s of its own time).
client=("$bin/tavro-client-sim"
    --slot "$slot" --project-dir "$project"
    --job "$here/vbox_job.xml" --image "$here/vm_image.vdi"
    --result-name corvane_demo_task_0 --wu-name corvane_demo_task
    --checkpoint-period 4 --features "fpu tsc sse2 vmx"
    --at 5:suspend --at 8:resume --at 26:quit
    --restart-after-temporary-exit --restart-delay 1 --max-restarts 1
    --timeout 75
    -- "$corvane")

say "slot $slot"
say "running the sample task (about 45 seconds)"
echo
log=$work/client-sim.out
if [ -t 0 ] && [ -t 1 ] && command -v script >/dev/null 2>&1; then
    # On a terminal the client simulator shows its live progress line; run
    # on a pseudo-terminal it keeps that line, and a copy of its output
    # stays for the checks below.
    script -qefc "$(printf '%q ' "${client[@]}")" "$log"
    status=$?
else
    "${client[@]}" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
fi
echo

# ---- what happened ---------------------------------------------------------

demo_show_slot "$log"
check "the client simulator ended with status $status" test "$status" -eq 0
check "the task did not finish with status 0 after one restart (${summary:-no summary line})" \
    grep -q 'outcome=finished status=0' <<<"$summary"
check "the task was not started twice" grep -q ' runs=2 ' <<<"$summary"
replay=$slot/vbox_replay.txt
takes=$(grep -c 'snapshot .* take ' "$replay" 2>/dev/null)
# shellcheck disable=SC2016  # the awk program is meant for awk
check "the client's suspension did not pause the VM until the resume" \
    awk '/controlvm .* resume$/ && previous ~ /controlvm .* pause$/ { found = 1 }
         { previous = $0 } END { exit !found }' "$replay"
check "no periodic checkpoint before the quit (${takes:-0} snapshots taken)" test "${takes:-0}" -ge 2
check "the client's quit did not save the VM's state" grep -q 'controlvm .* savestate$' "$replay"
check "the quit did not end in a temporary exit" grep -q 'temporary exit: delay=86400' "$log"
check "the restart did not restore the checkpoint snapshot" grep -q 'snapshot .* restorecurrent$' "$replay"
check "no trickle-up reached the project" compgen -G "$project/trickle_up_*.xml"
check "the intermediate file was not uploaded" test -f "$project/uploads/partial_result.txt"
check "the guest wrote no completion file" test -f "$slot/shared/completed"
check "corvane did not see the completion file" grep -q 'VM Completion File Detected.' "$slot/stderr.txt"
check "the VM is still registered" test -z "$(VBoxManage -q list vms 2>/dev/null)"

if demo_report_problems "$log"; then
    echo "demo: the demo's files are kept in $work; remove it when done: rm -rf $work" >&2
    exit 1
fi
echo "== outcome: the task finished with status 0: created and started, suspended and resumed,"
echo "   quit with its state saved, restarted from its checkpoint, completed by the guest,"
echo "   and its VM removed. (${summary#summary: })"
echo "== the slot, the project folder and the VirtualBox home are kept in $work for a look;"
echo "   they may be removed: rm -rf $work"
exit 0
