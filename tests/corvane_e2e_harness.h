// The wrapper's end-to-end harness: a Task is one task's world in a
// temporary folder of its own: the slot, a VBOX_USER_HOME for the VBoxManage
// simulator, the client simulator's project folder, and the job file and
// disk image that the client simulator copies into the slot. start() runs
// tavro-client-sim with corvane as its application and the simulator's bin
// directory first on PATH; wait() collects what a user would see: the
// client simulator's output and `summary:` line, the slot's stderr.txt, the
// hypervisor's calls log and the checkpoint file.
//
// Several tasks run at the same time (each in its own folder and home); a
// task runs one client simulator at a time and may run it again on the same
// slot, as a restarted task would. When a task goes, every VM process of
// its home is powered off, so a failed assertion leaves nothing running.
// The process helpers are those of the runtime's end-to-end harness. Not
// thread-safe; a task belongs to the test that made it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "runtime_e2e_harness.h"
#include "test_support.h"

namespace corvane_e2e {

using Args = std::vector<std::string>;
using e2e::contains;
using e2e::lines_of;
using e2e::read_if_present;
using e2e::starts_with;

// One line of the simulator's calls log.
struct Call {
    double start = 0;     // wall seconds since the epoch
    double duration = 0;  // seconds
    int exit = -1;        // the call's exit status
    Args args;            // the arguments after the program name, without "-q"

    std::string line() const {
        std::string s;
        for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }
    // The arguments begin with `pattern`, where "*" stands for any one.
    bool matches(const Args& pattern) const {
        if (args.size() < pattern.size()) return false;
        for (size_t i = 0; i < pattern.size(); i++) {
            if (pattern[i] != "*" && pattern[i] != args[i]) return false;
        }
        return true;
    }
};

inline std::string unescape_field(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        char c = field[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

// The tab-separated fields of one line of the simulator's logs, unescaped.
inline Args tab_fields(const std::string& line) {
    Args fields;
    for (size_t pos = 0;;) {
        size_t tab = line.find('\t', pos);
        fields.push_back(unescape_field(line.substr(pos, tab - pos)));
        if (tab == std::string::npos) return fields;
        pos = tab + 1;
    }
}

// "START\tDURATION\tPID\tEXIT\tARG..." lines, the leading "-q" dropped.
inline std::vector<Call> parse_calls(const std::string& log) {
    std::vector<Call> calls;
    for (const std::string& line : lines_of(log)) {
        Args fields = tab_fields(line);
        if (fields.size() < 4) continue;
        Call c;
        c.start = atof(fields[0].c_str());
        c.duration = atof(fields[1].c_str());
        c.exit = atoi(fields[3].c_str());
        size_t first = fields.size() > 4 && fields[4] == "-q" ? 5 : 4;
        c.args.assign(fields.begin() + static_cast<long>(first), fields.end());
        calls.push_back(c);
    }
    return calls;
}

// The message of a wrapper log line ("YYYY-MM-DD HH:MM:SS (PID): message"),
// or the line itself when it has no such prefix.
inline std::string log_message(const std::string& line) {
    size_t close = line.find("): ");
    bool dated = line.size() > 21 && line[4] == '-' && line[10] == ' ' && line[20] == '(';
    return dated && close != std::string::npos ? line.substr(close + 3) : line;
}

// A number in "<tag>N</tag>" of `xml`, or -1.
inline double element_value(const std::string& xml, const std::string& tag) {
    std::string open = "<" + tag + ">";
    size_t pos = xml.find(open);
    return pos == std::string::npos ? -1 : atof(xml.c_str() + pos + open.size());
}

// Everything one run of the client simulator left behind.
struct Outcome {
    std::string label;
    int sim_status = -1;     // the client simulator's exit status; -1: it had to be killed
    std::string output;      // its output and the wrapper's standard output
    std::string stderr_txt;  // the slot's stderr.txt (all runs of the task so far)
    std::string calls_log;   // the hypervisor's calls log (all runs so far)
    std::vector<Call> calls;
    std::string checkpoint;  // the slot's vbox_checkpoint.xml, "" when absent
    std::string slot;
    std::string project;

    std::string summary() const {
        for (const std::string& line : lines_of(output)) {
            if (starts_with(line, "summary: ")) return line;
        }
        return "";
    }
    // The summary without its "summary: " and " slot=..." parts.
    std::string verdict() const {
        std::string s = summary();
        if (s.empty()) return s;
        size_t slot_at = s.rfind(" slot=");
        return s.substr(9, slot_at == std::string::npos ? std::string::npos : slot_at - 9);
    }
    // A wrapper log line whose message is exactly `message`.
    bool logged(const std::string& message) const { return log_count(message) > 0; }
    int log_count(const std::string& message) const {
        int n = 0;
        for (const std::string& line : lines_of(stderr_txt)) n += log_message(line) == message;
        return n;
    }
    std::vector<Call> calls_matching(const Args& pattern) const {
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.matches(pattern)) out.push_back(c);
        }
        return out;
    }
    int call_count(const Args& pattern) const {
        return static_cast<int>(calls_matching(pattern).size());
    }
    // The VM process ids the wrapper reported starting.
    std::vector<int> vm_pids() const {
        const std::string mark = "Successfully started VM. (PID = '";
        std::vector<int> pids;
        for (const std::string& line : lines_of(stderr_txt)) {
            std::string m = log_message(line);
            if (starts_with(m, mark)) pids.push_back(atoi(m.c_str() + mark.size()));
        }
        return pids;
    }
    // The client simulator's status lines, "status: ..." and on.
    std::vector<std::string> status_lines() const {
        std::vector<std::string> out;
        for (const std::string& line : lines_of(output)) {
            size_t at = line.find("status: fraction_done=");
            if (at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }
    std::string dump() const {
        return "\n---- " + label + ": output\n" + output + "---- stderr.txt\n" + stderr_txt +
               "---- calls\n" + calls_log;
    }
};

// A number "key=N" in a status line, or -1.
inline double field_value(const std::string& line, const std::string& key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) at = line.find(key + "=");
    return at == std::string::npos ? -1 : atof(line.c_str() + line.find('=', at) + 1);
}

// What one start of the client simulator gets.
struct TaskSetup {
    std::string job;    // the job file's text; empty: the slot gets none
    std::string guest;  // the guest script: the text of the disk image
    std::string image = "vm_image.vdi";
    std::string faults;  // the hypervisor's fault file; empty: none
    Args sim;            // client simulator options (orders, init data)
    Args corvane;        // the wrapper's command line
    std::vector<std::pair<std::string, std::string>> env;  // extra environment
    bool hypervisor_on_path = true;
    // The wrapper may find QEMU. Off, it finds none even where QEMU is
    // installed, so that the tests of the VirtualBox backend run alike on
    // every host (the automatic choice would take QEMU without VBoxManage).
    bool qemu = false;
    double timeout = 100;  // the client simulator kills the wrapper after this long
};

// The wrapper under test: the build's corvane, or the program that
// CORVANE_E2E_WRAPPER names (a release artefact, so that the tests run
// against the very file that is shipped).
inline std::string wrapper_path() {
    const char* chosen = getenv("CORVANE_E2E_WRAPPER");
    return chosen && *chosen ? chosen : CORVANE_PATH;
}

// The job file with the elements every scenario shares, then `extra`.
inline std::string job_xml(const std::string& extra) {
    return "<vbox_job>\n"
           "    <os_name>Linux26</os_name>\n"
           "    <memory_size_mb>256</memory_size_mb>\n"
           "    <enable_shared_directory/>\n"
           "    <enable_floppyio/>\n"
           "    <completion_trigger_file>completed</completion_trigger_file>\n"
           "    <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n" +
           extra + "</vbox_job>\n";
}

class Task {
public:
    explicit Task(std::string label) : label_(std::move(label)), dir_("corvane_e2e") {
        home_ = dir_.path("vbox");
        if (dir_.ok() && (mkdir(slot().c_str(), 0755) != 0 || mkdir(home().c_str(), 0755) != 0)) {
            ADD_FAILURE() << label_ << ": cannot make the slot and home in " << dir_.path();
        }
        make_runtime_folder();
    }
    // A task whose hypervisor home `shared_home` (which must exist) other
    // tasks use as well; it leaves that home's VM processes alone when it goes.
    Task(std::string label, std::string shared_home)
        : label_(std::move(label)),
          dir_("corvane_e2e"),
          home_(std::move(shared_home)),
          shared_home_(true) {
        if (dir_.ok() && mkdir(slot().c_str(), 0755) != 0) {
            ADD_FAILURE() << label_ << ": cannot make the slot in " << dir_.path();
        }
        make_runtime_folder();
    }
    // A task whose slot is `slot_name` (folders below the test's own folder,
    // made here): a deep or unusual slot path.
    struct SlotName {
        std::string relative;
    };
    Task(std::string label, SlotName slot_name)
        : label_(std::move(label)), dir_("corvane_e2e"), slot_name_(std::move(slot_name.relative)) {
        home_ = dir_.path("vbox");
        std::string made = dir_.path();
        size_t start = 0;
        while (dir_.ok() && start <= slot_name_.size()) {
            size_t slash = slot_name_.find('/', start);
            if (slash == std::string::npos) slash = slot_name_.size();
            made += "/" + slot_name_.substr(start, slash - start);
            if (mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
                ADD_FAILURE() << label_ << ": cannot make " << made;
            }
            start = slash + 1;
        }
        if (dir_.ok() && mkdir(home().c_str(), 0755) != 0) {
            ADD_FAILURE() << label_ << ": cannot make the home in " << dir_.path();
        }
        make_runtime_folder();
    }
    ~Task() {
        if (pid_ > 0) e2e::wait_bounded(pid_, 0);
        if (!shared_home_) vboxmanage({"--sim-shutdown"});
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    std::string slot() const { return dir_.path(slot_name_); }
    std::string slot(const std::string& name) const { return slot() + "/" + name; }
    const std::string& home() const { return home_; }
    std::string folder(const std::string& name) const { return dir_.path(name); }
    // The client simulator's pid while it runs, else -1.
    pid_t client_pid() const { return pid_; }
    std::string project() const { return dir_.path("project"); }
    const std::string& label() const { return label_; }

    void write_slot_file(const std::string& name, const std::string& text) const {
        test_support::write_file(slot(name), text);
    }

    // Starts the client simulator with corvane (or `program` instead, with
    // corvane's path and options as its arguments) for the setup `s`.
    void start(const TaskSetup& s, const Args& program = {}) {
        Args argv = {CLIENT_SIM_PATH,
                     "--slot",
                     slot(),
                     "--project-dir",
                     project(),
                     "--timeout",
                     std::to_string(static_cast<int>(s.timeout))};
        if (!s.job.empty()) {
            argv.push_back("--job");
            argv.push_back(test_support::write_file(dir_.path("vbox_job.xml"), s.job));
        }
        argv.push_back("--image");
        argv.push_back(test_support::write_file(dir_.path(s.image), s.guest));
        argv.insert(argv.end(), s.sim.begin(), s.sim.end());
        // Orders count from when the VM is online (corvane writes its
        // checkpoint then), so that a slow start, as under the sanitizers,
        // does not bring them forward into the start; a test may name
        // another origin.
        if (std::find(s.sim.begin(), s.sim.end(), "--at") != s.sim.end() &&
            std::find(s.sim.begin(), s.sim.end(), "--at-origin") == s.sim.end()) {
            argv.insert(argv.end(), {"--at-origin", "vbox_checkpoint.xml"});
        }
        argv.push_back("--");
        argv.insert(argv.end(), program.begin(), program.end());
        argv.push_back(wrapper_path());
        argv.insert(argv.end(), s.corvane.begin(), s.corvane.end());
        set_faults(s.faults);
        timeout_ = s.timeout;
        const std::vector<std::string> env = environment(s);
        pid_ = e2e::start_process(argv, dir_.path("output.txt"), "", &env);
    }

    // Waits for the client simulator (bounded) and gathers the outcome.
    Outcome wait() {
        Outcome o;
        o.label = label_;
        o.slot = slot();
        o.project = project();
        if (pid_ > 0) o.sim_status = e2e::wait_bounded(pid_, timeout_ + 30);
        pid_ = -1;
        EXPECT_GE(o.sim_status, 0) << label_ << ": the client simulator did not end by itself";
        o.output = read_if_present(dir_.path("output.txt"));
        // Each run's output is kept apart from the next one's.
        rename(dir_.path("output.txt").c_str(),
               dir_.path("output." + std::to_string(++runs_)).c_str());
        o.stderr_txt = read_if_present(slot("stderr.txt"));
        o.calls_log = read_if_present(home() + "/sim-calls.log");
        o.calls = parse_calls(o.calls_log);
        o.checkpoint = read_if_present(slot("vbox_checkpoint.xml"));
        e2e::expect_no_sanitizer_report(label_, "stderr.txt", o.stderr_txt);
        e2e::expect_no_sanitizer_report(label_, "the output", o.output);
        return o;
    }

    void set_faults(const std::string& text) const {
        std::string path = home() + "/sim-faults.txt";
        if (text.empty()) {
            unlink(path.c_str());
        } else {
            test_support::write_file(path, text);
        }
    }

    // Runs the simulator directly in this task's home; its output (standard
    // output and error), and its exit status in `status`.
    std::string vboxmanage(const Args& args, int* status = nullptr) const {
        Args argv = {std::string(VBOXMANAGE_SIM_DIR) + "/VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out_path = dir_.path("vboxmanage.out");
        unlink(out_path.c_str());
        const std::vector<std::string> env = environment(TaskSetup());
        pid_t pid = e2e::start_process(argv, out_path, "", &env);
        int rc = pid > 0 ? e2e::wait_bounded(pid, 60) : -1;
        if (status) *status = rc;
        return read_if_present(out_path);
    }
    // The names of the registered VMs, and whether any disk is registered.
    std::vector<std::string> registered_vms() const {
        std::vector<std::string> names;
        for (const std::string& line : lines_of(vboxmanage({"list", "vms"}))) {
            size_t open = line.find('"'), close = line.find('"', open + 1);
            if (open != std::string::npos && close != std::string::npos) {
                names.push_back(line.substr(open + 1, close - open - 1));
            }
        }
        return names;
    }
    std::string registered_hdds() const { return vboxmanage({"list", "hdds"}); }
    // The VM's state as the hypervisor tells it; "" when it knows no such VM.
    std::string vm_state(const std::string& name) const {
        std::string out = vboxmanage({"showvminfo", name, "--machinereadable"});
        size_t at = out.find("VMState=\"");
        if (at == std::string::npos) return "";
        at += 9;
        return out.substr(at, out.find('"', at) - at);
    }

    // The per-user runtime folder the wrapper is given (XDG_RUNTIME_DIR),
    // where it leases its host ports: beside the hypervisor home, so that
    // tasks sharing a home share their leases, and inside the test's own
    // folders.
    std::string runtime_folder() const { return home_ + "-runtime"; }

private:
    void make_runtime_folder() const {
        if (mkdir(runtime_folder().c_str(), 0700) != 0 && errno != EEXIST) {
            ADD_FAILURE() << label_ << ": cannot make " << runtime_folder();
        }
    }

    std::vector<std::string> environment(const TaskSetup& s) const {
        static const char* const replaced[] = {"PATH",
                                               "VBOX_USER_HOME",
                                               "CORVANE_CHECKPOINT_OFFSET",
                                               "CORVANE_COMMAND_TIMEOUT",
                                               "ASAN_OPTIONS",
                                               "XDG_RUNTIME_DIR"};
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            bool keep = true;
            for (const char* name : replaced) {
                keep = keep && !starts_with(*e, std::string(name) + "=");
            }
            if (keep) env.push_back(*e);
        }
        const char* path = getenv("PATH");
        std::string system_path = path && *path ? path : "/usr/bin:/bin";
        env.push_back("PATH=" + (s.hypervisor_on_path
                                     ? std::string(VBOXMANAGE_SIM_DIR) + ":" + system_path
                                     : std::string("/usr/bin:/bin")));
        env.push_back("VBOX_USER_HOME=" + home());
        if (!s.qemu) {
            env.erase(std::remove_if(
                          env.begin(), env.end(),
                          [](const std::string& e) { return starts_with(e, "CORVANE_QEMU="); }),
                      env.end());
            env.push_back("CORVANE_QEMU=" + dir_.path("no-qemu/qemu-system-x86_64"));
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtime_folder());
        // Under the address sanitizer the leak check at the end of every
        // simulator call would triple its cost; corvane itself ends with
        // _exit, where no leak check runs anyway, and the simulators' own
        // tests run with it.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        for (const auto& kv : s.env) env.push_back(kv.first + "=" + kv.second);
        return env;
    }

    std::string label_;
    test_support::TempDir dir_;
    std::string slot_name_ = "slot";
    std::string home_;
    bool shared_home_ = false;
    double timeout_ = 100;
    pid_t pid_ = -1;
    int runs_ = 0;
};

// Whether every process in `pids` is gone (or a zombie) within `seconds`.
inline bool processes_gone(const std::vector<int>& pids, double seconds) {
    double deadline = e2e::monotonic_now() + seconds;
    for (;;) {
        bool all = true;
        for (int pid : pids) {
            // Read quietly: the process may go between a check and a read.
            std::string stat;
            if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
                char buf[512];
                size_t n = fread(buf, 1, sizeof buf, f);
                stat.assign(buf, n);
                fclose(f);
            }
            size_t paren = stat.rfind(')');
            bool zombie =
                paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
            all = all && (stat.empty() || zombie);
        }
        if (all) return true;
        if (e2e::monotonic_now() > deadline) return false;
        usleep(50 * 1000);
    }
}

}  // namespace corvane_e2e
