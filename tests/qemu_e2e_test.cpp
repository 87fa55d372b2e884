// The wrapper end to end on a real VM under QEMU: the client simulator runs
// corvane, which boots the test guest of tests/guest (a kernel and a
// busybox initramfs playing the guest script) with QEMU, under TCG unless
// KVM works. Each test builds its own boot disk from its guest script.
// Skipped, with the reason, where QEMU or the test guest is not available.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane_e2e_harness.h"
#include "error_numbers.h"
#include "qemu_guest.h"

using corvane_e2e::Args;
using corvane_e2e::contains;
using corvane_e2e::element_value;
using corvane_e2e::field_value;
using corvane_e2e::Outcome;
using corvane_e2e::read_if_present;
using corvane_e2e::Task;
using corvane_e2e::TaskSetup;

namespace {

const char* const DEFAULT_VM = "tavro_2cff9d4424390fdc";

std::string finished(int status) {
    return "exit_status=" + std::to_string(status & 0xff) +
           " runs=1 outcome=finished status=" + std::to_string(status) + " message=\"\"";
}
const std::string TEMPORARY_QUIT =
    "exit_status=0 runs=1 outcome=temporary_exit delay=86400 "
    "reason=\"\"";

using QemuReaper = qemu_guest::Reaper;
using qemu_guest::runs;

#define SKIP_WITHOUT_QEMU()                                                        \
    do {                                                                           \
        if (!qemu_guest::missing().empty()) GTEST_SKIP() << qemu_guest::missing(); \
    } while (0)

// The boot disk of the test guest that plays `script`, as a VDI image:
// the slot's image is named vm_image.vdi, and its header must agree.
std::string guest_disk(const Task& task, const std::string& script) {
    std::string disk = qemu_guest::boot_disk(task, script);
    EXPECT_FALSE(disk.empty()) << "make-image.sh failed";
    return disk;
}

TaskSetup qemu_setup(const Task& task, const std::string& extra, const std::string& script) {
    TaskSetup s;
    s.job =
        "<vbox_job>\n"
        "    <hypervisor>qemu</hypervisor>\n"
        "    <memory_size_mb>128</memory_size_mb>\n"
        "    <enable_shared_directory/>\n"
        "    <completion_trigger_file>completed</completion_trigger_file>\n" +
        extra + "</vbox_job>\n";
    s.guest = guest_disk(task, script);
    // The VBoxManage simulator stays off PATH: only QEMU drives this task.
    s.hypervisor_on_path = false;
    s.qemu = true;
    s.timeout = 150;
    return s;
}

// Numbers the guest writes into shared/tick, one a second.
std::string ticking(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += "write tick " + std::to_string(i) + "\nsleep 1\n";
    return s;
}

bool wait_for(const std::function<bool()>& condition, double seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (condition()) return true;
        usleep(100000);
    }
    return condition();
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Nothing of corvane's is left: no QEMU process, no VM folder (definition,
// disk copy, socket, pid file), no floppy image.
void expect_nothing_left(const Task& task, const Outcome& o) {
    EXPECT_TRUE(corvane_e2e::processes_gone(o.vm_pids(), 10)) << o.dump();
    struct stat st;
    EXPECT_NE(stat(task.slot(DEFAULT_VM).c_str(), &st), 0) << o.dump();
    EXPECT_NE(stat(task.slot("vm_floppy_0.img").c_str(), &st), 0) << o.dump();
    EXPECT_EQ(stat(task.slot("vm_image.vdi").c_str(), &st), 0) << "the project's image went";
}

}  // namespace

TEST(QemuE2E, TaskRunsToItsCompletionWithProgressFloppyAndGuestLog) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu completion");
    QemuReaper reaper(task);
    TaskSetup s = qemu_setup(task,
                             "    <enable_floppyio/>\n"
                             "    <fraction_done_filename>progress</fraction_done_filename>\n",
                             "log hello from the guest\n"
                             "write progress 0.5\n"
                             "sleep 4\n"
                             "floppy floppy.txt\n"
                             "sleep 2\n"
                             "write completed 0\\n\n"
                             "hang\n");
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_TRUE(o.logged("Detected: Hypervisor QEMU (qemu)")) << o.dump();
    EXPECT_TRUE(contains(o.stderr_txt, "Detected: QEMU ")) << o.dump();
    EXPECT_TRUE(o.logged("Guest Log: hello from the guest")) << o.dump();
    bool half = false;
    for (const std::string& line : o.status_lines())
        half |= field_value(line, "fraction_done") == 0.5;
    EXPECT_TRUE(half) << o.dump();
    // The guest read the init data that the wrapper put on the floppy.
    const std::string init_data = read_if_present(task.slot("init_data.xml"));
    ASSERT_GT(init_data.size(), 100u);
    EXPECT_TRUE(contains(read_if_present(task.slot("shared/floppy.txt")), init_data.substr(0, 100)))
        << o.dump();
    const std::string trace = read_if_present(task.slot("vbox_trace.txt"));
    EXPECT_TRUE(contains(trace, "qemu-system-x86_64 -name " + std::string(DEFAULT_VM)));
    EXPECT_TRUE(contains(trace, "mount_tag=shared"));
    expect_nothing_left(task, o);
}

TEST(QemuE2E, SuspendHoldsTheGuestStill) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu suspend");
    QemuReaper reaper(task);
    // The task ends by the guest's completion file, after its 24th tick:
    // a boot that takes half a minute on a loaded machine moves nothing.
    TaskSetup s = qemu_setup(task, "", ticking(1, 24) + "write completed 0\\n\n");
    // Counted from the booted guest's first tick, however long the boot took.
    s.sim = {"--at", "4:suspend", "--at", "12:resume", "--at-origin", "shared/tick"};
    task.start(s);
    const std::string trace = task.slot("vbox_trace.txt");
    ASSERT_TRUE(
        wait_for([&] { return contains(read_if_present(trace), "{\"execute\":\"stop\"}"); }, 90));
    usleep(500000);
    const std::string before = read_if_present(task.slot("shared/tick"));
    usleep(3000000);
    EXPECT_EQ(read_if_present(task.slot("shared/tick")), before);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_EQ(count_of(read_if_present(trace), "{\"execute\":\"cont\"}"), 1) << o.dump();
    // The guest counted on after the resume.
    EXPECT_GT(atoi(read_if_present(task.slot("shared/tick")).c_str()), atoi(before.c_str()));
    expect_nothing_left(task, o);
}

// A periodic checkpoint, the wrapper killed, and a new start that goes on
// from the checkpoint's snapshot: the guest is not booted again.
TEST(QemuE2E, KilledWrapperRestartsFromTheCheckpointWithoutReboot) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu kill and restart");
    QemuReaper reaper(task);
    TaskSetup s =
        qemu_setup(task, "    <minimum_checkpoint_interval>9</minimum_checkpoint_interval>\n",
                   "log booted\n" + ticking(1, 30) + "write completed 0\\n\n");
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
    // The kill comes 11 s after the booted guest's first tick (the boot
    // takes about 6 s under TCG, much longer on a loaded machine), so that
    // a checkpoint every 9 s has taken one of the booted guest by then.
    s.sim = {"--checkpoint-period", "1", "--at", "11:kill", "--at-origin", "shared/tick"};
    task.start(s);
    Outcome first = task.wait();
    EXPECT_NE(first.verdict(), finished(0)) << first.dump();
    ASSERT_TRUE(contains(first.stderr_txt, "Checkpoint completed.")) << first.dump();
    const double elapsed = element_value(first.checkpoint, "elapsed_time");
    EXPECT_GE(elapsed, 9) << first.checkpoint;
    ASSERT_TRUE(contains(first.stderr_txt, "Guest Log: booted")) << first.dump();

    s.sim = {"--checkpoint-period", "1"};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_TRUE(contains(o.stderr_txt, "Loading the VM state of snapshot 'tavro_")) << o.dump();
    EXPECT_EQ(count_of(o.stderr_txt, "Guest Log: booted"), 1) << o.dump();
    expect_nothing_left(task, o);
}

// A quit saves the VM's state; the next start goes on from it.
TEST(QemuE2E, QuitWithSavedStateThenResume) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu quit and resume");
    QemuReaper reaper(task);
    TaskSetup s = qemu_setup(task, "    <enable_vm_savestate_usage/>\n",
                             "log booted\n" + ticking(1, 16) + "write completed 0\\n\n");
    // The quit comes 6 s after the booted guest's first tick, however long
    // the boot took.
    s.sim = {"--at", "6:quit", "--at-origin", "shared/tick"};
    task.start(s);
    Outcome first = task.wait();
    ASSERT_EQ(first.verdict(), TEMPORARY_QUIT) << first.dump();
    EXPECT_TRUE(corvane_e2e::processes_gone(first.vm_pids(), 10)) << first.dump();
    const int tick_at_quit = atoi(read_if_present(task.slot("shared/tick")).c_str());

    s.sim = {};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_TRUE(contains(o.stderr_txt, "Loading the VM state of snapshot 'tavro_")) << o.dump();
    EXPECT_EQ(count_of(o.stderr_txt, "Guest Log: booted"), 1) << o.dump();
    EXPECT_GT(atoi(read_if_present(task.slot("shared/tick")).c_str()), tick_at_quit);
    expect_nothing_left(task, o);
}

// A kernel panic in the guest is a crash: the task ends as a premature
// shutdown, and the VM is removed.
TEST(QemuE2E, GuestPanicIsACrash) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu guest panic");
    QemuReaper reaper(task);
    TaskSetup s = qemu_setup(task, "", "sleep 2\nguru\n");
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(194)) << o.dump();
    EXPECT_TRUE(o.logged("VM state change detected. (old = 'running', new = 'guest-panicked')"))
        << o.dump();
    EXPECT_TRUE(o.logged("VM Premature Shutdown Detected.")) << o.dump();
    expect_nothing_left(task, o);
}

TEST(QemuE2E, AbortLeavesNothing) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu abort");
    QemuReaper reaper(task);
    TaskSetup s = qemu_setup(task, "    <enable_floppyio/>\n", ticking(1, 200));
    s.sim = {"--at", "4:abort"};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(194)) << o.dump();
    expect_nothing_left(task, o);
}

// A short crash-restart campaign: in each trial the wrapper is killed with
// SIGKILL at a moment drawn from the seed (during the start, a checkpoint or
// plain running) and started again on the same slot until the task is
// done. The checkpoint never goes back, the task finishes with 0 and
// nothing is left. The trials run at the same time.
TEST(QemuE2E, CrashRestartCampaign) {
    SKIP_WITHOUT_QEMU();
    constexpr int TRIALS = 3;
    constexpr unsigned SEED = 7;
    struct Trial {
        std::unique_ptr<Task> task;
        std::unique_ptr<QemuReaper> reaper;
        TaskSetup setup;
        std::vector<int> kills;  // seconds after the VM is online, one per run
        double last_elapsed = 0;
        int runs = 0;
    };
    std::vector<Trial> trials(TRIALS);
    unsigned state = SEED;
    auto draw = [&state](int low, int high) {
        state = state * 1103515245u + 12345u;
        return low + static_cast<int>((state >> 16) % static_cast<unsigned>(high - low + 1));
    };
    for (int i = 0; i < TRIALS; i++) {
        Trial& t = trials[i];
        t.task = std::make_unique<Task>("qemu crash-restart trial " + std::to_string(i));
        t.reaper = std::make_unique<QemuReaper>(*t.task);
        t.setup = qemu_setup(*t.task,
                             "    <job_duration>16</job_duration>\n"
                             "    <minimum_checkpoint_interval>3</minimum_checkpoint_interval>\n",
                             "log booted\n" + ticking(1, 300));
        t.setup.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
        const int kills = draw(1, 2);
        for (int k = 0; k < kills; k++) t.kills.push_back(draw(0, 9));
    }
    auto start_run = [](Trial& t) {
        t.setup.sim = {"--checkpoint-period", "1"};
        if (t.runs < static_cast<int>(t.kills.size())) {
            t.setup.sim.push_back("--at");
            t.setup.sim.push_back(std::to_string(t.kills[t.runs]) + ":kill");
        }
        t.runs++;
        t.task->start(t.setup);
    };
    for (Trial& t : trials) start_run(t);
    for (Trial& t : trials) {
        for (;;) {
            Outcome o = t.task->wait();
            const double elapsed = element_value(o.checkpoint, "elapsed_time");
            EXPECT_GE(elapsed + 1e-6, t.last_elapsed) << o.dump();
            if (elapsed > t.last_elapsed) t.last_elapsed = elapsed;
            if (t.runs > static_cast<int>(t.kills.size())) {
                EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
                expect_nothing_left(*t.task, o);
                break;
            }
            start_run(t);
        }
    }
}

// A slot deep in folders whose names are not UTF-8 (a path of more than 200
// bytes holding 0xE9 and 0xF4): the definition keeps every byte, the
// control socket is reached whatever the path's length, and a wrapper
// killed while its VM runs is followed by one that finds that VM through
// its socket, powers it off and runs the task to its end.
TEST(QemuE2E, LongNonUtf8SlotPathAndARestartThatFindsTheRunningVm) {
    SKIP_WITHOUT_QEMU();
    std::string deep;
    for (char c = 'a'; c < 'h'; c++) deep += "d\xe9p\xf4t_" + std::string(20, c) + "/";
    Task task("qemu long slot", Task::SlotName{deep + "slot\xe9"});
    ASSERT_GT(task.slot().size(), 200u);
    QemuReaper reaper(task);
    TaskSetup s = qemu_setup(task, "", ticking(1, 12) + "write completed 0\\n\n");
    // The result name, and so the VM's description, is not UTF-8 either.
    const Args result = {"--result-name", "r\xe9sultat_0"};
    s.sim = {"--at", "3:kill", "--at-origin", "shared/tick"};
    s.sim.insert(s.sim.end(), result.begin(), result.end());
    task.start(s);
    Outcome first = task.wait();
    EXPECT_NE(first.verdict(), finished(0)) << first.dump();
    std::string vm;
    if (DIR* d = opendir(task.slot().c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st;
            if (name.compare(0, 6, "tavro_") == 0 &&
                stat(task.slot(name + "/" + name + ".qemu.json").c_str(), &st) == 0) {
                vm = name;
            }
        }
        closedir(d);
    }
    ASSERT_FALSE(vm.empty()) << first.dump();
    EXPECT_TRUE(contains(read_if_present(task.slot(vm + "/" + vm + ".qemu.json")),
                         "\"description\": \"r%E9sultat_0\""))
        << read_if_present(task.slot(vm + "/" + vm + ".qemu.json"));
    const std::vector<int> left = first.vm_pids();
    ASSERT_EQ(left.size(), 1u) << first.dump();
    ASSERT_FALSE(corvane_e2e::processes_gone(left, 0)) << "the VM went with its wrapper";
    const int tick_at_kill = atoi(read_if_present(task.slot("shared/tick")).c_str());
    EXPECT_GE(tick_at_kill, 1);

    s.sim = result;
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    struct stat st;
    EXPECT_NE(stat(task.slot(vm).c_str(), &st), 0) << o.dump();
    // The new wrapper reached the VM it found running and powered it off
    // before it started its own.
    const std::string second = o.stderr_txt.substr(first.stderr_txt.size());
    const size_t off = second.find("Powering off VM.");
    EXPECT_NE(off, std::string::npos) << o.dump();
    EXPECT_LT(off, second.find("Starting VM.")) << o.dump();
    EXPECT_TRUE(corvane_e2e::processes_gone(left, 0)) << o.dump();
    EXPECT_EQ(atoi(read_if_present(task.slot("shared/tick")).c_str()), 12) << o.dump();
    expect_nothing_left(task, o);
}

// A QEMU older than the controller needs is a host that cannot run the
// job: asked for by name, one temporary exit naming both versions; under
// "auto", the probe reports it broken and the default's detection fails.
// The emulator is never asked to start anything.
TEST(QemuE2E, AnOldQemuIsAHostThatCannotRunTheJob) {
    const std::string why = "QEMU 5.2.0 is too old: QEMU 6.0.0 or later is needed.";
    struct ROW {
        const char* choice;
        std::string reason;
        std::string logged;
    };
    const ROW rows[] = {
        {"qemu", why, "WARNING: " + why},
        {"auto", "Detection of VM Hypervisor failed.",
         "Detected: Hypervisor QEMU is installed but cannot be used (" + why + ")"},
    };
    for (const ROW& row : rows) {
        Task task(std::string("qemu too old, ") + row.choice);
        const std::string asked = task.folder("asked.txt");
        const std::string fake = test_support::write_file(
            task.folder("old-qemu"),
            "#!/bin/sh\necho \"$@\" >> '" + asked +
                "'\n"
                "echo 'QEMU emulator version 5.2.0 (Debian 1:5.2+dfsg-11)'\n"
                "echo 'Copyright (c) 2003-2020 the QEMU developers'\n");
        const std::string image_tool =
            test_support::write_file(task.folder("qemu-img"), "#!/bin/sh\nexit 1\n");
        ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
        ASSERT_EQ(chmod(image_tool.c_str(), 0755), 0);
        TaskSetup s;
        s.job = std::string("<vbox_job>\n    <hypervisor>") + row.choice +
                "</hypervisor>\n</vbox_job>\n";
        s.guest = "never booted";
        s.hypervisor_on_path = false;
        s.qemu = true;
        s.env = {{"CORVANE_QEMU", fake}, {"CORVANE_QEMU_IMG", image_tool}};
        task.start(s);
        Outcome o = task.wait();
        EXPECT_EQ(o.verdict(), "exit_status=0 runs=1 outcome=temporary_exit delay=86400 reason=\"" +
                                   row.reason + "\"")
            << o.dump();
        EXPECT_EQ(o.log_count(row.logged), 1) << o.dump();
        const std::string calls = read_if_present(asked);
        EXPECT_TRUE(calls.find_first_not_of("-version\n") == std::string::npos && !calls.empty())
            << row.choice << ": " << calls;
        struct stat st;
        EXPECT_NE(stat(task.slot(DEFAULT_VM).c_str(), &st), 0);
    }
}

// A project image that is a qcow2 file with a backing file elsewhere on the
// host, shipped under the VDI name: the task ends as a job error before a
// VM folder, a disk copy or a floppy is made, and QEMU never reads it.
TEST(QemuE2E, AnImageThatIsNotWhatItsNameSaysIsAJobError) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu backed image");
    const std::string image = task.folder("backed.qcow2");
    ASSERT_TRUE(runs("qemu-img create -q -f qcow2 -b /etc/hostname -F raw '" + image + "'"));
    TaskSetup s;
    s.job =
        "<vbox_job>\n    <hypervisor>qemu</hypervisor>\n    <memory_size_mb>64</memory_size_mb>\n"
        "    <enable_floppyio/>\n"
        "</vbox_job>\n";
    s.guest = read_if_present(image);
    s.hypervisor_on_path = false;
    s.qemu = true;
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(ERR_BAD_FORMAT)) << o.dump();
    EXPECT_TRUE(
        o.logged("ERROR: The disk image vm_image.vdi is named as a vdi image but holds a "
                 "qcow2 image."))
        << o.dump();
    EXPECT_FALSE(contains(read_if_present(task.slot("vbox_trace.txt")), "qemu-img convert"));
    expect_nothing_left(task, o);
}

// The console is the guest's: the failure words of a hypervisor printed
// there are relayed as the guest's lines and blame nothing on the host.
TEST(QemuE2E, HypervisorFailureWordsOnTheConsoleAreTheGuests) {
    SKIP_WITHOUT_QEMU();
    Task task("qemu console words");
    QemuReaper reaper(task);
    TaskSetup s = qemu_setup(task, "",
                             "log VERR_NO_MEMORY VERR_EM_NO_MEMORY VERR_NO_RAM_FOR_GUEST\n"
                             "log Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n"
                             "sleep 3\n"
                             "write completed 0\\n\n"
                             "hang\n");
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_TRUE(o.logged("Guest Log: VERR_NO_MEMORY VERR_EM_NO_MEMORY VERR_NO_RAM_FOR_GUEST"))
        << o.dump();
    EXPECT_FALSE(contains(o.stderr_txt, "NOTE: VirtualBox has failed")) << o.dump();
    expect_nothing_left(task, o);
}

// A host with QEMU and no VBoxManage: a job that names no hypervisor is
// not run under QEMU and ends with the temporary exit of a host without
// its hypervisor; the same job with auto runs under QEMU.
TEST(QemuE2E, WithoutVirtualBoxOnlyAutoRunsUnderQemu) {
    SKIP_WITHOUT_QEMU();
    const std::string script = "sleep 2\nwrite completed 0\\n\nhang\n";
    {
        Task task("qemu default choice");
        QemuReaper reaper(task);
        TaskSetup s = qemu_setup(task, "", script);
        const std::string element = "    <hypervisor>qemu</hypervisor>\n";
        s.job.erase(s.job.find(element), element.size());
        task.start(s);
        Outcome o = task.wait();
        EXPECT_EQ(o.verdict(),
                  "exit_status=0 runs=1 outcome=temporary_exit delay=86400 "
                  "reason=\"Detection of VM Hypervisor failed.\"")
            << o.dump();
        EXPECT_TRUE(o.logged("Detected: Hypervisor VirtualBox (default)")) << o.dump();
        EXPECT_TRUE(
            o.logged("Could not detect VM Hypervisor. Rescheduling execution for a later date."))
            << o.dump();
        EXPECT_FALSE(contains(o.stderr_txt, "Starting VM.")) << o.dump();
    }
    {
        Task task("qemu auto choice");
        QemuReaper reaper(task);
        TaskSetup s = qemu_setup(task, "", script);
        const std::string element = "<hypervisor>qemu</hypervisor>";
        s.job.replace(s.job.find(element), element.size(), "<hypervisor>auto</hypervisor>");
        task.start(s);
        Outcome o = task.wait();
        EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
        EXPECT_TRUE(o.logged("Detected: Hypervisor QEMU (auto)")) << o.dump();
        expect_nothing_left(task, o);
    }
}
