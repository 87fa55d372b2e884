// The driver's pieces: the command line, the pass timing, the checkpoint
// offset and seed, naming and resources, the throttles, the start-failure
// dispatch, and the supervision loop against a scripted VM on a fake clock.
// The whole program against the simulators is tested in tests/.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "bare_controller.h"
#include "corvane.h"
#include "fake_clock.h"
#include "md5.h"
#include "msg_channel.h"
#include "runtime_state.h"
#include "scripted_vm.h"
#include "test_support.h"
#include "vbox_sim_fixture.h"

using test_support::BareBackendScope;
using test_support::BareController;
using test_support::FakeClock;
using test_support::ScriptedDriver;
using test_support::ScriptedVM;
using test_support::ScopedEnv;
using test_support::StderrCapture;
using test_support::TempSlot;

namespace {

// Calls the driver's functions directly and checks what they leave behind: return values, driver
// state, log lines, files in the slot and the calls a scripted VM recorded. The loop tests hand a
// ScriptedDriver to supervise() under a FakeClock; callbacks on a poll or a pause then change the
// VM or tavro_status between passes, as a guest or a client would. tavro_status, the environment
// and the shared-memory handle are process-wide, so a test that sets one has to put it back before
// the next test runs. The clock and the log capture must exist before the call they observe.
void clear_status() {
    tavro_status.no_heartbeat = 0;
    tavro_status.suspended = 0;
    tavro_status.quit_request = 0;
    tavro_status.reread_app_info = 0;
    tavro_status.abort_request = 0;
    tavro_status.network_suspended = 0;
}

// Compares the settings after parsing with one row of expected values. "nan" and "inf" pass the
// number check, since strtod reads them, and only then become 0 in usable_number(). 1e300 is
// finite, so it is cut to INT_MAX, 2147483647, instead. An unknown word such as "--bogus" takes no
// value with it, so "--vmimage" after it is still read as an option.
TEST(DriverCommandLine, OptionsAndTheirEdges) {
    struct Case {
        std::vector<const char*> args;
        double trickle, ncpus, memory;
        int vmimage;
        bool register_only;
    } cases[] = {
        // clang-format off
        {{}, 0, 0, 0, 0, false},
        {{"--trickle", "3600", "--ncpus", "2.5", "--memory_size_mb", "1500.2"}, 3600, 2.5, 1500.2,
         0, false},
        {{"--vmimage", "2", "--register_only"}, 0, 0, 0, 2, true},
        {{"--bogus", "--vmimage", "0", "extra"}, 0, 0, 0, 0, false},
        {{"--trickle", "-5"}, 0, 0, 0, 0, false},   // a negative period counts as 0
        {{"--trickle", "nan", "--ncpus", "inf"}, 0, 0, 0, 0, false},
        {{"--ncpus", "4", "--memory_size_mb"}, 0, 4, 0, 0, false},  // no value: ignored
        {{"--trickle"}, 0, 0, 0, 0, false},
        {{"--memory_size_mb", "1e300"}, 0, 0, 2147483647.0, 0, false},
        // clang-format on
    };
    for (const Case& c : cases) {
        // Parsing starts at index 1, so the program name has to fill index 0 or the first option
        // would be skipped. The const_cast is needed for the char** parameter; the parser reads
        // the strings and does not write to them.
        std::vector<char*> argv{const_cast<char*>("corvane")};
        std::string shown;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
            shown += std::string(" ") + a;
        }
        COMMAND_LINE_SETTINGS s;
        parse_command_line(static_cast<int>(argv.size()), argv.data(), s);
        // Exact equality is enough here: the text "1500.2" and the literal 1500.2 give the same
        // double, and the other values are whole numbers or 2.5.
        EXPECT_EQ(s.trickle_period, c.trickle) << shown;
        EXPECT_EQ(s.ncpus, c.ncpus) << shown;
        EXPECT_EQ(s.memory_size_mb, c.memory) << shown;
        EXPECT_EQ(s.vmimage, c.vmimage) << shown;
        EXPECT_EQ(s.register_only, c.register_only) << shown;
    }
}

// The mistakes a project or a user makes on the command line: each is
// named in one WARNING line, and the run goes on with the rest.
TEST(DriverCommandLine, MistakesAreLoggedAndSkipped) {
    // An unknown option does not swallow the word after it, so "--memory-size-mb 256" gives two
    // warnings, the second for "256". A known option with a bad value does swallow it: "lots" is
    // named once and not reported again as an unknown option, and the later "--memory_size_mb 512"
    // still takes effect.
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> warnings;
        double memory;
    } cases[] = {
        {{"--memory-size-mb", "256"},
         {"WARNING: Unknown option '--memory-size-mb' is ignored; the option is spelt "
          "--memory_size_mb.",
          "WARNING: Unknown option '256' is ignored."},
         0},
        {{"--register-only", "--mem"},
         {"WARNING: Unknown option '--register-only' is ignored; the option is spelt "
          "--register_only.",
          "WARNING: Unknown option '--mem' is ignored."},
         0},
        {{"--memory_size_mb"},
         {"WARNING: Option --memory_size_mb needs a value; it is ignored."},
         0},
        {{"--memory_size_mb", "lots", "--memory_size_mb", "512"},
         {"WARNING: Option --memory_size_mb has the value 'lots', which is not a number; it is "
          "ignored."},
         512},
        {{"--vmimage", "two"},
         {"WARNING: Option --vmimage has the value 'two', which is not a number; it is ignored."},
         0},
        {{"--register_only", "--trickle", "60"}, {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("corvane")};
        std::string shown;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
            shown += std::string(" ") + a;
        }
        COMMAND_LINE_SETTINGS s;
        test_support::StderrCapture capture;
        parse_command_line(static_cast<int>(argv.size()), argv.data(), s);
        const std::string log = capture.text();
        for (const std::string& w : c.warnings) {
            // The match runs from the end of the log prefix, "): ", to the newline, so the message
            // must fill the rest of its line. This is how '--mem' is shown to get no spelling
            // hint: any text after "is ignored." would break the match.
            EXPECT_TRUE(test_support::contains(log, "): " + w + "\n")) << shown << "\n" << log;
        }
        // Counting newlines catches a warning that the table does not list. The last row lists
        // none, so for correct options the log must stay empty.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(c.warnings.size()))
            << shown << "\n"
            << log;
        EXPECT_EQ(s.memory_size_mb, c.memory) << shown;
    }
}

// The text follows shell quoting. For "it's" the apostrophe makes the argument not plain, so it is
// wrapped in quotes, and the apostrophe itself closes the quote, adds an escaped one and opens the
// quote again. The empty argument becomes '' because it would otherwise vanish from the line, and
// a newline is written as \x0a to keep the log entry on one line.
TEST(DriverCommandLine, ShownAsReceived) {
    const struct {
        std::vector<const char*> args;
        const char* line;
    } cases[] = {
        {{"corvane", "--trickle", "60"}, "corvane --trickle 60"},
        {{"/opt/corvane", "a b", "it's", ""}, "/opt/corvane 'a b' 'it'\\''s' ''"},
        {{"corvane", "x\ny"}, "corvane 'x\\x0ay'"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(command_line_text(static_cast<int>(argv.size()), argv.data()), c.line);
    }
    std::vector<char*> help{const_cast<char*>("corvane"), const_cast<char*>("--trickle"),
                            const_cast<char*>("-h")};
    // "-h" sits at index 2 and is found although "--trickle" stands before it and would take it as
    // a value when parsed. With a count of 2 the search stops after index 1, so the same array
    // gives false.
    EXPECT_TRUE(wants_help(3, help.data()));
    EXPECT_FALSE(wants_help(2, help.data()));
}

// The log's last line says how the run ended and why, on one line.
TEST(DriverEnd, SummaryLine) {
    // The reason given through because() wins; without one, a temporary exit shows its message and
    // a finish with status 0 shows "the task is done". In the row with "see\nyou\n" both newlines
    // become blanks and the trailing blank is then dropped, which leaves "see you".
    const struct {
        TASK_END end;
        const char* line;
    } cases[] = {
        {TASK_END::finish(194).because("the client aborted the task"),
         "corvane: finished with status 194: the client aborted the task"},
        {TASK_END::finish(0), "corvane: finished with status 0: the task is done"},
        {TASK_END::temporary_exit(86400, "VM job unmanageable, restarting later."),
         "corvane: temporary exit for 86400 seconds: VM job unmanageable, restarting later."},
        {TASK_END::temporary_exit(600).because("the guest asked to be run again later: see\nyou\n"),
         "corvane: temporary exit for 600 seconds: the guest asked to be run again later: see you"},
        {TASK_END::plain_exit(197).because("past its duration"),
         "corvane: exit 197: past its duration"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_line(c.end), c.line);
}

// The rows fix how a pass is filled up and counted. A pass of 0.3 s sleeps the remaining 0.7 s and
// counts 1 s; one of 2.5 s does not sleep and counts in full, as does one of 60 s. A duration of
// 75 s, a negative one or NaN is treated as no measurement: the pass sleeps 1 s and counts 1 s.
TEST(DriverLoop, PassTiming) {
    struct Case {
        double duration, sleep, counted;
    } cases[] = {
        {0.3, 0.7, 1}, {0, 1, 1},  {2.5, 0, 2.5}, {1, 0, 1},
        {60, 0, 60},   {75, 1, 1}, {-3, 1, 1},    {NAN, 1, 1},
    };
    for (const Case& c : cases) {
        PASS_TIMING t = pass_timing(c.duration);
        EXPECT_NEAR(t.sleep, c.sleep, 1e-9) << c.duration;
        EXPECT_NEAR(t.counted, c.counted, 1e-9) << c.duration;
    }
}

TEST(DriverStartUp, CheckpointOffsetFromTheEnvironmentOrDrawn) {
    {
        ScopedEnv fixed(CHECKPOINT_OFFSET_VARIABLE, "250");
        EXPECT_EQ(draw_checkpoint_offset(), 250);
    }
    {
        ScopedEnv fixed(CHECKPOINT_OFFSET_VARIABLE, "0");
        EXPECT_EQ(draw_checkpoint_offset(), 0);
    }
    // Each value fails a different check: 600 is one past the range, "-1", "" and " 5" do not
    // start with a digit, "12x" leaves text after the number, and the twenty nines overflow long
    // and set errno. The digit check is needed for " 5" because strtol skips leading blanks and
    // would accept it.
    for (const char* bad : {"600", "-1", "12x", "", " 5", "99999999999999999999"}) {
        ScopedEnv fixed(CHECKPOINT_OFFSET_VARIABLE, bad);
        StderrCapture log;
        // A refused value falls through to the random draw, so the result is still an offset from
        // 0 to 599. The fixed seed makes that draw the same in each run of the test.
        srand(7);
        int offset = draw_checkpoint_offset();
        EXPECT_GE(offset, 0) << bad;
        EXPECT_LT(offset, 600) << bad;
        EXPECT_TRUE(
            test_support::contains(log.text(), "WARNING: Ignoring CORVANE_CHECKPOINT_OFFSET"))
            << bad;
    }
    // A value inherited from the environment of the test run would be used in place of the draw
    // and make the comparison below fail.
    unsetenv(CHECKPOINT_OFFSET_VARIABLE);
    // Unset: the draw of the seed's first random number.
    srand(12345);
    const double r = rand();
    // Seeding again with the same number makes the draw inside the function see the same r as the
    // line above. The formula scales r to 0 to 100000, cuts it to a whole number and takes the
    // rest by 600: r = 1073741823 gives 49999, and 49999 % 600 is 199.
    srand(12345);
    EXPECT_EQ(draw_checkpoint_offset(), static_cast<int>(r / 2147483647.0 * 100000.0) % 600);
}

TEST(DriverStartUp, SeedFromTheImageTimeAndTheClock) {
    // checkpoint_seed() looks for vm_image.vdi by its relative name, so the test needs a folder of
    // its own that starts without that file. The first expectation below relies on stat() failing,
    // which leaves the clock's whole seconds as the seed.
    TempSlot slot("driver");
    ASSERT_TRUE(slot.ok());
    const double now = 1766372400.75;
    EXPECT_EQ(checkpoint_seed(now), 1766372400u);
    test_support::write_file("vm_image.vdi", "sleep 1\n");
    // The file's modification time is set by hand so that the product is known. It is taken modulo
    // 2^32: 1700000000 times 1766372400 leaves 3442552832. Both factors are unsigned, so the wrap
    // is well defined.
    struct utimbuf times = {1700000000, 1700000000};
    ASSERT_EQ(utime("vm_image.vdi", &times), 0);
    EXPECT_EQ(checkpoint_seed(now), static_cast<uint32_t>(1700000000u) * 1766372400u);
}

// Three setups of name_vm(): standalone, a task with the optional media switched on, and a task
// with none. Standalone uses fixed names and ignores --vmimage, while a task has the image number
// and the slot number worked into its file names, as in vm_image_2.vdi and vm_floppy_3.img.
TEST(DriverPreparation, NamesFromTheResultOrStandalone) {
    {
        ScriptedDriver s;
        s.vm->enable_floppyio = true;
        s.d.settings.vmimage = 2;  // not used standalone
        name_vm(s.d, true);
        EXPECT_EQ(s.vm->vm_master_name, "tavro_standalone");
        EXPECT_EQ(s.vm->vm_master_description, "standalone");
        EXPECT_EQ(s.vm->image_filename, "vm_image.vdi");
        EXPECT_EQ(s.vm->floppy_image_filename, "vm_floppy.img");
    }
    {
        ScriptedDriver s;
        s.vm->enable_floppyio = true;
        s.vm->enable_cache_disk = true;
        s.vm->enable_isocontextualization = true;
        snprintf(s.d.init_data.result_name, sizeof s.d.init_data.result_name, "%s", "wu_17_0");
        s.d.init_data.slot = 3;
        s.d.settings.vmimage = 2;
        name_vm(s.d, false);
        // The name is built from the MD5 of the result name, so the same task gets the same VM
        // name whenever it starts. The prefix has 6 characters and 16 hex digits follow, which
        // gives the length of 22 checked below.
        EXPECT_EQ(s.vm->vm_master_name,
                  "tavro_" + md5_string(std::string("wu_17_0")).substr(0, 16));
        EXPECT_EQ(s.vm->vm_master_name.size(), 22u);
        EXPECT_EQ(s.vm->vm_master_description, "wu_17_0");
        EXPECT_EQ(s.vm->image_filename, "vm_image_2.vdi");
        EXPECT_EQ(s.vm->floppy_image_filename, "vm_floppy_3.img");
        EXPECT_EQ(s.vm->cache_disk_filename, "vm_cache.vdi");
        EXPECT_EQ(s.vm->iso_image_filename, "vm_isocontext.iso");
    }
    {
        ScriptedDriver s;  // no floppy wanted, no --vmimage
        name_vm(s.d, false);
        EXPECT_EQ(s.vm->image_filename, "vm_image.vdi");
        EXPECT_EQ(s.vm->floppy_image_filename, "");
    }
}

// A value from the command line replaces that of the client or the job when it is above 0. The CPU
// count is rounded up and is at least 1: 2.5 gives "3", 0.5 and 0 give "1", and 1e12 stops at
// INT_MAX. Memory is also rounded up, 1500.2 to 1501, but a memory size of 0 stays 0.
TEST(DriverPreparation, CpuCountAndMemory) {
    struct Case {
        double init_ncpus, given_ncpus;
        const char* count;
        double job_memory, given_memory, memory;
    } cases[] = {
        {1, 2.5, "3", 512, 0, 512},       {1, 0, "1", 512, 1500.2, 1501},
        {4, 0.5, "1", 0, 0, 0},           {4, 0, "4", 1, 0, 1},
        {2.2, 0, "3", 511.5, 0, 512},     {0, 0, "1", 0.5, 2, 2},
        {1e12, 0, "2147483647", 0, 0, 0},
    };
    for (const Case& c : cases) {
        ScriptedDriver s;
        s.d.init_data.ncpus = c.init_ncpus;
        s.d.settings.ncpus = c.given_ncpus;
        s.vm->memory_size_mb = c.job_memory;
        s.d.settings.memory_size_mb = c.given_memory;
        apply_resources(s.d);
        EXPECT_EQ(s.vm->vm_cpu_count, c.count) << c.init_ncpus << " " << c.given_ncpus;
        EXPECT_EQ(s.vm->memory_size_mb, c.memory) << c.job_memory << " " << c.given_memory;
    }
}

// A CPU limit of 0 or NaN means no limit and gives 100; other values are cut to whole percent but
// not below 1, so 55.7 gives 55 and 0.4 gives 1. Network rates come in bytes per second and are
// set in units of 1024: 204800 gives 200. With both directions limited the smaller one counts, and
// 1000 bytes is raised to 1 rather than cut to 0.
TEST(DriverLoop, ThrottlesFromThePreferences) {
    struct Case {
        double cpu, down, up;
        int cpu_limit;
        int network_limit;  // -1: none set
    } cases[] = {
        {0, 0, 0, 100, -1},         {55.7, 0, 0, 55, -1},      {0.4, 0, 0, 1, -1},
        {100, 204800, 0, 100, 200}, {100, 0, 10240, 100, 10},  {100, 204800, 10240, 100, 10},
        {100, 1000, 0, 100, 1},     {100, 2047, 5000, 100, 1}, {NAN, 0, 0, 100, -1},
    };
    for (const Case& c : cases) {
        ScriptedDriver s;
        s.d.init_data.global_preferences.cpu_usage_limit = c.cpu;
        s.d.init_data.global_preferences.max_bytes_sec_down = c.down;
        s.d.init_data.global_preferences.max_bytes_sec_up = c.up;
        set_throttles(s.d.init_data, *s.vm);
        // The scripted VM records each limit it is given, so comparing the whole list also proves
        // that the limit was set exactly once.
        EXPECT_EQ(s.vm->cpu_limits, std::vector<int>{c.cpu_limit}) << c.cpu;
        if (c.network_limit < 0) {
            EXPECT_TRUE(s.vm->network_limits.empty()) << c.down << " " << c.up;
        } else {
            EXPECT_EQ(s.vm->network_limits, std::vector<int>{c.network_limit})
                << c.down << " " << c.up;
        }
    }
}

// The result code is looked at together with what the VM's log shows. Some rows set two log
// findings at once to fix which one wins: disabled extensions win over extensions in use, and
// extensions in use win over a host short of memory. The first of these ends the task for good and
// the second only puts it off, so the order changes the outcome.
TEST(DriverLaunch, StartFailureDispatch) {
    const int LOCK = VBOX_E_INVALID_OBJECT_STATE_CODE;
    const int OTHER = E_FAIL_CODE;
    struct Case {
        const char* name;
        int result;
        std::function<void(ScriptedVM&)> log;
        TASK_END::Kind kind;
        int status;
        const char* reason;
        const char* note;  // a line of the note, or ""
        bool cleanup, dump;
    } cases[] = {
        {"lock", LOCK, nullptr, TASK_END::TEMPORARY_EXIT, 0,
         "VM environment needed to be cleaned up.", "NOTE: VM session lock error encountered.",
         false, false},
        {"running", ERR_NOT_EXITED, nullptr, TASK_END::TEMPORARY_EXIT, 0,
         "VM environment needed to be cleaned up.", "NOTE: VM was already running.", false, false},
        {"later", VBOX_RETRY_LATER, nullptr, TASK_END::TEMPORARY_EXIT, 0,
         "VM environment needed to be cleaned up.", "This is a temporary problem", false, false},
        {"upgrade", ERR_INVALID_PARAM, nullptr, TASK_END::TEMPORARY_EXIT, 0,
         "Please upgrade TAVRO to the latest version.", "", false, false},
        {"service", RPC_S_SERVER_UNAVAILABLE_CODE, nullptr, TASK_END::FINISH, ERR_EXEC, "",
         "VboxSvc crashed while attempting to restore", true, false},
        {"disabled", OTHER, [](ScriptedVM& v) { v.ext_disabled = v.ext_in_use = true; },
         TASK_END::FINISH, ERR_EXEC, "", "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", true, false},
        {"unsupported", OTHER, [](ScriptedVM& v) { v.ext_not_supported = true; }, TASK_END::FINISH,
         OTHER, "", "improperly configured virtual machine", true, false},
        {"in use", OTHER, [](ScriptedVM& v) { v.ext_in_use = v.host_oom = true; },
         TASK_END::TEMPORARY_EXIT, 0, "Forign VM Hypervisor locked hardware acceleration features.",
         "another hypervisor has locked", false, false},
        {"memory", OTHER, [](ScriptedVM& v) { v.host_oom = true; }, TASK_END::TEMPORARY_EXIT, 0,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         "failed to allocate enough memory to start", false, false},
        {"other", OTHER, nullptr, TASK_END::FINISH, OTHER, "", "", true, true},
    };
    for (const Case& c : cases) {
        TempSlot slot("driver");
        ASSERT_TRUE(slot.ok());
        // The temporary exits wait 5 s before they return; on the fake clock that wait costs no
        // real time and can be checked through the recorded sleeps.
        FakeClock clock;
        ScriptedDriver s;
        if (c.log) c.log(*s.vm);
        // Distinct nonzero times, so that the checkpoint file read back below can be told from an
        // untouched or empty one. The CPU time written is the restored 3, as the VM never ran long
        // enough to add to it.
        s.d.elapsed_time = 12;
        s.d.restored_cpu_time = 3;
        StderrCapture log;
        TASK_END end = dispatch_start_failure(s.d, c.result);
        std::string text = log.text();
        EXPECT_EQ(end.kind, c.kind) << c.name;
        EXPECT_EQ(end.message, c.reason) << c.name;
        EXPECT_FALSE(end.is_notice) << c.name;
        if (c.kind == TASK_END::FINISH) {
            EXPECT_EQ(end.status, c.status) << c.name;
            // A final end keeps the checkpoint's times.
            VBOX_CHECKPOINT cp;
            EXPECT_EQ(cp.parse(), 0) << c.name;
            EXPECT_EQ(cp.elapsed_time, 12) << c.name;
            EXPECT_EQ(cp.cpu_time, 3) << c.name;
        } else {
            EXPECT_EQ(end.delay, 86400) << c.name;
            EXPECT_EQ(FakeClock::sleeps(), std::vector<double>{5}) << c.name;
        }
        if (*c.note) {
            EXPECT_TRUE(test_support::contains(text, c.note)) << c.name << "\n" << text;
        }
        // Cleanup goes with the final ends. A temporary exit must not remove the VM, since the
        // task is started again later and may go on from it.
        EXPECT_EQ(s.vm->count("cleanup"), c.cleanup ? 1 : 0) << c.name;
        // A creation stopped halfway loses its registration, not its disk.
        EXPECT_EQ(s.vm->count("deregister(keep media)"), c.result == ERR_INVALID_PARAM ? 1 : 0)
            << c.name;
        EXPECT_EQ(s.vm->count("deregister(delete media)"), 0) << c.name;
        EXPECT_EQ(s.vm->count("dump(logs)"), c.dump ? 1 : 0) << c.name;
    }
}

// The loop on a fake clock: every pass takes no time, so it sleeps 1 s.
class DriverLoopTest : public ::testing::Test {
protected:
    // The status flags are global and may still hold an order from an earlier test, which would
    // end or suspend the loop in its first pass. A failed assertion here keeps the test body from
    // running outside its slot folder.
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        clear_status();
    }
    void TearDown() override { clear_status(); }

    // Runs the loop; `at_sleep(n)` acts after the n-th pause (from 1).
    TASK_END run(std::function<void(int)> at_sleep = nullptr) {
        // The clock lives just as long as one run, so each call starts with its own list of
        // pauses. The list is copied to sleeps_ before the clock goes, since the tests read it
        // after run() has returned.
        FakeClock clock;
        FakeClock::on_sleep([&] {
            if (at_sleep) at_sleep(FakeClock::pauses());
            // A loop that does not end is a failure, not a hang.
            if (FakeClock::pauses() > 20000) tavro_status.abort_request = 1;
        });
        TASK_END end = supervise(s_.d);
        sleeps_ = FakeClock::sleeps();
        return end;
    }

    // Members are built in this order and destroyed in reverse, so the slot folder is there before
    // the driver state is made and until after it is gone.
    TempSlot slot_{"driver_loop"};
    ScriptedDriver s_;
    std::vector<double> sleeps_;
};

// The loop ends once the elapsed time is above the duration, not when it reaches it. With a
// duration of 3 the times after the passes are 1, 2, 3 and 4, and 3 is not yet enough, so the task
// ends at 4. The other duration tests show the same extra second.
TEST_F(DriverLoopTest, FinishesOnceTheDurationHasPassed) {
    s_.vm->job_duration = 3;
    TASK_END end = run();
    EXPECT_EQ(end.kind, TASK_END::FINISH);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(s_.d.elapsed_time, 4);  // passes until 3 s were passed
    EXPECT_EQ(s_.vm->count("cleanup"), 1);
    EXPECT_EQ(s_.d.fraction_done, 1);
    EXPECT_NE(access("output", F_OK), 0);
}

TEST_F(DriverLoopTest, SuspensionPausesOnceAndCountsNoTime) {
    s_.vm->job_duration = 5;
    TASK_END end = run([](int pause) {
        if (pause == 2) tavro_status.suspended = 1;
        if (pause == 8) tavro_status.suspended = 0;
    });
    EXPECT_EQ(end.kind, TASK_END::FINISH);
    // The suspension lasts several passes, but the VM may be told to pause only in the first of
    // them and to resume once at the end.
    EXPECT_EQ(s_.vm->count("pause"), 1);
    EXPECT_EQ(s_.vm->count("resume"), 1);
    EXPECT_EQ(s_.d.elapsed_time, 6);
    // Time is counted after a pass's pause: one counted pass, seven while
    // suspended (the one whose pause saw the order, and the last still
    // paused), then five more to pass the duration.
    EXPECT_EQ(sleeps_.size(), 13u);
}

TEST_F(DriverLoopTest, SlowPassesCountWhatTheyTookOrOneSecond) {
    s_.vm->job_duration = 10;
    int polls = 0;
    // The sleeps inside the poll go to the same fake clock as the loop's own pauses, so they show
    // up in sleeps_ too. That is why the list starts with 3 and 75, and the first real pause of
    // the loop is the third entry.
    s_.vm->on_poll = [&](ScriptedVM&) {
        ++polls;
        if (polls == 1) tavro_sleep(3);   // counts 3 s, no pause after it
        if (polls == 2) tavro_sleep(75);  // counts as 0: pauses 1 s and counts 1
    };
    run();
    ASSERT_GE(sleeps_.size(), 3u);
    EXPECT_EQ(sleeps_[0], 3);
    EXPECT_EQ(sleeps_[1], 75);
    EXPECT_EQ(sleeps_[2], 1);
    EXPECT_EQ(s_.d.elapsed_time, 11);  // 3 + 1 + seven passes of 1
}

TEST_F(DriverLoopTest, QuitSavesWithSavestateElsePowersOff) {
    for (bool savestate : {true, false}) {
        ScriptedDriver s;
        s.vm->enable_vm_savestate_usage = savestate;
        // The fixture's state takes over the new VM. The old one is dropped first, so the swap
        // leaves the local driver with no VM to destroy at the end of the round, and s_.vm must
        // then be pointed at the VM that s_.d now holds.
        s_.d.vm.reset();
        std::swap(s_.d.vm, s.d.vm);
        s_.vm = s.vm;
        s_.d.elapsed_time = 40;
        s_.d.cpu_time = 7;
        // The round with savestate writes this file, and the second round expects that there is
        // none. The quit order of the first round has to be cleared for the same reason, or the
        // second would quit at once.
        remove("vbox_checkpoint.xml");
        clear_status();
        TASK_END end = run([](int pause) {
            if (pause == 2) tavro_status.quit_request = 1;
        });
        EXPECT_EQ(end.kind, TASK_END::TEMPORARY_EXIT) << savestate;
        EXPECT_EQ(end.delay, 86400) << savestate;
        EXPECT_EQ(end.message, "") << savestate;
        EXPECT_EQ(s_.vm->count("snapshot"), savestate ? 1 : 0);
        EXPECT_EQ(s_.vm->count("stop"), savestate ? 1 : 0);
        EXPECT_EQ(s_.vm->count("poweroff"), savestate ? 0 : 1);
        VBOX_CHECKPOINT cp;
        if (savestate) {
            ASSERT_EQ(cp.parse(), 0);
            // 40 s at the start plus the two passes counted before the order was seen. The saved
            // time has to match the VM state saved along with it.
            EXPECT_EQ(cp.elapsed_time, 42);
            EXPECT_EQ(cp.cpu_time, 7);
        } else {
            EXPECT_NE(cp.parse(), 0) << "the checkpoint file is not touched";
        }
    }
}

TEST_F(DriverLoopTest, AVmThatStopsEndsTheTask) {
    struct Case {
        const char* name;
        double job_duration;
        bool crashed;
        // This is the raw status as waitpid() reports it, with the exit code in the second byte
        // and a signal number in the low bits. So 1 << 8 is an exit with 1, and 9 is an end by
        // signal 9, which gives 128 + 9 = 137. With 0 there is nothing to pass on and a crash ends
        // with 194.
        unsigned long wait_status;  // of the VM process, when collected
        int status;
        const char* line;
    } cases[] = {
        {"normal exit", 0, false, 0, 0, "Virtual machine exited."},
        {"before the duration", 100, false, 0, 194, "VM Premature Shutdown Detected."},
        {"crash", 0, true, 0, 194, "VM Premature Shutdown Detected."},
        // An exit with 1 is the wait status 256, which cut to 8 bits would
        // read as success; a signal gives 128 and its number.
        {"crash with an exit status", 0, true, 1 << 8, 1, "VM Premature Shutdown Detected."},
        {"crash by a signal", 0, true, 9, 137, "VM Premature Shutdown Detected."},
        {"guest out of memory", 0, false, 0, 205,
         "ERROR: VM reports there is not enough memory to finish the task."},
    };
    for (const Case& c : cases) {
        ScriptedDriver s;
        s.vm->job_duration = c.job_duration;
        s.vm->exit_wait_status = c.wait_status;
        const bool oom = c.status == 205;
        s.vm->on_poll = [&](ScriptedVM& vm) {
            // The VM runs through two polls and changes at the third, so the loop is seen to
            // notice a stop in the middle of a run and not only at its start.
            if (vm.count("poll") != 3) return;
            if (oom) {
                vm.guest_oom = true;  // still online: the guest's job failed
                return;
            }
            vm.online = false;
            vm.crashed = c.crashed;
        };
        StderrCapture log;
        FakeClock clock;
        TASK_END end = supervise(s.d);
        std::string text = log.text();
        EXPECT_EQ(end.kind, TASK_END::FINISH) << c.name;
        EXPECT_EQ(end.status, c.status) << c.name;
        EXPECT_EQ(s.vm->count("cleanup"), 1) << c.name;
        EXPECT_TRUE(test_support::contains(text, c.line)) << c.name;
    }
}

// The offset delays the first checkpoint only: it comes at 600 + 250 = 850, the offset is then set
// to 0, and the second follows one interval later at 1450. A third would be due at 2050, after the
// task has ended at just over 1500.
TEST_F(DriverLoopTest, PeriodicCheckpointWaitsForTheIntervalAndTheOffset) {
    s_.vm->minimum_checkpoint_interval = 600;
    s_.d.checkpoint_offset = 250;
    s_.vm->job_duration = 1500;
    std::vector<double> taken;
    s_.vm->on_poll = [&](ScriptedVM& vm) {
        // The client permits a checkpoint at any time, as the timer thread
        // would once the checkpoint period has passed.
        ready_to_checkpoint = true;
        // A snapshot is noticed in a poll after it was made, when the driver has already stored
        // its time. The size of the list serves as the number of snapshots seen so far, so each is
        // added once.
        if (vm.count("snapshot") > static_cast<int>(taken.size())) {
            taken.push_back(s_.d.last_checkpoint_elapsed_time);
        }
    };
    run();
    EXPECT_EQ(taken, (std::vector<double>{850, 1450}));
    EXPECT_EQ(s_.d.checkpoint_offset, 0);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 1450);
}

// With an interval of 3 the snapshot is tried at 3 s and fails. The task is put off instead of
// failed, and the VM is powered off first. The number in the log is E_FAIL, 0x80004005, printed as
// a signed int.
TEST_F(DriverLoopTest, AFailedCheckpointSnapshotIsATemporaryExit) {
    s_.vm->minimum_checkpoint_interval = 3;
    s_.vm->snapshot_result = E_FAIL_CODE;
    s_.vm->on_poll = [](ScriptedVM&) { ready_to_checkpoint = true; };
    StderrCapture log;
    TASK_END end = run();
    EXPECT_TRUE(test_support::contains(
        log.text(),
        "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
        "(-2147467259)"));
    EXPECT_EQ(end.kind, TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(end.message, "VM job unmanageable, restarting later.");
    EXPECT_EQ(s_.vm->count("poweroff"), 1);
    EXPECT_EQ(s_.d.elapsed_time, 3);
}

// A skip is not an error: the run goes on, the old checkpoint file stays valid and the next try is
// near. After the success at 220 the next checkpoint would be due at 320, past the duration of
// 260, so there are four tries in all.
TEST_F(DriverLoopTest, ASkippedCheckpointKeepsTheFileAndIsTriedAgainSoon) {
    s_.vm->minimum_checkpoint_interval = 100;
    s_.vm->job_duration = 260;
    s_.vm->vm_cpu_time = 0;
    s_.vm->on_poll = [&](ScriptedVM& vm) {
        ready_to_checkpoint = true;
        vm.vm_cpu_time = s_.d.elapsed_time / 2;  // CPU time grows with the elapsed time
    };
    // The checkpoint due at 100 is taken; the one due at 200 is skipped
    // twice (the VM's state cannot be saved), then taken.
    struct Try {
        double elapsed;
        double file_elapsed, file_cpu;  // the checkpoint file's times before it
        int in_critical_section;        // the runtime's depth before it
    };
    std::vector<Try> tries;
    s_.vm->on_snapshot = [&](double elapsed) {
        // The file is read while the snapshot is being made, which shows its content before the
        // driver could update it. At the first try there is no file yet, so those values mean
        // nothing and the loop below passes over them.
        VBOX_CHECKPOINT cp;
        cp.parse();
        tries.push_back({elapsed, cp.elapsed_time, cp.cpu_time, in_critical_section});
        // The size already includes the try just added, so sizes 2 and 3 are the second and third
        // tries, at 200 and 210.
        return tries.size() == 2 || tries.size() == 3 ? VBOX_CHECKPOINT_SKIPPED : 0;
    };
    StderrCapture log;
    TASK_END end = run();
    EXPECT_EQ(end.kind, TASK_END::FINISH);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(s_.vm->count("poweroff"), 0);
    ASSERT_EQ(tries.size(), 4u);
    EXPECT_EQ(tries[0].elapsed, 100);
    // The skipped ones leave the file at the first checkpoint's times, and
    // each next try comes 10 s later, not a whole interval later.
    EXPECT_EQ(tries[1].elapsed, 200);
    EXPECT_EQ(tries[2].elapsed, 210);
    EXPECT_EQ(tries[3].elapsed, 220);
    for (size_t i = 0; i < tries.size(); ++i) {
        // A skip closed the critical section that asking for it opened.
        EXPECT_EQ(tries[i].in_critical_section, 1) << i;
        if (i == 0) continue;
        EXPECT_EQ(tries[i].file_elapsed, 100) << i;
        EXPECT_EQ(tries[i].file_cpu, tries[1].file_cpu) << i;
        // At 100 s the VM has used 50 s of CPU time, but the driver reads that value only now and
        // then, so the file may hold a little less and not more.
        EXPECT_LE(tries[i].file_cpu, 50) << i;
    }
    EXPECT_TRUE(test_support::contains(
        log.text(), "Checkpoint skipped; the last checkpoint (elapsed time 100 s) stays current."));
    // The next interval counts from the checkpoint that was taken.
    EXPECT_EQ(s_.d.last_checkpoint_elapsed_time, 220);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 220);
}

TEST_F(DriverLoopTest, AQuitWhoseSaveIsSkippedPowersOffAndKeepsTheFile) {
    s_.vm->enable_vm_savestate_usage = true;
    s_.vm->snapshot_result = VBOX_CHECKPOINT_SKIPPED;
    s_.d.elapsed_time = 40;
    s_.d.cpu_time = 7;
    // Gives the quit a checkpoint to preserve. By the time the order is seen the elapsed time has
    // reached 42, but no VM state was saved for that moment, so the file has to keep 30 and 5. A
    // file with the newer times would claim progress that the last saved state does not have.
    ASSERT_EQ(s_.d.checkpoint.update(30, 5), 0);  // the last checkpoint taken
    TASK_END end = run([](int pause) {
        if (pause == 2) tavro_status.quit_request = 1;
    });
    EXPECT_EQ(end.kind, TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(s_.vm->count("snapshot"), 1);
    EXPECT_EQ(s_.vm->count("stop"), 0);
    EXPECT_EQ(s_.vm->count("poweroff"), 1);
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 30);
    EXPECT_EQ(cp.cpu_time, 5);
}

// The VM is paused normally after the first pass; the lock is met when the suspension ends. The VM
// is then powered off and the task put off for later, so a session that is busy for a while does
// not cost the task.
TEST_F(DriverLoopTest, SessionLockOnResumeIsATemporaryExit) {
    s_.vm->resume_result = VBOX_E_INVALID_OBJECT_STATE_CODE;
    StderrCapture log;
    TASK_END end = run([](int pause) {
        if (pause == 1) tavro_status.suspended = 1;
        if (pause == 3) tavro_status.suspended = 0;
    });
    EXPECT_TRUE(test_support::contains(
        log.text(), "ERROR: VM task failed to resume, rescheduling task for a later time."));
    EXPECT_EQ(end.kind, TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(end.message, "VM job unmanageable, restarting later.");
    EXPECT_EQ(s_.vm->count("pause"), 1);
    EXPECT_EQ(s_.vm->count("poweroff"), 1);
}

// The same lock met one step earlier, at the pause itself. The loop must leave with a temporary
// exit rather than go on as if the VM had stopped running.
TEST_F(DriverLoopTest, SessionLockOnPauseIsATemporaryExit) {
    s_.vm->pause_result = VBOX_E_INVALID_OBJECT_STATE_CODE;
    StderrCapture log;
    TASK_END end = run([](int pause) {
        if (pause == 1) tavro_status.suspended = 1;
    });
    EXPECT_TRUE(test_support::contains(
        log.text(), "ERROR: VM task failed to pause, rescheduling task for a later time."));
    EXPECT_EQ(end.kind, TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(end.delay, 86400);
    EXPECT_EQ(end.message, "VM job unmanageable, restarting later.");
    EXPECT_EQ(s_.vm->count("poweroff"), 1);
}

// Starting at 7000 both reports are due at once. Status reports then follow 6000 s apart, at 7000
// and 13000, and trickles 3600 s apart, at 7000 and 10600; the next trickle would be due at 14200,
// after the end at just over 13500. These 6500 or so passes stay below the limit of 20000 in
// run().
TEST_F(DriverLoopTest, StatusReportsAndTricklesFollowTheElapsedTime) {
    // A restarted task already past both intervals reports in its first pass.
    s_.d.elapsed_time = 7000;
    s_.d.restored_cpu_time = s_.d.cpu_time = 12.5;
    s_.vm->job_duration = 13500;
    s_.d.settings.trickle_period = 3600;
    s_.d.init_data.global_preferences.daily_xfer_limit_mb = 100;
    std::vector<std::string> trickles;
    StderrCapture log;
    TASK_END end = run([&](int) {
        // Takes the file away as a client would. If it stayed, the same trickle would be read
        // again after each further pause.
        if (access("trickle_up.xml", F_OK) != 0) return;
        trickles.push_back(test_support::read_file("trickle_up.xml"));
        remove("trickle_up.xml");
    });
    const std::string text = log.text();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(s_.vm->count("status_reports"), 2);
    const char* lines[] = {
        "Status Report: Job Duration: '13500.000000'",
        "Status Report: Elapsed Time: '%s.000000'",
        "Status Report: CPU Time: '12.500000'",
        "Status Report: Network Bytes Sent (Total): '0.000000'",
        "Status Report: Network Bytes Received (Total): '0.000000'",
    };
    size_t at = 0;
    for (const char* elapsed : {"7000", "13000"}) {
        for (const char* line : lines) {
            char expected[128];
            // Only one of the lines has a place for the elapsed time. For the others the extra
            // argument is ignored, which C allows, so one call serves them all.
            snprintf(expected, sizeof expected, line, elapsed);
            // The search starts at the line found before, so the lines must come in this order,
            // and those of the 13000 report after those of the 7000 report.
            size_t found = text.find(expected, at);
            ASSERT_NE(found, std::string::npos) << expected << " after " << at << "\n" << text;
            at = found;
        }
    }
    EXPECT_EQ(trickles, (std::vector<std::string>{
                            "<variety>cpu_time</variety>\n<cpu_time>7000.000000</cpu_time>",
                            "<variety>cpu_time</variety>\n<cpu_time>10600.000000</cpu_time>",
                        }));
    // No transfer from a VM without network: the totals are never read.
    EXPECT_EQ(s_.vm->count("bytes sent"), 0);
}

// The time of the last periodic trickle belongs to the driver state that
// passes it in: another state starts from 0 again.
TEST_F(DriverLoopTest, TrickleTimeBelongsToTheDriverState) {
    double first = 0, second = 0;
    StderrCapture log;
    // Nothing was sent before, so 100 - 0 reaches the period of 60 and the time is stored in
    // first. The next call is 50 s later and sends nothing, while second still holds 0 and makes
    // the same elapsed time due. Two trickles are sent in all.
    check_trickle_period(100, 60, first);   // due
    check_trickle_period(150, 60, first);   // 50 s after the last: not yet
    check_trickle_period(150, 60, second);  // due for a state of its own
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, 150);
    const std::string text = log.text();
    int sent = 0;
    for (size_t at = text.find("Status Report: Trickle-Up Event."); at != std::string::npos;
         at = text.find("Status Report: Trickle-Up Event.", at + 1)) {
        sent++;
    }
    EXPECT_EQ(sent, 2) << text;
}

// The total is the time restored from the checkpoint plus what the VM reports, 3 + 5 = 8. It shows
// up from the tenth pass on, so the expected list holds nine times 3, and the resize fills it up
// to 20 entries with 8.
TEST_F(DriverLoopTest, CpuTimeIsReadEveryTenthPass) {
    s_.d.restored_cpu_time = 3;
    s_.d.cpu_time = 3;
    s_.vm->vm_cpu_time = 5;
    std::vector<double> seen;
    run([&](int pause) {
        seen.push_back(s_.d.cpu_time);
        if (pause == 20) tavro_status.abort_request = 1;
    });
    std::vector<double> expected(9, 3);
    expected.resize(20, 8);
    EXPECT_EQ(seen, expected);
}

// A wall clock set forward by 30 s during a pass is no run time: the pass
// is measured on the monotonic clock, so it still counts 1 s and sleeps.
TEST_F(DriverLoopTest, AWallClockSetForwardDuringAPassCountsNothingExtra) {
    // The clock jumps in the second pass. If the jump were counted, 30 s would pass the duration
    // of 5 at once; instead six passes of 1 s are needed, each with its full pause.
    s_.vm->job_duration = 5;
    s_.vm->on_poll = [](ScriptedVM& vm) {
        if (vm.count("poll") == 2) FakeClock::shift_wall_clock(30);
    };
    TASK_END end = run();
    EXPECT_EQ(end.kind, TASK_END::FINISH);
    EXPECT_EQ(s_.d.elapsed_time, 6);
    EXPECT_EQ(sleeps_, std::vector<double>(6, 1));
}

// The hypervisor is asked for the VM's state only when it can have changed:
// with a live VM process and nothing else going on, every 5th pass; each
// way the state can change is seen in the pass after it.
TEST_F(DriverLoopTest, TheVmIsQueriedWhenItsStateCanHaveChanged) {
    // Makes a process number that belongs to no running process: the child ends at once and
    // waitpid() collects it, so it does not linger as a zombie that would still count as existing.
    // The child leaves by _exit() so that it runs none of the test program's exit handlers and
    // does not write its buffered output twice.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    struct Row {
        const char* name;
        std::function<void(ScriptedVM&)> change;  // after the 7th pass
    } rows[] = {
        {"nothing", nullptr},
        {"the VM log changed", [](ScriptedVM& vm) { vm.log_changes = true; }},
        {"the VM process ended", [gone](ScriptedVM& vm) { vm.vm_pid = gone; }},
        {"an order of the client", [](ScriptedVM&) { note_client_order(); }},
        {"a preference change", [](ScriptedVM&) { tavro_status.reread_app_info = 1; }},
        {"the client suspends", [](ScriptedVM&) { tavro_status.suspended = 1; }},
    };
    for (const Row& row : rows) {
        ScriptedDriver s;
        s.vm->vm_pid = getpid();  // a process that is alive
        tavro_status.reread_app_info = 0;
        tavro_status.suspended = 0;
        std::vector<int> polled;  // pass numbers
        int pass = 1;
        s.vm->on_poll = [&](ScriptedVM&) { polled.push_back(pass); };
        FakeClock clock;
        FakeClock::on_sleep([&] {
            // The counter moves on during the pause, so a change made when it reaches 8 falls
            // between passes 7 and 8 and pass 8 is the first that can see it. Without a change the
            // next query would come in pass 11.
            ++pass;
            if (pass == 8 && row.change) row.change(*s.vm);
            if (pass == 13) tavro_status.abort_request = 1;
        });
        supervise(s.d);
        std::vector<int> expected = {1, 6, 11, 13};  // the abort is an order too
        // The query in pass 8 starts the count of five again, so pass 11 no longer asks. A dead
        // process is noticed anew in each pass, which gives a query every time, and a suspension
        // brings queries in two passes running, 8 and 9.
        if (row.change) expected = {1, 6, 8, 13};
        if (std::string(row.name) == "the VM process ended") {
            expected = {1, 6, 8, 9, 10, 11, 12, 13};  // until it is known alive again
        }
        if (std::string(row.name) == "the client suspends") expected = {1, 6, 8, 9, 13};
        EXPECT_EQ(polled, expected) << row.name;
        clear_status();
    }
}

// The pause between passes ends at once when the runtime records an order
// of the client, and that pass counts only what it lasted.
TEST_F(DriverLoopTest, AnOrderEndsThePauseAndThePassCountsWhatItLasted) {
    s_.vm->job_duration = 100;
    s_.vm->on_poll = [](ScriptedVM& vm) {
        if (vm.count("poll") == 3) {
            // Stands for work done in the pass, so the 0.25 in the recorded sleeps is this call
            // and not a pause of the loop. The order comes after it, while the pass is still under
            // way.
            tavro_sleep(0.25);
            note_client_order();
        }
        if (vm.count("poll") == 5) tavro_status.abort_request = 1;
    };
    run();
    // Passes 1 and 2 pause 1 s; pass 3 took 0.25 s and saw the order, so it
    // does not pause; pass 4 pauses again.
    EXPECT_EQ(sleeps_, (std::vector<double>{1, 1, 0.25, 1}));
    // The sum is 1 + 1 + 0.25 + 1. Pass 5 sees the abort and adds nothing.
    EXPECT_DOUBLE_EQ(s_.d.elapsed_time, 3.25);
}

// Under a daily transfer limit the VM's byte totals are read every 600th
// pass, and a change reaches the client, which takes one status message
// after each pass as a client polling once a second would.
TEST_F(DriverLoopTest, ByteTotalsAreQueriedEvery600PassesAndReachTheClient) {
    // Stands in for the memory shared with a client. The global handle points at these two local
    // objects, so it must be reset once the loop has ended and before they go out of scope.
    SHM_AREA area{};
    APP_CLIENT_SHM handle;
    handle.shm = &area;
    app_client_shm = &handle;
    s_.d.init_data.global_preferences.daily_xfer_limit_mb = 100;
    s_.vm->enable_network = true;
    s_.vm->vm_pid = 4321;
    s_.vm->bytes_sent_total = 1000;
    s_.vm->bytes_received_total = 2500;
    std::vector<std::string> byte_reports;
    std::vector<int> queries;  // the pauses after which a query had been made
    run([&](int pause) {
        char msg[MSG_CHANNEL_BUF_SIZE];
        // At most one message is taken after each pass, and status messages without byte totals
        // are dropped. The driver therefore has to keep its report until the channel has room for
        // it.
        if (area.status_out.get_msg(msg) && strstr(msg, "<bytes_sent>")) {
            byte_reports.push_back(msg);
        }
        // The VM's call count grows by one per query, so the pause number is noted once for each.
        // This gives the passes 600 and 1200.
        if (s_.vm->count("bytes sent") > static_cast<int>(queries.size())) queries.push_back(pause);
        // The next query: the sent total cannot be read, the received one
        // has not changed. Nothing new to report.
        if (pause == 600) s_.vm->bytes_sent_result = -1;
        if (pause == 1205) tavro_status.abort_request = 1;
    });
    app_client_shm = nullptr;
    EXPECT_EQ(queries, (std::vector<int>{600, 1200}));
    EXPECT_EQ(s_.vm->count("bytes received"), 2);
    EXPECT_EQ(s_.d.bytes_sent, 1000);
    EXPECT_EQ(s_.d.bytes_received, 2500);
    ASSERT_EQ(byte_reports.size(), 1u) << "the changed totals were not delivered";
    EXPECT_TRUE(test_support::contains(byte_reports[0],
                                       "<other_pid>4321</other_pid>\n"
                                       "<bytes_sent>1000.000000</bytes_sent>\n"
                                       "<bytes_received>2500.000000</bytes_received>"))
        << byte_reports[0];
    EXPECT_FALSE(s_.d.report_net_usage);
}

// A backend that implements only the controller interface, chosen by its
// row of the table, runs a whole task: the driver needs nothing of the
// VirtualBox controller, and says nothing in VirtualBox's words.
TEST(ThirdBackend, ARowAndTheInterfaceRunATask) {
    TempSlot slot("third_backend");
    ASSERT_TRUE(slot.ok());
    test_support::write_file(
        "vbox_job.xml",
        "<vbox_job>\n<hypervisor>bare</hypervisor>\n<os_name>Linux26</os_name>\n"
        "<memory_size_mb>256</memory_size_mb>\n"
        "<job_duration>3</job_duration>\n</vbox_job>\n");
    test_support::write_file("vm_image.vdi", "hang\n");
    clear_status();
    // The scope has to exist before the job file's hypervisor name is looked up, since "bare" is
    // known only while its row is in the table. It also records the controller that was made,
    // which the driver state owns, so the checks at the end run while d is still alive.
    BareBackendScope bare;
    FakeClock clock;
    FakeClock::on_sleep([] {
        if (FakeClock::pauses() > 2000) tavro_status.abort_request = 1;
    });
    StderrCapture log;
    DRIVER_STATE d;
    ASSERT_TRUE(parse_hypervisor_choice(read_hypervisor_element(), d.hypervisor));
    d.vm = make_controller(d.hypervisor);
    ASSERT_NE(bare.made, nullptr);
    // The same two phases, in the same order, as in corvane_main(). An end that is not NONE after
    // the first means the VM is not to be supervised. end_task() is left out because it would end
    // the test program.
    TASK_END end = prepare_and_launch(d);
    if (!end) end = supervise(d);
    const std::string text = log.text();
    clear_status();
    EXPECT_EQ(end.kind, TASK_END::FINISH) << text;
    EXPECT_EQ(end.status, 0) << text;
    const BareController& vm = *bare.made;
    EXPECT_EQ(vm.job_record.job_duration, 3);  // the job was read into the backend's own record
    EXPECT_EQ(vm.setup.master_name.compare(0, 6, "tavro_"), 0) << vm.setup.master_name;
    EXPECT_EQ(vm.setup.image_filename, "vm_image.vdi");
    EXPECT_EQ(vm.setup.cpu_count, "1");
    EXPECT_TRUE(static_cast<bool>(vm.while_waiting));
    // Checks only that each call was made at some point, not in which order or how often.
    for (const char* call : {"initialize", "run", "poll", "cpu limit", "cleanup"}) {
        EXPECT_NE(std::find(vm.calls.begin(), vm.calls.end(), call), vm.calls.end()) << call;
    }
    EXPECT_TRUE(test_support::contains(text, "Detected: Hypervisor Bare (bare)")) << text;
    EXPECT_TRUE(test_support::contains(text, "Detected: Bare hypervisor 1.0")) << text;
    EXPECT_FALSE(test_support::contains(text, "VirtualBox")) << text;
}

// Where the backend has no words of its own, the driver's notes name no
// hypervisor; the ends are those of VirtualBox's notes.
TEST(ThirdBackend, NotesInTheDriversWordsWhereTheBackendHasNone) {
    // Names the driver function that a case runs: the launch, the handling of a failed start or
    // the loop.
    enum Step { LAUNCH, START_FAILURE, LOOP };
    struct Case {
        const char* name;
        Step step;
        std::function<void(BareController&, DRIVER_STATE&)> setup;
        const char* note;  // in the log
        TASK_END::Kind kind;
        const char* reason;  // of a temporary exit
    } cases[] = {
        {"service with a window", LAUNCH,
         [](BareController&, DRIVER_STATE& d) {
             d.init_data.using_sandbox = true;
             // Together with the sandbox flag this describes a client installed as a service that
             // is asked to show a VM window, which is refused before the VM is started.
             d.init_data.vbox_window = true;
         },
         "NOTE: TAVRO cannot be installed as a service and run the hypervisor in headfull mode "
         "at the same time.",
         TASK_END::TEMPORARY_EXIT, "Incompatible configuration detected."},
        {"a version VirtualBox would refuse", LAUNCH,
         [](BareController& vm, DRIVER_STATE&) { vm.version = "Bare hypervisor 4.3.0"; },
         "Detected: Bare hypervisor 4.3.0", TASK_END::NONE, ""},
        {"processor without virtualisation", START_FAILURE,
         [](BareController& vm, DRIVER_STATE&) {
             vm.logged.insert(LOGGED_FAILURE::VM_EXTENSIONS_NOT_SUPPORTED);
         },
         "NOTE: The hypervisor has reported an improperly configured virtual machine.",
         TASK_END::FINISH, ""},
        {"virtualisation held by another", START_FAILURE,
         [](BareController& vm, DRIVER_STATE&) {
             vm.logged.insert(LOGGED_FAILURE::VM_EXTENSIONS_IN_USE);
         },
         "NOTE: The hypervisor reports that another hypervisor has locked the hardware "
         "acceleration",
         TASK_END::TEMPORARY_EXIT, "Forign VM Hypervisor locked hardware acceleration features."},
        {"host out of memory at the start", START_FAILURE,
         [](BareController& vm, DRIVER_STATE&) {
             vm.logged.insert(LOGGED_FAILURE::HOST_OUT_OF_MEMORY);
         },
         "NOTE: The hypervisor has failed to allocate enough memory to start the configured "
         "virtual machine.",
         TASK_END::TEMPORARY_EXIT,
         "VM Hypervisor was unable to allocate enough memory to start VM."},
        {"host out of memory while running", LOOP,
         [](BareController& vm, DRIVER_STATE&) {
             vm.logged.insert(LOGGED_FAILURE::HOST_OUT_OF_MEMORY);
         },
         "NOTE: The hypervisor has failed to allocate enough memory to continue.",
         TASK_END::TEMPORARY_EXIT, "VM Hypervisor was unable to allocate enough memory."},
    };
    for (const Case& c : cases) {
        TempSlot slot("third_backend_notes");
        ASSERT_TRUE(slot.ok());
        test_support::write_file("vbox_job.xml",
                                 "<vbox_job>\n<os_name>Linux26</os_name>\n"
                                 "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n");
        test_support::write_file("vm_image.vdi", "hang\n");
        clear_status();
        FakeClock clock;
        DRIVER_STATE d;
        auto bare = std::make_unique<BareController>();
        // The reference is taken before the pointer is moved into the driver state. Moving changes
        // the owner and not the object, so the reference stays good for as long as d keeps this
        // controller.
        BareController& vm = *bare;
        d.vm = std::move(bare);
        c.setup(vm, d);
        StderrCapture log;
        TASK_END end;
        switch (c.step) {
            case LAUNCH: end = prepare_and_launch(d); break;
            // The result 1 carries no special meaning of its own, so what the case put in the log
            // decides the outcome.
            case START_FAILURE: end = dispatch_start_failure(d, 1); break;
            case LOOP: end = supervise(d); break;  // the VM is not online: it stopped
        }
        const std::string text = log.text();
        EXPECT_EQ(end.kind, c.kind) << c.name << "\n" << text;
        // A reason is compared only for temporary exits; for the other ends the table leaves it
        // empty.
        if (c.kind == TASK_END::TEMPORARY_EXIT) {
            EXPECT_EQ(end.message, c.reason) << c.name;
        }
        EXPECT_TRUE(test_support::contains(text, c.note)) << c.name << "\n" << text;
        EXPECT_FALSE(test_support::contains(text, "VirtualBox")) << c.name << "\n" << text;
        EXPECT_FALSE(test_support::contains(text, "Incompatible version")) << c.name;
    }
}

}  // namespace
