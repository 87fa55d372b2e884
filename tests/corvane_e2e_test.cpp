// End-to-end tests of the wrapper: corvane started by the client simulator
// in a real slot, driving the VBoxManage simulator, whose VMs play a guest
// script. Each test asserts on what a user or a project would see: the
// client simulator's verdict (its summary line), exact lines of the slot's
// stderr.txt, the hypervisor calls in its calls log, the checkpoint file,
// what the hypervisor still has registered, and whether a VM process lives.
//
// Times of the client simulator's orders are seconds since the wrapper
// started; a first start takes two to three seconds before the first loop
// pass, and a pass takes about a second. Rows of a table run at the same
// time, so a table takes as long as its slowest row.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "corvane_e2e_harness.h"
#include "corvane_version.h"
#include "error_numbers.h"
#include "hostinfo.h"
#include "util.h"

using corvane_e2e::Args;
using corvane_e2e::Call;
using corvane_e2e::contains;
using corvane_e2e::element_value;
using corvane_e2e::field_value;
using corvane_e2e::job_xml;
using corvane_e2e::Outcome;
using corvane_e2e::TaskSetup;
using corvane_e2e::Task;

namespace {

// The name the wrapper gives the VM of the client simulator's default
// result "demo_task_0": "tavro_" and the first 16 hex digits of its MD5.
const char* const DEFAULT_VM = "tavro_2cff9d4424390fdc";

const std::string TEMPORARY_86400 = "exit_status=0 runs=1 outcome=temporary_exit delay=86400 ";
const std::string CLEANUP_NEEDED = "VM environment needed to be cleaned up.";

std::string temporary(const std::string& reason, bool notice = false) {
    return TEMPORARY_86400 + "reason=\"" + reason + "\"" + (notice ? " notice" : "");
}

std::string finished(int status, const std::string& message = "") {
    return "exit_status=" + std::to_string(status & 0xff) +
           " runs=1 outcome=finished status=" + std::to_string(status) + " message=\"" + message +
           "\"";
}

// The result code of an unspecified hypervisor failure, as the wrapper
// passes it on (0x80004005 as a signed int).
const int E_FAIL_RESULT = static_cast<int>(0x80004005u);

// Starts every row's task at once, then the caller waits for each.
template <class Row>
std::vector<std::unique_ptr<Task>> start_all(const std::vector<Row>& rows,
                                             const std::function<TaskSetup(const Row&)>& setup) {
    std::vector<std::unique_ptr<Task>> tasks;
    for (const Row& row : rows) {
        tasks.push_back(std::make_unique<Task>(row.name));
        tasks.back()->start(setup(row));
    }
    return tasks;
}

// Nothing of the task is left with the hypervisor, and no VM process that
// the wrapper started still runs.
void expect_cleaned_up(const Task& task, const Outcome& o) {
    EXPECT_TRUE(task.registered_vms().empty()) << task.label() << o.dump();
    EXPECT_EQ(task.registered_hdds(), "") << task.label() << o.dump();
    EXPECT_TRUE(corvane_e2e::processes_gone(o.vm_pids(), 5)) << task.label() << o.dump();
}

// The VM and the checkpoint that a later start needs are still there.
void expect_kept(const Task& task, const Outcome& o) {
    std::vector<std::string> vms = task.registered_vms();
    EXPECT_EQ(vms, std::vector<std::string>{DEFAULT_VM}) << task.label() << o.dump();
    EXPECT_NE(o.checkpoint, "") << task.label() << o.dump();
}

// The first call matching `pattern`, or null.
const Call* first_call(const Outcome& o, const Args& pattern) {
    for (const Call& c : o.calls) {
        if (c.matches(pattern)) return &c;
    }
    return nullptr;
}

// The last argument of the first call matching `pattern`, or "".
std::string medium_of(const Outcome& o, const Args& pattern) {
    const Call* c = first_call(o, pattern);
    return c && !c->args.empty() ? c->args.back() : "";
}

// The texts of every trickle-up message the client simulator received.
std::vector<std::string> received_trickles(const std::string& project) {
    std::vector<std::string> out;
    if (DIR* d = opendir(project.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (corvane_e2e::starts_with(name, "trickle_up_")) {
                out.push_back(corvane_e2e::read_if_present(project + "/" + name));
            }
        }
        closedir(d);
    }
    return out;
}

// Seconds from the first call matching `from` to the first after it
// matching `to`; -1 when either is missing.
double seconds_between(const Outcome& o, const Args& from, const Args& to) {
    const Call* a = first_call(o, from);
    if (!a) return -1;
    for (const Call& c : o.calls) {
        if (c.start >= a->start && c.matches(to)) return c.start - a->start;
    }
    return -1;
}

// The wrapper's last line in the log is its summary of how the run ended,
// as the client simulator's verdict tells it; only the runtime's own
// "called tavro_finish(N)" may follow.
void expect_summary_last(const Outcome& o, const std::string& name) {
    std::string verdict = o.verdict();
    std::string head;
    size_t at = verdict.find("outcome=finished status=");
    if (at != std::string::npos) {
        head = "corvane: finished with status " + std::to_string(atoi(verdict.c_str() + at + 24)) +
               ": ";
    } else if ((at = verdict.find("outcome=temporary_exit delay=")) != std::string::npos) {
        head = "corvane: temporary exit for " + std::to_string(atoi(verdict.c_str() + at + 29)) +
               " seconds: ";
    } else {
        return;
    }
    std::string last;
    for (const std::string& line : corvane_e2e::lines_of(o.stderr_txt)) {
        std::string message = corvane_e2e::log_message(line);
        if (message != line) last = message;  // a line of the wrapper
    }
    EXPECT_TRUE(corvane_e2e::starts_with(last, head))
        << name << ": the last line is \"" << last << "\", not \"" << head << "...\"" << o.dump();
}

// The times "HH:MM:SS" of the client simulator's status lines.
std::vector<std::string> status_times(const Outcome& o) {
    std::vector<std::string> times;
    for (const std::string& line : corvane_e2e::lines_of(o.output)) {
        if (line.size() > 11 && line[0] == '[' && line[9] == ']' &&
            line.compare(11, 7, "status:") == 0) {
            times.push_back(line.substr(1, 8));
        }
    }
    return times;
}

// The time "HH:MM:SS" of the first wrapper line whose message starts with
// `prefix`, or "".
std::string log_time(const Outcome& o, const std::string& prefix) {
    for (const std::string& line : corvane_e2e::lines_of(o.stderr_txt)) {
        if (corvane_e2e::starts_with(corvane_e2e::log_message(line), prefix) && line.size() > 19) {
            return line.substr(11, 8);
        }
    }
    return "";
}

// ---- Before any VM exists -----------------------------------------------

// The checks of the hypervisor, the client's configuration and the job
// file end the task before a VM is created.
TEST(CorvaneE2E, PreparationChecksEndBeforeAnyVm) {
    struct Row {
        const char* name;
        std::string job;
        std::string faults;
        Args sim;
        bool on_path;
        const char* log;  // an exact log line
        std::string verdict;
    };
    const std::string job = job_xml("    <job_duration>30</job_duration>\n");
    const std::vector<Row> rows = {
        // clang-format off
        {"no hypervisor on the search path", job, "", {}, false,
         "Could not detect VM Hypervisor. Rescheduling execution for a later date.",
         temporary("Detection of VM Hypervisor failed.")},
        {"refused hypervisor version", job, "--version * output 4.3.0r91027\n", {}, true,
         "Incompatible version of VirtualBox detected. Please upgrade to a later version.",
         temporary("Incompatible version of VirtualBox detected; please upgrade.", true)},
        {"host information without a processor count", job,
         "list:hostinfo * output Host information:\n", {}, true,
         "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.",
         temporary("Communication with VM Hypervisor failed.")},
        {"kernel module missing", job,
         "list:hostinfo * append WARNING: The vboxdrv kernel module is not loaded.\n", {}, true,
         "WARNING: Please update/recompile VirtualBox kernel drivers.",
         temporary("Please update/recompile VirtualBox kernel drivers.")},
        // A Linux host without its kernel driver prints a warning before
        // the version; the version is still read and the host checks see
        // the warning, in either wording.
        {"kernel module missing, said before the version", job, "--version * warning\n", {}, true,
         "Detected: VirtualBox VboxManage Interface (Version: 7.0.14r161095)",
         temporary("Please update/recompile VirtualBox kernel drivers.")},
        {"character device missing, said before the version", job, "--version * warning old\n", {},
         true, "WARNING: Please update/recompile VirtualBox kernel drivers.",
         temporary("Please update/recompile VirtualBox kernel drivers.")},
        {"empty version output", job, "--version * output\n", {}, true,
         "Could not detect VM Hypervisor. Rescheduling execution for a later date.",
         temporary("Detection of VM Hypervisor failed.")},
        {"service install with a VM window", job, "", {"--using-sandbox", "1", "--vbox-window", "1"},
         true,
         "NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull mode at the "
         "same time.",
         temporary("Incompatible configuration detected.")},
        {"no job file", "", "", {}, true, "ERROR: Cannot parse job file: -108", finished(ERR_FOPEN)},
        {"job file cut short", "<vbox_job>\n    <os_name>Linux26</os_name>\n", "", {}, true,
         "ERROR: Cannot parse job file: -112", finished(ERR_XML_PARSE)},
        // clang-format on
    };
    auto tasks = start_all<Row>(rows, [](const Row& r) {
        TaskSetup s;
        s.job = r.job;
        s.guest = "hang\n";
        s.faults = r.faults;
        s.sim = r.sim;
        s.hypervisor_on_path = r.on_path;
        return s;
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = tasks[i]->wait();
        EXPECT_EQ(o.verdict(), row.verdict) << row.name << o.dump();
        EXPECT_TRUE(o.logged(row.log)) << row.name << ": no line \"" << row.log << "\"" << o.dump();
        EXPECT_TRUE(o.logged("corvane (" CORVANE_CONFIGURED_VERSION "): starting"))
            << row.name << o.dump();
        EXPECT_EQ(o.call_count({"createvm"}), 0) << row.name << o.dump();
        EXPECT_EQ(o.call_count({"startvm"}), 0) << row.name << o.dump();
        EXPECT_FALSE(contains(o.output, "killed by signal")) << row.name << o.dump();
        expect_summary_last(o, row.name);
    }
}

// corvane --help and -h print the usage and end before anything else: no
// log, no runtime files in the folder they were run in.
TEST(CorvaneE2E, HelpPrintsTheUsageAndWritesNothing) {
    for (const char* option : {"--help", "-h"}) {
        test_support::TempDir dir("corvane_help");
        ASSERT_TRUE(dir.ok());
        std::string out_path = dir.path("out.txt");
        std::string run = dir.path("run");
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        pid_t pid =
            e2e::start_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" --trickle 5 \"$2\"", run,
                                corvane_e2e::wrapper_path(), option},
                               out_path, "", &env);
        EXPECT_EQ(e2e::wait_bounded(pid, 20), 0) << option;
        const std::string out = corvane_e2e::read_if_present(out_path);
        EXPECT_TRUE(corvane_e2e::starts_with(out, "Usage: corvane [OPTION]...\n")) << out;
        EXPECT_TRUE(contains(out, "  --memory_size_mb M ")) << out;
        EXPECT_TRUE(contains(out, "CORVANE_COMMAND_TIMEOUT")) << out;
        EXPECT_TRUE(contains(out, "Exit status:")) << out;
        DIR* d = opendir(run.c_str());
        ASSERT_NE(d, nullptr);
        std::vector<std::string> left;
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                left.push_back(e->d_name);
        }
        closedir(d);
        EXPECT_TRUE(left.empty()) << option << ": left " << left.front();
    }
}

// The names left in a folder.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> left;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                left.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(left.begin(), left.end());
    return left;
}

// A run that is no task's (no client, and no job file or a typo on a
// terminal) writes nothing into its folder: one line on standard error and
// exit status 2. With a job file and no terminal an unknown option is only
// a WARNING, as a client's start needs.
TEST(CorvaneE2E, NoSlotWritesNothing) {
    const bool have_script = access("/usr/bin/script", X_OK) == 0;
    struct Row {
        const char* name;
        bool job;
        bool terminal;
        const char* args;
        const char* line;
    };
    const Row rows[] = {
        {"empty folder", false, false, "-V",
         "corvane: no vbox_job.xml here, so this folder is no task slot; nothing was written (run "
         "corvane in a folder that holds a job, or see corvane --help)."},
        {"empty folder on a terminal", false, true, "",
         "corvane: no vbox_job.xml here, so this folder is no task slot; nothing was written (run "
         "corvane in a folder that holds a job, or see corvane --help)."},
        {"typo on a terminal", true, true, "--trickle 5 -V",
         "corvane: unknown option '-V'; nothing was written (corvane --help lists the options)."},
    };
    for (const Row& row : rows) {
        if (row.terminal && !have_script) {
            ADD_FAILURE() << row.name << ": /usr/bin/script is needed to give the run a terminal";
            continue;
        }
        test_support::TempDir dir("corvane_no_slot");
        ASSERT_TRUE(dir.ok());
        const std::string run = dir.path("run"), out_path = dir.path("out.txt");
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        if (row.job) test_support::write_file(run + "/vbox_job.xml", job_xml(""));
        const std::string command =
            "cd '" + run + "' && exec '" + corvane_e2e::wrapper_path() + "' " + row.args;
        const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        std::vector<std::string> argv = {"/bin/sh", "-c", command};
        if (row.terminal) argv = {"/usr/bin/script", "-qec", command, "/dev/null"};
        pid_t pid = e2e::start_process(argv, out_path, "", &env);
        EXPECT_EQ(e2e::wait_bounded(pid, 20), 2) << row.name;
        const std::string out = corvane_e2e::read_if_present(out_path);
        EXPECT_TRUE(contains(out, std::string(row.line))) << row.name << ": " << out;
        EXPECT_EQ(folder_entries(run),
                  row.job ? std::vector<std::string>{"vbox_job.xml"} : std::vector<std::string>{})
            << row.name;
    }
}

// Without a client the host's own processor features decide hardware
// acceleration, and the log says where they came from. The sample job's
// guest is 64-bit: it runs where the processor offers virtualisation to
// VirtualBox, and is refused as an invalid configuration elsewhere.
TEST(CorvaneE2E, StandaloneRunReadsTheHostsProcessorFeatures) {
    std::string cpuinfo;
    ASSERT_EQ(read_file_string("/proc/cpuinfo", cpuinfo), 0);
    const std::string flags = " " + cpuinfo_features(cpuinfo) + " ";
    const bool virtualisation = contains(flags, " vmx ") || contains(flags, " svm ");
    const bool accelerated = virtualisation && !contains(flags, " hypervisor ");
    test_support::TempDir dir("corvane_standalone");
    ASSERT_TRUE(dir.ok());
    const std::string run = dir.path("run"), home = dir.path("vbox");
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    for (const char* name : {"vbox_job.xml", "vm_image.vdi"}) {
        std::string text;
        ASSERT_EQ(
            read_file_string((std::string(CORVANE_SOURCE_DIR) + "/examples/" + name).c_str(), text),
            0);
        test_support::write_file(run + "/" + name, text);
    }
    const std::vector<std::string> env = {std::string("PATH=") + VBOXMANAGE_SIM_DIR +
                                              ":/usr/bin:/bin",
                                          "VBOX_USER_HOME=" + home, "HOME=" + dir.path("")};
    pid_t pid = e2e::start_process({corvane_e2e::wrapper_path()}, dir.path("out.txt"), run, &env);
    EXPECT_EQ(e2e::wait_bounded(pid, 100), 0);
    const std::string log = corvane_e2e::read_if_present(run + "/stderr.txt");
    EXPECT_TRUE(contains(log, std::string("Detected: no client; processor features read from this "
                                          "host (/proc/cpuinfo), ") +
                                  (virtualisation ? "with" : "without") +
                                  " hardware virtualisation."))
        << log;
    if (accelerated) {
        EXPECT_TRUE(contains(log, "corvane: finished with status 0")) << log;
    } else {
        EXPECT_TRUE(contains(log, "ERROR: Invalid configuration.  VM type requires acceleration"))
            << log;
    }
}

// The log says what the client passed; an option of a newer wrapper, or a
// misspelt one, is named in a WARNING and the task runs all the same.
TEST(CorvaneE2E, CommandLineIsLoggedAndMistakesNamed) {
    TaskSetup s;
    s.job = job_xml("    <job_duration>3</job_duration>\n");
    s.guest = "hang\n";
    s.corvane = {"--memory-size-mb", "512", "--ncpus"};
    Task task("command line");
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_TRUE(o.logged(std::string("Command line: ") + corvane_e2e::wrapper_path() +
                         " --memory-size-mb 512 --ncpus"))
        << o.dump();
    EXPECT_TRUE(
        o.logged("WARNING: Unknown option '--memory-size-mb' is ignored; the option is "
                 "spelt --memory_size_mb."))
        << o.dump();
    EXPECT_TRUE(o.logged("WARNING: Option --ncpus needs a value; it is ignored.")) << o.dump();
    EXPECT_EQ(o.call_count({"modifyvm", DEFAULT_VM, "--memory", "256"}), 1) << o.dump();
    expect_summary_last(o, "command line");
}

// A job mistake is found before the VM is made: one ERROR line, the task
// finishes as a broken job, the log ends in the reason, and the hypervisor
// is asked nothing that makes or changes a VM.
TEST(CorvaneE2E, JobMistakesEndBeforeAnyVm) {
    struct Row {
        const char* name;
        std::string job;
        std::string image;  // the disk image's name in the slot
        const char* log;
    };
    const std::vector<Row> rows = {
        {"memory given with a unit",
         "<vbox_job>\n<memory_size_mbb>256</memory_size_mbb>\n<memory_size_mb>256MB</"
         "memory_size_mb>\n"
         "<job_duration>30</job_duration>\n</vbox_job>\n",
         "vm_image.vdi",
         "ERROR: vbox_job.xml: no memory size is given; set <memory_size_mb> (or "
         "--memory_size_mb) to 4 to 2097152 MB."},
        {"disk image missing", job_xml("    <job_duration>30</job_duration>\n"), "vm_image_2.vdi",
         "ERROR: The disk image vm_image.vdi cannot be read in the slot (No such file or "
         "directory); ship it with the task (or fix --vmimage or the job's disks)."},
        {"trigger outside shared/",
         job_xml("    <trickle_trigger_file>../../note</trickle_trigger_file>\n"), "vm_image.vdi",
         "ERROR: vbox_job.xml: <trickle_trigger_file> '../../note' leaves the shared directory; "
         "give a name relative to shared/ without '..'."},
    };
    std::vector<std::unique_ptr<Task>> tasks;
    for (const Row& row : rows) {
        TaskSetup s;
        s.job = row.job;
        s.guest = "hang\n";
        s.image = row.image;
        tasks.push_back(std::make_unique<Task>(row.name));
        tasks.back()->start(s);
    }
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        outcomes.push_back(tasks[i]->wait());
        const Outcome& o = outcomes.back();
        EXPECT_EQ(o.verdict(), finished(-112)) << row.name << o.dump();
        EXPECT_TRUE(o.logged(row.log)) << row.name << o.dump();
        EXPECT_EQ(o.call_count({"createvm"}), 0) << row.name << o.dump();
        EXPECT_EQ(o.call_count({"registervm"}), 0) << row.name << o.dump();
        EXPECT_EQ(o.call_count({"modifyvm"}), 0) << row.name << o.dump();
        EXPECT_EQ(o.log_count("corvane: finished with status -112: job error: " +
                              std::string(row.log).substr(7)),
                  1)
            << row.name << o.dump();
        expect_summary_last(o, row.name);
    }
    const Outcome& first = outcomes[0];
    EXPECT_TRUE(
        first.logged("WARNING: vbox_job.xml: unknown element <memory_size_mbb> on line 2 "
                     "ignored; did you mean <memory_size_mb>?"))
        << first.dump();
    EXPECT_TRUE(
        first.logged("WARNING: vbox_job.xml: <memory_size_mb> holds '256MB', which is not "
                     "a number; it is ignored."))
        << first.dump();
}

// ---- Names, resources and the way the VM is started ----------------------

TEST(CorvaneE2E, NamesAndResourcesOfTheVm) {
    struct Row {
        const char* name;
        Args sim;
        Args corvane;
        const char* image;
        Args program;  // runs before the wrapper (to spoil the init data)
        std::string vm;
        const char* floppy;  // the floppy image's file name
        const char* memory;
        const char* cpus;
        bool headless;
        std::string description;  // "": not checked
    };
    // Replaces the client's init data by a broken file, then runs the wrapper.
    const Args spoil_init_data = {
        "/bin/sh", "-c",
        "printf '<app_init_data>\\n<result_name>broken' > init_data.xml; exec \"$0\" \"$@\""};
    const std::vector<Row> rows = {
        // clang-format off
        {"named by the result, image 2, 2 CPUs, 301 MB",
         {"--result-name", "wu_42_result_0", "--slot-number", "3"},
         {"--vmimage", "2", "--ncpus", "2", "--memory_size_mb", "300.5"},
         "vm_image_2.vdi", {}, "tavro_a9803a80ece0665b", "vm_floppy_3.img", "301", "2", true,
         "wu_42_result_0"},
        {"client defaults", {}, {}, "vm_image.vdi", {}, DEFAULT_VM, "vm_floppy_0.img", "256", "1",
         true, "demo_task_0"},
        {"standalone: no shared memory, --vmimage ignored", {"--no-shmem"}, {"--vmimage", "2"},
         "vm_image.vdi", {}, "tavro_standalone", "vm_floppy.img", "256", "1", false, "standalone"},
        {"standalone: no init data", {"--no-init-data"}, {}, "vm_image.vdi", {}, "tavro_standalone",
         "vm_floppy.img", "256", "1", false, "standalone"},
        {"standalone: broken init data", {}, {}, "vm_image.vdi", spoil_init_data,
         "tavro_standalone", "vm_floppy.img", "256", "1", false, ""},
        // clang-format on
    };
    std::vector<std::unique_ptr<Task>> tasks;
    for (const Row& row : rows) {
        TaskSetup s;
        s.job = job_xml("    <job_duration>2</job_duration>\n");
        s.guest = "hang\n";
        s.image = row.image;
        s.sim = row.sim;
        s.corvane = row.corvane;
        tasks.push_back(std::make_unique<Task>(row.name));
        tasks.back()->start(s, row.program);
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Task& task = *tasks[i];
        Outcome o = task.wait();
        EXPECT_EQ(o.verdict(), finished(0)) << row.name << o.dump();
        const Call* create = first_call(o, {"createvm", "--name"});
        ASSERT_NE(create, nullptr) << row.name << o.dump();
        EXPECT_EQ(create->args[2], row.vm) << row.name;
        EXPECT_EQ(o.call_count({"modifyvm", row.vm, "--memory", row.memory}), 1)
            << row.name << o.dump();
        EXPECT_EQ(o.call_count({"modifyvm", row.vm, "--cpus", row.cpus}), 1)
            << row.name << o.dump();
        if (!row.description.empty()) {
            EXPECT_EQ(o.call_count({"modifyvm", row.vm, "--description", row.description}), 1)
                << row.name << o.dump();
        }
        EXPECT_EQ(medium_of(o, {"storageattach", row.vm, "--storagectl", "Hard Disk Controller",
                                "--port", "0"}),
                  task.slot(row.image))
            << row.name << o.dump();
        EXPECT_EQ(medium_of(o, {"storageattach", row.vm, "--storagectl", "Floppy Controller"}),
                  task.slot(row.floppy))
            << row.name << o.dump();
        Args start = {"startvm", row.vm};
        if (row.headless) start.insert(start.end(), {"--type", "headless"});
        std::vector<Call> starts = o.calls_matching({"startvm"});
        ASSERT_EQ(starts.size(), 1u) << row.name << o.dump();
        EXPECT_EQ(starts[0].args, start) << row.name << o.dump();
        EXPECT_EQ(o.logged("Detected: Headless Mode Disabled"), !row.headless)
            << row.name << o.dump();
        expect_cleaned_up(task, o);
        // Without a client the disk image is the user's: kept, and the
        // terminal hears where the log is and how the run ended.
        const bool standalone = !row.headless;
        EXPECT_EQ(e2e::file_exists(task.slot(row.image)), standalone) << row.name << o.dump();
        EXPECT_EQ(contains(o.output, "corvane: the log is " + task.slot("stderr.txt")), standalone)
            << row.name << o.dump();
        EXPECT_EQ(
            contains(o.output, "corvane: finished with status 0: the job ran its job_duration"),
            standalone)
            << row.name << o.dump();
    }
}

// The floppy carries the slot's init data to the guest; what does not fit
// is dropped with a warning that says how much. The tasks quit, so that
// the image stays for a look.
TEST(CorvaneE2E, FloppyCarriesTheInitData) {
    // Appends a comment of 15000 bytes to the client's init data.
    const Args pad_init_data = {
        "/bin/sh", "-c",
        "printf '<!-- %s -->\\n' \"$(head -c 15000 /dev/zero | tr '\\0' x)\" >> init_data.xml; "
        "exec \"$0\" \"$@\""};
    TaskSetup s;
    s.job = job_xml("    <job_duration>60</job_duration>\n");
    s.guest = "hang\n";
    s.sim = {"--at", "4:quit"};
    Task plain("floppy");
    plain.start(s);
    Task padded("floppy, long init data");
    padded.start(s, pad_init_data);

    Outcome o = plain.wait();
    EXPECT_EQ(o.verdict(), temporary("")) << o.dump();
    std::string init_data = corvane_e2e::read_if_present(plain.slot("init_data.xml"));
    ASSERT_NE(init_data, "");
    EXPECT_TRUE(contains(corvane_e2e::read_if_present(plain.slot("vm_floppy_0.img")), init_data))
        << o.dump();
    EXPECT_FALSE(contains(o.stderr_txt, "bytes of the task's context were dropped")) << o.dump();

    Outcome p = padded.wait();
    EXPECT_EQ(p.verdict(), temporary("")) << p.dump();
    EXPECT_EQ(p.call_count({"createvm", "--name", DEFAULT_VM}), 1) << p.dump();
    init_data = corvane_e2e::read_if_present(padded.slot("init_data.xml"));
    ASSERT_GT(init_data.size(), 14334u);
    EXPECT_TRUE(contains(corvane_e2e::read_if_present(padded.slot("vm_floppy_0.img")),
                         init_data.substr(0, 14334)))
        << p.dump();
    EXPECT_TRUE(p.logged("WARNING: The floppy carries at most 14334 bytes; " +
                         std::to_string(init_data.size() - 14334) +
                         " bytes of the task's context were dropped."))
        << p.dump();
}

// The VM's description holds the result's name, which every state query
// echoes; a name holding a result code must not pass for the tool's error
// (it would read as a locked session on every query).
TEST(CorvaneE2E, ResultNameHoldingACodeIsNoError) {
    Task task("result name with a code");
    TaskSetup s;
    s.job = job_xml("    <job_duration>3</job_duration>\n");
    s.guest = "hang\n";
    s.sim = {"--result-name", "wu_7 (0x80bb0007)"};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_EQ(o.call_count({"modifyvm", "*", "--description", "wu_7 (0x80bb0007)"}), 1) << o.dump();
    EXPECT_FALSE(contains(o.stderr_txt, "Another VirtualBox management")) << o.dump();
    EXPECT_TRUE(o.logged("Reporting VM Process ID to TAVRO.")) << o.dump();
}

// ---- Start failures ------------------------------------------------------

// Each row of the dispatch on the result of bringing the VM up.
TEST(CorvaneE2E, StartFailureDispatch) {
    struct Row {
        const char* name;
        std::string faults;
        std::vector<std::pair<std::string, std::string>> env;
        Args sim;
        std::string os;
        std::string note;  // "": none; else the note as logged after its line's prefix
        std::string verdict;
        int cleanup;  // 1: the VM is removed; 0: it stays registered; -1: not checked
        bool log_dump;
    };
    const std::string more_info = "    More information can be found here: ";
    const std::vector<Row> rows = {
        // clang-format off
        {"session lock past the retries", "startvm 6 code 0x80bb0007 VBOX_E_INVALID_OBJECT_STATE\n",
         {}, {}, "Linux26",
         "   NOTE: VM session lock error encountered.\n"
         "    TAVRO will be notified that it needs to clean up the environment.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another "
         "time.\n",
         temporary(CLEANUP_NEEDED), 0, false},
        {"hypervisor hangs", "startvm 1 hang\n", {{"CORVANE_COMMAND_TIMEOUT", "3"}}, {}, "Linux26",
         "    TAVRO will be notified that it needs to clean up the environment.\n"
         "    This is a temporary problem and so this job will be rescheduled for another time.\n",
         temporary(CLEANUP_NEEDED), 0, false},
        {"64-bit guest on a host without acceleration", "", {}, {"--features", "fpu sse2"},
         "Linux26_64", "", temporary("Please upgrade TAVRO to the latest version."), 1, false},
        {"service gone", "startvm 1 code 0x800706ba RPC_S_SERVER_UNAVAILABLE\n", {}, {}, "Linux26",
         "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
         "critical\n    operation and this job cannot be recovered.\n",
         finished(ERR_EXEC), -1, false},
        {"acceleration disabled in the firmware", "startvm 1 vmfail VERR_VMX_MSR_LOCKED_OR_DISABLED\n",
         {}, {}, "Linux26",
         "   NOTE: TAVRO has detected that your computer's processor supports hardware "
         "acceleration for\n"
         "    virtual machines but the hypervisor failed to successfully launch with this feature "
         "enabled.\n"
         "    This means that the hardware acceleration feature has been disabled in the "
         "computer's BIOS.\n"
         "    Please enable this feature in your computer's BIOS.\n"
         "    Intel calls it 'VT-x'\n"
         "    AMD calls it 'AMD-V'\n" +
             more_info,
         finished(ERR_EXEC), 1, false},
        {"acceleration disabled in the firmware, as 5.2 and later say it",
         "startvm 1 vmfail VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
         "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n",
         {}, {}, "Linux26",
         "   NOTE: TAVRO has detected that your computer's processor supports hardware "
         "acceleration for\n",
         finished(ERR_EXEC), 1, false},
        // The tool names the VM process's exit code "(0x1)" before the
        // result: the task ends with the result, not with 1.
        {"start failing with the VM process's exit code",
         "startvm 1 vmfail VERR_VM_DRIVER_NOT_ACCESSIBLE\n", {}, {}, "Linux26", "",
         finished(E_FAIL_RESULT), 1, true},
        {"processor without acceleration", "startvm 1 vmfail VERR_VMX_NO_VMX\n", {}, {}, "Linux26",
         "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
         "configured to require\n"
         "    hardware acceleration for virtual machines, but your processor does not support the "
         "required feature.\n"
         "    Please report this issue to the project so that it can be addresssed.\n",
         finished(E_FAIL_RESULT), 1, false},
        {"acceleration held by another hypervisor", "startvm 1 vmfail VERR_VMX_IN_VMX_ROOT_MODE\n",
         {}, {}, "Linux26",
         "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
         "acceleration\n    for virtual machines feature in exclusive mode.\n",
         temporary("Forign VM Hypervisor locked hardware acceleration features."), 0, false},
        {"host out of memory at start",
         "startvm 1 vmlog VERR_NO_MEMORY\nstartvm 1 code 0x80004005\n", {}, {}, "Linux26",
         "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
         "machine.\n"
         "    This might be a temporary problem and so this job will be rescheduled for another "
         "time.\n",
         temporary("VM Hypervisor was unable to allocate enough memory to start VM."), 0, false},
        {"any other failure", "startvm 1 code 0x80004005\n", {}, {}, "Linux26", "",
         finished(E_FAIL_RESULT), 1, true},
        // clang-format on
    };
    auto tasks = start_all<Row>(rows, [](const Row& r) {
        TaskSetup s;
        s.job =
            job_xml("    <os_name>" + r.os + "</os_name>\n    <job_duration>30</job_duration>\n");
        s.guest = "hang\n";
        s.faults = r.faults;
        s.env = r.env;
        s.sim = r.sim;
        return s;
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Task& task = *tasks[i];
        Outcome o = task.wait();
        EXPECT_EQ(o.verdict(), row.verdict) << row.name << o.dump();
        if (!row.note.empty()) {
            EXPECT_TRUE(contains(o.stderr_txt, "): \n" + row.note)) << row.name << o.dump();
        }
        if (contains(row.note, more_info)) {
            EXPECT_TRUE(
                contains(o.stderr_txt, "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"))
                << row.name << o.dump();
        }
        EXPECT_EQ(contains(o.stderr_txt, "Hypervisor System Log:"), row.log_dump)
            << row.name << o.dump();
        // The loop never began.
        EXPECT_FALSE(o.logged("Reporting VM Process ID to TAVRO.")) << row.name << o.dump();
        if (row.cleanup == 1) expect_cleaned_up(task, o);
        // A creation stopped halfway is removed from the hypervisor, but
        // the disk image stays for the next start.
        if (row.os == "Linux26_64") {
            EXPECT_TRUE(e2e::file_exists(task.slot("vm_image.vdi"))) << row.name << o.dump();
        }
        if (row.cleanup == 0) {
            EXPECT_EQ(task.registered_vms(), std::vector<std::string>{DEFAULT_VM})
                << row.name << o.dump();
        }
        EXPECT_TRUE(corvane_e2e::processes_gone(o.vm_pids(), 5)) << row.name << o.dump();
    }
}

// A VM left running by a task that was killed, which neither a power-off
// nor a signal can stop (the process id its log names is gone), makes the
// next start a temporary exit.
TEST(CorvaneE2E, RunningVmThatCannotBeStopped) {
    Task task("VM already running");
    TaskSetup s;
    s.job = job_xml("    <job_duration>60</job_duration>\n");
    s.guest = "hang\n";
    s.sim = {"--at", "4:kill"};
    task.start(s);
    Outcome first = task.wait();
    ASSERT_TRUE(contains(first.verdict(), "outcome=killed")) << first.dump();
    ASSERT_EQ(task.vm_state(DEFAULT_VM), "running") << first.dump();

    // The log names a process that has ended.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    std::string log_path = task.slot(std::string(DEFAULT_VM) + "/Logs/VBox.log");
    std::string log = corvane_e2e::read_if_present(log_path);
    std::string renamed = std::regex_replace(log, std::regex("Process ID: [0-9]+"),
                                             "Process ID: " + std::to_string(gone));
    ASSERT_NE(renamed, log);
    test_support::write_file(log_path, renamed);
    unlink(task.slot("VBox.log").c_str());

    s.sim = {};
    s.faults = "controlvm:poweroff * code 0x80004005\n";
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), temporary(CLEANUP_NEEDED)) << o.dump();
    EXPECT_TRUE(contains(o.stderr_txt,
                         "): \n   NOTE: VM was already running.\n"
                         "    TAVRO will be notified that it needs to clean up the environment.\n"
                         "    This might be a temporary problem and so this job will be "
                         "rescheduled for another time.\n"))
        << o.dump();
    EXPECT_EQ(o.call_count({"startvm"}), 1) << o.dump();  // the first run's only
    EXPECT_EQ(task.registered_vms(), std::vector<std::string>{DEFAULT_VM}) << o.dump();
}

// ---- Ends of the supervision loop ----------------------------------------

TEST(CorvaneE2E, WaysTheLoopEnds) {
    enum Keeps { CLEANED, KEPT, REGISTERED };
    struct Row {
        const char* name;
        std::string job_extra;
        std::string guest;
        Args sim;
        std::string faults;
        std::vector<const char*> logs;  // exact log lines
        std::string verdict;
        Keeps keeps;
        std::function<void(const Task&, const Outcome&)> check;
        Args corvane = {};
    };
    const std::string duration_60 = "    <job_duration>60</job_duration>\n";
    const std::string savestate = "    <enable_vm_savestate_usage/>\n";
    const std::vector<Row> rows = {
        // clang-format off
        {"job duration reached", "    <job_duration>4</job_duration>\n", "burn 1\nhang\n", {}, "",
         {"Feature: Checkpoint interval offset (0 seconds)",
          "Detected: Minimum checkpoint interval (600.000000 seconds)",
          "Reporting VM Process ID to TAVRO."},
         finished(0), CLEANED,
         [](const Task&, const Outcome& o) {
             EXPECT_EQ(o.call_count({"unregistervm", DEFAULT_VM, "--delete"}), 1) << o.dump();
             EXPECT_EQ(o.call_count({"snapshot", "*", "take"}), 0) << o.dump();
         }},
        {"completion file with a notice", duration_60,
         "sleep 1\nwrite completed 3\\n1\\nAll done here\\n\nhang\n", {}, "",
         {"VM Completion File Detected."}, finished(1, "All done here") + " notice", CLEANED,
         [](const Task&, const Outcome& o) {
             EXPECT_TRUE(contains(o.stderr_txt, "): VM Completion Message: All done here.\n"))
                 << o.dump();
         }},
        {"completion file without a message", "", "sleep 1\nwrite completed 0\\n\nhang\n", {}, "",
         {"VM Completion File Detected.",
          "corvane: finished with status 0: the guest reported its job done"},
         finished(0), CLEANED,
         [](const Task&, const Outcome& o) {
             EXPECT_FALSE(contains(o.stderr_txt, "VM Completion Message")) << o.dump();
         }},
        // A message that ends its own sentence gets no second full stop.
        {"completion message with its full stop", "",
         "sleep 1\nwrite completed 0\\n1\\nAll done.\\n\nhang\n", {}, "",
         {"VM Completion Message: All done.",
          "corvane: finished with status 0: the guest reported its job done: All done."},
         finished(0, "All done.") + " notice", CLEANED, nullptr},
        {"temporary exit file with a notice", duration_60,
         "sleep 1\nwrite temporary_exit 600\\n1\\nBack later\\n\nhang\n", {}, "",
         {"VM Temporary Exit File Detected."},
         "exit_status=0 runs=1 outcome=temporary_exit delay=600 reason=\"Back later\" notice", KEPT,
         [](const Task& t, const Outcome& o) {
             EXPECT_TRUE(contains(o.stderr_txt, "): VM Temporary Exit Message: Back later.\n"))
                 << o.dump();
             EXPECT_FALSE(e2e::file_exists(t.slot("shared/temporary_exit")));
             EXPECT_EQ(o.call_count({"snapshot", DEFAULT_VM, "take"}), 1) << o.dump();
             EXPECT_EQ(t.vm_state(DEFAULT_VM), "poweroff") << o.dump();
         }},
        {"temporary exit file: a message without a notice is no reason", duration_60,
         "sleep 1\nwrite temporary_exit 1200\\n0\\nquiet please\\n\nhang\n", {}, "",
         {"VM Temporary Exit File Detected."},
         "exit_status=0 runs=1 outcome=temporary_exit delay=1200 reason=\"\"", KEPT, nullptr},
        {"quit with saved state", duration_60 + savestate, "hang\n", {"--at", "5:quit"}, "",
         {"Client order: quit requested.",
          "corvane: temporary exit for 86400 seconds: the client asked the task to quit"},
         temporary(""), KEPT,
         [](const Task& t, const Outcome& o) {
             EXPECT_EQ(o.call_count({"snapshot", DEFAULT_VM, "take"}), 1) << o.dump();
             EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "savestate"}), 1) << o.dump();
             EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "poweroff"}), 0) << o.dump();
             EXPECT_EQ(t.vm_state(DEFAULT_VM), "saved") << o.dump();
             EXPECT_GE(element_value(o.checkpoint, "elapsed_time"), 1) << o.checkpoint;
         }},
        {"quit without saved state", duration_60, "hang\n", {"--at", "5:quit"}, "", {},
         temporary(""), KEPT,
         [](const Task& t, const Outcome& o) {
             EXPECT_EQ(o.call_count({"snapshot", DEFAULT_VM, "take"}), 0) << o.dump();
             EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "savestate"}), 0) << o.dump();
             EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "poweroff"}), 1) << o.dump();
             EXPECT_EQ(t.vm_state(DEFAULT_VM), "poweroff") << o.dump();
             // Only the launch wrote the checkpoint.
             EXPECT_EQ(element_value(o.checkpoint, "elapsed_time"), 0) << o.checkpoint;
         }},
        {"abort", duration_60, "hang\n", {"--at", "5:abort"}, "",
         {"Client order: abort requested.",
          "corvane: finished with status 194: the client aborted the task"},
         finished(194), CLEANED,
         [](const Task&, const Outcome& o) {
             EXPECT_TRUE(contains(o.stderr_txt, "Hypervisor System Log:")) << o.dump();
         }},
        {"client heartbeat lost", duration_60, "hang\n",
         {"--client-pid", "0", "--at", "3:stop-heartbeat"}, "",
         {"Client order: heartbeat lost.",
          "corvane: temporary exit for 86400 seconds: the client's heartbeat was lost"},
         temporary(""), KEPT,
         [](const Task& t, const Outcome& o) {
             EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "poweroff"}), 1) << o.dump();
             EXPECT_EQ(t.vm_state(DEFAULT_VM), "poweroff") << o.dump();
         }},
        {"guest powers off before the job duration", duration_60, "sleep 2\npoweroff\n", {}, "",
         {"VM Premature Shutdown Detected."}, finished(194), CLEANED, nullptr},
        {"VM crashes", duration_60, "sleep 2\ncrash\n", {}, "", {"VM Premature Shutdown Detected."},
         finished(194), CLEANED, nullptr},
        {"guest powers off, no job duration", "", "sleep 2\npoweroff\n", {}, "",
         {"Virtual machine exited."}, finished(0), CLEANED,
         [](const Task&, const Outcome& o) {
             EXPECT_FALSE(o.logged("VM Premature Shutdown Detected.")) << o.dump();
         }},
        {"guest job out of memory", duration_60, "sleep 1\nlog EXIT_OUT_OF_MEMORY\nhang\n", {}, "",
         {"ERROR: VM reports there is not enough memory to finish the task."}, finished(205),
         CLEANED, nullptr},
        {"host out of memory while running", duration_60, "log VERR_NO_MEMORY\nsleep 3\npoweroff\n",
         {}, "",
         {"NOTE: VirtualBox has failed to allocate enough memory to continue.",
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time."},
         temporary("VM Hypervisor was unable to allocate enough memory."), KEPT, nullptr},
        {"pause refused by a session lock", duration_60, "hang\n", {"--at", "5:suspend"},
         "controlvm:pause * code 0x80bb0007 VBOX_E_INVALID_OBJECT_STATE\n",
         {"Client order: suspended.",
          "ERROR: VM task failed to pause, rescheduling task for a later time."},
         temporary("VM job unmanageable, restarting later."), KEPT,
         [](const Task& t, const Outcome& o) {
             EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "pause"}), 6) << o.dump();
             EXPECT_EQ(t.vm_state(DEFAULT_VM), "poweroff") << o.dump();
         }},
        {"register only", duration_60, "hang\n", {}, "", {}, finished(0), REGISTERED,
         [](const Task&, const Outcome& o) {
             EXPECT_EQ(o.call_count({"startvm"}), 0) << o.dump();
             EXPECT_EQ(o.call_count({"unregistervm"}), 0) << o.dump();
         },
         {"--register_only"}},
        // clang-format on
    };
    auto tasks = start_all<Row>(rows, [](const Row& r) {
        TaskSetup s;
        s.job = job_xml(r.job_extra);
        s.guest = r.guest;
        s.sim = r.sim;
        s.faults = r.faults;
        s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
        s.corvane = r.corvane;
        return s;
    });
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Task& task = *tasks[i];
        Outcome o = task.wait();
        EXPECT_EQ(o.verdict(), row.verdict) << row.name << o.dump();
        for (const char* line : row.logs) {
            EXPECT_TRUE(o.logged(line)) << row.name << ": no line \"" << line << "\"" << o.dump();
        }
        switch (row.keeps) {
            case CLEANED: expect_cleaned_up(task, o); break;
            case KEPT: expect_kept(task, o); break;
            case REGISTERED:
                EXPECT_EQ(task.registered_vms(), std::vector<std::string>{DEFAULT_VM})
                    << row.name << o.dump();
                break;
        }
        if (row.check) row.check(task, o);
        expect_summary_last(o, row.name);
    }
}

// A temporary exit whose file cannot be written still ends the process at
// once, with status 0, and leaves the VM and its checkpoint for the next
// start (a directory in the file's place refuses the write, even to root).
TEST(CorvaneE2E, TemporaryExitWithoutItsFileKeepsTheVm) {
    Task task("temporary exit file refused");
    TaskSetup s;
    s.job = job_xml("    <job_duration>60</job_duration>\n");
    s.guest = "hang\n";
    s.sim = {"--at", "6:quit"};
    task.start(s);
    ASSERT_TRUE(
        e2e::wait_for_text(task.slot("stderr.txt"), "Reporting VM Process ID to TAVRO.", 30));
    ASSERT_EQ(mkdir(task.slot("tavro_temporary_exit").c_str(), 0755), 0);
    Outcome o = task.wait();
    EXPECT_TRUE(contains(o.output, "application exited with status 0\n")) << o.dump();
    EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "poweroff"}), 1) << o.dump();
    EXPECT_EQ(o.call_count({"unregistervm"}), 0) << o.dump();
    EXPECT_FALSE(e2e::file_exists(task.slot("tavro_finish_called"))) << o.dump();
    expect_kept(task, o);
    // The last line says how the run really ended.
    std::string last;
    for (const std::string& line : corvane_e2e::lines_of(o.stderr_txt)) {
        std::string message = corvane_e2e::log_message(line);
        if (message != line) last = message;
    }
    EXPECT_EQ(last,
              "corvane: exit 0: the temporary exit file could not be written; the VM and its "
              "checkpoint are kept for the next start")
        << o.dump();
}

// While the client suspends the task the VM is paused once, and the time
// does not count towards the job's duration.
TEST(CorvaneE2E, SuspendAndResume) {
    Task task("suspend and resume");
    TaskSetup s;
    s.job = job_xml("    <job_duration>6</job_duration>\n");
    s.guest = "hang\n";
    s.sim = {"--at", "5:suspend", "--at", "10:resume"};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "pause"}), 1) << o.dump();
    EXPECT_EQ(o.call_count({"controlvm", DEFAULT_VM, "resume"}), 1) << o.dump();
    double paused =
        seconds_between(o, {"controlvm", DEFAULT_VM, "pause"}, {"controlvm", DEFAULT_VM, "resume"});
    EXPECT_GT(paused, 4) << o.dump();
    // Six seconds of counted running lie between the start and the cleanup,
    // besides the suspension.
    double ran = seconds_between(o, {"startvm"}, {"unregistervm"});
    EXPECT_GT(ran, 6 + paused - 1) << o.dump();
    expect_cleaned_up(task, o);
}

// ---- Checkpoints across restarts -----------------------------------------

// A quit after the tenth pass saves a checkpoint with CPU time; the next
// start restores the snapshot and counts on from the checkpoint's elapsed
// and CPU time, and keeps the web application's host port.
TEST(CorvaneE2E, RestartFromCheckpoint) {
    Task task("restart");
    TaskSetup s;
    s.job = job_xml(
        "    <job_duration>20</job_duration>\n"
        "    <enable_vm_savestate_usage/>\n"
        "    <enable_network/>\n"
        "    <pf_guest_port>80</pf_guest_port>\n");
    s.guest = "log booting\nburn 3\nsleep 300\n";
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
    s.sim = {"--at", "15:quit"};
    task.start(s);
    Outcome first = task.wait();
    ASSERT_EQ(first.verdict(), temporary("")) << first.dump();
    EXPECT_EQ(first.call_count({"snapshot", "*", "restorecurrent"}), 0) << first.dump();
    double elapsed = element_value(first.checkpoint, "elapsed_time");
    double cpu = element_value(first.checkpoint, "cpu_time");
    int port = static_cast<int>(element_value(first.checkpoint, "webapi_port"));
    EXPECT_GE(elapsed, 10) << first.checkpoint;
    EXPECT_LT(elapsed, 20) << first.checkpoint;
    EXPECT_GT(cpu, 0.5) << first.checkpoint;
    ASSERT_GT(port, 0) << first.checkpoint;
    const std::string url = "http://localhost:" + std::to_string(port);
    EXPECT_TRUE(first.logged("Detected: Web Application Enabled (" + url + ")")) << first.dump();
    EXPECT_TRUE(
        contains(first.output, "graphics: <web_graphics_url>" + url + "</web_graphics_url>"))
        << first.dump();
    EXPECT_EQ(first.call_count({"modifyvm", DEFAULT_VM, "--natpf1",
                                ",tcp,127.0.0.1," + std::to_string(port) + ",,80"}),
              1)
        << first.dump();
    EXPECT_EQ(task.vm_state(DEFAULT_VM), "saved") << first.dump();
    size_t first_calls = first.calls.size();

    s.sim = {};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    std::vector<Call> second(o.calls.begin() + static_cast<long>(first_calls), o.calls.end());
    auto index_of = [&](const Args& pattern) {
        for (size_t i = 0; i < second.size(); i++) {
            if (second[i].matches(pattern)) return static_cast<int>(i);
        }
        return -1;
    };
    int restore = index_of({"snapshot", DEFAULT_VM, "restorecurrent"});
    ASSERT_GE(restore, 0) << o.dump();
    EXPECT_LT(restore, index_of({"startvm", DEFAULT_VM})) << o.dump();
    EXPECT_EQ(index_of({"createvm"}), -1) << o.dump();
    EXPECT_TRUE(o.logged("Restore completed.")) << o.dump();
    EXPECT_EQ(o.log_count("Detected: Web Application Enabled (" + url + ")"), 2) << o.dump();
    // The guest's line is relayed by the run that saw it, not again by the
    // next; the restored VM comes from its saved state.
    EXPECT_EQ(first.log_count("Guest Log: booting"), 1) << first.dump();
    EXPECT_EQ(o.log_count("Guest Log: booting"), 1) << o.dump();
    EXPECT_TRUE(o.logged("VM state change detected. (old = 'saved', new = 'running')")) << o.dump();

    // Every status of the second run carries the CPU time of the first, and
    // its progress starts where the first one stopped.
    std::vector<std::string> statuses = o.status_lines();
    ASSERT_GE(statuses.size(), 2u) << o.dump();
    double least_fraction = 1;
    for (const std::string& line : statuses) {
        EXPECT_GE(field_value(line, "checkpoint_cpu_time"), cpu - 0.001) << line;
        EXPECT_GE(field_value(line, "cpu_time"), cpu - 0.001) << line;
        double f = field_value(line, "fraction_done");
        if (f > 0) least_fraction = std::min(least_fraction, f);
    }
    EXPECT_GE(least_fraction, elapsed / 20 - 0.001) << o.dump();
    // The second run counted the rest of the duration only.
    Call last_start = o.calls_matching({"startvm"}).back();
    double ran = 0;
    for (const Call& c : second) {
        if (c.matches({"unregistervm"})) ran = c.start - last_start.start;
    }
    EXPECT_GT(ran, 0) << o.dump();
    EXPECT_LT(ran, 20 - elapsed + 5) << o.dump();
    expect_cleaned_up(task, o);
}

// Checkpoints come every minimum_checkpoint_interval seconds of elapsed
// time once the client permits them, the first one later by the offset.
// Each snapshot is named after the elapsed time, and only the newest stays.
TEST(CorvaneE2E, PeriodicCheckpoints) {
    struct Row {
        const char* offset;
        std::vector<std::string> snapshots;  // the names of the first two
    };
    const std::vector<Row> rows = {{"0", {"tavro_3", "tavro_6"}}, {"4", {"tavro_7", "tavro_10"}}};
    std::vector<std::unique_ptr<Task>> tasks;
    for (const Row& row : rows) {
        TaskSetup s;
        s.job = job_xml(
            "    <job_duration>11</job_duration>\n"
            "    <minimum_checkpoint_interval>3</minimum_checkpoint_interval>\n");
        s.guest = "hang\n";
        s.sim = {"--checkpoint-period", "1"};
        s.env = {{"CORVANE_CHECKPOINT_OFFSET", row.offset}};
        tasks.push_back(std::make_unique<Task>(std::string("offset ") + row.offset));
        tasks.back()->start(s);
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const Row& row = rows[i];
        Outcome o = tasks[i]->wait();
        EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
        EXPECT_TRUE(o.logged(std::string("Feature: Checkpoint interval offset (") + row.offset +
                             " seconds)"))
            << o.dump();
        std::vector<Call> takes = o.calls_matching({"snapshot", DEFAULT_VM, "take"});
        ASSERT_GE(takes.size(), 2u) << o.dump();
        EXPECT_EQ(takes[0].args[3], row.snapshots[0]) << o.dump();
        EXPECT_EQ(takes[1].args[3], row.snapshots[1]) << o.dump();
        EXPECT_EQ(o.log_count("Checkpoint completed."), static_cast<int>(takes.size())) << o.dump();
        // Every snapshot but the newest was deleted after the next one.
        EXPECT_EQ(o.call_count({"snapshot", DEFAULT_VM, "delete"}), static_cast<int>(takes.size()))
            << "the last one goes with the VM" << o.dump();
        EXPECT_EQ("tavro_" +
                      std::to_string(static_cast<int>(element_value(o.checkpoint, "elapsed_time"))),
                  takes.back().args[3])
            << o.checkpoint;
        expect_cleaned_up(*tasks[i], o);
    }
}

// A checkpoint whose elapsed time is past the job's duration ends the task
// with 197 at once, and a VM the hypervisor still knows is removed.
TEST(CorvaneE2E, CheckpointPastTheJobDuration) {
    const std::string job = job_xml("    <job_duration>50</job_duration>\n");
    const std::string expired =
        "<vbox_checkpoint>\n    <elapsed_time>80.000000</elapsed_time>\n"
        "    <cpu_time>5.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
        "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n";
    const std::string verdict = "exit_status=197 runs=1 outcome=no_file";

    Task fresh("expired, no VM yet");
    fresh.write_slot_file("vbox_checkpoint.xml", expired);
    TaskSetup s;
    s.job = job;
    s.guest = "hang\n";
    fresh.start(s);

    Task known("expired, VM registered");
    s.sim = {"--at", "4:quit"};
    known.start(s);
    Outcome first = known.wait();
    ASSERT_EQ(first.verdict(), temporary("")) << first.dump();
    ASSERT_EQ(known.registered_vms(), std::vector<std::string>{DEFAULT_VM}) << first.dump();
    known.write_slot_file("vbox_checkpoint.xml", expired);
    s.sim = {};
    known.start(s);

    Outcome f = fresh.wait();
    EXPECT_EQ(f.verdict(), verdict) << f.dump();
    EXPECT_EQ(f.call_count({"createvm"}), 0) << f.dump();
    EXPECT_EQ(f.call_count({"startvm"}), 0) << f.dump();
    EXPECT_TRUE(fresh.registered_vms().empty()) << f.dump();

    Outcome k = known.wait();
    EXPECT_EQ(k.verdict(), verdict) << k.dump();
    EXPECT_EQ(k.call_count({"startvm"}), 1) << k.dump();  // the first run's only
    expect_cleaned_up(known, k);
}

// ---- Files from the guest, preferences -----------------------------------

// Progress, trickle triggers, periodic trickles, an intermediate upload, a
// file copied into the shared directory, and the completion file at the end.
TEST(CorvaneE2E, GuestExchangeFiles) {
    Task task("guest files");
    task.write_slot_file("input.dat", "input for the guest");
    // The client uploads the slot's file of the logical name; here it is
    // the file the guest writes.
    ASSERT_EQ(symlink("shared/partial.txt", task.slot("partial.txt").c_str()), 0);
    TaskSetup s;
    s.job = job_xml(
        "    <fraction_done_filename>progress</fraction_done_filename>\n"
        "    <trickle_trigger_file>trickle_up</trickle_trigger_file>\n"
        "    <intermediate_upload_file>partial.txt</intermediate_upload_file>\n"
        "    <copy_to_shared>input.dat</copy_to_shared>\n");
    s.guest =
        "write progress 0.25\\n0.5\\n\n"
        "write trickle_up <msg>hello</msg>\n"
        "write partial.txt partial data\n"
        "sleep 25\n"
        "write completed 0\\n\n"
        "hang\n";
    s.corvane = {"--trickle", "5"};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();

    EXPECT_TRUE(o.logged("Successfully copied 'input.dat' to the shared directory.")) << o.dump();
    EXPECT_EQ(corvane_e2e::read_if_present(task.slot("shared/input.dat")), "input for the guest");

    bool half_done = false;
    for (const std::string& line : o.status_lines()) {
        half_done = half_done || field_value(line, "fraction_done") == 0.5;
    }
    EXPECT_TRUE(half_done) << o.dump();

    std::vector<std::string> trickles = received_trickles(o.project);
    EXPECT_EQ(std::count(trickles.begin(), trickles.end(),
                         "<variety>trickle_up</variety>\n<msg>hello</msg>"),
              1)
        << o.dump();
    EXPECT_EQ(o.log_count("Reporting a trickle. (trickle_up)"), 1) << o.dump();
    EXPECT_FALSE(e2e::file_exists(task.slot("shared/trickle_up")));
    // The periodic ones carry the elapsed time, one each five seconds.
    std::vector<double> stamps;
    for (const std::string& t : trickles) {
        if (contains(t, "<variety>cpu_time</variety>\n"))
            stamps.push_back(element_value(t, "cpu_time"));
    }
    std::sort(stamps.begin(), stamps.end());
    ASSERT_GE(stamps.size(), 3u) << o.dump();
    EXPECT_GE(stamps[0], 5) << o.dump();
    EXPECT_LT(stamps[0], 6) << o.dump();
    for (size_t i = 1; i < stamps.size(); i++) EXPECT_GE(stamps[i] - stamps[i - 1], 5) << o.dump();
    EXPECT_EQ(o.log_count("Status Report: Trickle-Up Event."), static_cast<int>(stamps.size()))
        << o.dump();
    EXPECT_TRUE(o.logged("Feature: Enabling trickle-ups (Interval: 5.000000)")) << o.dump();

    EXPECT_EQ(o.log_count("Reporting an intermediate file. (partial.txt)"), 1) << o.dump();
    EXPECT_EQ(o.log_count("Intermediate file uploaded. (partial.txt)"), 1) << o.dump();
    EXPECT_EQ(corvane_e2e::read_if_present(o.project + "/uploads/partial.txt"), "partial data");
    expect_cleaned_up(task, o);
}

// The client's CPU and network limits reach the VM at the first pass and
// after a preference change, and its network suspension pulls the VM's
// cable. With a daily transfer limit the byte counters are first read in
// the 600th pass, so a short run reads none.
// What the guest wrote just before its completion file still reaches the
// client: the trickle-up and the intermediate upload go out before the task
// finishes, though the loop reads them only every tenth pass.
TEST(CorvaneE2E, NothingLostAtTheEnd) {
    Task task("trickle and upload at the end");
    ASSERT_EQ(symlink("shared/partial", task.slot("partial").c_str()), 0);
    TaskSetup s;
    s.job = job_xml(
        "    <trickle_trigger_file>note</trickle_trigger_file>\n"
        "    <intermediate_upload_file>partial</intermediate_upload_file>\n");
    s.guest = "sleep 3\nwrite note hello\\n\nwrite partial some data\nwrite completed 0\\n\nhang\n";
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    EXPECT_TRUE(o.logged("Reporting a trickle. (note)")) << o.dump();
    std::vector<std::string> trickles = received_trickles(o.project);
    ASSERT_EQ(trickles.size(), 1u) << o.dump();
    EXPECT_TRUE(contains(trickles[0], "<variety>note</variety>")) << trickles[0];
    EXPECT_TRUE(contains(trickles[0], "hello")) << trickles[0];
    EXPECT_FALSE(e2e::file_exists(task.slot("shared/note"))) << o.dump();
    EXPECT_TRUE(o.logged("Intermediate file uploaded. (partial)")) << o.dump();
    EXPECT_EQ(corvane_e2e::read_if_present(o.project + "/uploads/partial"), "some data")
        << o.dump();
    expect_cleaned_up(task, o);
}

// A snapshot that takes long is logged when it begins and when it ends,
// and the client keeps hearing from the task while it runs.
TEST(CorvaneE2E, LongHypervisorCallKeepsTheClientInformed) {
    Task task("slow snapshot");
    TaskSetup s;
    s.job = job_xml("    <job_duration>60</job_duration>\n    <enable_vm_savestate_usage/>\n");
    s.guest = "hang\n";
    s.sim = {"--at", "3:quit"};
    s.faults = "snapshot:take 1 delay 6\n";
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), temporary("")) << o.dump();
    const std::string began = log_time(o, "Hypervisor call begins: VBoxManage -q snapshot");
    const std::string ended = log_time(o, "Hypervisor call ended after 6.");
    ASSERT_NE(began, "") << o.dump();
    ASSERT_NE(ended, "") << o.dump();
    int during = 0;
    for (const std::string& t : status_times(o)) during += t > began && t < ended;
    EXPECT_GE(during, 3) << began << " to " << ended << o.dump();
}

TEST(CorvaneE2E, PreferencesBecomeVmLimits) {
    Task task("preferences");
    TaskSetup s;
    s.job = job_xml("    <job_duration>10</job_duration>\n    <enable_network/>\n");
    s.guest = "net 1000 2000\nhang\n";
    s.sim = {"--cpu-usage-limit",
             "80",
             "--max-bytes-sec-down",
             "204800",
             "--max-bytes-sec-up",
             "102400",
             "--daily-xfer-limit-mb",
             "100",
             "--checkpoint-period",
             "120",
             "--at",
             "4:cpu-usage-limit=50",
             "--at",
             "5:suspend-network",
             "--at",
             "8:resume-network"};
    task.start(s);
    Outcome o = task.wait();
    EXPECT_EQ(o.verdict(), finished(0)) << o.dump();
    std::vector<Call> caps = o.calls_matching({"controlvm", DEFAULT_VM, "cpuexecutioncap"});
    ASSERT_EQ(caps.size(), 2u) << o.dump();
    EXPECT_EQ(caps[0].args.back(), "80");
    EXPECT_EQ(caps[1].args.back(), "50");
    EXPECT_EQ(o.call_count({"bandwidthctl", DEFAULT_VM, "set", std::string(DEFAULT_VM) + "_net",
                            "--limit", "100K"}),
              2)
        << o.dump();
    EXPECT_EQ(o.log_count("Preference change detected"), 2) << o.dump();
    EXPECT_EQ(o.log_count("Checkpoint Interval is now 120 seconds."), 2) << o.dump();
    EXPECT_EQ(o.call_count({"debugvm"}), 0) << o.dump();

    // The cable calls after the start: out once, then in once.
    Args cable;
    bool started = false;
    for (const Call& c : o.calls) {
        started = started || c.matches({"startvm"});
        if (started && c.matches({"modifyvm", DEFAULT_VM, "--cableconnected1"})) {
            cable.push_back(c.args[3]);
        }
    }
    EXPECT_EQ(cable, (Args{"off", "on"})) << o.dump();
    EXPECT_EQ(o.log_count("Disabling network access for VM."), 1) << o.dump();
    EXPECT_EQ(o.log_count("Enabling network access for VM."), 1) << o.dump();
    expect_cleaned_up(task, o);
}

}  // namespace

// ---- Documentation ---------------------------------------------------------

namespace {

std::string source_file(const std::string& name) {
    return corvane_e2e::read_if_present(std::string(CORVANE_SOURCE_DIR) + "/" + name);
}

// The manual page's text with roff's escapes undone.
std::string man_text() {
    std::string page = corvane_e2e::read_if_present(CORVANE_MAN_PAGE);
    std::string out;
    for (size_t i = 0; i < page.size(); i++) {
        if (page[i] == '\\' && i + 1 < page.size()) {
            char c = page[++i];
            if (c == '-') out += '-';
            else if (c == 'e') out += '\\';
            else if (c != '&') out += std::string("\\") + c;
            continue;
        }
        out += page[i];
    }
    return out;
}

// The options named in a text: words that start with "--", and "-h".
std::vector<std::string> options_in(const std::string& text) {
    std::vector<std::string> found;
    static const std::regex option(R"((^|[^a-z_-])(--[a-z][a-z_]*|-h)\b)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
        std::string o = (*it)[2];
        if (std::find(found.begin(), found.end(), o) == found.end()) found.push_back(o);
    }
    return found;
}

}  // namespace

// --help, the manual page, the README with the shipping reference and the
// job-file reference say the same: the page carries the usage text line for
// line and a section for every element, the shipping reference's
// command-line table lists exactly the options of --help, and the full
// example job holds every element documented.
TEST(CorvaneDocs, ReadmeAndManualPageAgreeWithHelp) {
    test_support::TempDir dir("corvane_docs");
    ASSERT_TRUE(dir.ok());
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    pid_t pid =
        e2e::start_process({corvane_e2e::wrapper_path(), "--help"}, dir.path("help.txt"), "", &env);
    ASSERT_EQ(e2e::wait_bounded(pid, 20), 0);
    const std::string help = corvane_e2e::read_if_present(dir.path("help.txt"));
    ASSERT_NE(help, "");

    const std::string man = man_text();
    ASSERT_NE(man, "") << CORVANE_MAN_PAGE;
    EXPECT_TRUE(contains(man,
                         ".SH NAME\ncorvane - run a TAVRO task inside a VirtualBox or QEMU "
                         "virtual machine\n"))
        << man.substr(0, 200);
    std::vector<std::string> man_lines = corvane_e2e::lines_of(man);
    for (const std::string& line : corvane_e2e::lines_of(help)) {
        if (line.empty()) continue;
        EXPECT_NE(std::find(man_lines.begin(), man_lines.end(), line), man_lines.end())
            << "the manual page lacks the --help line \"" << line << "\"";
    }

    // The options section of --help, and the shipping reference's table of
    // options.
    const size_t from = help.find("Options:\n"), to = help.find("\n\n", from);
    ASSERT_NE(from, std::string::npos) << help;
    std::vector<std::string> help_options = options_in(help.substr(from, to - from));
    const std::string readme = source_file("README.md") + source_file("docs/shipping.md");
    std::string table;
    for (const std::string& line : corvane_e2e::lines_of(readme)) {
        if (corvane_e2e::starts_with(line, "| `-"))
            table += line.substr(0, line.find(" |", 2)) + "\n";
    }
    std::vector<std::string> readme_options = options_in(table);
    std::sort(help_options.begin(), help_options.end());
    std::sort(readme_options.begin(), readme_options.end());
    EXPECT_EQ(readme_options, help_options) << table;
    EXPECT_TRUE(contains(readme, "`build/corvane/corvane`"));
    for (const char* variable :
         {"CORVANE_COMMAND_TIMEOUT", "CORVANE_CHECKPOINT_OFFSET", "VBOX_USER_HOME"}) {
        EXPECT_TRUE(contains(help, variable)) << variable;
        EXPECT_TRUE(contains(readme, std::string("| `") + variable + "` |")) << variable;
    }

    // Every element of the reference: in the page, in the full example, in
    // the shipping reference's table; and nothing in the example that it
    // lacks.
    const std::string reference = source_file("docs/job-file.md");
    const std::string example = source_file("examples/vbox_job_full.xml");
    std::vector<std::string> elements;
    for (const std::string& line : corvane_e2e::lines_of(reference)) {
        if (corvane_e2e::starts_with(line, "### ")) elements.push_back(line.substr(4));
    }
    EXPECT_GE(elements.size(), 27u);
    for (const std::string& e : elements) {
        EXPECT_TRUE(contains(man, ".SS " + e + "\n")) << e;
        EXPECT_TRUE(contains(example, "<" + e + ">") || contains(example, "<" + e + "/>")) << e;
        EXPECT_TRUE(contains(readme, "| `" + e + "` |")) << e;
    }
    static const std::regex top_level(R"(\n    <([a-z_]+)[/>])");
    for (auto it = std::sregex_iterator(example.begin(), example.end(), top_level);
         it != std::sregex_iterator(); ++it) {
        std::string e = (*it)[1];
        EXPECT_NE(std::find(elements.begin(), elements.end(), e), elements.end())
            << "examples/vbox_job_full.xml has <" << e << ">, which docs/job-file.md lacks";
    }
}
