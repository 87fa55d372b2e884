#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The point on the monotonic clock where the command's time is up; infinite
// when it has no limit.
class DEADLINE {
public:
    explicit DEADLINE(double time_limit)
        : end_(time_limit > 0 ? monotonic_now() + time_limit : INFINITY) {}
    bool unlimited() const { return std::isinf(end_); }
    double remaining() const { return unlimited() ? INFINITY : end_ - monotonic_now(); }
    bool passed() const { return remaining() <= 0; }
    // The remaining time as a poll() time-out: -1 for none, at least 1 ms
    // while any time is left, so that poll never spins on a 0 time-out.
    int poll_timeout() const {
        if (unlimited()) return -1;
        double ms = std::ceil(remaining() * 1000);
        if (ms <= 0) return 0;
        return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
    }

private:
    double end_;
};

// A pipe, both ends close-on-exec: a program started meanwhile by another
// part of the process cannot keep it open. Where its ends lie does not
// matter: the program gets the write end through the spawner's own
// descriptor (below).
bool make_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// Reaps `pid`, blocking; only used once the child has been killed.
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits for `pid` to end until the deadline. A program normally ends right
// after it closes its output, so the first checks come quickly; the pauses
// grow so that a program that lingers costs little.
bool wait_until(pid_t pid, const DEADLINE& deadline, int& status) {
    if (deadline.unlimited()) {
        status = reap(pid);
        return true;
    }
    long pause_ns = 20000;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            // Someone else reaped it (a SIGCHLD set to be ignored does that):
            // the program is gone, its status unknown.
            status = 0;
            return true;
        }
        double left = deadline.remaining();
        if (left <= 0) return false;
        double pause = std::min(static_cast<double>(pause_ns) / 1e9, left);
        timespec ts = {static_cast<time_t>(pause),
                       static_cast<long>((pause - std::floor(pause)) * 1e9)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        pause_ns = std::min(pause_ns * 2, 20000000L);
    }
}

// Kills the program's whole group (it leads it), then reaps the program.
void kill_group(pid_t pid) {
    if (pid > 1) kill(-pid, SIGKILL);
    reap(pid);
}

COMMAND_WAIT_HOOK wait_hook;

// Calls the wait hook once a second of the program's run has passed since
// the last call.
class WAIT_TICKER {
public:
    WAIT_TICKER() : start_(monotonic_now()), next_(start_ + 1) {}
    void tick() {
        if (!wait_hook) return;
        const double now = monotonic_now();
        if (now < next_) return;
        next_ = now + 1;
        wait_hook(now - start_);
    }
    // The poll() time-out that wakes in time for the next call.
    int slice(int timeout_ms) const {
        if (!wait_hook) return timeout_ms;
        double ms = std::ceil((next_ - monotonic_now()) * 1000);
        int until_tick = ms < 1 ? 1 : ms > 1000 ? 1000 : static_cast<int>(ms);
        return timeout_ms < 0 || timeout_ms > until_tick ? until_tick : timeout_ms;
    }

private:
    double start_;
    double next_;
};

// Reads everything from `fd` into `output` until end of file or the
// deadline; false at the deadline.
bool read_until(int fd, std::string& output, const DEADLINE& deadline, WAIT_TICKER& ticker) {
    char buf[16384];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, ticker.slice(deadline.poll_timeout()));
        ticker.tick();
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;  // cannot wait on the pipe: treat as its end
        }
        if (n == 0) {
            if (deadline.passed()) return false;
            continue;
        }
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            output.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

// What every spawn shares, made once: the attributes (a process group of
// the program's own, so that a time-out can kill everything it started; no
// blocked signals; the default action for the signals this process may
// ignore or catch) and the file actions (standard input from /dev/null,
// standard output and error on the spawner's output descriptor). The file
// actions name two descriptors of the spawner's own, above the standard
// ones and close-on-exec, that stay open for the life of the process:
// `null_fd` on /dev/null, and `out_fd`, onto which each spawn places the
// write end of its pipe for as long as it takes to start the program, and
// /dev/null again afterwards. Built per spawn, the file actions would ask the
// kernel for the descriptor limit for each descriptor they name.
class SPAWNER {
public:
    SPAWNER() {
        null_fd_ = open_above_standard("/dev/null", O_RDONLY);
        out_fd_ = open_above_standard("/dev/null", O_WRONLY);
        if (null_fd_ < 0 || out_fd_ < 0 || posix_spawnattr_init(&attr_) != 0) return;
        sigset_t empty, defaults;
        sigemptyset(&empty);
        sigemptyset(&defaults);
        for (int s :
             {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) {
            sigaddset(&defaults, s);
        }
        posix_spawnattr_setpgroup(&attr_, 0);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_,
                                 static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF));
        if (posix_spawn_file_actions_init(&actions_) != 0) return;
        ready_ = posix_spawn_file_actions_adddup2(&actions_, null_fd_, STDIN_FILENO) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions_, out_fd_, STDOUT_FILENO) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions_, out_fd_, STDERR_FILENO) == 0;
    }
    SPAWNER(const SPAWNER&) = delete;
    SPAWNER& operator=(const SPAWNER&) = delete;

    // Starts the program with its output on `write_end`, which it closes,
    // in the tool environment of the process's environment now. 0 or the
    // error number.
    int spawn(pid_t& pid, char* const argv[], int write_end) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready_) {
            close(write_end);
            return ENOMEM;
        }
        int rc = 0;
        if (dup3(write_end, out_fd_, O_CLOEXEC) < 0) rc = errno;
        close(write_end);
        if (rc == 0) rc = posix_spawnp(&pid, argv[0], &actions_, &attr_, argv, environment());
        // Our copy of the write end goes, so that the reader sees the end of
        // the output once the program has closed its own.
        dup3(null_fd_, out_fd_, O_CLOEXEC);
        return rc;
    }

private:
    // The tool environment, built again only when the process's
    // environment changed since the last spawn: setenv(), putenv() and
    // unsetenv() each leave another pointer in some slot of `environ` (or
    // another `environ`), so comparing the pointers finds every change made
    // through them without reading a single text. Under mutex_.
    char* const* environment() {
        bool same = environ_seen_.size() == environment_size() + 1;
        for (size_t i = 0; same && i + 1 < environ_seen_.size(); i++) {
            same = environ_seen_[i] == environ[i];
        }
        if (same && !env_pointers_.empty()) return env_pointers_.data();
        environ_seen_.assign(environ, environ + environment_size());
        environ_seen_.push_back(nullptr);
        env_texts_ = tool_environment(environ);
        env_pointers_.clear();
        for (std::string& t : env_texts_) env_pointers_.push_back(&t[0]);
        env_pointers_.push_back(nullptr);
        return env_pointers_.data();
    }
    static size_t environment_size() {
        size_t n = 0;
        while (environ && environ[n]) n++;
        return n;
    }

    static int open_above_standard(const char* path, int flags) {
        int fd = open(path, flags | O_CLOEXEC);
        if (fd < 0 || fd > STDERR_FILENO) return fd;
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        return moved;
    }

    std::mutex mutex_;
    bool ready_ = false;
    int null_fd_ = -1;
    int out_fd_ = -1;
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    std::vector<char*> environ_seen_;
    std::vector<std::string> env_texts_;
    std::vector<char*> env_pointers_;
};

SPAWNER& spawner() {
    // Lives for the whole process: its descriptors are named by the file
    // actions of every spawn.
    static SPAWNER* instance = new SPAWNER;
    return *instance;
}

// The argument vector for posix_spawn, which takes non-const pointers but
// writes through none of them.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (const std::string& t : texts) p.push_back(const_cast<char*>(t.c_str()));
    p.push_back(nullptr);
    return p;
}

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

SPAWN_EXECUTOR real_executor;
std::atomic<COMMAND_EXECUTOR*> installed_executor{nullptr};

}  // namespace

std::vector<std::string> tool_environment(char* const* env) {
    std::vector<std::string> out;
    for (char* const* e = env; e && *e; ++e) {
        if (starts_with(*e, "LC_ALL=") || starts_with(*e, "LANGUAGE=") ||
            starts_with(*e, "LC_MESSAGES=")) {
            continue;
        }
        out.emplace_back(*e);
    }
    out.emplace_back("LC_MESSAGES=C");
    return out;
}

COMMAND_OUTCOME SPAWN_EXECUTOR::execute(const std::vector<std::string>& argv, std::string& output,
                                        double time_limit) {
    COMMAND_OUTCOME result;
    output.clear();
    if (argv.empty()) {
        result.outcome = RUN_OUTCOME::SPAWN_FAILED;
        result.error_number = EINVAL;
        return result;
    }
    DEADLINE deadline(time_limit);
    std::vector<char*> arg_pointers = pointers(argv);

    int fds[2] = {-1, -1};
    if (!make_pipe(fds)) {
        result.outcome = RUN_OUTCOME::SPAWN_FAILED;
        result.error_number = errno;
        return result;
    }
    pid_t pid = -1;
    int rc = spawner().spawn(pid, arg_pointers.data(), fds[1]);
    if (rc != 0) {
        close(fds[0]);
        result.outcome = RUN_OUTCOME::SPAWN_FAILED;
        result.error_number = rc;
        return result;
    }

    WAIT_TICKER ticker;
    bool ended = read_until(fds[0], output, deadline, ticker);
    close(fds[0]);
    int status = 0;
    if (ended) ended = wait_until(pid, deadline, status);
    if (!ended) {
        kill_group(pid);
        result.outcome = RUN_OUTCOME::TIMED_OUT;
        return result;
    }
    result.wait_status = status;
    return result;
}

COMMAND_EXECUTOR& command_executor() {
    COMMAND_EXECUTOR* e = installed_executor.load();
    return e ? *e : real_executor;
}

void set_command_executor(COMMAND_EXECUTOR* executor) { installed_executor.store(executor); }

COMMAND_WAIT_HOOK set_command_wait_hook(COMMAND_WAIT_HOOK hook) {
    COMMAND_WAIT_HOOK old = std::move(wait_hook);
    wait_hook = std::move(hook);
    return old;
}
