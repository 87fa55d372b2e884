// Resource controls and statistics: summing the network counters, the
// commands for the cable, the CPU cap and the network limit by hypervisor
// version, and the priority of the VM process; then the counters and the
// controls against the simulator.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_executor.h"
#include "test_support.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

using test_support::contains;
using test_support::wait_until;
using test_support::make_sim_vm;
using test_support::FakeClock;
using test_support::FakeExecutor;
using test_support::FakeExecutorScope;
using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::VBoxSimSlot;

namespace {

// Checks that a VBOX_VM turns resource requests into the right tool commands and the tool's
// statistics into byte totals. The scripted tests put a fake executor in place of the tool: they
// set the VM's names and, where it matters, the version text, call a control, then compare the
// return code, the captured stderr and the last line of the replay file. The simulator tests start
// a VM with a small guest script and read the effect back through queries. Each test gets a new
// fixture object, so settings on the VM don't carry over.
constexpr const char* VM = "tavro_0123456789abcdef";
constexpr const char* FAILURE =
    "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component x\n";
const std::string NEW_VERSION = "VirtualBox VboxManage Interface (Version: 7.0.14r161095)";
const std::string OLD_VERSION = "VirtualBox VboxManage Interface (Version: 4.1.18)";

// Writes one Counter element per value. The name stays TransmitBytes even when the result answers
// a receive query, so the expected totals depend on the c attributes alone; the direction shows
// only in the command's pattern.
std::string statistics(const std::vector<std::string>& values) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const std::string& v : values) {
        xml += "<Counter c=\"" + v + "\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n";
    }
    return xml + "</Statistics>\n";
}

class ScriptedResources : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its slot.
        ASSERT_TRUE(slot_.ok());
        vm.vm_master_name = VM;
        vm.vm_name = VM;
    }
    FakeClock clock_;  // retry pauses pass at once

    std::string last_replay() const {
        // The path is relative, so this reads the replay file of the current directory. Only the
        // newest line counts, which is why the tests call this straight after the command they
        // check.
        std::vector<std::string> lines = test_support::split_lines(read_file("vbox_replay.txt"));
        return lines.empty() ? "" : lines.back();
    }

    TempSlot slot_{"resources"};
    // Must stay declared before scope_, which refers to it: members are built in this order and
    // destroyed in reverse, so the fake outlives the scope.
    FakeExecutor fake;
    FakeExecutorScope scope_{fake};
    vboxmanage::VBOX_VM vm;
};

TEST_F(ScriptedResources, NetworkCountersAreSummed) {
    const struct {
        const char* name;
        std::string output;
        // The expected totals can be compared exactly because binary floating point holds each of
        // them without rounding, 1500.5 (1.5e3 + 0.5) included. A "nan" that got into the sum
        // would turn the total into NaN, which equals nothing, so that row expects only the 7.
        double bytes;
    } rows[] = {
        {"two counters", statistics({"1000", "2500"}), 3500},
        {"no counter", "<Statistics>\n</Statistics>\n", 0},
        {"decimal values", statistics({"1.5e3", "0.5"}), 1500.5},
        {"not a number adds nothing", statistics({"n/a", "7", "nan", ""}), 7},
        {"unterminated value ignored", "<Counter c=\"12\"/>\n<Counter c=\"30", 12},
    };
    // Runs the same rows through both queries, since the two should differ only in the pattern
    // they send.
    for (bool sent : {true, false}) {
        for (const auto& row : rows) {
            // A new fake for each row, so that no answer from an earlier row can match.
            FakeExecutor answer;
            answer.on("debugvm", row.output);
            FakeExecutorScope in(answer);
            // Starts from a value that no row expects, so "no counter" passes only if the call
            // really writes 0.
            double bytes = -1;
            int rc = sent ? vm.get_vm_network_bytes_sent(bytes)
                          : vm.get_vm_network_bytes_received(bytes);
            EXPECT_EQ(rc, 0) << row.name;
            EXPECT_EQ(bytes, row.bytes) << row.name << " sent " << sent;
        }
        // The command is the same for each row, so checking the last one of each direction is
        // enough. The replay line has the VM name in quotes.
        EXPECT_EQ(last_replay(), std::string("VBoxManage -q debugvm \"") + VM +
                                     "\" statistics --pattern \"/Devices/*/" +
                                     (sent ? "Transmit" : "Receive") + "Bytes\"");
    }
}

TEST_F(ScriptedResources, FailedCounterReadLeavesTheTotal) {
    fake.on("debugvm", FAILURE);
    // The total must still be 42 after the failure: a caller keeps its previous figure instead of
    // seeing it fall to zero.
    double bytes = 42;
    StderrCapture err;
    EXPECT_EQ(vm.get_vm_network_bytes_received(bytes), VBOX_E_INVALID_VM_STATE_CODE);
    EXPECT_EQ(bytes, 42);
    // Six runs are the first attempt and five repeats.
    EXPECT_EQ(fake.count("debugvm"), 6) << "retried";
    EXPECT_TRUE(contains(err.text(), "Error in get bytes received for VM"));
}

// The version text selects the command: above 4.2.0 the limit goes to the bandwidth group named
// after the VM with "_net" added, otherwise to the adapter's speed. Zero means no limit: the newer
// form sends 1024G, the older one sends 0, and both log 1024GB.
TEST_F(ScriptedResources, NetworkLimitByVersion) {
    const struct {
        const char* name;
        // A reference is enough even for the row that passes a literal: the temporary string bound
        // to it in this braced list lives as long as the array.
        const std::string& version;
        int kilobytes;
        std::string command;
        const char* log;
    } rows[] = {
        {"new, default", NEW_VERSION, 0,
         std::string("bandwidthctl \"") + VM + "\" set \"" + VM + "_net\" --limit 1024G",
         "Setting network throttle for VM. (1024GB)"},
        {"new, value", NEW_VERSION, 512,
         std::string("bandwidthctl \"") + VM + "\" set \"" + VM + "_net\" --limit 512K",
         "Setting network throttle for VM. (512KB)"},
        {"4.1, value", OLD_VERSION, 512, std::string("modifyvm \"") + VM + "\" --nicspeed1 512",
         "Setting network throttle for VM. (512KB)"},
        {"4.1, zero", OLD_VERSION, 0, std::string("modifyvm \"") + VM + "\" --nicspeed1 0",
         "Setting network throttle for VM. (1024GB)"},
        {"4.2.0 itself is not newer", "VirtualBox VboxManage Interface (Version: 4.2.0)", 64,
         std::string("modifyvm \"") + VM + "\" --nicspeed1 64",
         "Setting network throttle for VM. (64KB)"},
    };
    vm.enable_network = true;
    for (const auto& row : rows) {
        // Set anew for each row, because set_network_usage picks its command from this text.
        vm.virtualbox_version = row.version;
        StderrCapture err;
        EXPECT_EQ(vm.set_network_usage(row.kilobytes), 0) << row.name;
        EXPECT_TRUE(contains(err.text(), row.log)) << row.name;
        EXPECT_EQ(last_replay(), "VBoxManage -q " + row.command) << row.name;
    }
}

TEST_F(ScriptedResources, CableAndCpuCap) {
    // Matches only the command that ends in "off", so unplugging the cable fails while plugging it
    // back in and the CPU cap succeed.
    fake.on("off", FAILURE);
    StderrCapture err;
    EXPECT_EQ(vm.set_network_access(false), VBOX_E_INVALID_VM_STATE_CODE);
    EXPECT_TRUE(vm.network_suspended) << "follows the request despite the failure";
    EXPECT_EQ(last_replay(),
              std::string("VBoxManage -q modifyvm \"") + VM + "\" --cableconnected1 off");
    EXPECT_EQ(vm.set_network_access(true), 0);
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_EQ(last_replay(),
              std::string("VBoxManage -q modifyvm \"") + VM + "\" --cableconnected1 on");
    EXPECT_EQ(vm.set_cpu_usage(75), 0);
    EXPECT_EQ(last_replay(),
              std::string("VBoxManage -q controlvm \"") + VM + "\" cpuexecutioncap 75");
    // One capture covers all three controls, so the log is read after the last of them.
    std::string log = err.text();
    EXPECT_TRUE(contains(log, "Disabling network access for VM.")) << log;
    EXPECT_TRUE(contains(log, "Error in disable network for VM")) << log;
    EXPECT_TRUE(contains(log, "Enabling network access for VM.")) << log;
    EXPECT_TRUE(contains(log, "Setting CPU throttle for VM. (75%)")) << log;
}

TEST_F(ScriptedResources, PriorityOfTheVmProcess) {
    // No process known: this process (and its group) must keep its priority.
    int own = getpriority(PRIO_PROCESS, 0);
    // To the priority calls a process id of 0 means the calling process, so passing it on would
    // lower the test program itself.
    vm.vm_pid = 0;
    vm.lower_vm_process_priority();
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);

    pid_t child = fork();
    if (child == 0) {
        // The child must never return into the test code. The loop is needed because pause() comes
        // back after a handled signal.
        for (;;) pause();
    }
    // Has to stop the test when fork fails: with -1 as the process id, the kill() below would
    // signal every process this user may signal.
    ASSERT_GT(child, 0);
    vm.vm_pid = child;
    vm.lower_vm_process_priority();
    EXPECT_EQ(getpriority(PRIO_PROCESS, child), 10);
    vm.reset_vm_process_priority();
    // Lowering a nice value from 10 back to 0 normally needs privileges, so the result is checked
    // only for root.
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, child), 0);
    }
    kill(child, SIGKILL);
    // Collects the killed child so that it doesn't stay behind as a zombie.
    waitpid(child, nullptr, 0);
}

// ---- Against the simulator ------------------------------------------------

class SimResources : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.ok()); }

    std::string vm_info() const {
        std::string output;
        sim.vboxmanage({"showvminfo", VM, "--machinereadable"}, &output);
        return output;
    }

    VBoxSimSlot sim{"resources_sim"};
    vboxmanage::VBOX_VM vm;
};

TEST_F(SimResources, GuestTrafficReachesTheCounters) {
    // The guest sends 1000 + 500 = 1500 bytes and receives 2500 + 0 = 2500. The long sleep keeps
    // the VM running while the counters are read.
    ASSERT_TRUE(make_sim_vm(sim, vm, VM, "net 1000 2500\nnet 500 0\nsleep 600\n"));
    ASSERT_EQ(vm.start(), 0);
    double sent = 0, received = 0;
    // The guest runs on its own, so the sent total is polled. Once it reaches 1500 both net lines
    // have taken effect, and the received total can be read without waiting.
    EXPECT_TRUE(
        wait_until([&] { return vm.get_vm_network_bytes_sent(sent) == 0 && sent == 1500; }, 10))
        << sent;
    EXPECT_EQ(vm.get_vm_network_bytes_received(received), 0);
    EXPECT_EQ(received, 2500);
}

TEST_F(SimResources, ControlsReachTheVm) {
    ASSERT_TRUE(make_sim_vm(sim, vm, VM, "sleep 600\n"));
    std::string output;
    // The group has to exist before set_network_usage can change its limit, because that call uses
    // "set" and not "add".
    ASSERT_EQ(sim.vboxmanage({"bandwidthctl", VM, "add", std::string(VM) + "_net", "--type",
                              "network", "--limit", "1024G"},
                             &output),
              0)
        << output;
    ASSERT_EQ(vm.start(), 0);

    EXPECT_EQ(vm.set_cpu_usage(40), 0);
    EXPECT_TRUE(contains(vm_info(), "cpuexecutioncap=40")) << vm_info();
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_TRUE(contains(vm_info(), "cableconnected1=\"off\"")) << vm_info();
    EXPECT_EQ(vm.set_network_access(true), 0);
    EXPECT_TRUE(contains(vm_info(), "cableconnected1=\"on\"")) << vm_info();

    // Chooses the bandwidth group form of the command; the older version below chooses the adapter
    // speed.
    vm.virtualbox_version = NEW_VERSION;
    vm.enable_network = true;
    EXPECT_EQ(vm.set_network_usage(512), 0);
    sim.vboxmanage({"bandwidthctl", VM, "list"}, &output);
    // The list shows bytes: 512 * 1024 = 524288.
    EXPECT_TRUE(contains(output, "524288")) << "512 KiB per second: " << output;
    vm.virtualbox_version = OLD_VERSION;
    EXPECT_EQ(vm.set_network_usage(256), 0) << "the adapter speed may change while running";
}

}  // namespace
