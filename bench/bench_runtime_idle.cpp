// The client runtime's idle cost: the whole process's CPU time (the timer
// thread, and the main thread with whatever signal lands on it) while the
// client simulator is attached and the application's main thread only
// sleeps, started with the wrapper's options (the runtime records the
// client's orders and carries out none), against two reference processes
// in the same run: one thread that sleeps 0.1 s in a loop and does nothing
// else (the floor: the timer thread's own wake-ups), and, for comparison
// with earlier figures, the same loop under a bare 0.1 s interval timer with
// an empty handler. All three run at the same time for --seconds N (default
// 60), measured from the moment all are up, so that start-up costs stay
// out. Prints the CPU times, the ratios and the goal (at most 1.2 against
// the bare sleep loop); the figures are reported, not asserted.
//
// CPU time is read from /proc before the processes are ended: the sum of
// every thread's time on the processor in /proc/<pid>/task/*/schedstat
// (nanoseconds), or, where that file is missing, utime + stime of
// /proc/<pid>/stat (clock ticks).
//
// The simulator and the test application come from the build (their paths
// are compile definitions); the slot lies in a temporary folder that is
// removed at the end.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"

using namespace bench;

namespace {

void empty_handler(int) {}

// A reference process: one thread that only sleeps 0.1 s at a time, with a
// bare 0.1 s interval timer and an empty handler when `with_signal`. Ends
// with the benchmark.
[[noreturn]] void run_reference(bool with_signal) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!with_signal) {
        for (;;) sleep_through(0.1);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = empty_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    itimerval tv = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &tv, nullptr);
    for (;;) sleep_through(0.1);
}

// The client simulator with the test application in its idle mode, output
// into `log`. The simulator ends the application when it is told to end.
pid_t start_simulator(const std::string& dir, const std::string& log) {
    std::vector<std::string> argv = {
        CLIENT_SIM_PATH,       "--slot",  dir + "/slot", "--project-dir", dir + "/project", "--",
        RUNTIME_TEST_APP_PATH, "--start", "wrapper",     "--idle"};
    return start_logged(argv, log);
}

// utime + stime from a stat file, in seconds; < 0 when it cannot be read.
double stat_seconds(const std::string& path) {
    std::string text = read_text(path);
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    // After the name: state is field 3, utime field 14 and stime field 15.
    const char* p = text.c_str() + paren + 2;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
        return -1;
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

struct CpuTime {
    double main_thread = -1;  // the thread whose id is the process id
    double other_threads = 0;
    double total() const { return main_thread < 0 ? -1 : main_thread + other_threads; }
};

// Every thread's processor time of `pid`, finest source available.
CpuTime cpu_time(pid_t pid, bool use_schedstat) {
    CpuTime t;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return t;
    double others = 0;
    bool any = false;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = task_dir + "/" + e->d_name;
        double s =
            use_schedstat ? schedstat_seconds(base + "/schedstat") : stat_seconds(base + "/stat");
        if (s < 0) continue;
        any = true;
        if (atol(e->d_name) == pid) {
            t.main_thread = s;
        } else {
            others += s;
        }
    }
    closedir(d);
    if (any) t.other_threads = others;
    return t;
}

CpuTime difference(const CpuTime& later, const CpuTime& earlier) {
    CpuTime d;
    d.main_thread = later.main_thread - earlier.main_thread;
    d.other_threads = later.other_threads - earlier.other_threads;
    return d;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

void end_process(pid_t pid, int sig) {
    if (pid <= 0) return;
    kill(pid, sig);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

double parse_seconds(int argc, char** argv) {
    double seconds = 60;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            exit(2);
        }
    }
    if (!(seconds > 0)) {
        fprintf(stderr, "%s: --seconds must be positive\n", argv[0]);
        exit(2);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = parse_seconds(argc, argv);
    const std::string dir = make_temp_dir("bench_runtime_idle");
    if (dir.empty()) return 1;
    std::string log = dir + "/simulator.txt";

    pid_t reference = fork();
    if (reference == 0) run_reference(false);
    pid_t old_reference = fork();
    if (old_reference == 0) run_reference(true);
    pid_t sim = start_simulator(dir, log);
    pid_t app = sim > 0 ? wait_for_pid_in_log(log, "app: started ", " pid=", 30) : -1;
    bool ok = reference > 0 && old_reference > 0 && app > 0;
    if (!ok) {
        fprintf(stderr, "bench_runtime_idle: the application did not start:\n%s",
                read_text(log).c_str());
    }

    int status = 1;
    if (ok) {
        std::string probe = "/proc/" + std::to_string(app) + "/schedstat";
        bool use_schedstat = schedstat_seconds(probe) >= 0;
        CpuTime app0 = cpu_time(app, use_schedstat), ref0 = cpu_time(reference, use_schedstat);
        CpuTime old0 = cpu_time(old_reference, use_schedstat);
        sleep_through(seconds);
        CpuTime app1 = cpu_time(app, use_schedstat), ref1 = cpu_time(reference, use_schedstat);
        CpuTime old1 = cpu_time(old_reference, use_schedstat);
        CpuTime a = difference(app1, app0), r = difference(ref1, ref0);
        CpuTime o = difference(old1, old0);
        if (app1.total() < 0 || ref1.total() < 0 || old1.total() < 0) {
            fprintf(stderr, "bench_runtime_idle: a process ended early:\n%s",
                    read_text(log).c_str());
        } else {
            printf("runtime idle cost over %.0f s (CPU time from %s)\n", seconds,
                   use_schedstat ? "schedstat" : "stat");
            printf("  runtime process:   %9.3f ms (main thread %.3f ms, timer thread %.3f ms)\n",
                   a.total() * 1e3, a.main_thread * 1e3, a.other_threads * 1e3);
            printf("  reference process: %9.3f ms (a bare 0.1 s sleep loop)\n", r.total() * 1e3);
            printf("  old reference:     %9.3f ms (the same loop and a 0.1 s interval timer)\n",
                   o.total() * 1e3);
            if (r.total() > 0 && o.total() > 0) {
                const double ratio = a.total() / r.total();
                printf("  ratio: %.2f (goal: at most 1.20, %s)\n", ratio, verdict(ratio <= 1.2));
                printf("  ratio to the old reference: %.2f\n", a.total() / o.total());
            } else {
                printf("  ratio: not measurable (a reference used no measurable CPU time)\n");
            }
            status = 0;
        }
    }
    end_process(sim, SIGTERM);
    end_process(reference, SIGKILL);
    end_process(old_reference, SIGKILL);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
