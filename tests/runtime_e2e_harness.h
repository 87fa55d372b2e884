// The end-to-end tests' harness: runs the client simulator with the runtime
// test application in a temporary folder of the run's own, and gathers what
// the run left: the simulator's exit status, its output and the
// application's (one stream, in order), the slot's stderr.txt, the message
// log, and the application's "app: ..." lines with their time stamps.
//
// A SimRun starts its simulator when constructed, so several runs of one
// test go on at the same time; wait() collects it. Each run checks on its
// own that no sanitizer report reached the slot's stderr.txt or the output:
// the runtime ends its process with _exit, so such a report shows nowhere
// else. Not thread-safe; a run belongs to the test that made it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace e2e {

// One "app: <text> t=<seconds>" line of the test application.
struct AppLine {
    std::string text;  // without "app: " and the time stamp
    double t;          // wall seconds since the application's start
};

// One record of the simulator's message log.
struct Message {
    std::string channel;    // control_in, status_out, ...
    std::string direction;  // "in": client to application
    std::string text;
};

// The whole of `path`, or "" when it does not exist or is not a regular
// file (a test may put a directory where a file belongs).
inline std::string read_if_present(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? test_support::read_file(path) : "";
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

inline bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The value of "key=value" in an app line (up to the next blank), or "".
inline std::string value_of(const std::string& text, const std::string& key) {
    size_t pos = text.find(" " + key + "=");
    if (pos == std::string::npos) return "";
    pos += key.size() + 2;
    return text.substr(pos, text.find(' ', pos) - pos);
}

inline double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Everything one run left behind.
struct Outcome {
    std::string label;
    int sim_status = -1;  // the simulator's exit status; -1 when it had to be killed
    std::string output;   // the simulator's and the application's standard output and error
    std::string stderr_txt;
    std::string message_log;
    std::vector<Message> messages;
    std::vector<AppLine> app;
    std::string slot;
    std::string project;

    std::string slot_file(const std::string& name) const { return slot + "/" + name; }

    // The first app line that starts with `prefix`, or null.
    const AppLine* first(const std::string& prefix) const {
        for (const AppLine& l : app) {
            if (starts_with(l.text, prefix)) return &l;
        }
        return nullptr;
    }
    std::vector<AppLine> all(const std::string& prefix) const {
        std::vector<AppLine> out;
        for (const AppLine& l : app) {
            if (starts_with(l.text, prefix)) out.push_back(l);
        }
        return out;
    }
    // The texts of the messages on `channel`, in order.
    std::vector<std::string> on(const std::string& channel) const {
        std::vector<std::string> out;
        for (const Message& m : messages) {
            if (m.channel == channel) out.push_back(m.text);
        }
        return out;
    }
    // The longest pause between two consecutive app lines, with the stamps
    // of the lines before and after it.
    double longest_pause(double* before = nullptr, double* after = nullptr) const {
        double longest = 0;
        for (size_t i = 1; i < app.size(); i++) {
            double gap = app[i].t - app[i - 1].t;
            if (gap <= longest) continue;
            longest = gap;
            if (before) *before = app[i - 1].t;
            if (after) *after = app[i].t;
        }
        return longest;
    }
    // The simulator's line "application exited with status N": N, or -1.
    int app_status() const {
        const std::string mark = "application exited with status ";
        size_t pos = output.rfind(mark);
        return pos == std::string::npos ? -1 : atoi(output.c_str() + pos + mark.size());
    }
    // The simulator's closing "summary: ..." line, or "".
    std::string summary() const {
        for (const std::string& line : lines_of(output)) {
            if (starts_with(line, "summary: ")) return line;
        }
        return "";
    }
    // Everything the run printed and logged, for failure messages.
    std::string dump() const {
        return "---- " + label + ": output\n" + output + "---- stderr.txt\n" + stderr_txt +
               "---- message log (first 4000 bytes)\n" + message_log.substr(0, 4000);
    }
};

inline std::vector<AppLine> parse_app_lines(const std::string& output) {
    std::vector<AppLine> out;
    for (const std::string& line : lines_of(output)) {
        // An application line may follow a simulator line that lacked its
        // line end at the moment, so it is looked for anywhere in the line.
        size_t start = line.find("app: ");
        size_t stamp = line.rfind(" t=");
        if (start == std::string::npos || stamp == std::string::npos || stamp < start) continue;
        out.push_back({line.substr(start + 5, stamp - start - 5), atof(line.c_str() + stamp + 3)});
    }
    return out;
}

// Records: a line "<channel> <in|out>", the text, a line "--".
inline std::vector<Message> parse_message_log(const std::string& log) {
    std::vector<Message> out;
    std::vector<std::string> lines = lines_of(log);
    for (size_t i = 0; i < lines.size(); i++) {
        size_t blank = lines[i].find(' ');
        if (blank == std::string::npos) continue;
        Message m{lines[i].substr(0, blank), lines[i].substr(blank + 1), ""};
        for (i++; i < lines.size() && lines[i] != "--"; i++) m.text += lines[i] + "\n";
        out.push_back(m);
    }
    return out;
}

// Starts `argv` with standard output and error appended to `out_path` and
// standard input from /dev/null, in the directory `cwd` (or the present one
// when empty), with the environment `env` ("NAME=value" entries; this
// process's own when null). The process id, or -1 with a test failure.
inline pid_t start_process(const std::vector<std::string>& argv, const std::string& out_path,
                           const std::string& cwd = "",
                           const std::vector<std::string>* env = nullptr) {
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (env) {
        for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** environment = env ? envp.data() : environ;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = -1;
    if (out >= 0 && in >= 0) {
        pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            execve(args[0], args.data(), environment);
            _exit(127);
        }
    }
    if (pid < 0) ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(errno);
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return pid;
}

// Waits up to `seconds` for `pid`; then ends it (SIGTERM, and SIGKILL a few
// seconds later). The exit status, or -1 when it had to be ended or was
// killed by a signal.
inline int wait_bounded(pid_t pid, double seconds) {
    double deadline = monotonic_now() + seconds;
    bool terminated = false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return !terminated && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (monotonic_now() > deadline) {
            kill(pid, terminated ? SIGKILL : SIGTERM);
            terminated = true;
            deadline = monotonic_now() + 5;
        }
        usleep(20 * 1000);
    }
}

// A process that a test started itself, killed (SIGKILL) and reaped when
// the object goes, so that a failed assertion leaves nothing running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                 const std::string& cwd = "")
        : pid_(start_process(argv, out_path, cwd)) {}
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// Polls `path` until it holds `text`, for up to `seconds`. Whether it did.
inline bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
    double deadline = monotonic_now() + seconds;
    while (monotonic_now() < deadline) {
        if (contains(read_if_present(path), text)) return true;
        usleep(20 * 1000);
    }
    return false;
}

// Sanitizer reports end with these texts; none may reach a run's output.
inline void expect_no_sanitizer_report(const std::string& label, const std::string& where,
                                       const std::string& text) {
    for (const char* marker :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_FALSE(contains(text, marker)) << label << ": " << marker << " in " << where << ":\n"
                                             << text;
    }
}

// One simulator run with the test application.
class SimRun {
public:
    // `timeout` bounds each run of the application (the simulator kills it
    // then); the harness gives the simulator itself some more.
    SimRun(std::string label, const std::vector<std::string>& sim_args,
           const std::vector<std::string>& app_args, double timeout = 30)
        : label_(std::move(label)), dir_("e2e"), timeout_(timeout) {
        if (!dir_.ok()) return;
        slot_ = dir_.path("slot");
        std::vector<std::string> argv = {CLIENT_SIM_PATH,
                                         "--project-dir",
                                         project(),
                                         "--message-log",
                                         dir_.path("messages.log"),
                                         "--timeout",
                                         std::to_string(static_cast<int>(timeout))};
        // A test may name a slot of its own (one that another process uses).
        for (size_t i = 0; i + 1 < sim_args.size(); i++) {
            if (sim_args[i] == "--slot") slot_ = sim_args[i + 1];
        }
        argv.insert(argv.end(), {"--slot", slot_});
        argv.insert(argv.end(), sim_args.begin(), sim_args.end());
        argv.push_back("--");
        argv.push_back(RUNTIME_TEST_APP_PATH);
        argv.insert(argv.end(), app_args.begin(), app_args.end());
        pid_ = start_process(argv, output_path());
    }
    ~SimRun() {
        if (pid_ > 0) wait_bounded(pid_, 0);
    }
    SimRun(const SimRun&) = delete;
    SimRun& operator=(const SimRun&) = delete;

    const std::string& slot() const { return slot_; }
    std::string project() const { return dir_.path("project"); }
    std::string output_path() const { return dir_.path("output.txt"); }
    const std::string& label() const { return label_; }

    // Waits for the simulator (bounded) and gathers the outcome.
    Outcome wait() {
        Outcome o;
        o.label = label_;
        o.slot = slot();
        o.project = project();
        if (pid_ > 0) {
            o.sim_status = wait_bounded(pid_, timeout_ + 30);
            pid_ = -1;
        }
        EXPECT_GE(o.sim_status, 0) << label_ << ": the simulator did not end by itself";
        o.output = read_if_present(output_path());
        o.stderr_txt = read_if_present(o.slot_file("stderr.txt"));
        o.message_log = read_if_present(dir_.path("messages.log"));
        o.messages = parse_message_log(o.message_log);
        o.app = parse_app_lines(o.output);
        expect_no_sanitizer_report(label_, "stderr.txt", o.stderr_txt);
        expect_no_sanitizer_report(label_, "the output", o.output);
        return o;
    }

private:
    std::string label_;
    test_support::TempDir dir_;
    double timeout_;
    std::string slot_;
    pid_t pid_ = -1;
};

}  // namespace e2e
