// The VM's state and lifecycle: the state table of poll() and what it logs,
// start, stop and power-off with their kill fallback, pause and resume, and
// the guards around the VM process id. Scripted executor rows first, then
// the same operations against the VBoxManage simulator.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "fake_executor.h"
#include "procinfo.h"
#include "test_support.h"
#include "util.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

using test_support::contains;
using test_support::process_gone;
using test_support::wait_until;
using test_support::sim_vm_log_pid;
using test_support::sim_vm_state;
using test_support::make_sim_vm;
using test_support::FakeClock;
using test_support::FakeExecutor;
using test_support::FakeExecutorScope;
using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::VBoxSimSlot;
using test_support::write_file;

namespace {

// Sets a controller's public fields, scripts what the hypervisor command answers, calls one
// operation, then checks the fields, the captured stderr and the commands that ran. Answers come
// from a fake executor that is in force while its scope object lives, so they must be scripted
// before the call. Where waiting matters a fake clock records the sleeps, and where signals,
// priority or CPU time matter a real forked child plays the VM process. The simulator tests
// compare the controller's flags with the state the simulator itself reports. The controller must
// be marked online before a stop or power-off, since an offline one returns at once without
// running a command.
constexpr const char* VM = "tavro_0123456789abcdef";

// Builds machine-readable showvminfo output. The state sits between two other keys, and
// VMStateChangeTime begins with the same letters as VMState, so a reader that matched a bare
// prefix could take the wrong line.
std::string state_output(const std::string& state) {
    return std::string("name=\"") + VM + "\"\nVMState=\"" + state + "\"\nVMStateChangeTime=\"x\"\n";
}

// A child that waits until it is killed; killed and collected at the end.
class SleepingChild {
public:
    SleepingChild() {
        pid_ = fork();
        if (pid_ == 0) {
            // pause() returns after a signal handler has run, so the loop keeps the child alive
            // until a signal ends it.
            for (;;) pause();
        }
    }
    ~SleepingChild() {
        // Both conditions guard the kill. After a failed fork pid_ is -1, and kill(-1) would
        // signal every process this user may signal; after collect() has succeeded the number may
        // already belong to another process.
        if (pid_ > 0 && !collected_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int pid() const { return pid_; }
    // The wait status once it has ended; -1 when it still runs after 2 s
    // (it is then killed at the end).
    int collect() {
        int status = 0;
        for (int i = 0; i < 40; ++i) {
            // WNOHANG returns at once while the child still runs, so 40 tries with 50 ms between
            // them give the 2 s limit. Success sets collected_, which stops the destructor from
            // signalling the number again.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                collected_ = true;
                return status;
            }
            usleep(50000);
        }
        return -1;
    }

private:
    int pid_;
    bool collected_ = false;
};

// A controller in a slot of its own, every command answered by the fake.
class ScriptedLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test writes its
        // files outside a working slot.
        ASSERT_TRUE(slot_.ok());
        vm.vm_master_name = VM;
        vm.vm_name = VM;
        test_support::set_test_init_data();
    }
    std::optional<FakeClock> clock_;  // made by the tests that need it

    // The VM's log in its folder, where the hypervisor writes it.
    void write_vm_log(const std::string& text) {
        // The paths are relative, so the log lands in the current directory; a test that opens a
        // further slot has to do so before calling this. The mkdir results are ignored because the
        // folders may exist from an earlier call.
        mkdir(VM, 0755);
        mkdir((std::string(VM) + "/Logs").c_str(), 0755);
        write_file(std::string(VM) + "/Logs/VBox.log", text);
    }
    std::vector<std::string> replay() const {
        // Probes for the file first, so that a replay file which was never created reads as an
        // empty list, the same as no replayed commands.
        FILE* f = fopen("vbox_replay.txt", "r");
        if (!f) return {};
        fclose(f);
        return test_support::split_lines(read_file("vbox_replay.txt"));
    }

    TempSlot slot_{"lifecycle"};
    FakeExecutor fake;
    // Declared after fake, so it is built once fake exists and is destroyed before it; the other
    // order would leave the scope referring to a dead executor.
    FakeExecutorScope scope_{fake};
    vboxmanage::VBOX_VM vm;
};

// One state and what a poll must make of it. not_running_line is true for the states that are
// neither online nor crashed: a logged poll then prints that the VM is no longer running.
struct POLL_ROW {
    const char* state;
    bool online, saving, restoring, suspended, crashed;
    bool not_running_line;
};

// Columns follow the order of the fields in POLL_ROW: "teleportingpausedvm" is online and
// suspended, for instance. The names don't settle the flags by themselves, as
// "deletingsnapshotlivepaused" is online but not suspended. The last row stands for a name the
// table does not have, which counts as off.
const POLL_ROW POLL_ROWS[] = {
    {"running", true, false, false, false, false, false},
    {"starting", true, false, false, false, false, false},
    {"stopping", true, false, false, false, false, false},
    {"livesnapshotting", true, false, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false, false},
    {"paused", true, false, false, true, false, false},
    {"saving", true, true, false, false, false, false},
    {"restoring", true, false, true, false, false, false},
    {"aborted", false, false, false, false, true, false},
    {"gurumeditation", false, false, false, false, true, false},
    {"poweroff", false, false, false, false, false, true},
    {"saved", false, false, false, false, false, true},
    {"teleported", false, false, false, false, false, true},
    // The states of current versions, by what they mean.
    {"onlinesnapshotting", true, false, false, false, false, false},
    {"teleporting", true, false, false, false, false, false},
    {"teleportingpausedvm", true, false, false, true, false, false},
    {"teleportingin", true, false, true, false, false, false},
    {"aborted-saved", false, false, false, false, true, false},
    {"stuck", false, false, false, false, true, false},
    {"settingup", false, false, false, false, false, true},
    {"snapshotting", false, false, false, false, false, true},
    {"deletingsnapshot", false, false, false, false, false, true},
    {"restoringsnapshot", false, false, false, false, false, true},
    {"some-future-state", false, false, false, false, false, true},
};

TEST_F(ScriptedLifecycle, PollSetsAllFiveFlagsFromTheStateTable) {
    // Runs the whole table with and without logging, since the flags must come out the same either
    // way and only the messages may differ.
    for (bool log_state : {true, false}) {
        for (const POLL_ROW& row : POLL_ROWS) {
            // A fresh executor for each row keeps its list of calls down to that row's own query,
            // which the last check of the loop compares in full.
            FakeExecutor answer;
            answer.on("showvminfo", state_output(row.state));
            FakeExecutorScope in(answer);
            // The opposite of the row, so that every flag must be written.
            vm.online = !row.online;
            vm.saving = !row.saving;
            vm.restoring = !row.restoring;
            vm.suspended = !row.suspended;
            vm.crashed = !row.crashed;
            StderrCapture err;
            vm.poll(log_state);
            std::string log = err.text();
            EXPECT_EQ(vm.online, row.online) << row.state;
            EXPECT_EQ(vm.saving, row.saving) << row.state;
            EXPECT_EQ(vm.restoring, row.restoring) << row.state;
            EXPECT_EQ(vm.suspended, row.suspended) << row.state;
            EXPECT_EQ(vm.crashed, row.crashed) << row.state;
            std::string line =
                std::string("VM is no longer is a running state. It is in '") + row.state + "'.";
            // Compares presence with the expected presence, so it catches a missing line and an
            // unwanted one. "saved" must print it when log_state is true and not when it is false;
            // "aborted" must not print it in either case.
            EXPECT_EQ(contains(log, line), log_state && row.not_running_line)
                << row.state << " log_state " << log_state << "\n"
                << log;
            if (!log_state) {
                EXPECT_EQ(log, "") << row.state;
            }
            const std::string query =
                std::string("VBoxManage -q showvminfo ") + VM + " --machinereadable";
            // Comparing the whole list proves that one poll runs exactly one command, with no
            // retry and no second query.
            EXPECT_EQ(answer.calls, std::vector<std::string>{query}) << row.state;
        }
    }
    // The state query is neither traced nor replayed.
    EXPECT_TRUE(replay().empty());
    // access() returns non-zero when the file is absent, so this expects that no trace file was
    // made.
    EXPECT_NE(access("vbox_trace.txt", F_OK), 0);
}

TEST_F(ScriptedLifecycle, UnknownStateIsNotedOnceAndTakenAsOff) {
    const std::string note = "NOTE: VM state 'warpdrive' is not known; it is taken as off.";
    FakeExecutor answer;
    answer.on("showvminfo", state_output("warpdrive"));
    FakeExecutorScope in(answer);
    // Starts as online so that the fall to off is visible; a controller that began as offline
    // would pass without the flag being written.
    vm.online = true;
    {
        StderrCapture quiet;
        // The silent poll comes first on purpose: it must not use up the single note, which the
        // logged polls below still have to print.
        vm.poll(false);
        EXPECT_EQ(quiet.text(), "") << "polls that do not log say nothing";
    }
    EXPECT_FALSE(vm.online);
    StderrCapture err;
    for (int i = 0; i < 3; i++) vm.poll(true);
    const std::string log = err.text();
    size_t first = log.find(note);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from one past the first match finds any second copy, so three logged polls
    // must give exactly one note.
    EXPECT_EQ(log.find(note, first + 1), std::string::npos) << log;
    EXPECT_FALSE(vm.online || vm.crashed);
}

TEST_F(ScriptedLifecycle, PollKeepsTheFlagsWhenTheStateCannotBeRead) {
    // Three answers that give no usable state. The last one holds a state and a failure code
    // together: the failure must win, or "poweroff" would clear the online flag.
    const struct {
        const char* name;
        std::string output;
    } rows[] = {
        {"failed query",
         "VBoxManage: error: Could not find a registered machine named 'x'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"},
        {"no state in the output", "name=\"x\"\nmemory=512\n"},
        {"failure code with a state", "VMState=\"poweroff\"\nVBoxManage: error: (0x80004005)\n"},
    };
    for (const auto& row : rows) {
        FakeExecutor answer;
        answer.on("showvminfo", row.output);
        FakeExecutorScope in(answer);
        // A mix of set and clear flags, so that both a reset of all of them and a fresh reading as
        // off or running would show up below.
        vm.online = true;
        vm.suspended = true;
        vm.saving = vm.restoring = vm.crashed = false;
        StderrCapture err;
        vm.poll(true);
        EXPECT_TRUE(vm.online && vm.suspended) << row.name;
        EXPECT_FALSE(vm.saving || vm.restoring || vm.crashed) << row.name;
        EXPECT_FALSE(contains(err.text(), "VM state change")) << row.name;
    }
}

TEST_F(ScriptedLifecycle, PreviousStateMovesOnlyWithLoggedPolls) {
    FakeExecutor answer;
    // Each answer serves one call, in this order. The first poll is logged and makes "running" the
    // previous state before stderr is captured. If the silent "paused" poll moved that state, the
    // third poll would wrongly report a change to "running".
    answer.on("showvminfo", state_output("running"), 1)
        .on("showvminfo", state_output("paused"), 1)
        .on("showvminfo", state_output("running"), 1)
        .on("showvminfo", state_output("paused"), 1);
    FakeExecutorScope in(answer);
    vm.poll(true);
    StderrCapture err;
    vm.poll(false);  // paused, silently
    vm.poll(true);   // running again: no change from the last logged state
    vm.poll(true);   // paused
    std::string log = err.text();
    EXPECT_FALSE(contains(log, "new = 'running'")) << log;
    EXPECT_TRUE(contains(log, "VM state change detected. (old = 'running', new = 'paused')"))
        << log;
    // The first and the last match are at the same place, so there is just one change message in
    // the three polls.
    EXPECT_EQ(log.find("VM state change"), log.rfind("VM state change")) << log;
}

// The previous state starts as "poweroff" in each controller: one that
// has seen the VM running does not keep another from reporting the change.
TEST(PollStartState, FirstLoggedPollReportsTheChangeFromPoweroff) {
    TempSlot slot("first_poll");
    FakeExecutor answer;
    answer.on("showvminfo", state_output("running"));
    FakeExecutorScope in(answer);
    for (int controller = 0; controller < 2; controller++) {
        // A new controller in the same process on each pass: were the previous state shared
        // between controllers, the second pass would start from "running" and report nothing.
        vboxmanage::VBOX_VM vm;
        vm.vm_name = vm.vm_master_name = VM;
        StderrCapture err;
        vm.poll(true);
        // The state has not changed since the poll before, so this one must add no second change
        // message.
        vm.poll(true);
        const std::string log = err.text();
        EXPECT_TRUE(contains(log, "VM state change detected. (old = 'poweroff', new = 'running')"))
            << controller << log;
        EXPECT_EQ(log.find("VM state change"), log.rfind("VM state change")) << log;
    }
}

TEST_F(ScriptedLifecycle, PollRefreshesTheLogTailOnlyWhileOnline) {
    write_vm_log("00:00:00.000100 header\n00:00:01.000000 Process ID: 4242\n");
    fake.on("showvminfo", state_output("poweroff"), 1).on("showvminfo", state_output("running"));
    vm.poll(false);
    // The log file already exists at this point, so an empty vm_log shows that a poll of an
    // offline VM does not load it.
    EXPECT_EQ(vm.vm_log, "");
    vm.poll(false);
    EXPECT_TRUE(contains(vm.vm_log, "Process ID: 4242")) << vm.vm_log;
}

TEST_F(ScriptedLifecycle, PollReportsAVmProcessThatHasGone) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    // Collecting the child frees its process id, so the number now names no process while the
    // scripted state still says "running".
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    fake.on("showvminfo", state_output("running"));
    // Tries the id of the ended process and then 0, which means that no process is known and so
    // must give no report. The poll is a silent one, which shows that this report does not depend
    // on log_state.
    for (int pid : {static_cast<int>(child), 0}) {
        vm.vm_pid = pid;
        StderrCapture err;
        vm.poll(false);
        EXPECT_EQ(
            contains(err.text(), "Status Report: virtualbox/vboxheadless is no longer running."),
            pid != 0)
            << pid;
        // The poll reports the loss but leaves vm_pid as it was.
        EXPECT_EQ(vm.vm_pid, pid);
    }
}

// In the failing rows the expected pid is 5, the value set before the call: a missing or unusable
// id must leave vm_pid alone. The good rows show that blanks and a carriage return around the
// number are dropped and that the last line needs no newline.
TEST_F(ScriptedLifecycle, ProcessIdFromTheVmLog) {
    const struct {
        const char* name;
        const char* log;
        int rc;
        int pid;
    } rows[] = {
        {"plain", "00:00:00.1 header\n00:00:00.2 Process ID: 4242\n00:00:00.3 more\n", 0, 4242},
        {"blanks around", "00:00:00.2 Process ID:    77  \r\n", 0, 77},
        {"last line without newline", "00:00:00.2 Process ID: 99", 0, 99},
        {"empty value", "00:00:00.2 Process ID: \n", ERR_NOT_FOUND, 5},
        {"zero", "00:00:00.2 Process ID: 0\n", ERR_NOT_FOUND, 5},
        {"negative", "00:00:00.2 Process ID: -1\n", ERR_NOT_FOUND, 5},
        {"not a number", "00:00:00.2 Process ID: none\n", ERR_NOT_FOUND, 5},
        {"no line", "00:00:00.1 header\n", ERR_NOT_FOUND, 5},
    };
    for (const auto& row : rows) {
        // A slot for each row, so that no row can read the log of the one before.
        TempSlot own("pid");
        write_vm_log(row.log);
        vm.vm_pid = 5;
        EXPECT_EQ(vm.get_vm_process_id(), row.rc) << row.name;
        EXPECT_EQ(vm.vm_pid, row.pid) << row.name;
    }
    TempSlot empty("pid");
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND) << "no log at all";
}

TEST_F(ScriptedLifecycle, StartWaitsForTheProcessIdInTheLog) {
    clock_.emplace();
    write_vm_log("00:00:00.000100 header\n00:00:00.000200 Process ID: 4242\n");
    for (bool headless : {true, false}) {
        vm.headless = headless;
        vm.vm_pid = 17;  // an earlier VM process
        // The list of sleeps grows over both passes, so each pass counts from where it began. One
        // sleep is expected even though the id is in the log from the outset.
        size_t before = FakeClock::sleeps().size();
        StderrCapture err;
        EXPECT_EQ(vm.start(), 0);
        std::string log = err.text();
        EXPECT_EQ(vm.vm_pid, 4242);
        EXPECT_EQ(FakeClock::sleeps().size() - before, 1u);
        EXPECT_TRUE(contains(log, std::string("Starting VM. (") + VM + ", slot#7)")) << log;
        EXPECT_TRUE(contains(log, "Successfully started VM. (PID = '4242')")) << log;
    }
    // The two passes differ in the command too: headless adds "--type headless", while the other
    // mode leaves the type out.
    EXPECT_EQ(replay(), (std::vector<std::string>{
                            std::string("VBoxManage -q startvm \"") + VM + "\" --type headless",
                            std::string("VBoxManage -q startvm \"") + VM + "\""}));
}

TEST_F(ScriptedLifecycle, StartGivesUpAfterFortySixTries) {
    clock_.emplace();
    write_vm_log("00:00:00.000100 header only\n");
    vm.vm_pid = 17;
    StderrCapture err;
    EXPECT_EQ(vm.start(), ERR_TIMEOUT);
    // Comparing the whole list fixes both the number of pauses and their length: 46 of one second
    // each.
    EXPECT_EQ(FakeClock::sleeps(), std::vector<double>(46, 1.0));
    EXPECT_EQ(vm.vm_pid, 0) << "the earlier process id must not pass for the new VM";
    EXPECT_TRUE(contains(err.text(), "VM failed to start."));
}

TEST_F(ScriptedLifecycle, StartReturnsTheCommandsFailure) {
    clock_.emplace();
    fake.on("startvm", "VBoxManage: error: Details: code E_FAIL (0x80004005), component x\n");
    vm.vm_pid = 17;  // an earlier VM process, gone
    StderrCapture err;
    // The failure code in the command's output becomes the return value, and the empty list of
    // sleeps below shows that start() then does not wait for a process id.
    EXPECT_EQ(vm.start(), E_FAIL_CODE);
    std::string log = err.text();
    EXPECT_EQ(vm.vm_pid, 0) << "no VM process is known after a failed start";
    EXPECT_TRUE(FakeClock::sleeps().empty());
    EXPECT_EQ(fake.count("startvm"), 1) << "not retried";
    EXPECT_TRUE(contains(log, "VM failed to start.")) << log;
    // This is 0x80004005 read as a signed 32-bit number: 2147500037 - 4294967296 = -2147467259.
    EXPECT_TRUE(contains(log, "Error in start VM for VM: -2147467259")) << log;
}

TEST_F(ScriptedLifecycle, StopAndPoweroffOfAnOfflineVmRunNothing) {
    for (bool save : {true, false}) {
        vm.online = false;
        StderrCapture err;
        EXPECT_EQ(save ? vm.stop() : vm.poweroff(), 0);
        std::string log = err.text();
        EXPECT_TRUE(contains(log, save ? "Stopping VM." : "Powering off VM.")) << log;
        // A single newline means a single message: neither a success nor a failure line follows
        // when there was nothing to stop.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ScriptedLifecycle, StopAndPoweroffWaitUntilTheVmIsOff) {
    clock_.emplace();
    const struct {
        bool save;
        const char* command;
        const char* final_state;
    } rows[] = {{true, "savestate", "saved"}, {false, "poweroff", "poweroff"}};
    for (const auto& row : rows) {
        FakeExecutor answer;
        // Two polls still see the VM online and the third sees it off. There is one sleep after
        // each unfinished poll, hence the two sleeps expected below.
        answer.on("showvminfo", state_output(row.save ? "saving" : "stopping"), 2)
            .on("showvminfo", state_output(row.final_state));
        FakeExecutorScope in(answer);
        vm.online = true;
        size_t before = FakeClock::sleeps().size();
        StderrCapture err;
        EXPECT_EQ(row.save ? vm.stop() : vm.poweroff(), 0) << row.command;
        std::string log = err.text();
        EXPECT_TRUE(contains(log, "Successfully stopped VM.")) << row.command << log;
        EXPECT_FALSE(vm.online) << row.command;
        EXPECT_EQ(FakeClock::sleeps().size() - before, 2u) << row.command;
        EXPECT_EQ(answer.count(std::string("controlvm ") + VM + " " + row.command), 1)
            << row.command;
    }
}

// The 300 s are counted on the monotonic clock: the wall clock set an hour
// forward during the wait does not cut it short.
TEST_F(ScriptedLifecycle, VmStillSavingAfterThreeHundredSecondsIsKilled) {
    clock_.emplace();
    // Moves the wall clock during the first pause only; a deadline taken from that clock would
    // have passed at once, and the sleeps would add up to far less than 300.
    FakeClock::on_sleep([] {
        if (FakeClock::pauses() == 1) FakeClock::shift_wall_clock(3600);
    });
    SleepingChild child;
    vm.vm_pid = child.pid();
    vm.online = true;
    fake.on("showvminfo", state_output("saving"));
    StderrCapture err;
    // Returns 0 although the VM never saved: ending it by a kill counts as stopped.
    EXPECT_EQ(vm.stop(), 0);
    std::string log = err.text();
    double waited = 0;
    for (double s : FakeClock::sleeps()) waited += s;
    EXPECT_EQ(waited, 300);
    EXPECT_TRUE(contains(log, "VM did not stop when requested.")) << log;
    EXPECT_TRUE(contains(log, "VM was successfully terminated.")) << log;
    int status = child.collect();
    // collect() gives -1 for a child that still runs, so that is ruled out before the status
    // macros are used. The signal must be SIGKILL, which a process cannot catch or ignore.
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(ScriptedLifecycle, FailedPoweroffKillsTheVmProcess) {
    const char* failure = "VBoxManage: error: Details: code E_FAIL (0x80004005), component x\n";
    fake.on("controlvm", failure);
    struct ROW {
        const char* name;
        bool pid_known;  // vm_pid set by this process's start
        bool pid_in_log;
    };
    // Covers both sources of the process id: the first row has it in vm_pid and writes no log, the
    // second has 0 there and must find it in the log.
    for (const ROW& row : {ROW{"started here", true, false}, ROW{"found running", false, true}}) {
        TempSlot own("kill");
        SleepingChild child;
        vm.vm_pid = row.pid_known ? child.pid() : 0;
        if (row.pid_in_log) {
            write_vm_log("00:00:00.1 Process ID: " + std::to_string(child.pid()) + "\n");
        }
        vm.online = true;
        StderrCapture err;
        EXPECT_EQ(vm.poweroff(), 0) << row.name;
        std::string log = err.text();
        EXPECT_TRUE(contains(log, "VM did not power off when requested.")) << row.name << log;
        EXPECT_TRUE(contains(log, "VM was successfully terminated.")) << row.name << log;
        // In the second row this shows that the fallback stored the id it read from the log,
        // replacing the 0.
        EXPECT_EQ(vm.vm_pid, child.pid()) << row.name;
        int status = child.collect();
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << row.name;
    }
    EXPECT_EQ(fake.count("showvminfo"), 0) << "a failed command is not waited on";
}

// A VM found running whose log names no process: nothing may be signalled,
// least of all process 0 (this test's own process group).
TEST_F(ScriptedLifecycle, UnknownVmProcessIsNeverSignalled) {
    fake.on("controlvm", "VBoxManage: error: (0x80004005)\n");
    for (bool save : {true, false}) {
        // The two ways of having no usable id: a log without the line, and one that gives 0. Both
        // must end in ERR_KILL with vm_pid still 0.
        write_vm_log(save ? "00:00:00.1 header\n" : "00:00:00.1 Process ID: 0\n");
        vm.vm_pid = 0;
        vm.online = true;
        StderrCapture err;
        EXPECT_EQ(save ? vm.stop() : vm.poweroff(), ERR_KILL) << save;
        EXPECT_TRUE(contains(err.text(), "VM was NOT successfully terminated.")) << save;
        EXPECT_EQ(vm.vm_pid, 0) << save;
    }
    EXPECT_EQ(fake.count("controlvm"), 2) << "a failed stop or power-off is not retried";
}

TEST_F(ScriptedLifecycle, PauseAndResumeFollowTheCommand) {
    clock_.emplace();
    const char* failure = "VBoxManage: error: (0x80004005)\n";
    // The first pause and the first resume succeed with empty output; every later one fails.
    fake.on("pause", "", 1).on("resume", "", 1).on("pause", failure).on("resume", failure);

    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);

    EXPECT_EQ(vm.pause(), E_FAIL_CODE);
    EXPECT_FALSE(vm.suspended);
    // Set by hand, because the failed pause left the flag clear and the failed resume has to be
    // seen keeping it set.
    vm.suspended = true;
    EXPECT_EQ(vm.resume(), E_FAIL_CODE);
    EXPECT_TRUE(vm.suspended);
    // One call for the successful pause and six for the failing one, which makes seven.
    EXPECT_EQ(fake.count(std::string("controlvm ") + VM + " pause"), 7) << "failures retried";
    EXPECT_EQ(replay().front(), std::string("VBoxManage -q controlvm \"") + VM + "\" pause");
}

TEST_F(ScriptedLifecycle, PauseAndResumeMoveTheVmProcessPriority) {
    SleepingChild child;
    vm.vm_pid = child.pid();
    // Resume comes before pause because it lowers the priority, moving the nice value to 10, which
    // needs no privilege. Pause moves it back to 0, and must still return 0 when the system does
    // not allow that.
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, child.pid()), 10);
    EXPECT_EQ(vm.pause(), 0);
    // Only a privileged process may raise a priority again.
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, child.pid()), 0);
    }
}

TEST_F(ScriptedLifecycle, ExitCodeAndCpuTimeNeedAKnownProcess) {
    pid_t child = fork();
    if (child == 0) _exit(3);
    // Waits for the child to end without collecting it, because its exit status must still be
    // there for get_vm_exit_code() below.
    ASSERT_TRUE(wait_until([&] { return process_gone(child); }, 5));

    unsigned long code = 99;
    vm.vm_pid = 0;
    // With no known process the call succeeds and writes 0 over the 99, so a caller never reads a
    // stale value.
    EXPECT_EQ(vm.get_vm_exit_code(code), 0);
    EXPECT_EQ(code, 0u);
    vm.current_cpu_time = 12.5;
    EXPECT_EQ(vm.get_vm_cpu_time(), 12.5);

    vm.vm_pid = child;  // still waiting to be collected: a pid-0 wait would have taken it
    EXPECT_EQ(vm.get_vm_exit_code(code), 0);
    // The code is a raw wait status and not the bare exit number: on Linux an exit with 3 arrives
    // as 3 * 256 = 768, so it has to be taken apart with the macros.
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 3) << code;
}

TEST_F(ScriptedLifecycle, CpuTimeNeverDecreases) {
    pid_t child = fork();
    if (child == 0) {
        double start = 0;
        tavro_calling_thread_cpu_time(start);
        // Burns 0.3 s of the child's own CPU time, not of elapsed time, so a busy host makes this
        // slower but not shorter. The child then stays alive so that its time can still be read.
        for (double now = start; now - start < 0.3;) tavro_calling_thread_cpu_time(now);
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    vm.vm_pid = child;
    EXPECT_TRUE(wait_until([&] { return vm.get_vm_cpu_time() >= 0.25; }, 10));
    double first = vm.current_cpu_time;
    // The process has really used far less than this, so the call must return the stored higher
    // value and not the new reading.
    vm.current_cpu_time = first + 1000;  // as after the VM process was replaced
    EXPECT_EQ(vm.get_vm_cpu_time(), first + 1000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The hypervisor's VM process does its work in processes of its own: their
// CPU time counts, not only the root's.
TEST_F(ScriptedLifecycle, CpuTimeCountsTheWholeProcessTree) {
    pid_t root = fork();
    if (root == 0) {
        // One group, so that a signal to it ends the worker; the idle root
        // outlives it and collects it, leaving nothing behind.
        setpgid(0, 0);
        // The root must survive the group's SIGTERM so that it can collect the worker. An ignored
        // signal stays ignored across fork, which is why the worker sets the default action again.
        signal(SIGTERM, SIG_IGN);
        pid_t worker = fork();
        if (worker == 0) {
            signal(SIGTERM, SIG_DFL);
            double start = 0;
            tavro_calling_thread_cpu_time(start);
            for (double now = start; now - start < 0.3;) tavro_calling_thread_cpu_time(now);
            for (;;) pause();
        }
        // Retries when a signal interrupts the wait, and skips waiting if the second fork failed.
        while (worker > 0 && waitpid(worker, nullptr, 0) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    ASSERT_GT(root, 0);
    // Set from the parent as well as from the child: whichever runs first creates the group, so
    // that the kill of -root below finds it.
    setpgid(root, root);
    vm.vm_pid = root;
    // The root itself is idle in waitpid, so 0.25 s can be reached only if the worker's time is
    // added in. The limit lies below the 0.3 s burnt to leave a margin.
    EXPECT_TRUE(wait_until([&] { return vm.get_vm_cpu_time() >= 0.25; }, 10))
        << vm.current_cpu_time;
    // The negative id addresses the whole group: the worker ends, the root collects it and exits,
    // and then the blocking wait for the root returns.
    kill(-root, SIGTERM);
    waitpid(root, nullptr, 0);
}

// ---- Against the simulator ------------------------------------------------

class SimVm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(make_sim_vm(sim, vm, VM, "log guest up\n"));
    }

    VBoxSimSlot sim{"lifecycle_sim"};
    vboxmanage::VBOX_VM vm;
};

TEST_F(SimVm, StartPauseResumeStopAndPoweroff) {
    ASSERT_EQ(vm.start(), 0);
    EXPECT_EQ(vm.vm_pid, sim_vm_log_pid(sim, VM));
    EXPECT_TRUE(process_exists(vm.vm_pid));
    vm.poll(true);
    EXPECT_TRUE(vm.online && !vm.suspended && !vm.crashed);

    EXPECT_EQ(vm.pause(), 0);
    vm.poll(false);
    EXPECT_EQ(sim_vm_state(sim, VM), "paused");
    EXPECT_TRUE(vm.online && vm.suspended);
    EXPECT_EQ(vm.resume(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online && !vm.suspended);

    int first_pid = vm.vm_pid;
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(sim_vm_state(sim, VM), "saved");
    EXPECT_TRUE(wait_until([&] { return process_gone(first_pid); }, 5));

    ASSERT_EQ(vm.start(), 0);
    EXPECT_NE(vm.vm_pid, first_pid);
    // The stop above left online false, so this poll is needed before the power-off, which would
    // otherwise return 0 without running its command.
    vm.poll(false);
    StderrCapture err;
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_TRUE(contains(err.text(), "Successfully stopped VM."));
    EXPECT_EQ(sim_vm_state(sim, VM), "poweroff");
}

TEST_F(SimVm, PoweroffThatFailsKillsTheVmProcess) {
    ASSERT_EQ(vm.start(), 0);
    vm.poll(false);
    ASSERT_TRUE(vm.online);
    sim.set_faults("controlvm:poweroff * code 0x80004005\n");
    // Kept before the call, so that the check for the ended process does not depend on what
    // poweroff() leaves in vm_pid.
    int pid = vm.vm_pid;
    StderrCapture err;
    EXPECT_EQ(vm.poweroff(), 0);
    std::string log = err.text();
    EXPECT_TRUE(contains(log, "VM did not power off when requested.")) << log;
    EXPECT_TRUE(contains(log, "VM was successfully terminated.")) << log;
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5));
    // The state is "aborted" and not "poweroff", which shows that the process was killed and not
    // shut down by command. The simulator may record it a little later, hence the wait.
    EXPECT_TRUE(wait_until([&] { return sim_vm_state(sim, VM) == "aborted"; }, 5));
}

// A VM that another process started: vm_pid is 0 and is read from the log.
TEST_F(SimVm, VmFoundRunningIsKilledByTheIdInItsLog) {
    // Starts the VM past the controller, so vm_pid keeps its 0 as it would for a VM that was
    // running already.
    ASSERT_EQ(sim.vboxmanage({"startvm", VM, "--type", "headless"}), 0);
    ASSERT_TRUE(wait_until([&] { return sim_vm_log_pid(sim, VM) != 0; }, 5));
    int pid = sim_vm_log_pid(sim, VM);
    vm.poll(false);
    ASSERT_TRUE(vm.online);
    ASSERT_EQ(vm.vm_pid, 0);
    sim.set_faults("controlvm:poweroff * code 0x80004005\n");
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(vm.vm_pid, pid);
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5));
}

TEST_F(SimVm, VmFoundRunningWithoutALoggedIdIsLeftAlone) {
    ASSERT_EQ(sim.vboxmanage({"startvm", VM, "--type", "headless"}), 0);
    ASSERT_TRUE(wait_until([&] { return sim_vm_log_pid(sim, VM) != 0; }, 5));
    // Read before the logs are removed, since afterwards the test has no other way to learn which
    // process must stay alive.
    int pid = sim_vm_log_pid(sim, VM);
    vm.poll(false);
    ASSERT_TRUE(vm.online);
    // Neither the hypervisor's log nor the slot's copy of it names the process.
    unlink(sim.slot(std::string(VM) + "/Logs/VBox.log").c_str());
    unlink(sim.slot("VBox.log").c_str());
    sim.set_faults("controlvm:poweroff * code 0x80004005\n");
    StderrCapture err;
    EXPECT_EQ(vm.poweroff(), ERR_KILL);
    EXPECT_TRUE(contains(err.text(), "VM was NOT successfully terminated."));
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_TRUE(process_exists(pid)) << "the VM process was signalled";
    // Besides the process itself, the simulator's state must be untouched: after a failed
    // power-off with no known id the VM simply keeps running.
    EXPECT_EQ(sim_vm_state(sim, VM), "running");
}

}  // namespace
