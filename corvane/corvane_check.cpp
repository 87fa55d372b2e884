// corvane --check: the checks of a task's start, run on a job folder
// without starting anything, and a report of what they found.

#include "corvane_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "error_numbers.h"
#include "filesys.h"
#include "hostinfo.h"
#include "hypervisor_choice.h"
#include "slot_files.h"
#include "str_util.h"

namespace {

// What the checks may log while they run; a job file that makes the parser
// talk without end costs no more than this.
constexpr size_t kMostCapturedBytes = 256 * 1024;

// Takes what this process writes to standard error, the wrapper log's
// lines, from its making until lines(): the checks log as a task's start
// does, and the report shows it. A thread empties the pipe meanwhile, so
// that no amount of logging blocks the check.
class LOG_CAPTURE {
public:
    LOG_CAPTURE() {
        fflush(stderr);
        int fds[2];
        if (pipe(fds) != 0) return;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
            close(fds[0]);
            close(fds[1]);
            if (saved_ >= 0) close(saved_);
            saved_ = -1;
            return;
        }
        close(fds[1]);
        read_fd_ = fds[0];
        reader_ = std::thread([this] { drain(); });
    }
    ~LOG_CAPTURE() { lines(); }
    LOG_CAPTURE(const LOG_CAPTURE&) = delete;
    LOG_CAPTURE& operator=(const LOG_CAPTURE&) = delete;

    // Puts standard error back and gives the lines written meanwhile, each
    // without the log's time and process prefix, empty ones left out.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        if (read_fd_ < 0) return out;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        stop_ = true;
        reader_.join();
        close(read_fd_);
        read_fd_ = -1;
        size_t start = 0;
        while (start < text_.size()) {
            size_t nl = text_.find('\n', start);
            if (nl == std::string::npos) nl = text_.size();
            std::string line = without_log_prefix(text_.substr(start, nl - start));
            if (line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
            start = nl + 1;
        }
        return out;
    }

    // "2027-01-04 13:15:38 (123): text" gives "text"; any other line is
    // kept as it is.
    static std::string without_log_prefix(const std::string& line) {
        if (line.size() < 24 || line[4] != '-' || line[10] != ' ' || line.compare(19, 2, " (")) {
            return line;
        }
        size_t i = 21;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        if (i == 21 || line.compare(i, 3, "): ") != 0) return line;
        return line.substr(i + 3);
    }

private:
    // Reads until the pipe is empty once stop_ is set (or its writers are
    // gone); what passes the bound is read and dropped.
    void drain() {
        char buf[4096];
        for (;;) {
            pollfd p = {read_fd_, POLLIN, 0};
            const int ready = poll(&p, 1, 50);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                if (stop_ || ready < 0) return;
                continue;
            }
            const ssize_t got = read(read_fd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            const size_t room = kMostCapturedBytes - std::min(kMostCapturedBytes, text_.size());
            text_.append(buf, std::min(room, static_cast<size_t>(got)));
        }
    }

    int saved_ = -1;
    int read_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::string text_;
};

// The report: lines on `out`, and the problems found, in the order a
// task's start meets them; the first decides the verdict.
struct REPORT {
    FILE* out;
    std::vector<std::string> problems;

    void line(const std::string& text) const { fprintf(out, "%s\n", text.c_str()); }
    void logged(const std::vector<std::string>& lines) const {
        for (const std::string& l : lines) line("  " + l);
    }
    void problem(const std::string& text) {
        problems.push_back(text);
        line("  PROBLEM: " + text);
    }
};

std::string probe_answer(const HOST_PROBE& p) {
    switch (p.fit) {
        case HOST_FIT::CAN_RUN: return "can run here";
        case HOST_FIT::NOT_HERE: return "not installed (not found on PATH)";
        case HOST_FIT::BROKEN: return "installed but cannot be used: " + p.reason;
    }
    return "";
}

// The hypervisor's own questions of a start (its version, whether it
// answers) asked from a scratch folder, which takes the trace files that
// every hypervisor command leaves and goes afterwards. Gives the start's
// end, none when the hypervisor passes.
TASK_END ask_hypervisor(DRIVER_STATE& d, int job_dir, REPORT& report) {
    const char* tmp = getenv("TMPDIR");
    std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-check.XXXXXX";
    if (!mkdtemp(&scratch[0]) || chdir(scratch.c_str()) != 0) {
        report.line("  (the hypervisor was not asked: no scratch folder under TMPDIR, " +
                    std::string(strerror(errno)) + ")");
        return {};
    }
    // Without HOME a start looks for the hypervisor's data beside the
    // client's projects, which a check has none of.
    const bool home_set = getenv("HOME") != nullptr;
    if (!home_set) setenv("HOME", scratch.c_str(), 1);
    TASK_END end;
    {
        LOG_CAPTURE capture;
        end = check_hypervisor(d);
        report.logged(capture.lines());
    }
    if (!home_set) unsetenv("HOME");
    if (fchdir(job_dir) != 0) report.line("  (cannot return to the job folder)");
    clean_out_dir(scratch.c_str());
    rmdir(scratch.c_str());
    return end;
}

// The row chosen for the job, walked as a start walks the table, with each
// row's probe answer; `fit` gets the chosen row's.
const BACKEND* choose_hypervisor(REPORT& report, HOST_FIT& fit) {
    const std::string wanted = read_hypervisor_element();
    std::string choice;
    if (!parse_hypervisor_choice(wanted, choice)) {
        std::string words = "auto";
        for (const BACKEND& row : backends()) words += ", " + row.name;
        report.problem("<hypervisor> '" + log_escaped(wanted) +
                       "' is no hypervisor corvane knows (the words are " + words +
                       "); a task would warn and run under " + backends().front().display + ".");
        choice.clear();
    }
    const BACKEND_CHOICE chosen = choose_backend(choice);
    if (choice.empty()) {
        report.line("Hypervisor: the job names none, so the task runs under " +
                    chosen.row->display + " only.");
    } else if (choice == "auto") {
        report.line(
            "Hypervisor: <hypervisor>auto</hypervisor> takes the first of these that this host "
            "can run:");
    } else {
        report.line("Hypervisor: the job asks for " + chosen.row->display + " only.");
    }
    HOST_PROBE chosen_answer;
    for (const BACKEND& row : backends()) {
        auto asked = std::find_if(chosen.asked.begin(), chosen.asked.end(),
                                  [&row](const auto& a) { return a.first == &row; });
        std::string answer;
        if (asked != chosen.asked.end()) {
            answer = probe_answer(asked->second);
            if (&row == chosen.row) chosen_answer = asked->second;
        } else if (&row == chosen.row) {
            // A named or default row is taken without a probe; its answer
            // tells what the start's detection will find.
            chosen_answer = row.probe ? row.probe() : HOST_PROBE();
            answer = probe_answer(chosen_answer);
        } else {
            answer = "not tried";
        }
        report.line("  " + row.name + ": " + answer);
    }
    fit = chosen_answer.fit;
    return chosen.row;
}

// Whether this processor offers hardware virtualisation to a hypervisor
// run here: its own flag (vmx, svm), and not itself a guest of another.
bool host_accelerates(std::string& said) {
    char features[1024] = "";
    std::string source;
    if (get_host_cpu_features(features, sizeof features, source) != 0) {
        said = "its processor features cannot be read (" + source + ")";
        return false;
    }
    const std::string flags = std::string(" ") + features + " ";
    const bool vm_flag =
        flags.find(" vmx ") != std::string::npos || flags.find(" svm ") != std::string::npos;
    if (!vm_flag) {
        said = "this host's processor offers no hardware virtualisation (no vmx or svm)";
        return false;
    }
    if (flags.find(" hypervisor ") != std::string::npos) {
        said = "this host is itself a virtual machine, where hardware acceleration is off";
        return false;
    }
    said = "this host offers it";
    return true;
}

// What the guest must provide for the task to run and end.
void guest_needs(const VBOX_JOB& vm, const BACKEND& backend, REPORT& report) {
    report.line("The guest must provide:");
    std::vector<std::string> needs;
    if (vm.enable_shared_directory) {
        needs.push_back(
            "a mount of the shared folder (the slot's shared/); the files below go "
            "there");
    }
    auto in_shared = [&needs](const std::string& name, const char* what) {
        if (!name.empty()) needs.push_back("shared/" + name + " " + what);
    };
    in_shared(vm.completion_trigger_file,
              "when the job is done (it ends the task; its first line is the exit status)");
    in_shared(vm.temporary_exit_trigger_file,
              "to ask for a temporary exit (its first line is the delay in seconds)");
    if (vm.job_duration == 0) {
        in_shared(vm.fraction_done_filename, "with its progress, a number from 0 to 1");
    }
    for (const std::string& name : vm.trickle_trigger_files) {
        in_shared(name, "to send a trickle-up message");
    }
    for (const VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_uploads) {
        in_shared(upload.file, "to upload while the task runs");
    }
    if (vm.enable_floppyio)
        needs.push_back("a reader of the floppy, which carries the task's context");
    if (vm.os_name.find("_64") != std::string::npos) {
        needs.push_back(backend.needs_acceleration_for_64_bit
                            ? "hardware acceleration: " + backend.display +
                                  " runs the 64-bit type " + vm.os_name + " only with it"
                            : "nothing more for the 64-bit type " + vm.os_name + ": " +
                                  backend.display +
                                  " runs it without hardware acceleration too, "
                                  "more slowly");
    }
    if (vm.job_duration == 0 && vm.completion_trigger_file.empty()) {
        needs.push_back(
            "a power-off at the end: with neither <job_duration> nor <completion_trigger_file> "
            "the task ends only when the guest powers the VM off");
    }
    if (needs.empty()) needs.push_back("nothing beyond booting from its disk image");
    for (const std::string& n : needs) report.line("  " + n);
}

// The job's own checks, as a start makes them: the parse, then (with the
// VM named as a run without a client names it) the job errors.
bool check_job_file(DRIVER_STATE& d, REPORT& report) {
    report.line("Job: vbox_job.xml");
    TASK_END end;
    {
        LOG_CAPTURE capture;
        end = read_job(d);
        report.logged(capture.lines());
    }
    if (end) {
        report.problem(end.why + "; a task would finish with status " + std::to_string(end.status) +
                       ".");
        return false;
    }
    name_vm(d, true);
    apply_resources(d);
    const VBOX_JOB& vm = d.vm->job();
    const VM_SETUP setup = d.vm->configuration();
    char text[256];
    snprintf(text, sizeof text, "  guest type %s, %.0f MB of memory, disk image %s",
             vm.os_name.empty() ? "(the hypervisor's default)" : vm.os_name.c_str(),
             vm.memory_size_mb,
             vm.enable_isocontextualization ? setup.iso_image_filename.c_str()
                                            : setup.image_filename.c_str());
    report.line(text);
    const std::string mistake = first_job_mistake(*d.vm);
    if (!mistake.empty()) {
        report.problem(mistake + " A task would finish with status " +
                       std::to_string(ERR_XML_PARSE) + ".");
        return false;
    }
    return true;
}

// The folder of the command line: "." or the one after --check; false
// for a command line that is no check's.
bool check_folder(int argc, char** argv, std::string& dir) {
    dir = ".";
    bool seen = false;
    bool dir_given = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--check") && !seen) {
            seen = true;
        } else if (seen && !dir_given && argv[i][0] != '-') {
            dir = argv[i];
            dir_given = true;
        } else {
            return false;
        }
    }
    return seen;
}

}  // namespace

bool asks_for_check(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--check")) return true;
    }
    return false;
}

int run_check(int argc, char** argv, FILE* out) {
    std::string dir;
    if (!check_folder(argc, argv, dir)) {
        fprintf(out,
                "corvane: --check takes at most one folder and no other option: corvane "
                "--check [DIR]\n");
        fflush(out);
        return CHECK_CANNOT_CHECK;
    }
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(dir.c_str()) != 0) {
        fprintf(out, "corvane: cannot check %s: %s\n", dir.c_str(), strerror(errno));
        if (here >= 0) close(here);
        fflush(out);
        return CHECK_CANNOT_CHECK;
    }
    const int job_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char path[4096] = ".";
    if (!getcwd(path, sizeof path)) snprintf(path, sizeof path, "%s", dir.c_str());

    REPORT report{out, {}};
    report.line(std::string("Checking the job in ") + path);
    HOST_FIT fit = HOST_FIT::NOT_HERE;
    const BACKEND* row = choose_hypervisor(report, fit);
    DRIVER_STATE d;
    d.vm = row->make();
    if (fit == HOST_FIT::NOT_HERE) {
        report.problem(row->display +
                       " is not installed: a task would end with the temporary exit \"Detection "
                       "of VM Hypervisor failed.\" and be tried again a day later.");
    } else if (TASK_END end = ask_hypervisor(d, job_dir, report)) {
        // A hypervisor that its probe found broken is asked all the same:
        // the start's own questions say how a task would end.
        report.problem(row->display +
                       " would not run the task: a task would end with the "
                       "temporary exit \"" +
                       end.message + "\" and be tried again a day later.");
    } else {
        report.line("Hypervisor: " + row->display + " would run the task.");
    }
    const bool job_ok = check_job_file(d, report);
    if (job_ok && row->needs_acceleration_for_64_bit &&
        d.vm->job().os_name.find("_64") != std::string::npos) {
        std::string said;
        const bool accelerated = host_accelerates(said);
        report.line("  hardware acceleration for the 64-bit type: " + said);
        if (!accelerated) {
            report.problem(row->display + " needs hardware acceleration for the 64-bit type " +
                           d.vm->job().os_name + " and " + said +
                           "; a task would end with the temporary exit \"Please upgrade TAVRO "
                           "to the latest version.\" (or give a 32-bit type).");
        }
    }
    if (job_ok) guest_needs(d.vm->job(), *row, report);

    if (report.problems.empty()) {
        report.line("Verdict: the job would start here under " + row->display + ".");
    } else {
        const size_t more = report.problems.size() - 1;
        std::string first = report.problems.front();
        report.line("Verdict: the job would not start here: " + first +
                    (more ? " (" + std::to_string(more) + " more above)" : ""));
    }
    fflush(out);
    if (job_dir >= 0) close(job_dir);
    if (fchdir(here) != 0) {
        // The process ends after the check; only a caller in the same
        // process would notice.
    }
    close(here);
    return report.problems.empty() ? CHECK_WOULD_START : CHECK_WOULD_NOT_START;
}
