// Helpers of the whole-process benchmarks: clocks, small files, children,
// and a thread's processor time. Header-only; each benchmark is one thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps the whole time, through interrupting signals.
inline void sleep_through(double seconds) {
    if (!(seconds > 0)) return;
    timespec left = {static_cast<time_t>(seconds),
                     static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The whole of `path`; "" when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

inline bool write_text(const std::string& path, const std::string& text, const char* mode = "w") {
    FILE* f = fopen(path.c_str(), mode);
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = text.find(sep, at)) != std::string::npos; at = end + 1) {
        parts.push_back(text.substr(at, end - at));
    }
    if (at < text.size()) parts.push_back(text.substr(at));
    return parts;
}

inline void wait_child(pid_t pid, int* status = nullptr) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = ws;
}

// Seconds a thread spent on the processor, from its schedstat file; < 0
// when the file cannot be read.
inline double schedstat_seconds(const std::string& path) {
    std::string text = read_text(path);
    return text.empty() ? -1 : strtoull(text.c_str(), nullptr, 10) / 1e9;
}

// Starts `argv` (searched on PATH) with both output streams appended to
// `log` (/dev/null when empty) and, when `home` is not empty, VBOX_USER_HOME
// set to it. The child is ended with SIGTERM should the benchmark die. The
// process id, or -1.
inline pid_t start_logged(const std::vector<std::string>& argv, const std::string& log,
                          const std::string& home = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = open(log.empty() ? "/dev/null" : log.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!home.empty()) setenv("VBOX_USER_HOME", home.c_str(), 1);
        dup2(out, 1);
        dup2(out, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// The process id that follows `pid_tag` after the first `line_tag` in
// `log`, waiting up to `seconds` for it to be written; -1 when it never was.
inline pid_t wait_for_pid_in_log(const std::string& log, const char* line_tag, const char* pid_tag,
                                 double seconds) {
    const double deadline = monotonic_now() + seconds;
    while (monotonic_now() < deadline) {
        std::string text = read_text(log);
        size_t line = text.find(line_tag);
        size_t pid = line == std::string::npos ? line : text.find(pid_tag, line);
        if (pid != std::string::npos) {
            return static_cast<pid_t>(atol(text.c_str() + pid + std::string(pid_tag).size()));
        }
        usleep(20 * 1000);
    }
    return -1;
}

// A fresh folder "<TMPDIR or /tmp>/<name>.XXXXXX"; "" (with a message) when
// it cannot be made.
inline std::string make_temp_dir(const char* name) {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        return "";
    }
    return dir;
}

// Puts `dir` first on PATH, so that the simulator there is the VBoxManage
// every child finds.
inline void put_first_on_path(const std::string& dir) {
    const char* path = getenv("PATH");
    setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace bench
