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

void close_quietly(int fd) {
    if (fd >= 0) close(fd);
}

// A pipe whose ends are both above the standard descriptors, so that the
// child's dup2 onto 1 and 2 can never clobber the other end. Both ends are
// close-on-exec: a program started meanwhile by another part of the process
// cannot keep the pipe open.
bool make_pipe(int fds[2]) {
    if (pipe(fds) != 0) return false;
    for (int i = 0; i < 2; i++) {
        if (fds[i] > STDERR_FILENO) {
            fcntl(fds[i], F_SETFD, FD_CLOEXEC);
            continue;
        }
        int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fds[i]);
        fds[i] = moved;
    }
    if (fds[0] < 0 || fds[1] < 0) {
        close_quietly(fds[0]);
        close_quietly(fds[1]);
        return false;
    }
    return true;
}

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

// The spawn attributes: a process group of the program's own (so that a
// time-out can kill everything it started), no blocked signals, and the
// default action for the signals this process may ignore or catch.
bool init_attributes(posix_spawnattr_t& attr) {
    if (posix_spawnattr_init(&attr) != 0) return false;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD}) {
        sigaddset(&defaults, s);
    }
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF));
    return true;
}

// Standard input from /dev/null, standard output and error on the pipe's
// write end, and neither pipe end left open in the program.
bool init_file_actions(posix_spawn_file_actions_t& fa, const int fds[2]) {
    if (posix_spawn_file_actions_init(&fa) != 0) return false;
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    return true;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (std::string& t : texts) p.push_back(&t[0]);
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
    std::vector<std::string> args = argv;
    std::vector<std::string> env = tool_environment(environ);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);

    int fds[2] = {-1, -1};
    if (!make_pipe(fds)) {
        result.outcome = RUN_OUTCOME::SPAWN_FAILED;
        result.error_number = errno;
        return result;
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool have_attr = init_attributes(attr);
    bool have_actions = have_attr && init_file_actions(actions, fds);
    pid_t pid = -1;
    int rc = have_actions ? posix_spawnp(&pid, arg_pointers[0], &actions, &attr,
                                         arg_pointers.data(), env_pointers.data())
                          : ENOMEM;
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
    close(fds[1]);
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
