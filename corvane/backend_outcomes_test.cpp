// Each backend's failures through the real driver: both real controllers
// give their own codes (VirtualBox's through the command runner from the
// tool's output, QEMU's from its QMP connection and its launch), and the
// driver's policies follow the neutral outcome the backend maps them to.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "corvane.h"
#include "fake_clock.h"
#include "fake_executor.h"
#include "qemu_vm.h"
#include "test_support.h"
#include "vbox_vboxmanage.h"

using test_support::FakeClock;
using test_support::FakeExecutor;
using test_support::FakeExecutorScope;
using test_support::StderrCapture;
using test_support::TempSlot;

namespace {

// Fed to the pause, resume and start cases alike. Each of them must end in a temporary exit, so a
// locked session is retried later whichever step meets it.
const char kLocked[] =
    "VBoxManage: error: The machine is locked for a session\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "SessionMachine\n";
// Answers the same startvm command as kLocked does, but must finish the task with ERR_EXEC, so the
// two start cases differ only by this text.
const char kServiceGone[] = "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE (0x800706ba)\n";
// Serves as VM name, directory and file stem, giving tavro_outcomes/tavro_outcomes.qemu.json for
// QEMU.
const char kVm[] = "tavro_outcomes";

// Picks both the VM's initial suspended flag and the driver function that is called.
enum class STEP { PAUSE, RESUME, START };

struct Case {
    const char* name;
    bool qemu;
    STEP step;
    const char* tool_match;  // the command whose answer fails (VirtualBox), or ""
    const char* tool_output;
    // FINISHED goes with a tool that ran and reported an error in its output, SPAWN_FAILED with
    // one that never ran. Unused when tool_match is empty.
    RUN_OUTCOME tool_outcome;
    TASK_END::Kind kind;
    int status;          // of a finish
    const char* logged;  // the note or message that says why
};

TEST(BackendOutcomes, EachBackendsFailuresTakeTheDriversAction) {
    const Case cases[] = {
        {"VirtualBox locked session on pause", false, STEP::PAUSE, "pause", kLocked,
         RUN_OUTCOME::FINISHED, TASK_END::TEMPORARY_EXIT, 0,
         "ERROR: VM task failed to pause, rescheduling task for a later time."},
        {"QEMU refused stop", true, STEP::PAUSE, "", "", RUN_OUTCOME::FINISHED,
         TASK_END::TEMPORARY_EXIT, 0,
         "ERROR: VM task failed to pause, rescheduling task for a later time."},
        {"VirtualBox locked session on resume", false, STEP::RESUME, "resume", kLocked,
         RUN_OUTCOME::FINISHED, TASK_END::TEMPORARY_EXIT, 0,
         "ERROR: VM task failed to resume, rescheduling task for a later time."},
        {"QEMU refused cont", true, STEP::RESUME, "", "", RUN_OUTCOME::FINISHED,
         TASK_END::TEMPORARY_EXIT, 0,
         "ERROR: VM task failed to resume, rescheduling task for a later time."},
        {"VirtualBox locked session at the start", false, STEP::START, "startvm", kLocked,
         RUN_OUTCOME::FINISHED, TASK_END::TEMPORARY_EXIT, 0,
         "NOTE: VM session lock error encountered."},
        {"VirtualBox service unavailable at the start", false, STEP::START, "startvm", kServiceGone,
         RUN_OUTCOME::FINISHED, TASK_END::FINISH, ERR_EXEC,
         "VboxSvc crashed while attempting to restore the current snapshot."},
        {"QEMU that will not start", true, STEP::START, "qemu-system", "",
         RUN_OUTCOME::SPAWN_FAILED, TASK_END::FINISH, ERR_EXEC, "NOTE: QEMU did not start the VM"},
    };
    // Everything is rebuilt for each case, so no scripted answer or VM flag carries over. Locals
    // are destroyed in reverse order: the driver state goes before the executor scope, and the
    // scope before the fake it refers to.
    for (const Case& c : cases) {
        TempSlot slot("backend_outcomes");
        ASSERT_TRUE(slot.ok());
        FakeClock clock;
        FakeExecutor fake;
        // The QEMU pause and resume rows script no command, because their failure comes from the
        // absent QMP peer.
        if (*c.tool_match) fake.on(c.tool_match, c.tool_output, -1, c.tool_outcome);
        FakeExecutorScope scope(fake);
        DRIVER_STATE d;
        if (c.qemu) {
            d.vm.reset(new qemu::VBOX_VM());
            // A VM defined in the slot, with no process and so no QMP peer.
            mkdir(kVm, 0755);
            test_support::write_file(std::string(kVm) + "/" + kVm + ".qemu.json", "{}\n");
        } else {
            d.vm.reset(new vboxmanage::VBOX_VM());
        }
        VBOX_VM& vm = *d.vm;
        vm.vm_master_name = vm.vm_name = kVm;
        vm.online = true;
        // Only a resume starts from a suspended VM; pause and start begin with the flag clear.
        vm.suspended = c.step == STEP::RESUME;
        // Capture starts after the setup, so the text searched below comes from the step itself.
        StderrCapture log;
        TASK_END end;
        switch (c.step) {
            case STEP::PAUSE: end = hold_suspended(d); break;
            case STEP::RESUME: end = resume_if_paused(d); break;
            // start() runs first and its backend code is the argument: with kServiceGone the
            // result must be FINISH with ERR_EXEC.
            case STEP::START: end = dispatch_start_failure(d, vm.start()); break;
        }
        const std::string text = log.text();
        EXPECT_EQ(end.kind, c.kind) << c.name << "\n" << text;
        // Temporary exit rows carry 0 merely as a filler, so status is compared for a finish
        // alone.
        if (c.kind == TASK_END::FINISH) {
            EXPECT_EQ(end.status, c.status) << c.name;
        }
        // A locked session at the start is also a temporary exit, but its message is not checked
        // here; its logged note is.
        if (c.kind == TASK_END::TEMPORARY_EXIT && c.step != STEP::START) {
            EXPECT_EQ(end.message, "VM job unmanageable, restarting later.") << c.name;
        }
        EXPECT_TRUE(test_support::contains(text, c.logged)) << c.name << "\n" << text;
    }
}

}  // namespace
