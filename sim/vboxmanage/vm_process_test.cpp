// The VM process behind startvm: its log, the guest script player, pause,
// savestate and snapshots of its position, and how its end reads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "sim_test_fixture.h"

namespace simtest {
namespace {

using test_support::write_file;

// CPU seconds used so far by a process, from /proc.
double cpu_seconds(pid_t pid) {
    // The text after the last ')' is split because the process name sits in parentheses and may
    // itself hold spaces or a ')'. Text without a ')' counts as 0 seconds.
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f = vbsim::split_words(stat.substr(close + 2));
    if (f.size() < 13) return 0;
    // The split starts at field 3 of the stat line, the process state, so f[11] and f[12] are
    // fields 14 and 15, user and system time in clock ticks. Dividing by the tick rate gives
    // seconds: at 100 ticks a second, 20 and 10 make 0.3.
    return (atof(f[11].c_str()) + atof(f[12].c_str())) / sysconf(_SC_CLK_TCK);
}

TEST(SimGuest, ScriptPlaysIntoTheLogTheSharedFolderAndTheCounters) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(mkdir(h.slot("shared/sub").c_str(), 0755), 0);
    h.make_vm("g",
              "# a comment\n"
              "\n"
              "log first line, 100% done\n"
              "write progress.txt 25\\n\n"
              "write sub/deep.txt two\\nlines\n"
              "write ../escape.txt no\n"
              "write /tmp/absolute.txt no\n"
              "net 1000 2500\n"
              "net 1 2\n"
              "jump around\n"
              "burn 0.3\n"
              "log burnt\n"
              "hang\n"
              "log never\n");
    Result start = h.ok_run({"startvm", "g", "--type", "headless"});
    EXPECT_TRUE(start.has("Waiting for VM \"g\" to power on...\n"));
    EXPECT_TRUE(start.has("VM \"g\" has been successfully started.\n"));
    EXPECT_EQ(h.state("g"), "running");
    ASSERT_TRUE(h.wait_log("g", "Guest Log: burnt"));
    std::string log = h.vm_log("g");
    const std::regex stamped("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} .*");
    for (const std::string& line : vbsim::split_lines(log)) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    pid_t pid = h.vm_pid("g");
    EXPECT_GT(pid, 0);
    EXPECT_EQ(getsid(pid), pid) << "the VM process has a session of its own";
    EXPECT_GE(cpu_seconds(pid), 0.25) << "burn uses CPU time";
    EXPECT_NE(log.find(" Guest Log: first line, 100% done\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Guest Log: unknown command: jump around\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Guest Log: write refused"), 2) << log;
    EXPECT_EQ(log.find("never"), std::string::npos);
    EXPECT_EQ(file_text(h.slot("shared/progress.txt")), "25\n");
    EXPECT_EQ(file_text(h.slot("shared/sub/deep.txt")), "two\nlines");
    EXPECT_FALSE(vbsim::path_exists(h.slot("escape.txt")));
    Result sent = h.ok_run({"debugvm", "g", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(sent.output,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
              "<Counter c=\"1001\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
              "</Statistics>\n");
    Result received =
        h.ok_run({"debugvm", "g", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
    EXPECT_TRUE(received.has("c=\"2502\"") && !received.has("Transmit")) << received.output;
    h.ok_run({"controlvm", "g", "poweroff"});
    EXPECT_EQ(h.state("g"), "poweroff");
    EXPECT_FALSE(vbsim::process_alive(pid, 0));
}

// Each row pairs a way for the script to end with the state it must read as and whether the
// process outlives it. A guru meditation keeps its process though the VM is no longer running, and
// a script that runs out leaves the VM running.
TEST(SimGuest, HowTheGuestEndsIsHowTheStateReads) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    const struct {
        const char* vm;
        const char* script;
        const char* state;
        bool process_stays;
    } rows[] = {
        {"off", "log bye\npoweroff\n", "poweroff", false},
        {"crash", "log bye\ncrash\n", "aborted", false},
        {"guru", "log bye\nguru\n", "gurumeditation", true},
        {"hang", "log bye\nhang\n", "running", true},
        {"end", "log bye\n", "running", true},
    };
    // The VMs are started in a loop of their own, so they exist side by side for the list and the
    // shutdown below.
    for (const auto& row : rows) {
        h.make_vm(row.vm, row.script);
        h.ok_run({"startvm", row.vm, "--type", "headless"});
    }
    for (const auto& row : rows) {
        ASSERT_TRUE(h.wait_log(row.vm, "Guest Log: bye")) << row.vm;
        // The "bye" line is logged before the command that ends the guest, so the state may lag
        // behind it and has to be waited for. The process check relies on that wait.
        EXPECT_TRUE(h.wait_state(row.vm, row.state)) << row.vm << " reads " << h.state(row.vm);
        pid_t pid = h.vm_pid(row.vm);
        EXPECT_EQ(vbsim::process_alive(pid, 0), row.process_stays) << row.vm;
    }
    Result running = h.ok_run({"list", "runningvms"});
    EXPECT_TRUE(running.has("\"hang\"") && running.has("\"end\"") && !running.has("\"off\""))
        << running.output;
    h.ok_run({"--sim-shutdown"});
    for (const auto& row : rows) {
        // The shutdown turns VMs that still had a process into "poweroff", the guru one included.
        // The crashed VM had none left and stays "aborted".
        EXPECT_EQ(h.state(row.vm), row.process_stays ? "poweroff" : row.state) << row.vm;
        EXPECT_FALSE(vbsim::process_alive(h.vm_pid(row.vm), 0)) << row.vm;
    }
}

TEST(SimGuest, AKilledVmProcessReadsAsAbortedAndStartsAfresh) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("k", "log A\nhang\n");
    h.ok_run({"startvm", "k"});
    ASSERT_TRUE(h.wait_log("k", "Guest Log: A"));
    pid_t pid = h.vm_pid("k");
    // The signal goes straight to the process, past the simulator, so no command records the end.
    // The state has to be worked out from the missing process.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(h.wait_state("k", "aborted"));
    EXPECT_TRUE(h.run({"controlvm", "k", "pause"}).has("is not currently running"));
    h.ok_run({"startvm", "k"});
    // The script hangs right after A, so a start that went on from the old position would not log
    // A again.
    ASSERT_TRUE(h.wait_log("k", "Guest Log: A")) << "from the start again";
    EXPECT_NE(h.vm_pid("k"), pid);
}

TEST(SimGuest, StartvmOutputEndsWhileTheVmRuns) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("p", "hang\n");
    // The script hangs, so a VM process that still held the output pipe would keep this read from
    // ending before its limit of 10.
    Result r = run_simulator({"-q", "startvm", "p", "--type", "headless"}, 10);
    EXPECT_EQ(r.status, 0) << "read to the end of the pipe within the limit: " << r.output;
    EXPECT_EQ(h.state("p"), "running");
    pid_t pid = h.vm_pid("p");
    ASSERT_GT(pid, 0);
    // Its standard streams are /dev/null; nothing of the starter is kept.
    for (int fd = 0; fd <= 2; ++fd) {
        // readlink adds no terminating zero. The zeroed buffer and the size less one make sure
        // there is one.
        char target[256] = {0};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << link;
    }
}

TEST(SimGuest, SavestateKeepsThePositionAcrossStarts) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("s", "log A\nsleep 2\nlog B\n");
    h.ok_run({"startvm", "s"});
    ASSERT_TRUE(h.wait_log("s", "Guest Log: A"));
    pid_t first = h.vm_pid("s");
    // A is already logged and the guest sleeps for 2 seconds, so half a second later the savestate
    // falls inside the sleep, before B.
    vbsim::sleep_seconds(0.5);
    Result saved = h.ok_run({"controlvm", "s", "savestate"});
    EXPECT_TRUE(saved.has("100%"));
    EXPECT_FALSE(vbsim::process_alive(first, 0)) << "savestate waits for the process to end";
    EXPECT_EQ(h.state("s"), "saved");
    // A saved VM goes on through startvm; resume is for a paused one and is refused here.
    EXPECT_TRUE(h.run({"controlvm", "s", "resume"}).has("VBOX_E_INVALID_VM_STATE (0x80bb0002)"));
    h.ok_run({"startvm", "s"});
    ASSERT_TRUE(h.wait_log("s", "Guest Log: B", 5));
    std::string second = h.vm_log("s");
    EXPECT_EQ(count_of(second, "Guest Log: B"), 1) << second;
    // Each start opens a new log, so an A in this one would mean that the script was played from
    // its beginning.
    EXPECT_EQ(count_of(second, "Guest Log: A"), 0) << second;
    std::string earlier = h.vm_log("s", ".1");
    EXPECT_EQ(count_of(earlier, "Guest Log: A"), 1) << "the first log moved aside";
    EXPECT_EQ(count_of(earlier, "Guest Log: B"), 0);
    EXPECT_NE(h.vm_pid("s"), first);
}

// The same position is carried through a pause, a snapshot, a saved state and two restores. B must
// appear after each start, and A must be missing after a restore of the running snapshot.
TEST(SimGuest, PauseStopsTheGuestAndSnapshotsKeepItsPosition) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("z", "log A\nsleep 1\nlog B\nhang\n");
    h.ok_run({"startvm", "z"});
    ASSERT_TRUE(h.wait_log("z", "Guest Log: A"));
    // The pause has to land in the one-second sleep after A, since the later checks need a
    // position before B.
    h.ok_run({"controlvm", "z", "pause"});
    EXPECT_EQ(h.state("z"), "paused");
    EXPECT_TRUE(h.run({"controlvm", "z", "pause"}).has("VBOX_E_INVALID_VM_STATE"));
    Result taken = h.ok_run({"snapshot", "z", "take", "tavro_1"});
    EXPECT_TRUE(taken.has("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"));
    EXPECT_TRUE(taken.has("Snapshot taken. UUID: "));
    // Longer than the whole one-second sleep, so a guest that was still moving would have logged B
    // by now.
    vbsim::sleep_seconds(1.5);
    EXPECT_EQ(h.vm_log("z").find("Guest Log: B"), std::string::npos) << "a paused guest stays";
    h.ok_run({"controlvm", "z", "savestate"});  // of a paused VM
    EXPECT_EQ(h.state("z"), "saved");
    h.ok_run({"snapshot", "z", "restorecurrent"});
    h.ok_run({"startvm", "z"});
    ASSERT_TRUE(h.wait_log("z", "Guest Log: B", 5));
    h.ok_run({"controlvm", "z", "poweroff"});
    EXPECT_EQ(h.state("z"), "poweroff");
    h.ok_run({"snapshot", "z", "restorecurrent"});
    EXPECT_EQ(h.state("z"), "saved") << "the snapshot was taken of a running VM";
    h.ok_run({"startvm", "z"});
    ASSERT_TRUE(h.wait_log("z", "Guest Log: B", 5)) << "B again from the snapshot's position";
    EXPECT_EQ(count_of(h.vm_log("z"), "Guest Log: A"), 0);
    h.ok_run({"controlvm", "z", "poweroff"});
    // Taken after a poweroff, this snapshot holds no running guest. It becomes the current one, so
    // the last restorecurrent goes to it and not to tavro_1.
    h.ok_run({"snapshot", "z", "take", "off"});
    h.ok_run({"startvm", "z"});
    ASSERT_TRUE(h.wait_log("z", "Guest Log: B", 5));
    h.ok_run({"controlvm", "z", "poweroff"});
    h.ok_run({"snapshot", "z", "restorecurrent"});
    EXPECT_EQ(h.state("z"), "poweroff") << "the snapshot was taken of a VM that was off";
}

TEST(SimGuest, RunningVmsRefuseWhatNeedsThemOff) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("r", "hang\n");
    h.make_vm("idle", "");
    h.ok_run({"startvm", "r"});
    h.ok_run({"snapshot", "r", "take", "live"});
    const struct {
        const char* name;
        std::vector<std::string> args;
    } refused[] = {
        {"start twice", {"startvm", "r"}},
        {"memory", {"modifyvm", "r", "--memory", "1024"}},
        {"one refused of three", {"modifyvm", "r", "--cableconnected1", "off", "--usb", "on"}},
        {"unregister", {"unregistervm", "r", "--delete"}},
        {"storage", {"storagectl", "r", "--name", "X", "--add", "sata"}},
        {"resume running", {"controlvm", "r", "resume"}},
        {"restore", {"snapshot", "r", "restorecurrent"}},
        {"pause off VM", {"controlvm", "idle", "pause"}},
        {"savestate off VM", {"controlvm", "idle", "savestate"}},
        {"statistics off VM", {"debugvm", "idle", "statistics", "--pattern", "*"}},
    };
    for (const auto& row : refused) {
        Result r = h.run(row.args);
        EXPECT_TRUE(r.has("code VBOX_E_INVALID_VM_STATE (0x80bb0002)")) << row.name << "\n"
                                                                        << r.output;
    }
    EXPECT_TRUE(
        h.run({"controlvm", "idle", "poweroff"}).has("Machine 'idle' is not currently running"));
    EXPECT_EQ(
        h.ok_run({"showvminfo", "r", "--machinereadable"}).output.find("cableconnected1=\"off\""),
        std::string::npos)
        << "a refused modifyvm changes nothing";
    h.ok_run(
        {"modifyvm", "r", "--cableconnected1", "off", "--nicspeed1", "512", "--description", "d"});
    h.ok_run({"controlvm", "r", "cpuexecutioncap", "50"});
    EXPECT_TRUE(h.run({"controlvm", "r", "cpuexecutioncap", "0"}).has("E_INVALIDARG"));
    Result info = h.ok_run({"showvminfo", "r", "--machinereadable"});
    EXPECT_TRUE(info.has("cableconnected1=\"off\"") && info.has("nicspeed1=\"512\"") &&
                info.has("cpuexecutioncap=50\n") && info.has("VMState=\"running\""))
        << info.output;
}

TEST(SimGuest, SnapshotTreeListsAndDeletesReparent) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("t", "");
    Result none = h.run({"snapshot", "t", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.has("This machine does not have any snapshots") && !none.has("(0x"));
    auto take = [&](const std::string& name) {
        return SimHome::field(h.ok_run({"snapshot", "t", "take", name}).output,
                              "Snapshot taken. UUID: ", '\n');
    };
    std::string s1 = take("s1"), s2 = take("s2");
    h.ok_run({"snapshot", "t", "restore", "s1"});
    std::string s3 = take("s3");
    EXPECT_EQ(h.ok_run({"snapshot", "t", "list"}).output, "   Name: s1 (UUID: " + s1 +
                                                              ")\n"
                                                              "      Name: s2 (UUID: " +
                                                              s2 +
                                                              ")\n"
                                                              "      Name: s3 (UUID: " +
                                                              s3 + ") *\n");
    h.ok_run({"snapshot", "t", "delete", "s3"});
    EXPECT_EQ(h.ok_run({"snapshot", "t", "list"}).output, "   Name: s1 (UUID: " + s1 +
                                                              ") *\n"
                                                              "      Name: s2 (UUID: " +
                                                              s2 + ")\n")
        << "deleting the current snapshot makes its parent current";
    h.ok_run({"snapshot", "t", "delete", s1});
    EXPECT_EQ(h.ok_run({"snapshot", "t", "list"}).output, "   Name: s2 (UUID: " + s2 + ")\n")
        << "the child moves up";
    Result no_current = h.run({"snapshot", "t", "restorecurrent"});
    EXPECT_TRUE(no_current.has("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)")) << no_current.output;
    EXPECT_TRUE(h.run({"snapshot", "t", "delete", s1}).has("VBOX_E_OBJECT_NOT_FOUND"));
    h.ok_run({"snapshot", "t", "delete", s2});
    EXPECT_TRUE(h.run({"snapshot", "t", "list"}).has("does not have any snapshots"));
}

TEST(SimGuest, StartFaultsWriteTheVmLog) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("v", "log up\nhang\n");
    // A vmlog rule applies together with the primary rule of the call, so
    // each phase gets a fault file of its own.
    write_file(h.home("sim-faults.txt"), "startvm 1 vmlog VERR_VMX_NO_VMX\n");
    h.ok_run({"startvm", "v"});
    ASSERT_TRUE(h.wait_log("v", "Guest Log: up"));
    std::vector<std::string> lines = vbsim::split_lines(h.vm_log("v"));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4].substr(16), "VERR_VMX_NO_VMX") << "right after the header";
    h.ok_run({"controlvm", "v", "poweroff"});

    // As the real tool: the VM process's exit code first, the result on
    // the details line; the VM log's own failure line names the status.
    write_file(h.home("sim-faults.txt"),
               "startvm 1 vmfail VT-x is disabled in the BIOS for all CPU modes "
               "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n");
    Result failed = h.run({"startvm", "v"});
    EXPECT_TRUE(
        failed.has("VBoxManage: error: The virtual machine 'v' has terminated "
                   "unexpectedly during startup with exit code 1 (0x1).  More details "
                   "may be available in '"))
        << failed.output;
    EXPECT_TRUE(
        failed.has("\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                   "component MachineWrap, interface IMachine"))
        << failed.output;
    EXPECT_LT(failed.output.find("(0x1)"), failed.output.find("(0x80004005)"));
    EXPECT_EQ(h.state("v"), "poweroff");
    std::string log = h.vm_log("v");
    EXPECT_NE(log.find(" Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, "
                       "rc=NS_ERROR_FAILURE (0X80004005))\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Process ID: "), std::string::npos) << "no VM process";
    EXPECT_NE(h.vm_log("v", ".1").find("VERR_VMX_NO_VMX"), std::string::npos);

    write_file(h.home("sim-faults.txt"),
               "startvm 1 vmlog VERR_SVM_DISABLED\nstartvm 1 code 0x80bb0007\n");
    Result locked = h.run({"startvm", "v"});
    EXPECT_TRUE(locked.has("(0x80bb0007)")) << locked.output;
    EXPECT_NE(h.vm_log("v").find("VERR_SVM_DISABLED"), std::string::npos);
    EXPECT_EQ(h.state("v"), "poweroff");
    h.ok_run({"startvm", "v"});
    EXPECT_EQ(h.state("v"), "running") << "the rules are used up";
}

TEST(SimGuest, APausedGuestUsesNoCpuAndGoesOnWhenResumed) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    h.make_vm("b", "burn 60\n");
    h.ok_run({"startvm", "b"});
    pid_t pid = h.vm_pid("b");
    // Waits for the burn to be under way, so that the pause stops a busy guest and not one still
    // starting.
    ASSERT_TRUE(wait_until([&] { return cpu_seconds(pid) > 0.1; }));
    h.ok_run({"controlvm", "b", "pause"});
    // Read after the pause call has returned. A guest still burning would add about 0.5 seconds in
    // the next half second, ten times the 0.05 allowed.
    double paused_at = cpu_seconds(pid);
    vbsim::sleep_seconds(0.5);
    EXPECT_LT(cpu_seconds(pid) - paused_at, 0.05) << "a paused guest stands still";
    h.ok_run({"controlvm", "b", "resume"});
    EXPECT_TRUE(wait_until([&] { return cpu_seconds(pid) > paused_at + 0.1; }));
    // A pause call killed right after its request reached the VM process:
    // the state still follows the guest, and resume still works.
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    // A bare signal does not wait for the guest to stand still as the pause command does, so the
    // state is polled.
    EXPECT_TRUE(h.wait_state("b", "paused"));
    h.ok_run({"controlvm", "b", "resume"});
    EXPECT_EQ(h.state("b"), "running");
    h.ok_run({"controlvm", "b", "poweroff"});
}

// A paused guest runs no script lines, so its VM is tested beside a running one to show that both
// notice the missing folder.
TEST(SimGuest, AVmProcessWhoseFolderIsGoneEnds) {
    SimHome h;
    ASSERT_TRUE(h.ok());
    for (const char* vm : {"running", "paused"}) {
        h.make_vm(vm, "sleep 60\n");
        h.ok_run({"startvm", vm});
    }
    h.ok_run({"controlvm", "paused", "pause"});
    for (const char* vm : {"running", "paused"}) {
        // The pid is read while the folder is still there, as the folder is removed before the
        // process is checked.
        pid_t pid = h.vm_pid(vm);
        ASSERT_GT(pid, 0) << vm;
        test_support::remove_tree(h.slot(vm));
        EXPECT_TRUE(wait_until([&] { return !vbsim::process_alive(pid, 0); }, 5)) << vm;
        // The process ended without a poweroff or a saved state, so the VM reads like a killed
        // one.
        EXPECT_EQ(h.state(vm), "aborted") << vm;
    }
}

}  // namespace
}  // namespace simtest
