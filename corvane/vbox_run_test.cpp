// Bringing the VM up with run() against the simulator: registering again
// from the definition file, clearing a stale registration of the disk image
// before creating, powering off a VM left running, the early ends
// (register_only, a quit or a lost heartbeat, a VM that cannot be powered
// off) and the restore of the current snapshot.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "procinfo.h"
#include "test_support.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

using test_support::contains;
using test_support::process_gone;
using test_support::wait_until;
using test_support::sim_vm_log_pid;
using test_support::sim_vm_state;
using test_support::make_sim_vm;
using test_support::StderrCapture;
using test_support::VBoxSimSlot;

namespace {

constexpr const char* VM = "tavro_fedcba9876543210";

class SimRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        sim.write_disk_image("vm_image.vdi", "log guest up\n");
        mkdir(sim.slot("shared").c_str(), 0755);
    }
    void TearDown() override {
        tavro_status.quit_request = 0;
        tavro_status.no_heartbeat = 0;
    }

    // A controller for this task as the driver sets it up before run().
    void prepare(vboxmanage::VBOX_VM& vm) {
        ASSERT_EQ(vm.initialize(), 0);
        vm.vm_master_name = VM;
        vm.vm_master_description = "run_test_result";
        vm.vm_cpu_count = "1";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 256;
        vm.vm_disk_controller_type = "ide";
        vm.vm_disk_controller_model = "PIIX4";
        vm.image_filename = "vm_image.vdi";
        vm.enable_shared_directory = true;
    }
    // A VM of this task, started by an earlier wrapper process.
    int start_earlier_vm() {
        vboxmanage::VBOX_VM earlier;
        prepare(earlier);
        EXPECT_EQ(earlier.run(false), 0);
        return earlier.vm_pid;
    }

    // Index of the first replay line holding `text`; -1 when none does.
    int replay_index(const std::string& text) const {
        std::vector<std::string> lines = sim.replay();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (contains(lines[i], text)) return static_cast<int>(i);
        }
        return -1;
    }

    VBoxSimSlot sim{"run_sim"};
};

TEST_F(SimRun, CreatesAndStartsANewVm) {
    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(vm.vm_name, VM);
    EXPECT_EQ(vm.vm_pid, sim_vm_log_pid(sim, VM));
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
    EXPECT_LT(replay_index(" createvm "), replay_index(" startvm "));
    EXPECT_EQ(replay_index(" registervm "), -1);
}

TEST_F(SimRun, RegistersAgainFromTheDefinitionFile) {
    {
        vboxmanage::VBOX_VM earlier;
        prepare(earlier);
        earlier.register_only = true;
        ASSERT_EQ(earlier.run(false), VBOX_REGISTERED_ONLY);
    }
    std::string output;
    ASSERT_EQ(sim.vboxmanage({"unregistervm", VM}, &output), 0) << output;
    ASSERT_EQ(access(sim.slot(std::string(VM) + "/" + VM + ".vbox").c_str(), F_OK), 0);
    sim.clear_replay();

    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_GE(replay_index(" registervm "), 0);
    EXPECT_EQ(replay_index(" createvm "), -1);
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
}

TEST_F(SimRun, StaleDiskRegistrationGoesBeforeTheNewVm) {
    vboxmanage::VBOX_VM other;
    ASSERT_TRUE(make_sim_vm(sim, other, "tavro_earlier_task", "log guest up\n"));

    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(false), 0);
    int unregistered = replay_index(" unregistervm ");
    EXPECT_GE(unregistered, 0);
    EXPECT_LT(unregistered, replay_index(" createvm "));
    std::string vms;
    sim.vboxmanage({"list", "vms"}, &vms);
    EXPECT_FALSE(contains(vms, "tavro_earlier_task")) << vms;
    EXPECT_TRUE(contains(vms, VM)) << vms;
    EXPECT_EQ(access(sim.slot("vm_image.vdi").c_str(), F_OK), 0) << "the task's own image stays";
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
}

TEST_F(SimRun, VmLeftRunningIsPoweredOffAndStartedAgain) {
    int earlier_pid = start_earlier_vm();
    ASSERT_GT(earlier_pid, 0);
    sim.clear_replay();

    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(false), 0);
    int poweroff = replay_index(std::string(" controlvm \"") + VM + "\" poweroff");
    EXPECT_GE(poweroff, 0);
    EXPECT_LT(poweroff, replay_index(" startvm "));
    EXPECT_EQ(replay_index(" createvm "), -1);
    EXPECT_TRUE(wait_until([&] { return process_gone(earlier_pid); }, 5));
    EXPECT_NE(vm.vm_pid, earlier_pid);
    EXPECT_EQ(vm.vm_pid, sim_vm_log_pid(sim, VM));
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
}

TEST_F(SimRun, VmLeftRunningThatCannotBeStoppedEndsTheRun) {
    int earlier_pid = start_earlier_vm();
    ASSERT_GT(earlier_pid, 0);
    // The power-off fails, and no log names the VM process to kill.
    sim.set_faults("controlvm:poweroff * code 0x80004005\n");
    unlink(sim.slot(std::string(VM) + "/Logs/VBox.log").c_str());
    unlink(sim.slot("VBox.log").c_str());
    sim.clear_replay();

    vboxmanage::VBOX_VM vm;
    prepare(vm);
    StderrCapture err;
    EXPECT_EQ(vm.run(false), ERR_NOT_EXITED);
    EXPECT_TRUE(contains(err.text(), "VM was NOT successfully terminated."));
    EXPECT_EQ(replay_index(" startvm "), -1);
    EXPECT_TRUE(process_exists(earlier_pid));
}

TEST_F(SimRun, RegisterOnlyStopsAfterRegistering) {
    vboxmanage::VBOX_VM vm;
    prepare(vm);
    vm.register_only = true;
    EXPECT_EQ(vm.run(false), VBOX_REGISTERED_ONLY);
    EXPECT_GE(replay_index(" createvm "), 0);
    EXPECT_EQ(replay_index(" startvm "), -1);
    EXPECT_EQ(sim_vm_state(sim, VM), "poweroff");
}

// A registration query that fails otherwise than "not known" leaves it
// open whether the VM exists: a register-only run asks once more, ends as
// registered when the second answer knows the VM, and fails as a tool that
// cannot be started when it does not.
TEST_F(SimRun, RegisterOnlyAsksAgainAfterAFailedRegistrationQuery) {
    const char* denied_once = "showvminfo 1 code 0x80070005 E_ACCESSDENIED\n";
    auto register_only = [&](const char* faults) {
        sim.set_faults(faults);
        vboxmanage::VBOX_VM vm;
        prepare(vm);
        vm.register_only = true;
        StderrCapture err;
        return vm.run(false);
    };
    EXPECT_EQ(register_only(denied_once), ERR_FOPEN);  // no VM: the second query does not know it
    EXPECT_EQ(replay_index(" createvm "), -1);
    ASSERT_EQ(register_only(""), VBOX_REGISTERED_ONLY);  // creates it
    EXPECT_EQ(register_only(denied_once), VBOX_REGISTERED_ONLY);
    EXPECT_EQ(replay_index(" startvm "), -1);
}

TEST_F(SimRun, QuitOrLostHeartbeatBeforeTheStart) {
    const struct {
        const char* name;
        atomic_field<int> TAVRO_STATUS::*flag;
    } rows[] = {{"quit request", &TAVRO_STATUS::quit_request},
                {"no heartbeat", &TAVRO_STATUS::no_heartbeat}};
    for (const auto& row : rows) {
        VBoxSimSlot own("run_quit");
        own.write_disk_image("vm_image.vdi", "log guest up\n");
        tavro_status = TAVRO_STATUS();
        tavro_status.*row.flag = 1;
        vboxmanage::VBOX_VM vm;
        prepare(vm);
        EXPECT_EQ(vm.run(false), VBOX_RETRY_LATER) << row.name;
        EXPECT_EQ(sim_vm_state(own, VM), "poweroff") << row.name << ": registered, not started";
        std::vector<std::string> replay = own.replay();
        EXPECT_TRUE(std::none_of(replay.begin(), replay.end(), [](const std::string& l) {
            return contains(l, " startvm ");
        })) << row.name;
    }
}

TEST_F(SimRun, RestoresTheCurrentSnapshotBeforeTheStart) {
    {
        vboxmanage::VBOX_VM earlier;
        prepare(earlier);
        ASSERT_EQ(earlier.run(false), 0);
        earlier.poll(false);
        ASSERT_EQ(earlier.create_snapshot(30), 0);
        ASSERT_EQ(earlier.poweroff(), 0);
    }
    sim.clear_replay();

    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(true), 0);
    int restore = replay_index(std::string(" snapshot \"") + VM + "\" restorecurrent");
    EXPECT_GE(restore, 0);
    EXPECT_LT(restore, replay_index(" startvm "));
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
}

// A checkpoint may claim progress that no VM of the task holds (it was
// damaged, or the VM was removed by hand): the VM created anew has no
// snapshot, and it starts from the beginning instead of failing the task.
TEST_F(SimRun, NewVmStartsWithoutARestore) {
    StderrCapture capture;
    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(true), 0);
    EXPECT_EQ(replay_index(" restorecurrent"), -1);
    EXPECT_LT(replay_index(" createvm "), replay_index(" startvm "));
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
    EXPECT_TRUE(contains(capture.text(), "the VM was created anew; it starts from the beginning."))
        << capture.text();
}

}  // namespace

// cleanup() of a VM seen running: the VM process ends, the VM and its disk
// image are no longer registered, and it pauses 5 s at the end.
TEST_F(SimRun, CleanupPowersOffAndRemovesTheVm) {
    vboxmanage::VBOX_VM vm;
    prepare(vm);
    ASSERT_EQ(vm.run(false), 0);
    vm.poll(false);
    ASSERT_TRUE(vm.online);
    const int pid = vm.vm_pid;
    ASSERT_GT(pid, 1);
    {
        test_support::FakeClock clock;
        vm.cleanup();
        ASSERT_FALSE(test_support::FakeClock::sleeps().empty());
        EXPECT_EQ(test_support::FakeClock::sleeps().back(), 5.0);
    }
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5));
    std::string vms, disks;
    EXPECT_EQ(sim.vboxmanage({"list", "vms"}, &vms), 0);
    EXPECT_EQ(sim.vboxmanage({"list", "hdds"}, &disks), 0);
    EXPECT_FALSE(contains(vms, VM)) << vms;
    EXPECT_FALSE(contains(disks, "vm_image.vdi")) << disks;
    EXPECT_LT(replay_index(" controlvm "), replay_index(" unregistervm "));
}

// A hypervisor that hangs on the first query: run() gives up after that one
// bounded call with VBOX_RETRY_LATER instead of waiting on every further step.
TEST_F(SimRun, HungHypervisorEndsTheRunAtTheFirstBound) {
    test_support::ScopedEnv bound("CORVANE_COMMAND_TIMEOUT", "1");
    vboxmanage::VBOX_VM vm;
    prepare(vm);
    sim.clear_replay();
    sim.set_faults("showvminfo * hang\n");
    StderrCapture err;
    EXPECT_EQ(vm.run(false), VBOX_RETRY_LATER);
    EXPECT_EQ(sim.replay().size(), 1u);
    EXPECT_TRUE(contains(err.text(), "The command was stopped after 1 seconds without an end."))
        << err.text();
}

// The service dropping out on the first registration query must not pass
// for a registered VM: the query is asked again and the VM is created.
TEST_F(SimRun, ServiceDroppingOutOnTheFirstQueryIsAskedAgain) {
    sim.set_faults("showvminfo 2 output VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n");
    vboxmanage::VBOX_VM vm;
    prepare(vm);
    EXPECT_EQ(vm.run(false), 0);
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
    EXPECT_GE(replay_index(" createvm "), 0);
}

// A creation stopped at its bound halfway (here at the disk) must not leave
// a VM without its disk registered for the next start to boot: it goes
// again, the disk image stays, and the next run creates the VM whole.
TEST_F(SimRun, CreationCutShortLeavesNoHalfMadeVm) {
    test_support::ScopedEnv bound("CORVANE_COMMAND_TIMEOUT", "1");
    sim.set_faults("storageattach 1 hang\n");
    {
        vboxmanage::VBOX_VM vm;
        prepare(vm);
        EXPECT_EQ(vm.run(false), VBOX_RETRY_LATER);
    }
    std::string vms;
    sim.vboxmanage({"list", "vms"}, &vms);
    EXPECT_FALSE(contains(vms, VM)) << vms;
    EXPECT_EQ(access(sim.slot("vm_image.vdi").c_str(), F_OK), 0) << "the disk image stays";

    vboxmanage::VBOX_VM vm;
    prepare(vm);
    ASSERT_EQ(vm.run(false), 0);
    std::string info;
    sim.vboxmanage({"showvminfo", VM, "--machinereadable"}, &info);
    EXPECT_TRUE(contains(info, "vm_image.vdi")) << info;
    EXPECT_TRUE(wait_until(
        [&] {
            return contains(test_support::read_file(sim.slot(std::string(VM) + "/Logs/VBox.log")),
                            "guest up");
        },
        10))
        << "the guest runs from its disk";
}
