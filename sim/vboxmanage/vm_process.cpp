/*
 * Forks a detached process that plays a simulated guest script, and writes the VM's log and
 * position file. The launcher and child talk over two pipes: the child waits for a go byte, then
 * opens the log, prepares a Player and answers with a ready byte. Player walks the script line by
 * line, keeping the line number and the seconds done within it in one Position that is saved as it
 * goes, so a later process can resume mid-step. Signal handlers merely set flags; the player acts
 * on them between steps and during waits, which relies on the request signals being blocked
 * elsewhere.
 */
#include "vm_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "output.h"
#include "position.h"
#include "sim_text.h"

namespace vbsim {

namespace {

// A text of exactly 4194304 bytes is still played; a longer one is treated as no script and the
// guest idles.
constexpr size_t kMaxScriptBytes = 4 << 20;
// Chunk of a sleep step: its time is counted by the clock but never beyond
// the chunk, so that a process stopped from outside does not skip its sleep.
// Requests cut a chunk short and are seen at once.
constexpr double kSleepChunk = 0.05;
// Least time between position saves inside a sleep or burn step; with 0.05 s chunks a sleep saves
// about once in four chunks.
constexpr double kPositionInterval = 0.2;
// Serves both as the least time between folder checks and as the longest single wait while idling
// or paused.
constexpr double kWatchInterval = 1.0;

// Once set, the save flag is never cleared, because honouring it ends the process. The pause flag
// goes both ways, so a SIGUSR2 that arrives before the pause is noticed cancels it.
volatile sig_atomic_t g_save_requested = 0;
volatile sig_atomic_t g_pause_wanted = 0;

// Sets flags and nothing else, since saving and logging are not async-signal-safe;
// honour_requests() does that work later in normal flow.
void on_request(int sig) {
    if (sig == SIGTERM) g_save_requested = 1;
    if (sig == SIGUSR1) g_pause_wanted = 1;
    if (sig == SIGUSR2) g_pause_wanted = 0;
}

bool requested() { return g_save_requested || g_pause_wanted; }

// The signals that carry requests (save, pause, resume): blocked while the
// guest runs, so that a request is seen only where the player looks for it.
constexpr int kRequestSignals[] = {SIGTERM, SIGUSR1, SIGUSR2};

sigset_t request_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kRequestSignals) sigaddset(&set, sig);
    return set;
}

// Moves VBox.log to VBox.log.1 (and older ones one further) and opens a
// new one; -1 when that cannot be done.
int open_new_log(const std::string& folder) {
    std::string logs = folder + "/Logs";
    if (make_dirs(logs) != 0) return -1;
    std::string base = logs + "/VBox.log";
    for (int i = 2; i >= 0; --i) {
        std::string from = i ? base + "." + std::to_string(i) : base;
        // Goes from the oldest down: .2 to .3, .1 to .2, then VBox.log to .1. The other order
        // would overwrite a log before it had moved. An existing .3 is replaced, and a rename of a
        // missing file fails harmlessly.
        rename(from.c_str(), (base + "." + std::to_string(i + 1)).c_str());
    }
    return open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

// Borrows the descriptor and never closes it. The process's main function and its Player each hold
// a VmLog on the same descriptor with the same t0, so their stamps run on one uptime clock.
class VmLog {
public:
    VmLog(int fd, double t0) : fd_(fd), t0_(t0) {}
    void line(const std::string& text) const {
        write_all(fd_, uptime_stamp(mono_now() - t0_) + " " + text + "\n");
    }
    void header(const VmStart& s, bool with_pid) const {
        line(std::string("VirtualBox VM ") + kDefaultVersion + " (simulated) release log");
        line("Log opened " + wall_stamp(wall_now()) + " UTC");
        if (with_pid) line("Process ID: " + std::to_string(getpid()));
        line("VM name: '" + s.vm_name + "'");
    }

private:
    int fd_;
    double t0_;
};

// Collects the numbers first and closes them afterwards, because closing while reading would
// change the directory being listed. The listing's own descriptor is left out, as closedir()
// already closes it.
void close_inherited_descriptors(int keep1, int keep2) {
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd != own) fds.push_back(fd);
        }
        closedir(d);
    } else {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 0; fd < max; ++fd) fds.push_back(fd);
    }
    for (int fd : fds) {
        if (fd != keep1 && fd != keep2) close(fd);
    }
    // open() returns the lowest free number, usually 0 after the closing above; dup2() then fills
    // the other standard numbers, and the extra descriptor is closed only when it lies above 2.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (null_fd != fd) dup2(null_fd, fd);
        }
        if (null_fd > 2) close(null_fd);
    }
}

// CPU time rather than wall time, so it stands still while the process is stopped or waiting.
double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Plays the guest script inside the VM process. Never returns.
class Player {
public:
    Player(const VmStart& s, int log_fd, double t0)
        : s_(s), log_(log_fd, t0), pos_path_(s.folder + "/sim-position") {}

    // Must come before run(). When there is no usable script, lines_ stays empty, so run() skips
    // its loop and goes on to idle().
    void prepare() {
        if (s_.resume) read_position(pos_path_, &pos_);
        pos_.status = "running";
        save_position();
        std::string text;
        if (s_.script_path.empty()) {
            log_.line("No bootable medium: the guest idles");
        } else if (!read_file(s_.script_path, &text)) {
            log_.line("Cannot read the boot medium '" + s_.script_path + "': the guest idles");
        } else if (text.size() > kMaxScriptBytes ||
                   text.find('\0') < std::min<size_t>(text.size(), 4096)) {
            // A zero byte in the first 4096 bytes marks the file as something other than text.
            // With no zero byte, find() gives npos, which is above the bound, so the text passes.
            log_.line("The boot medium '" + s_.script_path +
                      "' holds no guest script: the guest idles");
        } else {
            lines_ = split_lines(text);
            log_.line("Guest script: '" + s_.script_path + "' (" + std::to_string(lines_.size()) +
                      " lines)");
        }
        if (s_.resume) {
            char buf[96];
            snprintf(buf, sizeof buf,
                     "Resuming from the saved state at script line %ld (%.3f s done)",
                     pos_.line + 1, pos_.done);
            log_.line(buf);
        }
    }

    [[noreturn]] void run() {
        // A resumed position at or past the end of the script goes straight to idling.
        while (static_cast<size_t>(pos_.line) < lines_.size()) {
            // The signals are blocked between steps, so this sees requests delivered during an
            // earlier wait or burn. One sent during a run of log lines stays pending until the
            // player next waits or burns.
            honour_requests();
            step(lines_[static_cast<size_t>(pos_.line)]);
            // The position moves on only after the step returns. A save in the middle of a step
            // therefore records the same line with its partial `done`, and resuming continues that
            // step.
            ++pos_.line;
            pos_.done = 0;
            save_position();
        }
        log_.line("Guest script finished: the guest idles");
        idle();
    }

private:
    void save_position() {
        write_position(pos_path_, pos_);
        last_save_ = mono_now();
    }

    void guest(const std::string& text) { log_.line("Guest Log: " + text); }

    // Ends the process when its VM folder is gone (the test or task that
    // made it was cleaned up), so a forgotten VM does not live on.
    void watch() {
        double now = mono_now();
        if (now - last_watch_ < kWatchInterval) return;
        last_watch_ = now;
        // Leaves without saving, as the position file's folder no longer exists.
        if (!is_directory(s_.folder)) _exit(0);
    }

    [[noreturn]] void end(const char* status) {
        pos_.status = status;
        save_position();
        // _exit() skips the exit handlers and stdio buffers that the fork copied from the starter.
        _exit(0);
    }

    [[noreturn]] void end_saved() {
        char buf[96];
        snprintf(buf, sizeof buf, "Saving the state at script line %ld (%.3f s done)",
                 pos_.line + 1, pos_.done);
        log_.line(buf);
        end("saved");
    }

    // Waits up to `seconds`, or until a request signal comes; the request
    // signals are blocked outside, so none can slip in before the wait.
    static void wait_for_signal(double seconds) {
        timespec ts;
        ts.tv_sec = static_cast<time_t>(seconds);
        ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
        sigset_t open_mask;
        // A null new set changes nothing and just reads the current mask, from which the request
        // signals are then removed.
        sigprocmask(SIG_SETMASK, nullptr, &open_mask);
        for (int sig : kRequestSignals) sigdelset(&open_mask, sig);
        // pselect() swaps the mask and starts waiting in one atomic step, so a pending request
        // interrupts it at once. The result is ignored because the handler's flags tell what
        // happened.
        pselect(0, nullptr, nullptr, nullptr, &ts, &open_mask);
    }

    // Waits up to `seconds` with the requests deliverable; true when one
    // is pending.
    static bool wait(double seconds) {
        if (!requested()) wait_for_signal(seconds);
        return requested();
    }

    // Saves and ends on a save request; on a pause request stays here
    // until resumed (or saved).
    void honour_requests() {
        // Save is checked before pause, so a VM asked for both ends as "saved".
        if (g_save_requested) end_saved();
        if (g_pause_wanted) paused();
    }

    // A paused guest does nothing, but the process still answers and still
    // ends when its folder goes away. The position file tells the pausing
    // call that the guest has stopped, and holds the exact position for a
    // snapshot of the paused VM.
    void paused() {
        // Not necessarily "running": a guest paused while idling after `guru` must get "guru"
        // back.
        std::string before = pos_.status;
        pos_.status = "paused";
        save_position();
        while (g_pause_wanted) {
            if (g_save_requested) end_saved();
            wait_for_signal(kWatchInterval);
            watch();
        }
        // One wait can deliver both a resume and a save; the loop then ends on the cleared pause
        // flag with the save still to be done.
        if (g_save_requested) end_saved();
        pos_.status = before;
        save_position();
    }

    [[noreturn]] void idle() {
        while (true) {
            if (wait(kWatchInterval)) honour_requests();
            watch();
        }
    }

    // Starts from pos_.done, so a 2 s sleep resumed at 1.5 waits just the remaining 0.5 s.
    void sleep_step(double total) {
        while (pos_.done < total) {
            double chunk = std::min(kSleepChunk, total - pos_.done);
            double t = mono_now();
            bool request = wait(chunk);
            // Counted before the request is honoured, so time spent paused is not taken for sleep
            // and a save records the exact progress.
            pos_.done += std::min(mono_now() - t, chunk);
            if (request) honour_requests();
            if (mono_now() - last_save_ >= kPositionInterval) save_position();
            watch();
        }
    }

    void burn_step(double total) {
        // Progress is what was done before plus the CPU time used since: resumed at 1.2 s with 0.3
        // s burnt gives 1.5 s.
        double base_done = pos_.done;
        double cpu0 = process_cpu_seconds();
        sigset_t req = request_signals();
        // This loop never waits, so the signals must be open here for the handler to set its
        // flags.
        sigprocmask(SIG_UNBLOCK, &req, nullptr);
        // volatile keeps the compiler from dropping the busy loop.
        volatile unsigned long sink = 0;
        while (pos_.done < total) {
            for (int i = 0; i < 20000; ++i) sink = sink * 31 + static_cast<unsigned long>(i);
            pos_.done = base_done + (process_cpu_seconds() - cpu0);
            if (requested()) {
                // paused() needs the signals blocked. Otherwise a resume landing between its flag
                // check and its wait would go unnoticed until the wait times out.
                sigprocmask(SIG_BLOCK, &req, nullptr);
                honour_requests();
                sigprocmask(SIG_UNBLOCK, &req, nullptr);
            }
            if (mono_now() - last_save_ >= kPositionInterval) save_position();
            watch();
        }
        sigprocmask(SIG_BLOCK, &req, nullptr);
    }

    void write_step(const std::string& rest) {
        // The same parser splits the remainder: its first word is the file name and what follows
        // is the content. Failures are logged to the guest log and the script carries on.
        GuestLine w = parse_guest_line(rest);
        const std::string& name = w.command;
        if (s_.shared_path.empty()) {
            guest("write failed: no shared folder named 'shared'");
        } else if (!safe_shared_name(name)) {
            guest("write refused: '" + name + "' is not a name inside the shared folder");
        } else if (int e = write_file_atomic(s_.shared_path + "/" + name, decode_text(w.rest))) {
            guest("write failed: " + name + ": " + strerror(e));
        }
    }

    // Adds nothing unless both numbers are valid: "net 100 250" adds 100 sent and 250 received,
    // while "net 100" returns false and is logged as an unknown command.
    bool net_step(const std::string& rest) {
        std::vector<std::string> w = split_words(rest);
        long long sent = 0, received = 0;
        if (w.size() != 2 || !parse_int(w[0], &sent) || !parse_int(w[1], &received) || sent < 0 ||
            received < 0) {
            return false;
        }
        pos_.sent += static_cast<unsigned long long>(sent);
        pos_.received += static_cast<unsigned long long>(received);
        return true;
    }

    void step(const std::string& line) {
        GuestLine g = parse_guest_line(line);
        const std::string& cmd = g.command;
        double seconds = 0;
        bool known = true;
        if (cmd.empty()) {
        } else if (cmd == "sleep" || cmd == "burn") {
            // A missing, malformed or negative duration is reported as an unknown command and the
            // script moves on.
            known = parse_double(g.rest, &seconds) && seconds >= 0;
            if (known && cmd == "sleep") sleep_step(seconds);
            if (known && cmd == "burn") burn_step(seconds);
        } else if (cmd == "log") {
            guest(g.rest);
        } else if (cmd == "write") {
            write_step(g.rest);
        } else if (cmd == "net") {
            known = net_step(g.rest);
        } else if (cmd == "poweroff" && g.rest.empty()) {
            log_.line("The guest powered the VM off");
            end("poweroff");
        } else if (cmd == "crash" && g.rest.empty()) {
            // Ends without saving, so the position file keeps the status and line of its last
            // save.
            _exit(134);
        } else if (cmd == "guru" && g.rest.empty()) {
            log_.line("Guru Meditation: the VM stopped running the guest");
            pos_.status = "guru";
            save_position();
            // idle() never returns, so the position stays on this line and a resumed guest meets
            // `guru` again; `hang` behaves the same way.
            idle();
        } else if (cmd == "hang" && g.rest.empty()) {
            idle();
        } else {
            known = false;
        }
        if (!known) guest("unknown command: " + line);
    }

    // A reference, so the VmStart must outlive the player; it does, as vm_process_main() never
    // returns.
    const VmStart& s_;
    VmLog log_;
    std::string pos_path_;
    Position pos_;
    std::vector<std::string> lines_;
    double last_save_ = 0;
    double last_watch_ = 0;
};

[[noreturn]] void vm_process_main(const VmStart& s, int go_fd, int ready_fd) {
    double t0 = mono_now();
    setsid();
    // This also closes the child's copies of the starter's pipe ends. Holding the go pipe's write
    // end itself, the child would never see end of file when the launcher is destroyed.
    close_inherited_descriptors(go_fd, ready_fd);
    // If the starter stops waiting and closes its end, writing the ready byte then fails with an
    // error instead of killing the VM.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_request;
    sigemptyset(&sa.sa_mask);
    for (int sig : kRequestSignals) sigaction(sig, &sa, nullptr);
    sigset_t req = request_signals();
    sigprocmask(SIG_BLOCK, &req, nullptr);

    char go = 0;
    ssize_t n;
    do {
        n = read(go_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(0);  // the starter gave up before the pid was recorded
    close(go_fd);

    // Opened only after the go byte, so a process that is never released does not shift the older
    // logs.
    int log_fd = open_new_log(s.folder);
    // Exiting closes the ready pipe without a byte, which release() reads as end of file and
    // reports as false.
    if (log_fd < 0) _exit(1);
    VmLog log(log_fd, t0);
    log.header(s, true);
    for (const std::string& l : s.extra_log_lines) log.line(l);
    Player player(s, log_fd, t0);
    player.prepare();
    // Sent after prepare(), so the header, the extra lines and the first position save come before
    // release() returns true.
    write_all(ready_fd, "k");
    close(ready_fd);
    player.run();
}

}  // namespace

VmLauncher::~VmLauncher() {
    if (go_fd_ >= 0) close(go_fd_);
    if (ready_fd_ >= 0) close(ready_fd_);
}

int VmLauncher::spawn(const VmStart& start) {
    int go[2], ready[2];
    if (pipe(go) != 0) return errno;
    if (pipe(ready) != 0) {
        int e = errno;
        close(go[0]);
        close(go[1]);
        return e;
    }
    // Empties the stdio buffers before the fork, so the child holds no copy of unwritten output.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
        return e;
    }
    // Never returns in the child, so everything below runs in the parent alone.
    if (pid == 0) vm_process_main(start, go[0], ready[1]);
    close(go[0]);
    // With the parent's copy closed, the child's death shows up as end of file in release().
    close(ready[1]);
    pid_ = pid;
    go_fd_ = go[1];
    ready_fd_ = ready[0];
    start_time_ = process_start_time(pid);
    return 0;
}

// False also when nothing was spawned or the process was already released. A false result does not
// stop the child: after a timeout it may still start and run.
bool VmLauncher::release(double seconds) {
    if (go_fd_ < 0) return false;
    write_all(go_fd_, "g");
    close(go_fd_);
    go_fd_ = -1;
    double end = mono_now() + seconds;
    char byte = 0;
    bool ok = false;
    while (true) {
        // Worked out afresh from a fixed end time, so interrupted calls do not lengthen the wait.
        // Less than a whole millisecond left counts as none.
        int left_ms = static_cast<int>((end - mono_now()) * 1000);
        if (left_ms <= 0) break;
        pollfd p{ready_fd_, POLLIN, 0};
        int r = poll(&p, 1, left_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(ready_fd_, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        ok = n == 1 && byte == 'k';
        break;
    }
    close(ready_fd_);
    ready_fd_ = -1;
    return ok;
}

int write_failed_start_log(const VmStart& start, const std::vector<std::string>& lines) {
    int fd = open_new_log(start.folder);
    if (fd < 0) return errno ? errno : EIO;
    VmLog log(fd, mono_now());
    log.header(start, false);
    // The real line names the status of the failed step: the first VERR_
    // name among the lines, or success when the lines name none.
    std::string status = "VINF_SUCCESS";
    for (const std::string& l : lines) {
        log.line(l);
        size_t at = l.find("VERR_");
        // Later lines are still logged, but the first name found stays the status.
        if (at == std::string::npos || status != "VINF_SUCCESS") continue;
        size_t end = at;
        while (end < l.size() && (isupper(static_cast<unsigned char>(l[end])) ||
                                  isdigit(static_cast<unsigned char>(l[end])) || l[end] == '_')) {
            ++end;
        }
        // The name ends at the first character that is not a capital, digit or underscore: "open:
        // VERR_NOT_FOUND, stop" gives VERR_NOT_FOUND.
        status = l.substr(at, end - at);
    }
    log.line("Power up failed (vrc=" + status + ", rc=NS_ERROR_FAILURE (0X80004005))");
    close(fd);
    return 0;
}

// Trims both ends, including a trailing carriage return, and keeps spaces inside the text: "
// write a.txt  b c \r" gives command "write" and rest "a.txt  b c".
GuestLine parse_guest_line(const std::string& line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    GuestLine g;
    // '#' starts a comment only as the first non-blank character; "log # x" still logs "# x".
    if (i >= text.size() || text[i] == '#') return g;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    g.command = text.substr(i, end - i);
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    g.rest = text.substr(end);
    return g;
}

// Checks whole components between slashes: "a/../b" is refused, while "a..b" and "..x" pass
// because the dots are part of a longer name.
bool safe_shared_name(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.back() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
        start = slash + 1;
    }
    return true;
}

}  // namespace vbsim
