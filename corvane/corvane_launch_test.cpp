// Preparation and launch against a scripted VM: the ends before any VM
// exists, the task already past its duration, the register-only run, and
// the VM that never comes online.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "corvane.h"
#include "fake_clock.h"
#include "md5.h"
#include "scripted_vm.h"
#include "test_support.h"
#include "util.h"
#include "vbox_common.h"

using test_support::FakeClock;
using test_support::ScriptedDriver;
using test_support::ScriptedVM;
using test_support::StderrCapture;
using test_support::TempSlot;

namespace {

// This job passes check_job() on its own: 256 MB lies within 4 to 2097152, and a job_duration
// above 0 keeps the warning about a job without an end away. The test of an expired task depends
// on the 100 being below the elapsed_time of its checkpoint.
const char kJob[] =
    "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
    "<job_duration>100</job_duration>\n</vbox_job>\n";

// Holds copies, because the ScriptedDriver and its VM are gone once launch() returns.
struct Launch {
    TASK_END end;
    std::string log;
    std::vector<std::string> calls;
};

// Prepares and launches with the slot's files as given, `setup` shaping the
// VM and the driver state first.
Launch launch(const std::function<void(ScriptedDriver&)>& setup = nullptr) {
    // Declared first, so the clock is in place before the driver is built and is destroyed after
    // it.
    FakeClock clock;
    ScriptedDriver s;
    // Runs before initialize() and the job are read, so values that preparation assigns itself do
    // not survive from here. read_checkpoint(), for example, overwrites pf_host_port and
    // rd_host_port with those of the checkpoint; a test that wants other ports must set them
    // later, from on_poll.
    if (setup) setup(s);
    StderrCapture capture;
    Launch result;
    result.end = prepare_and_launch(s.d);
    result.log = capture.text();
    result.calls = s.vm->calls;
    return result;
}

// Compares whole entries: "run" does not match "run(restore)", which is what a launch with a
// restored CPU time above 0 records.
bool called(const Launch& l, const std::string& call) {
    for (const std::string& c : l.calls) {
        if (c == call) return true;
    }
    return false;
}

// Each test gets a new slot, but the launches within one test share it. A checkpoint written by
// one launch is therefore read by the next, and a test that needs a first start again must delete
// vbox_checkpoint.xml itself.
class DriverLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works on files outside
        // a usable slot.
        ASSERT_TRUE(slot_.ok());
        test_support::write_file("vbox_job.xml", kJob);
        // The name is the one name_vm() gives when no vmimage number is set. check_job() asks only
        // for a regular, readable file and does not look at the contents.
        test_support::write_file("vm_image.vdi", "hang\n");
    }
    TempSlot slot_{"driver_launch"};
};

// Each case trips a different refusal of check_hypervisor(), in the order in which it makes them,
// so everything ahead of the tripped check has to pass.
TEST_F(DriverLaunchTest, EndsBeforeAnyVm) {
    struct Case {
        const char* name;
        std::function<void(ScriptedDriver&)> setup;
        const char* line;
        const char* reason;
        bool is_notice;
    } cases[] = {
        {"no hypervisor", [](ScriptedDriver& s) { s.vm->initialize_result = -108; },
         "Could not detect VM Hypervisor. Rescheduling execution for a later date.",
         "Detection of VM Hypervisor failed.", false},
        {"service with a window",
         [](ScriptedDriver& s) { s.d.init_data.using_sandbox = s.d.init_data.vbox_window = true; },
         "NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull mode at the "
         "same time.",
         "Incompatible configuration detected.", false},
        {"refused version",
         [](ScriptedDriver& s) {
             // The refused "4.2.18" is searched for anywhere in the version text, so the words
             // before it and the revision after it do not hide it.
             s.vm->version = "VirtualBox VboxManage Interface (Version: 4.2.18r88780)";
         },
         "Incompatible version of VirtualBox detected. Please upgrade to a later version.",
         "Incompatible version of VirtualBox detected; please upgrade.", true},
        {"no answer", [](ScriptedDriver& s) { s.vm->system_ready = false; },
         "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.",
         "Communication with VM Hypervisor failed.", false},
    };
    for (const Case& c : cases) {
        Launch l = launch(c.setup);
        EXPECT_EQ(l.end.kind, TASK_END::TEMPORARY_EXIT) << c.name;
        // Written as a number so that a change of DRIVER_TEMPORARY_EXIT_DELAY, which all four
        // refusals pass on, shows up here.
        EXPECT_EQ(l.end.delay, 86400) << c.name;
        EXPECT_EQ(l.end.message, c.reason) << c.name;
        EXPECT_EQ(l.end.is_notice, c.is_notice) << c.name;
        EXPECT_TRUE(test_support::contains(l.log, c.line)) << c.name << "\n" << l.log;
        EXPECT_FALSE(called(l, "run")) << c.name;
    }
    // A version that merely contains no refused text is accepted.
    Launch ok = launch([](ScriptedDriver& s) {
        // 4.3.12 shares "4.3." with the refused 4.3.0 but contains none of the three refused
        // texts.
        s.vm->version = "VirtualBox VboxManage Interface (Version: 4.3.12r93733)";
        s.vm->initialize_result = 0;
    });
    // An end that tests false means "go on": the launch got through every phase, including the
    // wait for the VM and the first checkpoint.
    EXPECT_FALSE(ok.end) << ok.log;
}

TEST_F(DriverLaunchTest, BrokenJobFileFinishesWithItsCode) {
    // The text stops inside <os_name>, so the root element has no end tag. read_job() makes the
    // parser's code the task's status, which sets this case apart from the missing file below.
    test_support::write_file("vbox_job.xml", "<vbox_job>\n<os_name>x");
    Launch broken = launch();
    EXPECT_EQ(broken.end.kind, TASK_END::FINISH);
    EXPECT_EQ(broken.end.status, -112);
    EXPECT_TRUE(test_support::contains(broken.log, "ERROR: Cannot parse job file: -112"));
    ASSERT_EQ(unlink("vbox_job.xml"), 0);
    Launch missing = launch();
    EXPECT_EQ(missing.end.status, -108);
    EXPECT_TRUE(test_support::contains(missing.log, "ERROR: Cannot parse job file: -108"));
    EXPECT_FALSE(called(missing, "run"));
}

// Mistakes of the job that would otherwise surface in the middle of the
// VM's creation: each ends the task as a job error with one line naming
// the element or file, before anything is asked of the hypervisor.
TEST_F(DriverLaunchTest, JobMistakesEndBeforeTheVmIsMade) {
    // check_job() looks at the memory size before the disks and the shared names, so a case about
    // either of those needs a valid size to get that far.
    const std::string memory = "<memory_size_mb>256</memory_size_mb>\n";
    // The first mistake found ends the task, so each job holds just one. For the sizes, 2 is below
    // the least of 4, and 3000000 is above 2097152 yet under 1e9, so it is printed in full and not
    // as 3e+06. "256MB" is reported like an absent element because the size is then 0. With
    // isocontextualization the ISO, and the cache disk if enabled, are checked in place of
    // vm_image.vdi.
    const struct {
        const char* name;
        std::string job;  // the inside of vbox_job
        // Runs after the loop has put the slot's files back; nullptr leaves it empty and it is
        // skipped.
        std::function<void()> slot;
        const char* line;  // part of the ERROR line
    } cases[] = {
        {"no memory", "<job_duration>60</job_duration>", nullptr,
         "ERROR: vbox_job.xml: no memory size is given; set <memory_size_mb> (or "
         "--memory_size_mb) to 4 to 2097152 MB."},
        {"memory with a unit", "<memory_size_mb>256MB</memory_size_mb>", nullptr,
         "no memory size is given"},
        {"too little memory", "<memory_size_mb>2</memory_size_mb>", nullptr,
         "the memory size is 2 MB"},
        {"too much memory", "<memory_size_mb>3000000</memory_size_mb>", nullptr,
         "the memory size is 3000000 MB"},
        {"no disk image", memory, [] { unlink("vm_image.vdi"); },
         "ERROR: The disk image vm_image.vdi cannot be read in the slot (No such file or "
         "directory); ship it with the task"},
        {"disk image is a folder", memory,
         [] {
             // mkdir() needs the name to be free. The folder then passes stat() but not S_ISREG,
             // so the reason is the driver's own text and not one from strerror().
             unlink("vm_image.vdi");
             mkdir("vm_image.vdi", 0755);
         },
         "The disk image vm_image.vdi cannot be read in the slot (not a regular file)"},
        {"ISO missing", memory + "<enable_isocontextualization/>", nullptr,
         "The disk image vm_isocontext.iso cannot be read"},
        {"cache disk missing", memory + "<enable_isocontextualization/><enable_cache_disk/>",
         [] { test_support::write_file("vm_isocontext.iso", "iso"); },
         "The disk image vm_cache.vdi cannot be read"},
        {"trickle outside shared", memory + "<trickle_trigger_file>../note</trickle_trigger_file>",
         nullptr,
         "ERROR: vbox_job.xml: <trickle_trigger_file> '../note' leaves the shared directory; give "
         "a name relative to shared/ without '..'."},
        {"absolute completion file",
         memory + "<completion_trigger_file>/etc/passwd</completion_trigger_file>", nullptr,
         "<completion_trigger_file> '/etc/passwd' leaves the shared directory"},
        {"copy out of the slot", memory + "<copy_to_shared>in/../../x</copy_to_shared>", nullptr,
         "<copy_to_shared> 'in/../../x' leaves the shared directory"},
        {"upload outside shared",
         memory + "<intermediate_upload_file>..</intermediate_upload_file>", nullptr,
         "<intermediate_upload_file> '..' leaves the shared directory"},
        {"progress outside shared",
         memory + "<fraction_done_filename>a/../../p</fraction_done_filename>", nullptr,
         "<fraction_done_filename> 'a/../../p' leaves the shared directory"},
    };
    for (const auto& c : cases) {
        test_support::write_file("vbox_job.xml", "<vbox_job>\n" + c.job + "\n</vbox_job>\n");
        // The folder left by the "disk image is a folder" case has to go before a file of that
        // name can be written. For a regular file rmdir() just fails, which does no harm.
        rmdir("vm_image.vdi");
        // The cache disk case writes an ISO so that check_job() gets past it to vm_cache.vdi;
        // later cases should not inherit it.
        unlink("vm_isocontext.iso");
        test_support::write_file("vm_image.vdi", "hang\n");
        if (c.slot) c.slot();
        Launch l = launch();
        EXPECT_EQ(l.end.kind, TASK_END::FINISH) << c.name;
        EXPECT_EQ(l.end.status, -112) << c.name;
        EXPECT_TRUE(test_support::contains(l.log, c.line)) << c.name << "\n" << l.log;
        // The reason given to because() reaches the summary line, and its prefix marks the mistake
        // as the job's.
        EXPECT_TRUE(test_support::contains(summary_line(l.end), "job error: ")) << c.name;
        EXPECT_FALSE(called(l, "run")) << c.name;
        EXPECT_FALSE(test_support::contains(l.log, "Successfully copied")) << c.name;
    }
    rmdir("vm_image.vdi");
}

// A job that nothing can end but the guest powering off is only warned of.
TEST_F(DriverLaunchTest, JobWithoutAWayToEndIsWarnedOf) {
    // The second job misspells the element as completion_trigger_fle. That is no parse error;
    // completion_trigger_file just stays empty, and the warning is what tells the job's author.
    // The third job also enables the shared directory, without which the guest could not write the
    // trigger file.
    const struct {
        const char* job;
        bool warned;
    } cases[] = {
        {"<memory_size_mb>256</memory_size_mb>", true},
        {"<memory_size_mb>256</memory_size_mb><completion_trigger_fle>done"
         "</completion_trigger_fle>",
         true},
        {"<memory_size_mb>256</memory_size_mb><completion_trigger_file>done"
         "</completion_trigger_file><enable_shared_directory/>",
         false},
        {"<memory_size_mb>256</memory_size_mb><job_duration>60</job_duration>", false},
    };
    for (const auto& c : cases) {
        test_support::write_file("vbox_job.xml",
                                 std::string("<vbox_job>\n") + c.job + "\n</vbox_job>\n");
        Launch l = launch();
        // The warning does not stop the launch. The checkpoint it leaves has an elapsed_time of 0,
        // so the last job, with its duration of 60, is not taken for expired.
        EXPECT_FALSE(l.end) << c.job << "\n" << l.log;
        EXPECT_EQ(test_support::contains(l.log, "WARNING: vbox_job.xml: neither <job_duration> nor "
                                                "<completion_trigger_file> is given; the task "
                                                "ends only when the guest powers the VM off."),
                  c.warned)
            << c.job << "\n" << l.log;
    }
}

// A slot that takes no new file ends the task with the system's reason.
TEST_F(DriverLaunchTest, UnwritableSlotIsAJobError) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    // Without write permission on the folder, creating the check file fails, while the job file in
    // it can still be read, so the launch gets as far as check_job().
    ASSERT_EQ(chmod(".", 0555), 0);
    Launch l = launch();
    // Restored right after the launch, since files cannot be removed from a folder without write
    // permission.
    chmod(".", 0755);
    EXPECT_EQ(l.end.status, -112);
    EXPECT_TRUE(test_support::contains(l.log, "is not writable (Permission denied)")) << l.log;
    EXPECT_FALSE(called(l, "run"));
}

TEST_F(DriverLaunchTest, TaskPastItsDurationEndsWith197AndRemovesItsVm) {
    // 150 is past the job_duration of 100, so read_checkpoint() ends the task before run() is
    // reached.
    test_support::write_file("vbox_checkpoint.xml",
                             "<vbox_checkpoint>\n<elapsed_time>150</elapsed_time>\n"
                             "<cpu_time>80</cpu_time>\n</vbox_checkpoint>\n");
    // 0 means the VM is registered; a nonzero code means it is not. The expired path does not
    // update the checkpoint, so both rounds read the same times.
    for (int registered : {0, -161}) {
        Launch l = launch([&](ScriptedDriver& s) { s.vm->registered_result = registered; });
        EXPECT_EQ(l.end.kind, TASK_END::PLAIN_EXIT) << registered;
        EXPECT_EQ(l.end.status, 197) << registered;
        EXPECT_EQ(called(l, "cleanup"), registered == 0) << registered;
        EXPECT_FALSE(called(l, "run")) << registered;
    }
}

TEST_F(DriverLaunchTest, RegisterOnlyLeavesTheVmAndFinishesWithZero) {
    Launch l = launch([](ScriptedDriver& s) {
        s.vm->register_only = true;
        // run() returns the same -108 in both launches of this test. Here the VM is found
        // registered, which makes it the expected end of a register-only run and not a failure.
        s.vm->run_result = -108;
        s.vm->registered_result = 0;
    });
    EXPECT_EQ(l.end.kind, TASK_END::FINISH);
    EXPECT_EQ(l.end.status, 0);
    EXPECT_FALSE(called(l, "cleanup"));
    // Registration itself failed: the usual dispatch, cleanup and all.
    Launch failed = launch([](ScriptedDriver& s) {
        s.vm->register_only = true;
        s.vm->run_result = -108;
    });
    // The failure dispatch passes run()'s own code on as the status, after cleanup() has removed
    // what the attempt left.
    EXPECT_EQ(failed.end.status, -108);
    EXPECT_TRUE(called(failed, "cleanup"));
}

// A VM registered in a slot without a checkpoint file was never made whole
// (an earlier run was stopped while creating it): it is removed, its media
// kept, before the start creates it anew. With a checkpoint it is the
// task's own and is used as it is. A register-only run leaves a checkpoint,
// so that the next run keeps its VM.
TEST_F(DriverLaunchTest, VmRegisteredBeforeAnyCheckpointIsCreatedAnew) {
    // Has to match what name_vm() builds, including its choice by tavro_is_standalone(), or the
    // definition written below would belong to another VM.
    const std::string name = tavro_is_standalone()
                                 ? std::string("tavro_standalone")
                                 : "tavro_" + md5_string(std::string("wu_5_0")).substr(0, 16);
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    // With this definition in the slot remove_unfinished_vm() goes on to ask is_registered();
    // without it, it returns at once and the VM would not be removed.
    test_support::write_file(name + "/" + name + ".vbox", "<VirtualBox/>\n");
    auto registered = [](ScriptedDriver& s) {
        safe_strcpy(s.d.init_data.result_name, "wu_5_0");
        s.vm->registered_result = 0;
        // Puts the VM online at every poll, so the wait ends early whatever the poweroff() before
        // it left behind.
        s.vm->on_poll = [](ScriptedVM& vm) { vm.online = true; };
    };
    Launch fresh = launch(registered);
    ASSERT_FALSE(fresh.end) << fresh.log;
    // If "run" was never called, find() gives the end and the whole list is compared, which then
    // fails too. The exact order matters: the VM is polled and powered off before it is
    // deregistered.
    std::vector<std::string> before_run(
        fresh.calls.begin(),
        std::find(fresh.calls.begin(), fresh.calls.end(), std::string("run")));
    EXPECT_EQ(before_run, (std::vector<std::string>{"initialize", "is_registered", "poll",
                                                    "poweroff", "deregister(keep media)"}))
        << fresh.log;
    EXPECT_TRUE(test_support::contains(
        fresh.log, "NOTE: VM was registered before it was ever started; it is created anew."));

    // The launch wrote the checkpoint: the next start keeps the VM.
    Launch again = launch(registered);
    // With vbox_checkpoint.xml present remove_unfinished_vm() returns before it asks the
    // hypervisor anything.
    EXPECT_FALSE(called(again, "deregister(keep media)")) << again.log;
    EXPECT_TRUE(called(again, "run")) << again.log;

    // Makes the slot look like a first start again, so that the checkpoint found below can only
    // come from the register-only run.
    ASSERT_EQ(unlink("vbox_checkpoint.xml"), 0);
    Launch only = launch([&](ScriptedDriver& s) {
        registered(s);
        s.vm->register_only = true;
        s.vm->run_result = -108;
    });
    EXPECT_EQ(only.end.status, 0) << only.log;
    EXPECT_EQ(access("vbox_checkpoint.xml", F_OK), 0) << only.log;
    Launch after = launch(registered);
    EXPECT_FALSE(called(after, "deregister(keep media)")) << after.log;
}

TEST_F(DriverLaunchTest, VmNotOnlineWithinFiveMinutes) {
    Launch l = launch([](ScriptedDriver& s) { s.vm->online = false; });
    EXPECT_EQ(l.end.kind, TASK_END::TEMPORARY_EXIT);
    EXPECT_EQ(l.end.message, "VM Hypervisor failed to enter an online state in a timely fashion.");
    EXPECT_TRUE(test_support::contains(
        l.log, "NOTE: VM failed to enter an online state within the timeout period."));
    EXPECT_TRUE(called(l, "poweroff"));
    EXPECT_TRUE(called(l, "dump(logs)"));
    // About one poll a second for the five minutes, and one more after.
    int polls = 0;
    for (const std::string& c : l.calls) polls += c == "poll";
    // The loop polls at seconds 0 to 299, which makes 300, and poll(true) after it makes 301. The
    // bounds leave one poll of slack either way.
    EXPECT_GE(polls, 300);
    EXPECT_LE(polls, 302);
}

// The wall clock set while the VM boots neither stretches the wait nor cuts
// it short.
TEST_F(DriverLaunchTest, OnlineWaitIgnoresWallClockSteps) {
    struct Case {
        const char* name;
        double step;       // seconds the wall clock is set at the third poll
        int online_at;     // poll that finds the VM online; 0: never
        bool gives_up;
    } cases[] = {
        {"set back, never online", -3600, 0, true},
        {"set forward, online at poll 30", 3600, 30, false},
    };
    for (const Case& c : cases) {
        int polls = 0;
        Launch l = launch([&](ScriptedDriver& s) {
            s.vm->online = false;
            s.vm->on_poll = [&](ScriptedVM& vm) {
                // Steps the clock once, in the middle of the wait. A deadline on the wall clock
                // would take about 3900 polls after the step back, and would give up at the third
                // poll after the step forward, long before the VM is online at poll 30.
                if (++polls == 3) FakeClock::shift_wall_clock(c.step);
                if (c.online_at && polls >= c.online_at) vm.online = true;
            };
        });
        EXPECT_EQ(l.end.kind, c.gives_up ? TASK_END::TEMPORARY_EXIT : TASK_END::NONE)
            << c.name << "\n" << l.log;
        EXPECT_EQ(called(l, "poweroff"), c.gives_up) << c.name;
        EXPECT_LE(polls, 302) << c.name;
    }
    // A launch that succeeds sets this global to 1; it is cleared so that the request does not
    // carry over into other tests.
    tavro_status.reread_app_info = 0;
}

// Host ports that a creation picked survive a temporary exit with the VM
// kept, so that the next run announces them; a VM removed keeps none.
TEST_F(DriverLaunchTest, TemporaryEndsKeepTheNewVmsPorts) {
    // A nonzero result is handed straight to dispatch_start_failure(). The timeout is no start
    // failure and ends inside wait_until_online(), so it takes a whole launch.
    struct Case {
        const char* name;
        int result;  // 0: the VM never comes online
        bool kept;
    } cases[] = {
        {"session lock", VBOX_E_INVALID_OBJECT_STATE_CODE, true},
        {"quit before the start", -1000, true},
        {"not online", 0, true},
        {"creation stopped halfway", -178, false},
    };
    for (const Case& c : cases) {
        // A checkpoint left by the case before would let parse() succeed for the last case, which
        // must write none.
        unlink("vbox_checkpoint.xml");
        unlink("vbox_webapi.xml");
        // What creation gives a first run's VM.
        auto create = [](ScriptedVM& vm) {
            vm.pf_host_port = 8123;
            vm.rd_host_port = 5901;
        };
        TASK_END end;
        if (c.result) {
            // This path does not go through launch(), and temporary_start_failure() sleeps, so it
            // needs a fake clock of its own.
            FakeClock clock;
            ScriptedDriver s;
            create(*s.vm);
            end = dispatch_start_failure(s.d, c.result);
        } else {
            end = launch([&](ScriptedDriver& s) {
                      s.vm->online = false;
                      // The ports are set during a poll because read_checkpoint() has by then
                      // already replaced them with the checkpoint's, which are 0 here.
                      s.vm->on_poll = create;
                  }).end;
        }
        EXPECT_EQ(end.kind, TASK_END::TEMPORARY_EXIT) << c.name;
        VBOX_CHECKPOINT cp;
        // A halfway creation passes vm_kept as false, so keep_vm_ports() is not called and there
        // is no file to parse.
        EXPECT_EQ(cp.parse(), c.kept ? 0 : -108) << c.name;
        EXPECT_EQ(cp.webapi_port, c.kept ? 8123 : 0) << c.name;
        EXPECT_EQ(cp.remote_desktop_port, c.kept ? 5901 : 0) << c.name;
        // Saving the ports must not credit the task with time: the checkpoint gets the driver's
        // own values, still 0 on a first run.
        EXPECT_EQ(cp.elapsed_time, 0) << c.name;
        EXPECT_EQ(cp.cpu_time, 0) << c.name;
    }
}

TEST_F(DriverLaunchTest, OnlineVmIsAnnouncedAndCheckpointed) {
    // The elapsed 40 is below the duration of 100, so the task goes on, and a CPU time above 0
    // makes launch() ask run() for a restore. The port comes from this file alone, as the scripted
    // creation picks none.
    test_support::write_file("vbox_checkpoint.xml",
                             "<vbox_checkpoint>\n<elapsed_time>40</elapsed_time>\n"
                             "<cpu_time>12.5</cpu_time>\n<webapi_port>8123</webapi_port>\n"
                             "</vbox_checkpoint>\n");
    // Counts down through 1 and 0 to -1, so the first two polls still find the VM restoring and
    // the third ends the wait.
    int restoring_polls = 2;
    Launch l = launch([&](ScriptedDriver& s) {
        // Online but still restoring for two polls: waited for.
        s.vm->restoring = true;
        s.vm->on_poll = [&](ScriptedVM& vm) {
            if (--restoring_polls < 0) vm.restoring = false;
        };
    });
    EXPECT_FALSE(l.end) << l.log;
    EXPECT_TRUE(called(l, "run(restore)"));
    EXPECT_TRUE(test_support::contains(l.log, "Detected: Web Application Enabled (http://localhost:8123)"));
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.parse(), 0);
    // The launch writes the checkpoint again with the times it restored, so a start by itself
    // neither loses nor adds progress.
    EXPECT_EQ(cp.elapsed_time, 40);
    EXPECT_EQ(cp.cpu_time, 12.5);
    EXPECT_EQ(cp.webapi_port, 8123);
    // launch() sets this as its last step, so that the first pass of the loop applies the client's
    // current preferences.
    EXPECT_EQ(tavro_status.reread_app_info, 1);
    tavro_status.reread_app_info = 0;
}

}  // namespace
