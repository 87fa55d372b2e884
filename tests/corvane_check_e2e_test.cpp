// corvane --check run as a project administrator runs it: on a job folder,
// with the VBoxManage simulator (or no hypervisor) on PATH. Each row of the
// table is a job, good or with one mistake, with the exit status and the
// line the report must hold; every row also shows that the check wrote
// nothing into the folder (names, sizes and times unchanged), left nothing
// in TMPDIR, and asked the hypervisor only queries.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "corvane_e2e_harness.h"
#include "hostinfo.h"
#include "util.h"

using corvane_e2e::contains;

namespace {

// Each entry of a folder with its size and modification time, recursively.
std::map<std::string, std::string> folder_state(const std::string& path) {
    // Keys are paths relative to the starting folder. A folder that cannot be opened gives the
    // same empty map as a folder with no entries.
    std::map<std::string, std::string> state;
    DIR* d = opendir(path.c_str());
    if (!d) return state;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat st;
        // lstat describes a symbolic link itself, so a link to a folder is recorded as one entry
        // and not followed. An entry that is gone by the time it is looked at is skipped.
        if (lstat(full.c_str(), &st) != 0) continue;
        // The nanoseconds are not padded to nine digits, so the value is good for comparing for
        // equality and not for ordering. With the time in it, rewriting a file with the very same
        // bytes still shows.
        state[name] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec);
        if (S_ISDIR(st.st_mode)) {
            // The recursion gives names relative to the inner folder, so they are prefixed here:
            // file b in folder a becomes "a/b".
            for (const auto& inner : folder_state(full))
                state[name + "/" + inner.first] = inner.second;
        }
    }
    closedir(d);
    return state;
}

// The hypervisor commands that only ask.
bool is_query(const corvane_e2e::Call& call) {
    // parse_calls has already dropped a leading "-q", so args[0] is the verb. A call with no
    // arguments left counts as no query and fails the row.
    if (call.args.empty()) return false;
    const std::string& verb = call.args[0];
    // This is a list of what is allowed: a verb not named here counts as a change, so a new query
    // made by the check has to be added.
    return verb == "--version" || verb == "list" || verb == "showvminfo" || verb == "showhdinfo";
}

const std::string JOB_32 = corvane_e2e::job_xml("    <job_duration>30</job_duration>\n");

// Unlike job_xml, this adds no elements of its own, so a row can leave out the memory size or the
// shared directory, or hold a broken tag.
std::string job_with(const std::string& lines) { return "<vbox_job>\n" + lines + "</vbox_job>\n"; }

// Tells which outcome the 64-bit row must expect on this machine. An unreadable /proc/cpuinfo
// counts as no acceleration.
bool host_accelerates() {
    std::string cpuinfo;
    if (read_file_string("/proc/cpuinfo", cpuinfo) != 0) return false;
    // The spaces at both ends let the first and last flag match as whole words too, so " vmx "
    // cannot match inside a longer flag name.
    const std::string flags = " " + cpuinfo_features(cpuinfo) + " ";
    // The "hypervisor" flag shows that the host is itself a virtual machine. Such a host counts as
    // not accelerated even when it offers vmx or svm.
    return (contains(flags, " vmx ") || contains(flags, " svm ")) &&
           !contains(flags, " hypervisor ");
}

TEST(CorvaneCheck, JobsAndTheirVerdicts) {
    // NO_HYPERVISOR_BUT_AN_EMULATOR: neither VirtualBox nor QEMU's image
    // tool, only an emulator that answers its version query.
    enum Path { SIMULATOR, NO_HYPERVISOR, NO_HYPERVISOR_BUT_AN_EMULATOR };
    struct Row {
        const char* name;
        std::string job;  // "" for no job file
        bool image;
        Path path;
        std::string faults;
        std::vector<std::string> args;  // after --check; the folder is the working one
        int status;
        std::string line;
    };
    const bool accelerated = host_accelerates();
    const std::string start_vbox = "Verdict: the job would start here under VirtualBox.";
    // The expected line is searched for as a substring of the report, so a "\n" at its start or
    // end pins it to a line boundary. In the trigger file row the misspelt
    // <enable_shared_directroy/> is the mistake under test: the report must say that the real
    // element is not given.
    const std::vector<Row> rows = {
        // clang-format off
        {"good job", JOB_32, true, SIMULATOR, "", {}, 0, start_vbox},
        {"good job, folder named", JOB_32, true, SIMULATOR, "", {"../job"}, 0, start_vbox},
        {"what the guest must provide", JOB_32, true, SIMULATOR, "", {}, 0,
         "  shared/completed when the job is done (it ends the task; its first line is the exit "
         "status)"},
        {"no job file", "", true, SIMULATOR, "", {}, 1,
         "PROBLEM: vbox_job.xml is missing or cannot be read; a task would finish with status "
         "-108."},
        {"mismatched end tag",
         job_with("<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size>\n"), true,
         SIMULATOR, "", {}, 1, "\n  ERROR: Cannot parse job file: -112\n"},
        {"no disk image", JOB_32, false, SIMULATOR, "", {}, 1,
         "PROBLEM: The disk image vm_image.vdi cannot be read in the slot (No such file or "
         "directory)"},
        {"no memory size", job_with("<os_name>Linux26</os_name>\n"), true, SIMULATOR, "", {}, 1,
         "PROBLEM: vbox_job.xml: no memory size is given"},
        {"unknown guest type",
         job_with("<os_name>Linux99_64</os_name>\n<memory_size_mb>256</memory_size_mb>\n"), true,
         SIMULATOR, "", {}, 1, "'Linux99_64' is no guest type that VirtualBox knows"},
        {"trigger file without the shared folder",
         job_with("<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
                  "<enable_shared_directroy/>\n"
                  "<completion_trigger_file>done</completion_trigger_file>\n"),
         true, SIMULATOR, "", {}, 1,
         "<completion_trigger_file> is given without <enable_shared_directory/>"},
        {"negative duration",
         job_with("<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
                  "<job_duration>-100</job_duration>\n"),
         true, SIMULATOR, "", {}, 1, "<job_duration> is -100 seconds"},
        {"a name outside shared/",
         corvane_e2e::job_xml("    <trickle_trigger_file>../x</trickle_trigger_file>\n"), true,
         SIMULATOR, "", {}, 1, "<trickle_trigger_file> '../x' leaves the shared directory"},
        {"hypervisor missing", JOB_32, true, NO_HYPERVISOR, "", {}, 1,
         "PROBLEM: VirtualBox is not installed: a task would end with the "
         "temporary exit \"Detection of VM Hypervisor failed.\""},
        {"auto takes the first row that can run",
         corvane_e2e::job_xml("    <hypervisor>auto</hypervisor>\n"), true, SIMULATOR, "", {}, 0,
         "\n  virtualbox: can run here\n  qemu: not tried\n"},
        {"auto, nothing installed",
         corvane_e2e::job_xml("    <hypervisor>auto</hypervisor>\n"), true, NO_HYPERVISOR, "", {},
         1, "  qemu: not installed (not found on PATH)"},
        {"QEMU asked for, its image tool missing",
         corvane_e2e::job_xml("    <hypervisor>qemu</hypervisor>\n"), true,
         NO_HYPERVISOR_BUT_AN_EMULATOR, "", {}, 1,
         "PROBLEM: QEMU would not run the task: a task would end with the temporary exit \"The "
         "QEMU image tool was not found.\""},
        {"refused hypervisor version", JOB_32, true, SIMULATOR,
         "--version * output 4.3.0r91027\n", {}, 1,
         "a task would end with the temporary exit \"Incompatible version of VirtualBox "
         "detected; please upgrade.\""},
        {"unknown hypervisor word",
         corvane_e2e::job_xml("    <hypervisor>vbox</hypervisor>\n"), true, SIMULATOR, "", {}, 1,
         "PROBLEM: <hypervisor> 'vbox' is no hypervisor corvane knows (the words are auto, "
         "virtualbox, qemu)"},
        {"64-bit guest type",
         job_with("<os_name>Linux26_64</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
                  "<job_duration>30</job_duration>\n"),
         true, SIMULATOR, "", {}, accelerated ? 0 : 1,
         accelerated ? start_vbox
                     : "PROBLEM: VirtualBox needs hardware acceleration for the 64-bit type "
                       "Linux26_64"},
        {"two folders", JOB_32, true, SIMULATOR, "", {"a", "b"}, 2,
         "corvane: --check takes at most one folder and no other option"},
        {"another option", JOB_32, true, SIMULATOR, "", {"--ncpus", "2"}, 2,
         "corvane: --check takes at most one folder and no other option"},
        {"no such folder", JOB_32, true, SIMULATOR, "", {"missing"}, 2,
         "corvane: cannot check missing: No such file or directory"},
        // clang-format on
    };
    // The EXPECT checks let the later rows run after a failure, while a failed ASSERT leaves the
    // whole test.
    for (const Row& row : rows) {
        test_support::TempDir dir("corvane_check");
        ASSERT_TRUE(dir.ok());
        // The three folders are siblings, so the simulator's log in the home and the report in
        // out.txt do not show up as changes to the job folder.
        const std::string job = dir.path("job"), home = dir.path("vbox"), tmp = dir.path("tmp");
        for (const std::string& d : {job, home, tmp}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        if (!row.job.empty()) test_support::write_file(job + "/vbox_job.xml", row.job);
        if (row.image) test_support::write_file(job + "/vm_image.vdi", "sleep 1\n");
        // The fault file has to be in the simulator's home before the wrapper starts, as the first
        // call may already be the one it changes.
        if (!row.faults.empty()) test_support::write_file(home + "/sim-faults.txt", row.faults);
        // CORVANE_QEMU names this path in every row, but the file is made in only one. In the
        // others it points at nothing, so a QEMU installed on the host does not alter the result.
        const std::string emulator = dir.path("qemu-system");
        if (row.path == NO_HYPERVISOR_BUT_AN_EMULATOR) {
            test_support::write_file(emulator, "#!/bin/sh\necho 'QEMU emulator version 7.2.0'\n");
            ASSERT_EQ(chmod(emulator.c_str(), 0755), 0);
        }
        // Taken after the job file and image are written and before the wrapper starts, so that
        // any difference later comes from the run.
        const auto before = folder_state(job);

        std::vector<std::string> argv = {corvane_e2e::wrapper_path(), "--check"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // The caller's PATH is left out, so a VirtualBox installed elsewhere on the host is not
        // picked up through it.
        const std::string path =
            row.path == SIMULATOR ? std::string(VBOXMANAGE_SIM_DIR) + ":/bin" : "/bin";
        // Nothing creates no-qemu-img, so the image tool is missing in every row, including the
        // one with a working emulator.
        const std::vector<std::string> env = {"PATH=" + path,
                                              "VBOX_USER_HOME=" + home,
                                              "HOME=" + dir.path(""),
                                              "TMPDIR=" + tmp,
                                              "CORVANE_QEMU=" + emulator,
                                              "CORVANE_QEMU_IMG=" + dir.path("no-qemu-img")};
        // The job folder is the working directory, which is why a row without arguments checks it
        // and "../job" names the same folder.
        pid_t pid = e2e::start_process(argv, dir.path("out.txt"), job, &env);
        EXPECT_EQ(e2e::wait_bounded(pid, 30), row.status) << row.name;
        const std::string out = corvane_e2e::read_if_present(dir.path("out.txt"));
        EXPECT_TRUE(contains(out, row.line)) << row.name << ":\n" << out;
        // Status 2 means the command line was refused before any job was judged, so no verdict is
        // due. Otherwise the last line must agree with the status: 1 needs "would not start here",
        // 0 needs "would start here".
        if (row.status != 2) {
            const auto lines = corvane_e2e::lines_of(out);
            // back() on an empty vector is undefined, so this has to stop the test and not merely
            // record a failure.
            ASSERT_FALSE(lines.empty()) << row.name;
            EXPECT_TRUE(corvane_e2e::starts_with(
                lines.back(),
                "Verdict: the job would " + std::string(row.status ? "not " : "") + "start here"))
                << row.name << ":\n"
                << out;
        }

        // Comparing whole maps catches entries that were added, removed or altered.
        EXPECT_EQ(folder_state(job), before) << row.name << ": the check wrote into the folder";
        EXPECT_TRUE(folder_state(tmp).empty()) << row.name << ": the scratch folder was left";
        const auto calls =
            corvane_e2e::parse_calls(corvane_e2e::read_if_present(home + "/sim-calls.log"));
        for (const corvane_e2e::Call& call : calls) {
            EXPECT_TRUE(is_query(call)) << row.name << ": " << call.line();
        }
        // Without a calls log the loop above has nothing to test and passes. A good verdict must
        // therefore rest on at least one call, while a failing row may rightly have none, as when
        // no hypervisor is on PATH.
        if (row.status == 0) {
            EXPECT_FALSE(calls.empty()) << row.name << ": the hypervisor was not asked";
        }
    }
}

}  // namespace
