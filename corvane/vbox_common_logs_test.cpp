/*
 * Runs the log and floppy methods of VBOX_BASE, through the vboxmanage controller, against small
 * files in a temporary slot. Most cases write a source log, call a reader, the relay or the dump,
 * and compare the returned string or the captured stderr with the exact text expected. The fixture
 * builds the folders first, since the controller finds its logs by master name and home directory.
 * The relay remembers the last time stamp between calls, so the order of calls within a case
 * matters. The failure patterns need no files: they are checked on text put straight into vm_log.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "filesys.h"
#include "floppyio.h"
#include "test_support.h"
#include "vbox_common.h"
#include "vbox_vboxmanage.h"

namespace {

using namespace std::string_literals;
using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::write_file;

// The controller with a VM exit code chosen by the test.
class LOG_VM : public vboxmanage::VBOX_VM {
public:
    // Kept as unsigned long to match the out parameter. At 0 the dump prints no exit code section,
    // so cases that compare or search the log text leave it there.
    unsigned long exit_code = 0;
    int get_vm_exit_code(unsigned long& code) override {
        code = exit_code;
        return 0;
    }
};

// slot_ is declared before vm_, so the slot exists before the controller is built and outlives it.
// The paths here are relative, so they depend on the working directory being the slot.
class VmLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        vm_.vm_master_name = "tavro_0123456789abcdef";
        // The parent folder has to come first, as mkdir() makes one level at a time. The fatal
        // assertions end the set-up at the first failure, before a case can run on half a tree.
        ASSERT_EQ(mkdir(vm_.vm_master_name.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((vm_.vm_master_name + "/Logs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir("home", 0755), 0);
        char cwd[512];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        vm_.virtualbox_home_directory = std::string(cwd) + "/home";
    }
    // The same file that the controller's own vm_log_source() arrives at, spelled relative to the
    // slot. Writing here changes the hypervisor's log and not the slot's VBox.log copy, which the
    // controller refreshes itself.
    std::string vm_log_source() const { return vm_.vm_master_name + "/Logs/VBox.log"; }
    // Relays the guest lines of the VM log; what the wrapper log got.
    std::string relay() {
        // The capture has to start before the relay, because the relayed lines go to stderr as
        // they are found. An empty result means that no line was relayed.
        StderrCapture capture;
        vm_.dump_vmguestlog_entries();
        return capture.text();
    }

    TempSlot slot_{"vmlog"};
    LOG_VM vm_;
};

// Lines of `width` bytes (newline included) numbered from 0, `n` of them.
std::string numbered_lines(int n, int width) {
    std::string text;
    for (int i = 0; i < n; i++) {
        std::string line = std::to_string(i) + " ";
        line.resize(static_cast<size_t>(width - 1), 'x');
        text += line + "\n";
    }
    return text;
}

// The trace log is used because it is read in place, with no copy in between. For a buffer of 8192
// the first line is dropped from 8192 - 115 = 8077 bytes up: 8074 + 3 bytes reach that and leave
// "z\n", while 8073 + 3 stay whole.
TEST_F(VmLogTest, TailStartsAtAWholeLine) {
    const std::string long_log = numbered_lines(300, 100);  // 30000 bytes
    // The whole file fits into 8192 bytes, yet 8100 is above the threshold of 8077, so a complete
    // first line is lost too. The reader judges by size alone and cannot tell a cut line from a
    // whole one.
    const std::string near_full = numbered_lines(81, 100);  // 8100 bytes
    const struct {
        const char* name;
        std::string file;
        // When false, buffer_size has no effect: the 30000-byte log comes back entire although
        // 8192 is passed with it.
        bool tail_only;
        unsigned int buffer_size;
        std::string expected;
    } rows[] = {
        {"long file: last bytes without the partial line", long_log, true, 8192,
         long_log.substr(long_log.size() - 8100)},
        {"shorter than the buffer but within 115 bytes of it", near_full, true, 8192,
         near_full.substr(100)},
        {"exactly 115 bytes short", std::string(8074, 'y') + "\nz\n", true, 8192, "z\n"},
        {"116 bytes short: read whole", std::string(8073, 'y') + "\nz\n", true, 8192,
         std::string(8073, 'y') + "\nz\n"},
        {"no newline at all", std::string(9000, 'q'), true, 8192, ""},
        {"whole file asked for", long_log, false, 8192, long_log},
        {"empty file", "", true, 8192, ""},
        {"zero bytes are kept", "a\nb\0c\n"s, false, 8192, "a\nb\0c\n"s},
        {"larger buffer", long_log, true, 16384, long_log.substr(long_log.size() - 16300)},
        {"no room at all", long_log, true, 0, ""},
    };
    for (const auto& row : rows) {
        write_file("vbox_trace.txt", row.file);
        // Old text in the string shows that a successful read replaces it, even when the result is
        // empty, as for an empty file or a buffer of 0 bytes.
        std::string log = "stale";
        EXPECT_EQ(vm_.get_trace_log(log, row.tail_only, row.buffer_size), 0) << row.name;
        EXPECT_EQ(log, row.expected) << row.name;
    }
}

// A missing trace log is reported as ERR_NOT_FOUND, while the other two readers answer 0. A caller
// of those cannot tell a missing log from the return value, only from its string being left as it
// was.
TEST_F(VmLogTest, MissingLogs) {
    std::string log = "unchanged";
    EXPECT_EQ(vm_.get_trace_log(log, true, 8192), ERR_NOT_FOUND);
    EXPECT_EQ(vm_.get_system_log(log, true, 8192), 0);
    EXPECT_EQ(vm_.get_vm_log(log, false, 8192), 0);
    EXPECT_EQ(log, "unchanged");
    // Without a source no copy is started, so an empty file cannot later be taken for a log that
    // was once there.
    EXPECT_FALSE(tavro_file_exists("VBox.log"));
    EXPECT_FALSE(tavro_file_exists("VBoxSVC.log"));
}

TEST_F(VmLogTest, LogsAreReadThroughCopiesThatOutliveTheSource) {
    write_file("home/VBoxSVC.log", "service line 1\n");
    write_file(vm_log_source(), "vm line 1\n");
    std::string svc, vm_log;
    EXPECT_EQ(vm_.get_system_log(svc, false, 8192), 0);
    EXPECT_EQ(vm_.get_vm_log(vm_log, false, 8192), 0);
    EXPECT_EQ(svc, "service line 1\n");
    EXPECT_EQ(vm_log, "vm line 1\n");

    // Always the newest: grown, and then a new log in place of the old one.
    test_support::write_file(vm_log_source(), "vm line 1\nvm line 2\n");
    EXPECT_EQ(vm_.get_vm_log(vm_log, false, 8192), 0);
    EXPECT_EQ(vm_log, "vm line 1\nvm line 2\n");
    // Renaming and writing afresh gives the path a different file, 11 bytes long where the old one
    // had 20. A copy that was merely extended would still hold lines of the first run.
    ASSERT_EQ(rename(vm_log_source().c_str(), (vm_log_source() + ".1").c_str()), 0);
    write_file(vm_log_source(), "second run\n");
    EXPECT_EQ(vm_.get_vm_log(vm_log, false, 8192), 0);
    EXPECT_EQ(vm_log, "second run\n");
    EXPECT_EQ(read_file("VBox.log"), "second run\n");

    // The VM and the service are gone; the copies remain.
    unlink(vm_log_source().c_str());
    unlink("home/VBoxSVC.log");
    // A reader that finds no copy leaves its string alone and still returns 0. Without clearing,
    // the text from the earlier reads would let the checks below pass.
    svc.clear();
    vm_log.clear();
    EXPECT_EQ(vm_.get_system_log(svc, false, 8192), 0);
    EXPECT_EQ(vm_.get_vm_log(vm_log, false, 8192), 0);
    EXPECT_EQ(svc, "service line 1\n");
    EXPECT_EQ(vm_log, "second run\n");
}

// A line is relayed when it is complete, starts with a time stamp, holds "Guest Log:" and is later
// than the last one relayed. Of the eight lines just the one at 5.123456 passes: its twin is equal
// and not later, and the one at 4 seconds is earlier.
TEST_F(VmLogTest, GuestLinesAreRelayedOnce) {
    write_file(vm_log_source(),
               "00:00:00.000100 VirtualBox VM starting\n"
               "00:00:01.000200 Process ID: 4242\n"
               "00:00:05.123456 Guest Log: 100% done, %s %n %d\n"
               "garbage Guest Log: no time stamp\n"
               "00:00:05.123456 Guest Log: same stamp again\n"
               "00:00:04.000000 Guest Log: earlier stamp\n"
               "00:00:06.000001 other line\n"
               "00:00:07.000000 Guest Log: unfinished");
    std::string log = relay();
    // The percent signs come through untouched because the guest's text is passed as an argument
    // to "%s". Used as the format itself, %n and %s would read arguments that do not exist.
    EXPECT_NE(log.find("): Guest Log: 100% done, %s %n %d\n"), std::string::npos) << log;
    EXPECT_EQ(test_support::contains(log, "no time stamp"), false) << log;
    EXPECT_EQ(test_support::contains(log, "same stamp again"), false) << log;
    EXPECT_EQ(test_support::contains(log, "earlier stamp"), false) << log;
    EXPECT_EQ(test_support::contains(log, "other line"), false) << log;
    EXPECT_EQ(test_support::contains(log, "unfinished"), false) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The mark stays at the relayed line and does not move to the later "other line" at 6 seconds,
    // which is no guest line.
    EXPECT_EQ(vm_.vm_log_timestamp.seconds, 5);
    EXPECT_EQ(vm_.vm_log_timestamp.fraction, 123456);

    // The next poll relays only what is new, the finished line included.
    std::string grown = read_file(vm_log_source()) + "\n00:01:00.5 Guest Log: minute\n";
    write_file(vm_log_source(), grown);
    log = relay();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("): Guest Log: unfinished\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): Guest Log: minute\n"), std::string::npos) << log;
    // The newest stamp now equals the mark. That is neither later, which would relay it, nor
    // earlier, which would be taken for a restarted VM and reset the mark.
    EXPECT_EQ(relay(), "");
}

// What the guest writes into its log cannot pass for a line of the
// wrapper's own, relayed or dumped: carriage returns and escape sequences
// are shown escaped, and a CRLF log's line ends stay line ends.
TEST_F(VmLogTest, GuestTextIsEscapedInRelayAndDump) {
    write_file(vm_log_source(),
               "00:00:05.100000 Guest Log: a\r2001-01-01 00:00:00 (1): VM Premature Shutdown "
               "Detected.\x1b[2K\r\n"
               "00:00:06.100000 Guest Log: b\n");
    std::string log = relay();
    EXPECT_NE(log.find("): Guest Log: a\\r2001-01-01 00:00:00 (1): VM Premature Shutdown "
                       "Detected.\\x1b[2K\n"),
              std::string::npos)
        << log;
    // Two guest lines give two newlines. The carriage return that ends the first is removed before
    // escaping, whereas the one inside it is kept and shown as \r.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;

    test_support::StderrCapture capture;
    // The dump reads the log afresh and ignores the relay's mark, so lines already relayed appear
    // again and its own escaping is put to the test.
    vm_.dump_hypervisor_logs(true);
    const std::string dump = capture.text();
    EXPECT_TRUE(test_support::contains(dump, "Guest Log: a\\r2001-01-01")) << dump;
    EXPECT_TRUE(test_support::contains(dump, "Guest Log: b\n")) << dump;
    EXPECT_EQ(dump.find('\r'), std::string::npos) << dump;
    EXPECT_EQ(dump.find('\x1b'), std::string::npos) << dump;
}

TEST_F(VmLogTest, DumpWritesTheThreeLogsAndTheExitCode) {
    write_file("home/VBoxSVC.log", "svc\n");
    write_file(vm_log_source(), "vm\n");
    write_file("vbox_trace.txt", "trace 100%\n");
    vm_.exit_code = 0;
    {
        // The inner block ends this capture before the second one starts.
        StderrCapture capture;
        vm_.dump_hypervisor_logs(true);
        EXPECT_EQ(capture.text(),
                  "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n"
                  "    VM Trace Log:\n\ntrace 100%\n");
    }
    // 0x86 is 8 * 16 + 6 = 134. With include_logs false the three logs are still read but not
    // printed, which leaves the exit code section alone.
    vm_.exit_code = 0x86;
    StderrCapture capture;
    vm_.dump_hypervisor_logs(false);
    EXPECT_EQ(capture.text(), "\n    VM Exit Code: 134 (0x86)\n\n");
}

// The enumerators number the checks from 0 in the order of the array got below, so both must
// change together. Matching is by case: the lower-case name and the 0x spelling of the power-up
// line find nothing. A power-up line that names a specific cause answers to that cause and not to
// POWERUP.
TEST(VmFailurePatternsTest, EachPatternAnswersOnlyItsCheck) {
    enum { DISABLED, IN_USE, NOT_SUPPORTED, POWERUP, HOST_MEMORY, GUEST_MEMORY };
    const struct {
        const char* log;
        int check;  // -1: none
    } rows[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", DISABLED},
        {"x VERR_SVM_DISABLED y", DISABLED},
        {"VERR_VMX_MSR_VMXON_DISABLED", DISABLED},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", DISABLED},
        {"VERR_VMX_IN_VMX_ROOT_MODE", IN_USE},
        {"VERR_SVM_IN_USE", IN_USE},
        {"VERR_VMX_NO_VMX", NOT_SUPPORTED},
        {"VERR_SVM_NO_SVM", NOT_SUPPORTED},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", POWERUP},
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", POWERUP},
        // As 5.2 and later report the firmware switch and the other
        // conditions, with the start's own failure line after them.
        {"VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
         "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n00:00:00.202963 Power up failed "
         "(vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))",
         DISABLED},
        {"VT-x is disabled in the BIOS. (VERR_VMX_MSR_VMX_DISABLED)", DISABLED},
        {"VT-x is disabled in the BIOS. (VERR_VMX_MSR_SMX_VMX_DISABLED)", DISABLED},
        {"Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))", DISABLED},
        {"Power up failed (vrc=VERR_SVM_NO_SVM, rc=NS_ERROR_FAILURE (0X80004005))", NOT_SUPPORTED},
        {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))", NOT_SUPPORTED},
        {"Power up failed (vrc=VERR_VMX_IN_VMX_ROOT_MODE, rc=NS_ERROR_FAILURE (0X80004005))",
         IN_USE},
        {"Power up failed (vrc=VERR_SVM_IN_USE, rc=NS_ERROR_FAILURE (0X80004005))", IN_USE},
        {"VERR_EM_NO_MEMORY", HOST_MEMORY},
        {"VERR_NO_MEMORY", HOST_MEMORY},
        {"EXIT_OUT_OF_MEMORY", GUEST_MEMORY},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0x80004005))", -1},
        {"verr_svm_disabled", -1},
        {"", -1},
    };
    vboxmanage::VBOX_VM vm;
    for (const auto& row : rows) {
        // The stamp and the newline put each pattern in the middle of the text, so a check that
        // compared the whole log would fail.
        vm.vm_log = std::string("00:00:01.000000 ") + row.log + "\n";
        const bool got[] = {vm.is_logged_failure_vm_extensions_disabled(),
                            vm.is_logged_failure_vm_extensions_in_use(),
                            vm.is_logged_failure_vm_extensions_not_supported(),
                            vm.is_logged_failure_vm_powerup(),
                            vm.is_logged_failure_host_out_of_memory(),
                            vm.is_logged_failure_guest_job_out_of_memory()};
        // All six answers are compared for each row, so a pattern that also sets off a second
        // check fails. With -1 no index matches and every answer must be false.
        for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], i == row.check) << row.log << " check " << i;
    }
}

TEST_F(VmLogTest, MachineConfigurationInTheSlot) {
    EXPECT_FALSE(vm_.is_vm_machine_configuration_available());
    // The name appears twice, as folder and as file. Existence is all that is asked, so the
    // content does not matter.
    write_file(vm_.vm_master_name + "/" + vm_.vm_master_name + ".vbox", "<vm/>\n");
    EXPECT_TRUE(vm_.is_vm_machine_configuration_available());
}

TEST_F(VmLogTest, FloppyOnlyWhenEnabledAndMade) {
    std::string data = "context";
    vm_.enable_floppyio = true;
    // The flag is on but there is no channel object. The answer 1 means that nothing was
    // attempted, unlike the error codes of a channel that failed.
    EXPECT_EQ(vm_.write_floppy(data), 1);  // registered again: no channel this run
    EXPECT_EQ(vm_.read_floppy(data), 1);

    vm_.floppy.reset(new FloppyIONS::FloppyIO("floppy.img"));
    vm_.enable_floppyio = false;
    EXPECT_EQ(vm_.write_floppy(data), 1);
    // Making the channel already created an image of 28672 zero bytes. Finding it still all zeros
    // shows that the refused write did not reach it.
    EXPECT_EQ(read_file("floppy.img"), std::string(28672, '\0'));

    vm_.enable_floppyio = true;
    EXPECT_EQ(vm_.write_floppy(data), 0);
    const std::string image = read_file("floppy.img");
    EXPECT_EQ(image.substr(0, 8), "context"s + '\0');
    EXPECT_EQ(image[28670], 1);

    // What the guest leaves in its block comes back.
    FloppyIONS::FloppyIO guest("floppy.img", FloppyIONS::F_GUEST_SIDE | FloppyIONS::F_NOCREATE |
                                                 FloppyIONS::F_NORESET);
    // send() gives the number of bytes taken, 6 for "answer". write_floppy() turns results that
    // are not negative into 0, so its callers do not see this count.
    ASSERT_EQ(guest.send("answer"), 6);
    std::string got;
    EXPECT_EQ(vm_.read_floppy(got), 0);
    EXPECT_EQ(got, "answer");
}

TEST_F(VmLogTest, FailedFloppyChannelIsNotReportedAsSuccess) {
    vm_.enable_floppyio = true;
    std::string data = "context";

    // An image that could not be made: the channel is never ready.
    vm_.floppy.reset(new FloppyIONS::FloppyIO("no such dir/floppy.img"));
    EXPECT_EQ(vm_.write_floppy(data), ERR_WRITE);
    EXPECT_EQ(vm_.read_floppy(data), ERR_READ);
    // The failed write left "context" in place, so it is the failed read that emptied the string.
    EXPECT_EQ(data, "");

    // An image cut short under a working channel: the read fails.
    vm_.floppy.reset(new FloppyIONS::FloppyIO("floppy.img"));
    data = "context";
    ASSERT_EQ(vm_.write_floppy(data), 0);
    // The channel object stays as it was while its file shrinks from 28672 bytes to 100, so the
    // failure arises in the read itself and not when the channel is made.
    ASSERT_EQ(truncate("floppy.img", 100), 0);
    data = "stale";
    EXPECT_EQ(vm_.read_floppy(data), ERR_READ);
    EXPECT_EQ(data, "");
}

}  // namespace
