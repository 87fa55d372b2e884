// The runs of the application: start, supervision, the report of how each
// run ended, restarts after temporary exits, and the summary.

#include "client_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filesys.h"
#include "util.h"

namespace {

// The stop signal that arrived, or 0. Set by the handler, read by the loop.
volatile sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

constexpr double kTick = 0.1;

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps `seconds`, resuming the sleep when a signal cuts it short.
void sleep_seconds(double seconds) {
    struct timespec req;
    req.tv_sec = static_cast<time_t>(seconds);
    req.tv_nsec = static_cast<long>((seconds - req.tv_sec) * 1e9);
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// In the forked child: tells the parent why the exec failed, then ends.
[[noreturn]] void child_fail(int report_fd) {
    int err = errno;
    ssize_t n = write(report_fd, &err, sizeof err);
    (void)n;
    _exit(127);
}

// In the forked child, which must only make async-signal-safe calls until
// the exec: its own process group, standard input from /dev/null (a
// background group reading the terminal would be stopped), the default
// SIGPIPE, the slot as working directory.
[[noreturn]] void exec_child(const char* dir, const char* file, char* const* argv, int report_fd) {
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (null_fd != 0) close(null_fd);
    }
    if (chdir(dir) != 0) child_fail(report_fd);
    execvp(file, argv);
    child_fail(report_fd);
}

std::string quote_if_needed(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"'\\") == std::string::npos) return printable(arg);
    return "\"" + printable(arg) + "\"";
}

// The end's details; `field` writes an unreadable number as
// "delay=unreadable" (for the summary's key=value form) rather than
// "unreadable delay".
std::string temporary_exit_text(const TemporaryExitFile& t, bool field) {
    std::string delay = t.delay_ok ? "delay=" + std::to_string(t.delay)
                        : field    ? "delay=unreadable"
                                   : "unreadable delay";
    return delay + " reason=\"" + printable(t.reason) + "\"" + (t.notice ? " notice" : "");
}

std::string finish_text(const FinishFile& f, bool field) {
    std::string status = f.status_ok ? "status=" + std::to_string(f.status)
                         : field     ? "status=unreadable"
                                     : "unreadable status";
    return status + " message=\"" + printable(f.message) + "\"" + (f.notice ? " notice" : "");
}

}  // namespace

void install_sim_signal_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

Outcome run_outcome(const RunResult& r) {
    if (r.signaled) return Outcome::Killed;
    if (r.has_temporary_exit) return Outcome::TemporaryExit;
    if (r.has_finish) return Outcome::Finished;
    return Outcome::NoFile;
}

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Finished: return "finished";
        case Outcome::TemporaryExit: return "temporary_exit";
        case Outcome::NoFile: return "no_file";
        case Outcome::Killed: return "killed";
    }
    return "?";
}

int sim_exit_status(const RunResult& last) {
    if (last.interrupt_signal || last.signaled || last.code != 0) return 1;
    switch (run_outcome(last)) {
        case Outcome::NoFile: return 0;
        case Outcome::Finished: return last.finish.status_ok && last.finish.status == 0 ? 0 : 1;
        default: return 1;
    }
}

void AppUsage::add(const AppUsage& run) {
    known = (runs++ == 0 || known) && run.known;
    user += run.user;
    system += run.system;
    children += run.children;
    max_rss_kb = std::max(max_rss_kb, run.max_rss_kb);
}

bool parse_stat_times(const std::string& stat, long ticks, AppUsage* usage) {
    // The command name in parentheses may hold blanks and parentheses; the
    // fields after the last ')' are: state, ppid, ... utime (the 12th),
    // stime, cutime, cstime.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || ticks <= 0) return false;
    std::vector<std::string> fields;
    size_t at = close + 1;
    while (fields.size() < 15) {
        at = stat.find_first_not_of(" \n", at);
        if (at == std::string::npos) break;
        size_t end = stat.find_first_of(" \n", at);
        fields.push_back(stat.substr(at, end - at));
        at = end;
    }
    if (fields.size() < 15) return false;
    long long t[4];
    for (int i = 0; i < 4; i++) {
        const std::string& f = fields[11 + i];
        char* rest = nullptr;
        errno = 0;
        t[i] = strtoll(f.c_str(), &rest, 10);
        if (f.empty() || *rest || errno || t[i] < 0) return false;
    }
    usage->known = true;
    usage->user = static_cast<double>(t[0]) / ticks;
    usage->system = static_cast<double>(t[1]) / ticks;
    usage->children = static_cast<double>(t[2] + t[3]) / ticks;
    return true;
}

std::string usage_line(const AppUsage& total) {
    if (!total.known) return "usage: unknown";
    char text[160];
    snprintf(text, sizeof text, "usage: cpu=%.3f user=%.3f system=%.3f children_cpu=%.3f",
             total.cpu(), total.user, total.system, total.children);
    std::string line = text;
    if (total.max_rss_kb > 0) line += " max_rss_kb=" + std::to_string(total.max_rss_kb);
    return line;
}

std::string summary_line(const RunResult& last, int runs, const std::string& slot) {
    Outcome o = run_outcome(last);
    // A signal's end shows as the shell shows it, 128 + the signal.
    int status = last.signaled ? 128 + last.code : last.code;
    std::string s = "summary: exit_status=" + std::to_string(status) +
                    " runs=" + std::to_string(runs) + " outcome=" + outcome_name(o);
    switch (o) {
        case Outcome::TemporaryExit:
            s += " " + temporary_exit_text(last.temporary_exit, true);
            break;
        case Outcome::Finished: s += " " + finish_text(last.finish, true); break;
        case Outcome::Killed: s += " signal=" + std::to_string(last.code); break;
        case Outcome::NoFile: break;
    }
    return s + " slot=" + slot;
}

ClientSim::ClientSim(const SimOptions& opts, FILE* out)
    : opts_(opts), console_(out, isatty(fileno(out)) == 1), heartbeats_on_(opts.heartbeats) {
    program_ = opts_.command.empty() ? "" : opts_.command[0];
    // A relative path with a slash means the simulator's working directory,
    // not the slot the child changes into.
    if (program_.find('/') != std::string::npos && program_[0] != '/') {
        char cwd[TAVRO_PATH_MAX];
        if (tavro_getcwd(cwd)) program_ = std::string(cwd) + "/" + program_;
    }
}

ClientSim::~ClientSim() {
    release_shared_area();
    if (message_log_) fclose(message_log_);
    if (event_log_) fclose(event_log_);
}

int ClientSim::run() {
    int status = set_up();
    if (status) return status;
    RunResult last;
    int runs = 0;
    for (int restarts = 0;; restarts++) {
        if (g_stop_signal) {
            last.interrupt_signal = g_stop_signal;
            console_.line("signal " + std::to_string(last.interrupt_signal) +
                          ": not starting the application again");
            break;
        }
        RunResult r;
        prepare_run();
        runs++;
        if (!start_application()) return 1;
        supervise(r);
        finish_run(r);
        last = r;
        if (!wait_before_restart(r, restarts)) break;
    }
    console_.bare(usage_line(usage_));
    console_.bare(summary_line(last, runs, slot_));
    return sim_exit_status(last);
}

void ClientSim::prepare_run() {
    tavro_delete_file(in_slot(TEMPORARY_EXIT_FILE).c_str());
    tavro_delete_file(in_slot(FINISH_CALLED_FILE).c_str());
    if (area_) memset(area_, 0, sizeof(SHM_AREA));
    // Notices for the application that ended are of no use to the next one;
    // orders still waiting are, since they were due.
    trickle_in_queue_.clear();
    status_ = StatusReport();
    suspended_ = false;
    max_wss_ = 0;
}

bool ClientSim::start_application() {
    std::vector<char*> argv;
    for (const std::string& arg : opts_.command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv[0] = const_cast<char*>(program_.c_str());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it, so the parent's read returns nothing.
    int report[2];
    if (pipe(report) != 0) {
        console_.line(std::string("cannot start the application: pipe: ") + strerror(errno));
        return false;
    }
    fcntl(report[0], F_SETFD, FD_CLOEXEC);
    fcntl(report[1], F_SETFD, FD_CLOEXEC);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) exec_child(slot_.c_str(), program_.c_str(), argv.data(), report[1]);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        console_.line(std::string("cannot start the application: fork: ") + strerror(errno));
        return false;
    }
    // Both sides set the group, so that it exists whichever runs first.
    setpgid(pid, pid);
    pid_ = pid;
    run_start_ = monotonic_now();
    if (first_start_ < 0) first_start_ = run_start_;
    next_heartbeat_ = run_start_;
    next_display_ = run_start_;

    std::string shown;
    for (const std::string& arg : opts_.command) {
        shown += (shown.empty() ? "" : " ") + quote_if_needed(arg);
    }
    console_.line("starting " + shown + " (pid " + std::to_string(pid) + ")");
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        console_.line("cannot start " + printable(program_) + ": " + strerror(err));
    }
    return true;
}

void ClientSim::supervise(RunResult& r) {
    for (;;) {
        if (g_stop_signal) {
            r.interrupt_signal = g_stop_signal;
            console_.line("signal " + std::to_string(r.interrupt_signal) +
                          ": killing the application");
            kill_application_group();
            reap(r, true);
            return;
        }
        if (reap(r, false)) return;
        double now = monotonic_now();
        take_messages(now);
        run_due_orders(now);
        place_queued();
        send_heartbeat(now);
        show_progress(now);
        if (opts_.timeout > 0 && now - run_start_ >= opts_.timeout) {
            console_.line("timeout: the application still runs after " +
                          std::to_string(static_cast<long>(opts_.timeout)) + " s; killing it");
            r.timed_out = true;
            kill_application_group();
            reap(r, true);
            return;
        }
        sleep_seconds(kTick);
    }
}

bool ClientSim::reap(RunResult& r, bool wait) {
    if (!pid_) return true;
    // First only see whether it ended, leaving it a zombie whose accounts
    // can still be read, then reap it.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int seen;
    do {
        seen =
            waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG));
    } while (seen < 0 && errno == EINTR);
    if (seen == 0 && info.si_pid == 0) return false;
    if (seen == 0) {
        std::string stat;
        read_file_string(("/proc/" + std::to_string(pid_) + "/stat").c_str(), stat);
        parse_stat_times(stat, sysconf(_SC_CLK_TCK), &r.usage);
    }
    int status = 0;
    pid_t got;
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    do {
        got = wait4(pid_, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    if (got > 0) r.usage.max_rss_kb = ru.ru_maxrss;
    if (got < 0) {
        // Only possible if the child was reaped elsewhere; nothing is known
        // of its end.
        r.signaled = false;
        r.code = -1;
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.code = WTERMSIG(status);
    } else {
        r.signaled = false;
        r.code = WEXITSTATUS(status);
    }
    if (got > 0) {
        log_event(std::string("exited ") + (r.signaled ? "signal " : "") + std::to_string(r.code));
    }
    pid_ = 0;
    return true;
}

void ClientSim::kill_application_group() {
    if (!pid_) return;
    // The group takes the application's helpers with it; the pid itself is
    // signalled too in case the group could not be made.
    killpg(pid_, SIGKILL);
    kill(pid_, SIGKILL);
}

void ClientSim::finish_run(RunResult& r) {
    // Messages placed just before the end are still taken, and a trickle-up
    // written without a notice is still received.
    take_messages(monotonic_now());
    handle_trickle_up(false);
    console_.finish_live();

    std::string temp_path = in_slot(TEMPORARY_EXIT_FILE);
    int retval = read_temporary_exit(temp_path, r.temporary_exit);
    r.has_temporary_exit = retval != ERR_NOT_FOUND;
    std::string finish_path = in_slot(FINISH_CALLED_FILE);
    retval = read_finish_called(finish_path, r.finish);
    r.has_finish = retval != ERR_NOT_FOUND;
    usage_.add(r.usage);
    report_run(r);
}

void ClientSim::report_run(const RunResult& r) {
    if (r.signaled) {
        console_.line("application killed by signal " + std::to_string(r.code));
    } else {
        console_.line("application exited with status " + std::to_string(r.code));
    }
    if (r.usage.known) {
        char text[160];
        snprintf(text, sizeof text,
                 "application cpu: %.3f s (user %.3f, system %.3f), its children %.3f s",
                 r.usage.cpu(), r.usage.user, r.usage.system, r.usage.children);
        console_.line(text);
    }
    if (r.has_temporary_exit) {
        console_.line("temporary exit: " + temporary_exit_text(r.temporary_exit, false));
    } else if (r.has_finish) {
        console_.line("finished: " + finish_text(r.finish, false));
    } else {
        console_.line("ended without finish or temporary exit file");
    }
}

bool ClientSim::wait_before_restart(const RunResult& r, int restarts) {
    if (r.interrupt_signal || !opts_.restart_after_temporary_exit ||
        run_outcome(r) != Outcome::TemporaryExit) {
        return false;
    }
    if (restarts >= opts_.max_restarts) {
        console_.line("not restarting: " + std::to_string(restarts) + " restarts done");
        return false;
    }
    char delay[32];
    snprintf(delay, sizeof delay, "%g", opts_.restart_delay);
    std::string asked = r.temporary_exit.delay_ok ? std::to_string(r.temporary_exit.delay) + " s"
                                                  : "an unreadable delay";
    console_.line(std::string("restarting in ") + delay + " s instead of " + asked);
    double end = monotonic_now() + opts_.restart_delay;
    while (monotonic_now() < end) {
        if (g_stop_signal) return true;  // the loop notices it before the start
        double left = end - monotonic_now();
        sleep_seconds(left < kTick ? (left > 0 ? left : 0) : kTick);
    }
    return true;
}
