/*
 * Tests the layer that runs the VBoxManage command line tool: how a result is read from its
 * output, when a failed command is tried again and after what pause, and what reaches the wrapper
 * log, the trace file and the replay file. One fixture swaps in a fake executor and a fake clock,
 * so scripted outputs pass through vbm_popen without a process or a real wait. A second fixture
 * puts a shell script named VBoxManage on PATH and runs it for real. The last tests cover version
 * comparison and the slot directory. The trace and replay files are read by relative name, so
 * these tests need the temporary slot to be entered first.
 */
#include "vbox_common.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_ipc.h"
#include "command_runner.h"
#include "error_numbers.h"
#include "fake_clock.h"
#include "fake_executor.h"
#include "filesys.h"
#include "test_support.h"
#include "util.h"
#include "vbox_sim_fixture.h"
#include "vbox_vboxmanage.h"

namespace {

using test_support::FakeClock;
using test_support::FakeExecutor;
using test_support::FakeExecutorScope;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::split_lines;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::TempSlot;
using test_support::write_file;

// The first two codes are retried with growing pauses even when the caller asks for no retries;
// the third is retried only on request. The tests below combine them to tell the two rules apart.
constexpr const char* LOCKED = "VBoxManage: error: (0x80BB0007)\n";
constexpr const char* UNREACHABLE = "VBoxManage: error: (0x80080005)\n";
constexpr const char* ORDINARY = "VBoxManage: error: Details: code E_FAIL (0x80004005), x\n";

// Member order matters here: scope_ refers to fake_, so fake_ has to be built before it and
// destroyed after it. A test that needs other scripted answers installs its own executor in an
// inner scope.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(slot_.ok()); }
    FakeClock clock_;  // retry pauses are recorded, not waited for

    // Runs `args` through vbm_popen with the wrapper log captured.
    int popen(VBOX_COMMAND args, bool log_error, bool retry, bool trace = true) {
        // The capture lives only as long as this call, so log_ holds the messages of the latest
        // command and nothing from earlier ones.
        StderrCapture capture;
        VBM_OPTIONS options;
        options.log_error = log_error;
        options.retry_failures = retry;
        options.log_trace = trace;
        int rc = vm_.vbm_popen(args, output_, "test step", options);
        log_ = capture.text();
        // vbm_popen extends the command it is given with the program name and "-q". The parameter
        // is a copy, so the caller's command stays as it was and the extended one is kept here for
        // inspection.
        command_ = args;
        return rc;
    }
    std::vector<std::string> replay() const {
        // A missing file gives an empty list, so a test can compare against "nothing recorded"
        // without checking for the file first.
        return tavro_file_exists("vbox_replay.txt") ? split_lines(read_file("vbox_replay.txt"))
                                                    : std::vector<std::string>();
    }
    int trace_records() const {
        if (!tavro_file_exists("vbox_trace.txt")) return 0;
        const std::string t = read_file("vbox_trace.txt");
        int n = 0;
        // A record begins with a time line, and its command follows on the next line, so the line
        // feed before "Command: " is found for the first record of the file too.
        for (size_t at = t.find("\nCommand: "); at != std::string::npos;
             at = t.find("\nCommand: ", at + 1)) {
            n++;
        }
        return n;
    }

    TempSlot slot_{"runner"};
    FakeExecutor fake_;
    FakeExecutorScope scope_{fake_};
    vboxmanage::VBOX_VM vm_;
    std::string output_;
    std::string log_;
    VBOX_COMMAND command_;
};

int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping occurrences would be counted
    // separately.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Checks the retry rules row by row: the result, the number of attempts, the pauses between them,
// and one trace record and one replay line per attempt. A command gets at most six attempts, hence
// at most five pauses.
TEST_F(RunnerTest, RetriesAndPauses) {
    const std::vector<double> none;
    // A transient code doubles the pause from its second occurrence on, and an ordinary failure
    // reuses the current pause. Locked, locked, ordinary thus gives 1, then 2, then 2 for the
    // remaining retries, while six locked answers give 1, 2, 4, 8 and 16, or 31 seconds in all.
    const struct {
        const char* name;
        std::vector<const char*> outputs;  // one per attempt; the last repeats
        bool retry_failures;
        int rc;
        int attempts;
        std::vector<double> pauses;
    } rows[] = {
        // clang-format off
        {"session locked every time", {LOCKED}, false, VBOX_E_INVALID_OBJECT_STATE_CODE, 6,
         {1, 2, 4, 8, 16}},
        {"service unreachable every time", {UNREACHABLE}, false, RPC_E_SERVER_UNAVAILABLE_CODE, 6,
         {1, 2, 4, 8, 16}},
        {"ordinary failure, no retries", {ORDINARY}, false, E_FAIL_CODE, 1, none},
        {"ordinary failure, retries", {ORDINARY}, true, E_FAIL_CODE, 6,
         {1, 1, 1, 1, 1}},
        {"locked, then an ordinary failure", {LOCKED, ORDINARY}, false,
         E_FAIL_CODE, 2, {1}},
        {"doubling by a transient code stays", {LOCKED, LOCKED, ORDINARY}, true,
         E_FAIL_CODE, 6, {1, 2, 2, 2, 2}},
        {"two failures, then success", {ORDINARY, ORDINARY, "done\n"}, true, 0, 3, {1, 1}},
        {"locked once, then success", {LOCKED, "done\n"}, false, 0, 2, {1}},
        {"unreachable marker is an ordinary failure",
         {"VBoxManage: error: RPC_S_SERVER_UNAVAILABLE (0x80004005)\n"}, false, RPC_S_SERVER_UNAVAILABLE_CODE, 1,
         none},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeExecutor fake;
        // Every output but the last is scripted for one use; the last has no use count and answers
        // all further attempts. With {LOCKED, ORDINARY} the first attempt is locked and the second
        // fails ordinarily.
        for (size_t i = 0; i + 1 < row.outputs.size(); i++) fake.on("list", row.outputs[i], 1);
        fake.on("list", row.outputs.back());
        FakeExecutorScope scope(fake);
        // The rows share one clock and one slot directory. Without clearing the pauses and both
        // files, the counts of a row would include those of the rows before it.
        FakeClock::clear();
        unlink("vbox_trace.txt");
        unlink("vbox_replay.txt");

        EXPECT_EQ(popen(VBOX_COMMAND().plain("list", "vms"), true, row.retry_failures), row.rc);
        EXPECT_EQ(static_cast<int>(fake.calls.size()), row.attempts);
        EXPECT_EQ(FakeClock::sleeps(), row.pauses);
        EXPECT_EQ(trace_records(), row.attempts);
        EXPECT_EQ(replay(), std::vector<std::string>(row.attempts, "VBoxManage -q list vms"));
        // Only the final outcome is logged as an error: a command that succeeds after retries
        // leaves its retry lines but no error block.
        EXPECT_EQ(count(log_, "Error in test step for VM: "), row.rc ? 1 : 0);
        // Each retry has its line, with the attempt that follows and the pause.
        EXPECT_EQ(count(log_, "; attempt "), static_cast<int>(row.pauses.size())) << log_;
        for (size_t i = 0; i < row.pauses.size(); i++) {
            char line[80];
            // The first pause comes before attempt 2, hence i + 2. For a locked session the lines
            // run from "attempt 2 of 6 in 1 s." to "attempt 6 of 6 in 16 s.".
            snprintf(line, sizeof line, "; attempt %zu of 6 in %g s.\n", i + 2, row.pauses[i]);
            EXPECT_EQ(count(log_, line), 1) << line << "\n" << log_;
        }
    }
}

TEST_F(RunnerTest, NotesAreWrittenOncePerCode) {
    // Six attempts see locked twice, unreachable twice, then locked twice more, because the last
    // rule repeats. Both codes are transient, so all six run although retries were not requested,
    // and the result is that of the last attempt.
    fake_.on("list", LOCKED, 2).on("list", UNREACHABLE, 2).on("list", LOCKED);
    EXPECT_EQ(popen(VBOX_COMMAND().plain("list", "vms"), true, false),
              VBOX_E_INVALID_OBJECT_STATE_CODE);
    // The number is 0x80BB0007 read as a signed 32-bit value: 2159738887 - 4294967296 =
    // -2135228409. The block holds the output once, from the last attempt, followed by the notes
    // for both codes met on the way.
    const std::string block = std::string("Error in test step for VM: -2135228409\n") +
                              "Command:\nVBoxManage -q list vms\nOutput:\n" + LOCKED +
                              "\nNotes:\n\n"
                              "Another VirtualBox management application has locked the session "
                              "for\nthis VM. TAVRO cannot properly monitor this VM\n"
                              "and so this job will be aborted.\n\n"
                              "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                              "be reinstalled.\n\n";
    EXPECT_NE(log_.find(block), std::string::npos) << log_;
    // Four of the six attempts were locked and two were unreachable, yet each explanation appears
    // a single time.
    EXPECT_EQ(count(log_, "Another VirtualBox management"), 1);
    EXPECT_EQ(count(log_, "Unable to communicate"), 1);
    // The caller gets the output of the last attempt with the notes.
    EXPECT_EQ(output_.find(LOCKED), 0u);
    EXPECT_NE(output_.find("\nNotes:\n\n"), std::string::npos);
}

// With logging off, the caller gets the tool's output without notes, and neither retry lines nor
// an error block are written.
TEST_F(RunnerTest, FailureWithoutLoggingLeavesOutputAlone) {
    fake_.on("list", LOCKED);
    EXPECT_EQ(popen(VBOX_COMMAND().plain("list", "vms"), false, false),
              VBOX_E_INVALID_OBJECT_STATE_CODE);
    EXPECT_EQ(log_, "");
    EXPECT_EQ(output_, LOCKED);
}

// A failed start as the real tool reports it: the VM process's exit code
// comes first, the call's result on the "Details: code" line.
constexpr const char* REAL_START_FAILURE =
    "Waiting for VM \"x\" to power on...\n"
    "VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup with "
    "exit code 1 (0x1).  More details may be available in '/home/u/VirtualBox VMs/x/Logs/"
    "VBox.log'\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
    "interface IMachine\n";
// The same failure with the ".exe" program name and carriage returns before the line feeds. It has
// to give the same result as the text above, so neither may disturb the recognition of error
// lines.
constexpr const char* REAL_START_FAILURE_WINDOWS =
    "Waiting for VM \"x\" to power on...\r\n"
    "VBoxManage.exe: error: The virtual machine 'x' has terminated unexpectedly during startup "
    "with exit code 1 (0x1).  More details may be available in 'C:\\Users\\u\\VirtualBox "
    "VMs\\x\\Logs\\VBox.log'\r\n"
    "VBoxManage.exe: error: Details: code E_FAIL (0x80004005), component MachineWrap, interface "
    "IMachine\r\n";

TEST_F(RunnerTest, ResultFromTheToolsErrorLines) {
    // The result comes from the text alone. A "Details: code" line is preferred, otherwise the
    // first "(0x" number of an error line counts, so "(0x1) then (0x2)" gives 1. Hexadecimal
    // digits may be in either case, a number too wide for 32 bits gives -1, and the name
    // RPC_S_SERVER_UNAVAILABLE on an error line outranks the number beside it.
    const struct {
        const char* output;
        int rc;
    } rows[] = {
        {"all is well\n", 0},
        {"", 0},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component\n",
         VBOX_E_OBJECT_NOT_FOUND_CODE},
        {"VBoxManage: error: code (0x80BB0001)\n", VBOX_E_OBJECT_NOT_FOUND_CODE},
        {"VBoxManage: error: first (0x1) then (0x2)\n", 1},
        {"VBoxManage: error: (0xzz) is not a number\n", 0},
        {"VBoxManage: error: rc=E_FAIL (0X80004005)\n", 0},  // only "(0x" starts a code
        {"VBoxManage: error: (0x123456789) too wide\n", -1},
        // The "Details: code" line wins over an earlier number.
        {REAL_START_FAILURE, E_FAIL_CODE},
        {REAL_START_FAILURE_WINDOWS, E_FAIL_CODE},
        {"VBoxManage.exe: error: Failed to create the VirtualBox object!\r\n"
         "VBoxManage.exe: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution "
         "failed (extended info not available)\r\n",
         RPC_E_SERVER_UNAVAILABLE_CODE},
        {"VBoxManage: error: (0x80004005) and RPC_S_SERVER_UNAVAILABLE\n",
         RPC_S_SERVER_UNAVAILABLE_CODE},
        {"VBoxManage.exe: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba)\n",
         RPC_S_SERVER_UNAVAILABLE_CODE},
        // Text that is no error line of the tool decides nothing: a VM's
        // description echoed by a query, a log line, another program.
        {"name=\"vm\"\ndescription=\"result (0x80bb0007)\"\nVMState=\"running\"\n", 0},
        {"description=\"RPC_S_SERVER_UNAVAILABLE\"\n", 0},
        {"Description:  x VBoxManage: error: (0x80bb0007)\n", 0},
        {"error (0x80004005)\n", 0},
        {"sh: VBoxManage: error: (0x80004005)\n", 0},
        {"description=\"(0x80bb0007)\"\nVBoxManage: error: Details: code E_FAIL (0x80004005)\n",
         E_FAIL_CODE},
        // The first ": error:" of a line says whose line it is; the next
        // line is judged on its own.
        {"x: error: VBoxManage: error: (0x1)\nVBoxManage: error: (0x5)\n", 5},
        // A code ends with its line, and at the end of an output without a
        // last line feed.
        {"VBoxManage: error: (0x8\n0000000)\n", 8},
        {"VBoxManage: error: Details: code E_FAIL (0x80004005)", E_FAIL_CODE},
        {"VBoxManage: error: (0x", 0},
    };
    for (const auto& row : rows) {
        FakeExecutor fake;
        fake.default_output = row.output;
        FakeExecutorScope scope(fake);
        // The raw call is given the complete command, including the program name and "-q", which
        // vbm_popen otherwise puts in front.
        VBOX_COMMAND c = VBOX_COMMAND().plain("VBoxManage", "-q", "list", "vms");
        std::string out;
        EXPECT_EQ(vm_.vbm_popen_raw(c, out), row.rc) << row.output;
        // Reading the result must not alter the text: carriage returns and unfinished last lines
        // reach the caller as they came.
        EXPECT_EQ(out, row.output);
    }
}

TEST_F(RunnerTest, TraceRecordFormat) {
    // The locked first attempt forces a retry, so the trace must hold a failed and a successful
    // record. The "%" in the second output must come through literally, which it would not if the
    // output were used as a format string.
    fake_.on("showvminfo", LOCKED, 1).on("showvminfo", "name=\"vm 1\"\n100% done\n");
    VBOX_COMMAND c;
    c.plain("showvminfo").quoted("vm 1").plain("--machinereadable");
    EXPECT_EQ(popen(c, true, false), 0);
    // The pattern has to match the whole file, so extra text between or after the two records
    // fails the test. Time and process id vary by run; the rest is fixed, including the empty line
    // that ends a record.
    const std::regex record(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + std::to_string(getpid()) +
        "\\): \nCommand: VBoxManage -q showvminfo \"vm 1\" --machinereadable\n"
        "Exit Code: -2135228409\nOutput:\nVBoxManage: error: \\(0x80BB0007\\)\n\n"
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" +
        std::to_string(getpid()) +
        "\\): \nCommand: VBoxManage -q showvminfo \"vm 1\" --machinereadable\n"
        "Exit Code: 0\nOutput:\nname=\"vm 1\"\n100% done\n\n");
    const std::string trace = read_file("vbox_trace.txt");
    EXPECT_TRUE(std::regex_match(trace, record)) << trace;
    // The command now holds the whole command, as plain prefix pieces and
    // the caller's pieces, one argument each.
    EXPECT_EQ(command_.line(), "VBoxManage -q showvminfo \"vm 1\" --machinereadable");
    // Quotes belong only to the printed form of a command. The executor receives the name with its
    // space as one bare argument, which is why the count below is five: VBoxManage, -q,
    // showvminfo, vm 1, --machinereadable.
    EXPECT_EQ(fake_.calls.back(), "VBoxManage -q showvminfo vm 1 --machinereadable");
    EXPECT_EQ(command_.arguments().size(), 5u);
}

// Tracing does not affect retrying: the ordinary failure still takes all six attempts, but neither
// file is created.
TEST_F(RunnerTest, UntracedCallsWriteNoFiles) {
    fake_.on("list", ORDINARY);
    popen(VBOX_COMMAND().plain("list", "vms"), true, true, false);
    EXPECT_EQ(fake_.calls.size(), 6u);
    EXPECT_FALSE(tavro_file_exists("vbox_trace.txt"));
    EXPECT_FALSE(tavro_file_exists("vbox_replay.txt"));
}

TEST_F(RunnerTest, ProgramThatCannotStart) {
    // The spawn failure carries no output to read a code from, so the outcome itself decides the
    // result, ERR_FOPEN, which the log shows as -108.
    fake_.on("list", "", -1, RUN_OUTCOME::SPAWN_FAILED);
    EXPECT_EQ(popen(VBOX_COMMAND().plain("list", "vms"), true, false), ERR_FOPEN);
    EXPECT_EQ(fake_.calls.size(), 1u);
    // A tool missing from PATH is said once, in words, and not tried again.
    EXPECT_NE(log_.find("VBoxManage was not found on PATH ("), std::string::npos) << log_;
    EXPECT_NE(log_.find("Error in test step for VM: -108\n"), std::string::npos) << log_;

    EXPECT_EQ(popen(VBOX_COMMAND().plain("list", "vms"), false, true), ERR_FOPEN);
    // The list of calls covers both commands, so a total of two means the second ran once even
    // though retries were requested.
    EXPECT_EQ(fake_.calls.size(), 2u);
    EXPECT_EQ(count(log_, "was not found on PATH"), 0) << log_;
    EXPECT_EQ(count(log_, "vbm_popen popen failed!"), 0) << log_;
    EXPECT_EQ(count(log_, "Error in"), 0) << log_;

    // Once per controller, not once per process: another VM's controller
    // says it again.
    vboxmanage::VBOX_VM other;
    // A named object is needed because vbm_popen changes the command passed to it.
    VBOX_COMMAND list = VBOX_COMMAND().plain("list", "vms");
    StderrCapture capture;
    EXPECT_EQ(other.vbm_popen(list, output_, "x", VBM_UNTRACED), ERR_FOPEN);
    EXPECT_EQ(count(capture.text(), "was not found on PATH"), 1) << capture.text();
}

// A command stopped at its time limit ends with VBOX_RETRY_LATER, shown as -1000, after a single
// attempt. Each row asks for retries and for no logging, and neither request is followed, since
// repeating a hung command would multiply the wait.
TEST_F(RunnerTest, CommandPastItsLimitIsNotRetriedAndAlwaysLogged) {
    // The variable replaces the limit of every command, so a value inherited from the environment
    // would hide the differences between the three kinds compared here.
    ScopedEnv no_override(VBM_TIMEOUT_VARIABLE, "");
    const struct {
        const char* name;
        VBOX_COMMAND args;
        double limit;
    } rows[] = {
        {"query", VBOX_COMMAND().plain("showvminfo").quoted("vm"), VBM_QUERY_TIME_LIMIT},
        {"state change", VBOX_COMMAND().plain("startvm").quoted("vm"), VBM_STATE_TIME_LIMIT},
        {"other", VBOX_COMMAND().plain("modifyvm").quoted("vm"), VBM_COMMAND_TIME_LIMIT},
    };
    for (const auto& row : rows) {
        FakeExecutor fake;
        fake.on("VBoxManage", "", -1, RUN_OUTCOME::TIMED_OUT);
        FakeExecutorScope scope(fake);
        // The row's command has no prefix, and popen extends only its own copy, so the full line
        // expected in the log is put together here.
        const std::string line = "VBoxManage -q " + row.args.line();
        EXPECT_EQ(popen(row.args, false, true), VBOX_RETRY_LATER) << row.name;
        EXPECT_EQ(fake.calls.size(), 1u) << row.name;
        // One entry, equal to the limit for this kind of command, shows both that the right limit
        // was chosen and that nothing ran a second time.
        EXPECT_EQ(fake.time_limits, std::vector<double>{row.limit}) << row.name;
        EXPECT_TRUE(FakeClock::sleeps().empty()) << row.name;
        char stopped[80];
        snprintf(stopped, sizeof stopped, "stopped after %g seconds", row.limit);
        EXPECT_NE(log_.find("Error in test step for VM: -1000\nCommand:\n" + line + "\nOutput:\n"),
                  std::string::npos)
            << row.name << log_;
        EXPECT_NE(log_.find(stopped), std::string::npos) << row.name << log_;
        // The sentence about the stop is added to the caller's output as well, so code that sees
        // only the output can report the reason.
        EXPECT_NE(output_.find(stopped), std::string::npos) << row.name;
    }
    // The trace file is not removed between rows, so it holds one record for each of the three
    // commands.
    EXPECT_EQ(trace_records(), 3);
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: -1000\n"), std::string::npos);
}

// A state change and a listing both get 2.5 seconds: the variable replaces the built-in limits
// instead of capping or scaling them.
TEST_F(RunnerTest, VariableSetsTheLimitOfEveryCommand) {
    ScopedEnv limit(VBM_TIMEOUT_VARIABLE, "2.5");
    popen(VBOX_COMMAND().plain("startvm").quoted("vm"), false, false);
    popen(VBOX_COMMAND().plain("list", "vms"), false, false);
    EXPECT_EQ(fake_.time_limits, (std::vector<double>{2.5, 2.5}));
}

// Starting the service directly fails with ERR_EXEC and never reaches the executor. The VM front
// end is started as a child process of its own, so its fate is known only by waiting for it.
TEST_F(RunnerTest, DirectStartsOfHypervisorProcesses) {
    EXPECT_EQ(vm_.launch_vboxsvc(), ERR_EXEC);
    EXPECT_TRUE(fake_.calls.empty());

    // The front end does not exist here: the child starts and ends at once
    // with the error number; the start itself succeeded.
    vm_.vm_name = "tavro_x";
    // The capture must be in place before the start, because the child inherits stderr and writes
    // its failure message there.
    StderrCapture child_messages;
    EXPECT_EQ(vm_.launch_vboxvm(), 0);
    // Checked before waiting: waitpid treats 0 and -1 as "any child" of the group or the process,
    // so an unset id could wait for the wrong one.
    ASSERT_GT(vm_.vm_pid, 1);
    int status = 0;
    ASSERT_EQ(waitpid(vm_.vm_pid, &status, 0), vm_.vm_pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ENOENT) << status;
    child_messages.text();
    EXPECT_EQ(replay(),
              std::vector<std::string>{"VboxHeadless.exe --startvm tavro_x --vrde config"});
    EXPECT_NE(read_file("vbox_trace.txt").find("Exit Code: 0\nOutput:\n\n"), std::string::npos);
}

// A stand-in VBoxManage on PATH that prints each argument in brackets; its
// first argument after "-q" chooses how it ends.
class RealToolTest : public ::testing::Test {
protected:
    // The script's directory goes in front of the old PATH, so it is found before an installed
    // VBoxManage, while sleep is still found behind it. A missing PATH is replaced by empty text
    // because a std::string cannot be built from a null pointer.
    RealToolTest()
        : bin_("runner_bin"),
          path_("PATH", bin_.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")) {
        // The bracketed lines show where one argument ends and the next begins. "exec" replaces
        // the shell with sleep, so stopping the started process stops the sleep too and leaves no
        // child behind.
        write_file(bin_.path("VBoxManage"),
                   "#!/bin/sh\n"
                   "for a; do printf '[%s]\\n' \"$a\"; done\n"
                   "case \"$2\" in\n"
                   "  fail-exit-0) echo 'VBoxManage: error: (0x80004005)'; exit 0;;\n"
                   "  fine-exit-1) exit 1;;\n"
                   "  hang) exec sleep 30;;\n"
                   "esac\n");
        // Without execute permission the search along PATH would not run the script.
        chmod(bin_.path("VBoxManage").c_str(), 0755);
    }

    // Has to stay ahead of path_: members are initialized in the order they are declared, and
    // path_ is built from this directory's path.
    TempDir bin_;
    ScopedEnv path_;
    vboxmanage::VBOX_VM vm_;
};

// The two commands contradict their exit status on purpose. An error line with exit status 0
// counts as a failure, and exit status 1 without an error line counts as success.
TEST_F(RealToolTest, ExitStatusIsIgnored) {
    TempSlot slot("runner");
    ASSERT_TRUE(slot.ok());
    VBOX_COMMAND failed = VBOX_COMMAND().plain("fail-exit-0");
    VBOX_COMMAND fine = VBOX_COMMAND().plain("fine-exit-1");
    std::string out;
    EXPECT_EQ(vm_.vbm_popen(failed, out, "x", VBM_UNTRACED), E_FAIL_CODE);
    EXPECT_EQ(vm_.vbm_popen(fine, out, "x", VBM_UNTRACED), 0);
    // Holds only the second command's lines, so the output is replaced by each call, not appended
    // to.
    EXPECT_EQ(out, "[-q]\n[fine-exit-1]\n");
}

TEST_F(RealToolTest, SlotPathWithShellMetacharacters) {
    // The directory name contains quotes, both forms of command substitution, a semicolon and an
    // ampersand. If a shell ever interpreted the command, a touch would run and leave one of the
    // ran files.
    TempSlot slot("slot a'b\"c $(touch ran1) `touch ran2`; touch ran3 &");
    ASSERT_TRUE(slot.ok());
    std::string dir;
    ASSERT_TRUE(vm_.get_slot_directory(dir));
    VBOX_COMMAND c;
    c.plain("storageattach").quoted("vm").plain("--medium").quoted(dir + "/vm_image.vdi");
    std::string out;
    StderrCapture capture;
    EXPECT_EQ(vm_.vbm_popen(c, out, "x", VBM_TRY_ONCE), 0);
    EXPECT_EQ(capture.text(), "");
    // The medium path arrives as one argument with its special characters unchanged, and no quotes
    // are added around it.
    EXPECT_EQ(out, "[-q]\n[storageattach]\n[vm]\n[--medium]\n[" + dir + "/vm_image.vdi]\n");
    // The parent directory is checked too, in case a touch ran from there.
    for (const char* f : {"ran1", "ran2", "ran3", "../ran1", "../ran2", "../ran3"}) {
        EXPECT_FALSE(tavro_file_exists(f)) << f;
    }
    EXPECT_EQ(read_file("vbox_replay.txt"),
              "VBoxManage -q storageattach \"vm\" --medium \"" + dir + "/vm_image.vdi\"\n");
}

TEST_F(RealToolTest, HungToolIsStoppedAtTheVariablesLimit) {
    TempSlot slot("runner");
    ASSERT_TRUE(slot.ok());
    // A short limit against a 30-second sleep: the test ends quickly only if the process is really
    // stopped and not waited for.
    ScopedEnv limit(VBM_TIMEOUT_VARIABLE, "0.3");
    VBOX_COMMAND c = VBOX_COMMAND().plain("hang");
    std::string out;
    // Asked to retry every failure and to log none: a hung command is still
    // logged, and not tried again.
    VBM_OPTIONS options = VBM_UNTRACED;
    options.retry_failures = true;
    StderrCapture capture;
    EXPECT_EQ(vm_.vbm_popen(c, out, "hang step", options), VBOX_RETRY_LATER);
    const std::string log = capture.text();
    EXPECT_NE(log.find("Error in hang step for VM: -1000"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped after 0.3 seconds"), std::string::npos) << log;
}

TEST_F(RealToolTest, MissingToolGivesFopenError) {
    TempSlot slot("runner");
    ASSERT_TRUE(slot.ok());
    ScopedEnv no_tool("PATH", "/nonexistent");
    VBOX_COMMAND c = VBOX_COMMAND().plain("--version");
    // Starts with text in it to show that the output is cleared even when no process could be
    // started, so a caller cannot mistake old output for an answer.
    std::string out = "stale";
    StderrCapture capture;
    EXPECT_EQ(vm_.vbm_popen(c, out, "x", VBM_UNTRACED), ERR_FOPEN);
    EXPECT_EQ(out, "");
    EXPECT_NE(capture.text().find("VBoxManage was not found on PATH (/nonexistent)."),
              std::string::npos)
        << capture.text();
}

// "Newer" is strict: an equal version gives false. Major decides before minor and minor before
// release, so 5.0.0 is newer than 4.3.99. A suffix after the release number is ignored, as in
// 7.0.14r161095 against 7.0.13. Text without the full banner or without all three numbers is never
// newer, so "7.0" is not newer than 6.0.0.
TEST(VboxBaseTest, VersionComparisons) {
    const struct {
        const char* version;
        int major, minor, release;
        bool newer;
    } rows[] = {
        {"VirtualBox VboxManage Interface (Version: 4.3.0)", 4, 3, 0, false},
        {"VirtualBox VboxManage Interface (Version: 4.3.12)", 4, 3, 0, true},
        {"VirtualBox VboxManage Interface (Version: 4.2.99)", 4, 3, 0, false},
        {"VirtualBox VboxManage Interface (Version: 5.0.0)", 4, 3, 99, true},
        {"VirtualBox VboxManage Interface (Version: 4.4.0)", 4, 3, 99, true},
        {"VirtualBox VboxManage Interface (Version: 3.9.9)", 4, 0, 0, false},
        {"VirtualBox VboxManage Interface (Version: 7.0.14r161095)", 7, 0, 13, true},
        {"VirtualBox VboxManage Interface (Version: 7.0)", 6, 0, 0, false},
        {"VirtualBox VboxManage Interface (Version: )", 0, 0, 0, false},
        {"7.0.14", 0, 0, 0, false},
        {"", 0, 0, 0, false},
    };
    vboxmanage::VBOX_VM vm;
    for (const auto& row : rows) {
        // The version text is set directly, so the comparison is tested without running the tool.
        vm.virtualbox_version = row.version;
        EXPECT_EQ(vm.is_virtualbox_version_newer(row.major, row.minor, row.release), row.newer)
            << row.version << " vs " << row.major << "." << row.minor << "." << row.release;
    }
}

// The client version follows the same strict order: 7.6.0 is newer than 7.5.9 although its release
// number is lower, and 7.4.9 is not newer than 7.5.0.
TEST(VboxBaseTest, ClientVersionComparisons) {
    const struct {
        int have[3];
        int against[3];
        bool newer;
    } rows[] = {
        {{7, 5, 0}, {7, 5, 0}, false}, {{7, 5, 1}, {7, 5, 0}, true},  {{7, 6, 0}, {7, 5, 9}, true},
        {{8, 0, 0}, {7, 9, 9}, true},  {{7, 4, 9}, {7, 5, 0}, false}, {{6, 9, 9}, {7, 0, 0}, false},
    };
    for (const auto& row : rows) {
        APP_INIT_DATA aid;
        aid.clear();
        aid.major_version = row.have[0];
        aid.minor_version = row.have[1];
        aid.release = row.have[2];
        EXPECT_EQ(
            is_tavro_client_version_newer(aid, row.against[0], row.against[1], row.against[2]),
            row.newer)
            << row.have[0] << "." << row.have[1] << "." << row.have[2];
    }
}

TEST(VboxBaseTest, SlotDirectory) {
    TempSlot slot("slotdir");
    ASSERT_TRUE(slot.ok());
    // The using declaration makes slot_path callable from the test without changing the class
    // itself.
    struct SLOT_VM : vboxmanage::VBOX_VM {
        using VBOX_BASE::slot_path;
    } vm;
    // The old text must be replaced, not extended, by the call below.
    std::string dir = "stale";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_TRUE(vm.get_slot_directory(dir));
    EXPECT_EQ(dir, cwd);

    // A slot path of any length is read whole, so that the paths handed to
    // the hypervisor stay absolute: 300 bytes, and 2000.
    test_support::ScopedChdir back;
    // The loop below descends into nested directories, so without a way back the process would
    // stay deep inside the slot.
    ASSERT_TRUE(back.ok());
    std::string deep = cwd;
    for (size_t length : {size_t{300}, size_t{2000}}) {
        while (deep.size() < length) {
            // Each piece is capped at 200 bytes to stay under the usual limit of 255 for one file
            // name. From a 50-byte start, the pieces for 300 are 200 and 50 bytes, and with their
            // slashes the path ends at 302. The second length continues from there.
            std::string name(std::min<size_t>(200, length - deep.size() + 1), 'd');
            ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << deep;
            ASSERT_EQ(chdir(name.c_str()), 0) << deep;
            deep += "/" + name;
        }
        EXPECT_TRUE(vm.get_slot_directory(dir)) << length;
        EXPECT_EQ(dir, deep);
        // The joined path must keep the full directory as well, since a shortened one would name a
        // different place.
        EXPECT_EQ(vm.slot_path("shared"), deep + "/shared");
    }
}

}  // namespace
