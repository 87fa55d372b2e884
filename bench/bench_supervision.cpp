// The wrapper's supervision overhead: corvane run by the client simulator
// against the VBoxManage simulator (a job without a duration, a guest that
// idles) for about 120 loop passes and then quit, against two references
// in the same run, each a minimal loop in a child process with a VM of its
// own, running for as many seconds at the same time:
//
//   equal-work loop: what corvane does now: every second one stat of the
//                    VM's log, and `VBoxManage -q showvminfo <vm>
//                    --machinereadable` (posix_spawn, read the output,
//                    waitpid) when the log changed or every 5th second;
//   equal work, waking twice a second: the same, and one more wake-up at
//                    each half second that does nothing (for information):
//                    a wrapper that must follow a suspend order within
//                    half a second must wake that often, since the client's
//                    orders come through shared memory that nothing
//                    signals, so this loop is the floor of such a wrapper;
//   1 Hz loop:       the query every second (for information).
//
// Prints, for each of --rounds rounds (default 3), the CPU time per pass
// of corvane (whole process, and the loop alone) and per second of each
// reference, the ratios with the goal (the loop against the equal-work
// loop, at most 1.5; and, for information, against the loop that wakes
// twice a second, and that loop against the equal-work one: the ratio that
// the goal leaves to a wrapper waking twice a second), corvane's CPU per
// pass for each of its threads, its
// wake-ups per second (each thread's context switches, and the
// references'), its system calls per pass (counted by strace, attached to
// each of its threads, never to the commands it starts, over the last
// seconds before the quit; the CPU figures end where that count begins,
// since tracing slows the process), and its peak resident memory with its
// goal (under 10 MB); then min / median / max of the ratios, wake-ups and
// system calls over the rounds. The goal is judged on the median; the
// figures are reported, not asserted. Without strace on PATH the system
// calls are not counted. Then, unless --no-reaction is given, it runs the
// reaction benchmark (bench_reaction, built beside it), so that a change
// that saves CPU time is weighed against how fast the orders are followed.
//
// corvane's CPU time is its process alone, read from /proc until just
// before it exits (never a wait status, which would count the VBoxManage
// children it reaped): every thread's time from /proc/<pid>/task/*/schedstat
// (nanoseconds), or, where that file is missing, utime + stime of
// /proc/<pid>/stat (clock ticks: coarse for a total of a few hundred
// milliseconds, so beside the finer figure it is only a cross-check). Its
// peak memory is VmHWM of /proc/<pid>/status. The references count their
// own RUSAGE_SELF over their loops. The loop is found in the simulator's
// calls log: from the first pass's `showvminfo` (the one just before the
// CPU cap that the first pass applies) up to the `poweroff` of the quit. A
// pass lasts a second while no order comes, whether or not it asks the
// hypervisor, so the passes of a span are its length in whole seconds; the
// queries are shown beside them. Besides the whole-process figure (start-up
// included, up to the end of the measured span) the loop alone is shown.
//
// Usage: bench_supervision [--passes N] [--rounds R] [--corvane PATH]
// [--no-reaction]   (default 120 passes, or 20 when the environment
// variable CORVANE_BENCH_QUICK is set to anything but 0; --corvane measures
// another build's corvane)
//
// The executables come from the build (compile definitions); the slots and
// homes lie in a temporary folder that is removed at the end of each round,
// after every VM process of its homes was powered off.

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_process.h"

#if !defined(CORVANE_PATH) || !defined(CLIENT_SIM_PATH) || !defined(VBOXMANAGE_SIM_DIR) || \
    !defined(BENCH_REACTION_PATH)
#error \
    "CORVANE_PATH, CLIENT_SIM_PATH, VBOXMANAGE_SIM_DIR and BENCH_REACTION_PATH must name the built programs"
#endif

extern char** environ;

using namespace bench;

namespace {

// Seconds from the client simulator's start to its quit order beyond the
// passes: corvane's start-up (about 20 quick calls, the VM's start and the
// wait until it is online) before the first pass.
constexpr double kStartupAllowance = 1;
constexpr const char* kReferenceVm = "bench_reference_vm";
// Seconds before the quit over which the system calls are counted.
constexpr double kTraceSeconds = 10;

const char* const kJob =
    "<vbox_job>\n"
    "    <os_name>Linux26_64</os_name>\n"
    "    <memory_size_mb>256</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n"
    "    <fraction_done_filename>progress</fraction_done_filename>\n"
    "    <completion_trigger_file>completed</completion_trigger_file>\n"
    "    <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>\n"
    "</vbox_job>\n";
// The guest script: one line in the VM log, then it idles.
const char* const kGuest = "log bench guest up\n";

// Runs the simulator's VBoxManage with `args` and waits; its output (both
// streams) in `output`. True when it exited with 0.
bool run_tool(const std::vector<std::string>& args, std::string& output) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {"VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (std::string& a : argv) av.push_back(&a[0]);
    av.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, av[0], &actions, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    output.clear();
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) != 0) {
            if (n > 0) {
                output.append(buf, static_cast<size_t>(n));
            } else if (errno != EINTR) {
                break;
            }
        }
    }
    close(pipe_fds[0]);
    if (rc != 0) return false;
    int status = 0;
    wait_child(pid, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- The reference: a minimal poll loop in a child process of its own.

// A registered VM with an idle guest in `dir`, started.
bool start_reference_vm(const std::string& dir) {
    if (!write_text(dir + "/disk.vdi", kGuest)) return false;
    const std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", kReferenceVm, "--basefolder", dir, "--ostype", "Linux26_64",
         "--register"},
        {"storagectl", kReferenceVm, "--name", "Hard Disk Controller", "--add", "ide"},
        {"storageattach", kReferenceVm, "--storagectl", "Hard Disk Controller", "--port", "0",
         "--device", "0", "--type", "hdd", "--medium", dir + "/disk.vdi"},
        {"startvm", kReferenceVm, "--type", "headless"},
    };
    for (const std::vector<std::string>& step : steps) {
        std::string output;
        if (!run_tool(step, output)) {
            fprintf(stderr, "bench_supervision: reference %s failed:\n%s", step[0].c_str(),
                    output.c_str());
            return false;
        }
    }
    return true;
}

double rusage_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The folder of the VM's log as showvminfo gives it ("LogFldr"); "" when
// the output names none.
std::string log_folder_of(const std::string& info) {
    const std::string key = "LogFldr=\"";
    size_t at = info.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = info.find('"', at);
    return end == std::string::npos ? "" : info.substr(at, end - at);
}

// The references. The 1 Hz one asks for the VM's state every second; the
// equal-work one does what corvane does now: every second it looks at the
// VM's log (one stat) and asks only when the log changed or every 5th
// second; the twice-waking one does that too and also wakes at each half
// second.
enum class REFERENCE { equal_work, equal_work_twice, every_second };

// The child's life: its own home, its VM, `iterations` seconds paced to one
// a second; writes "CPU-SECONDS FAILED-POLLS SWITCHES QUERIES" to
// `report_fd`, or nothing when the VM could not be started.
[[noreturn]] void run_reference(const std::string& dir, int iterations, int report_fd,
                                REFERENCE kind) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("VBOX_USER_HOME", (dir + "/vbox").c_str(), 1);
    mkdir((dir + "/vbox").c_str(), 0755);
    if (!start_reference_vm(dir)) _exit(1);
    const std::vector<std::string> query = {"showvminfo", kReferenceVm, "--machinereadable"};
    std::string output;
    std::string log;
    const bool equal_work = kind != REFERENCE::every_second;
    if (equal_work) {
        if (!run_tool(query, output)) _exit(1);
        log = log_folder_of(output) + "/VBox.log";
    }
    int failed = 0, queries = 0;
    struct stat last = {};
    rusage ru0;
    getrusage(RUSAGE_SELF, &ru0);
    const long switches0 = ru0.ru_nvcsw + ru0.ru_nivcsw;
    double cpu0 = rusage_seconds();
    for (int i = 0; i < iterations; ++i) {
        double start = monotonic_now();
        bool ask = true;
        if (equal_work) {
            struct stat st = {};
            stat(log.c_str(), &st);
            const bool changed = st.st_size != last.st_size ||
                                 st.st_mtim.tv_sec != last.st_mtim.tv_sec ||
                                 st.st_mtim.tv_nsec != last.st_mtim.tv_nsec;
            last = st;
            ask = changed || i % 5 == 0;
        }
        if (ask) {
            queries++;
            if (!run_tool(query, output) ||
                output.find("VMState=\"running\"") == std::string::npos) {
                failed++;
            }
        }
        if (kind == REFERENCE::equal_work_twice) sleep_through(0.5 - (monotonic_now() - start));
        sleep_through(1 - (monotonic_now() - start));
    }
    double cpu = rusage_seconds() - cpu0;
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    const long switches = ru.ru_nvcsw + ru.ru_nivcsw - switches0;
    char line[128];
    int n = snprintf(line, sizeof line, "%.6f %d %ld %d\n", cpu, failed, switches, queries);
    ssize_t written = write(report_fd, line, static_cast<size_t>(n));
    (void)written;
    run_tool({"--sim-shutdown"}, output);
    _exit(0);
}

// A reference started as a child, and what it reported.
struct REFERENCE_RUN {
    pid_t pid = -1;
    int report_fd = -1;
    double cpu = -1;  // seconds; < 0 when it did not report
    int failed = 0;
    long switches = 0;
    int queries = 0;

    bool start(const std::string& dir, int iterations, REFERENCE kind) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) run_reference(dir, iterations, fds[1], kind);
        close(fds[1]);
        report_fd = fds[0];
        return pid > 0;
    }
    // Reads the report and reaps the child.
    void finish() {
        if (pid <= 0) return;
        char line[128] = {0};
        ssize_t n;
        while ((n = read(report_fd, line, sizeof line - 1)) < 0 && errno == EINTR) {
        }
        if (n <= 0 || sscanf(line, "%lf %d %ld %d", &cpu, &failed, &switches, &queries) != 4) {
            cpu = -1;
        }
        close(report_fd);
        wait_child(pid);
    }
};

// ---- corvane under the client simulator.

// The corvane measured: the one of this build unless --corvane names another
// (an older build, to measure a change against it).
const char* corvane_path = CORVANE_PATH;

// The client simulator running corvane in `dir`/slot, its output into
// `log`; the home `dir`/vbox is set in the child only.
pid_t start_task(const std::string& dir, const std::string& log, double quit_at) {
    char quit[64], timeout[64];
    snprintf(quit, sizeof quit, "%.1f:quit", quit_at);
    snprintf(timeout, sizeof timeout, "%.0f", quit_at + 120);
    std::vector<std::string> argv = {CLIENT_SIM_PATH,
                                     "--slot",
                                     dir + "/slot",
                                     "--project-dir",
                                     dir + "/project",
                                     "--job",
                                     dir + "/vbox_job.xml",
                                     "--image",
                                     dir + "/vm_image.vdi",
                                     "--features",
                                     "fpu vme de pse tsc msr pae mce cx8 apic sep vmx sse sse2",
                                     "--at",
                                     quit,
                                     "--timeout",
                                     timeout,
                                     "--",
                                     corvane_path};
    return start_logged(argv, log, dir + "/vbox");
}

struct Sample {
    double wall = 0;               // when it was taken
    double stat_cpu = 0;           // utime + stime of the process, seconds (clock ticks)
    double main_thread = -1;       // schedstat of the main thread, seconds; < 0: none
    double other_threads = 0;      // schedstat of the other threads, seconds
    long long main_switches = 0;   // context switches of the main thread
    long long other_switches = 0;  // of the other threads
    long hwm_kb = 0;               // VmHWM

    bool has_schedstat() const { return main_thread >= 0; }
    // The finest reading available.
    double cpu() const { return has_schedstat() ? main_thread + other_threads : stat_cpu; }
};

// Voluntary plus involuntary context switches in a status file: each time
// the thread left the processor, so (for a thread that mostly sleeps) its
// wake-ups.
long long context_switches(const std::string& status_path) {
    std::string text = read_text(status_path);
    long long n = 0;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        size_t at = text.find(key);
        if (at != std::string::npos) n += atoll(text.c_str() + at + strlen(key));
    }
    return n;
}

// The ids of the live threads of `pid`.
std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> ids;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return ids;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(atol(e->d_name)));
    }
    closedir(d);
    return ids;
}

// Every live thread's time from /proc/<pid>/task/*/schedstat, in
// nanoseconds where utime + stime come in clock ticks, and its context
// switches.
void read_schedstat(pid_t pid, Sample& s) {
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    for (pid_t tid : threads_of(pid)) {
        const std::string base = task_dir + "/" + std::to_string(tid);
        double t = schedstat_seconds(base + "/schedstat");
        if (t < 0) continue;
        long long switches = context_switches(base + "/status");
        if (tid == pid) {
            s.main_thread = t;
            s.main_switches = switches;
        } else {
            s.other_threads += t;
            s.other_switches += switches;
        }
    }
}

// ---- System calls: one strace per thread of corvane, counting only.

struct Tracers {
    std::vector<pid_t> pids;
    std::vector<std::string> outputs;
    std::vector<bool> main_thread;  // the tracer follows the main thread
};

bool have_strace() {
    const char* path = getenv("PATH");
    for (const std::string& dir : split(path ? path : "", ':')) {
        if (!dir.empty() && access((dir + "/strace").c_str(), X_OK) == 0) return true;
    }
    return false;
}

Tracers start_tracers(pid_t pid, const std::string& dir) {
    Tracers t;
    for (pid_t tid : threads_of(pid)) {
        const std::string out = dir + "/strace." + std::to_string(tid);
        pid_t tracer =
            start_logged({"strace", "-c", "-q", "-o", out, "-p", std::to_string(tid)}, "");
        if (tracer <= 0) continue;
        t.pids.push_back(tracer);
        t.outputs.push_back(out);
        t.main_thread.push_back(tid == pid);
    }
    return t;
}

// Ends the tracers (each writes its summary as it detaches); the calls
// counted by all of them (those of the main thread in `main_calls`), or -1
// when a summary is missing.
long long stop_tracers(const Tracers& t, long long& main_calls) {
    for (pid_t p : t.pids) kill(p, SIGINT);
    for (pid_t p : t.pids) wait_child(p);
    long long calls = 0;
    main_calls = 0;
    for (size_t i = 0; i < t.outputs.size(); ++i) {
        bool found = false;
        for (const std::string& line : split(read_text(t.outputs[i]), '\n')) {
            std::vector<std::string> words;
            for (const std::string& w : split(line, ' ')) {
                if (!w.empty()) words.push_back(w);
            }
            // "100.00  seconds  usecs/call  calls  [errors]  total"
            if (words.size() >= 5 && words.back() == "total") {
                calls += atoll(words[3].c_str());
                if (t.main_thread[i]) main_calls += atoll(words[3].c_str());
                found = true;
            }
        }
        if (!found) return -1;
    }
    return t.outputs.empty() ? -1 : calls;
}

// One reading of `pid`; false once the process is gone or a zombie.
bool sample(pid_t pid, Sample& s) {
    s = Sample();
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = read_text(base + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char* p = stat.c_str() + paren + 2;
    char state = 0;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime field 14 and stime field 15.
    if (sscanf(p, "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &utime, &stime) !=
            3 ||
        state == 'Z' || state == 'X') {
        return false;
    }
    std::string status = read_text(base + "/status");
    size_t hwm = status.find("\nVmHWM:");
    if (hwm == std::string::npos) return false;
    read_schedstat(pid, s);
    s.wall = wall_now();
    s.stat_cpu = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    s.hwm_kb = atol(status.c_str() + hwm + 7);
    return true;
}

// One line of the simulator's calls log: START and the arguments.
struct Call {
    double start = 0;
    std::vector<std::string> args;  // after the program name, "-q" dropped

    bool is(const char* verb, const char* word = nullptr) const {
        if (args.empty() || args[0] != verb) return false;
        return !word || std::find(args.begin(), args.end(), word) != args.end();
    }
};

std::vector<Call> read_calls(const std::string& home) {
    std::vector<Call> calls;
    for (const std::string& line : split(read_text(home + "/sim-calls.log"), '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        if (fields.size() < 5) continue;
        Call c;
        c.start = atof(fields[0].c_str());
        c.args.assign(fields.begin() + 4, fields.end());
        if (!c.args.empty() && c.args[0] == "-q") c.args.erase(c.args.begin());
        calls.push_back(c);
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.start < b.start; });
    return calls;
}

// The loop as the calls log shows it: the start of the first pass's poll,
// the quit's poweroff and the state queries between them.
struct LoopSpan {
    double first_pass = 0;
    double quit = 0;
    int queries = 0;
};

bool find_loop(const std::vector<Call>& calls, LoopSpan& span) {
    auto cap = std::find_if(calls.begin(), calls.end(),
                            [](const Call& c) { return c.is("controlvm", "cpuexecutioncap"); });
    auto off = std::find_if(calls.begin(), calls.end(),
                            [](const Call& c) { return c.is("controlvm", "poweroff"); });
    if (cap == calls.end() || off == calls.end()) return false;
    auto first = std::find_if(std::make_reverse_iterator(cap), calls.rend(), [](const Call& c) {
        return c.is("showvminfo", "--machinereadable");
    });
    if (first == calls.rend()) return false;
    span.first_pass = first->start;
    span.quit = off->start;
    span.queries = static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) {
        return c.is("showvminfo", "--machinereadable") && c.start >= span.first_pass &&
               c.start < span.quit;
    }));
    return span.quit > span.first_pass;
}

// The last sample taken at or before `wall` (an empty one before the first).
Sample sample_at(const std::vector<Sample>& samples, double wall) {
    Sample at;
    at.main_thread = 0;
    for (const Sample& s : samples) {
        if (s.wall > wall) break;
        at = s;
    }
    return at;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

int parse_passes(int argc, char** argv, bool& reaction, int& rounds) {
    const char* quick = getenv("CORVANE_BENCH_QUICK");
    int passes = quick && *quick && strcmp(quick, "0") != 0 ? 20 : 120;
    reaction = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            passes = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--corvane") == 0 && i + 1 < argc) {
            corvane_path = argv[++i];
        } else if (strcmp(argv[i], "--no-reaction") == 0) {
            reaction = false;
        } else {
            fprintf(stderr,
                    "usage: %s [--passes N] [--rounds R] [--corvane PATH] [--no-reaction]\n",
                    argv[0]);
            exit(2);
        }
    }
    if (rounds < 1) {
        fprintf(stderr, "%s: --rounds must be at least 1\n", argv[0]);
        exit(2);
    }
    if (passes < 10) {
        fprintf(stderr, "%s: --passes must be at least 10\n", argv[0]);
        exit(2);
    }
    return passes;
}

// The figures of every round.
struct ROUND_FIGURES {
    std::vector<double> equal, twice, floor, every_second, whole, wakeups, syscalls;
};

// One round: corvane and both references side by side; prints its figures
// and adds them to `figures`. 0, or 1 when it could not be measured.
int run_round(int passes, ROUND_FIGURES& figures) {
    const std::string dir = make_temp_dir("bench_supervision");
    if (dir.empty()) return 1;
    const std::string task = dir + "/task", reference_dir = dir + "/reference";
    const std::string hz_dir = dir + "/reference-1hz", twice_dir = dir + "/reference-twice";
    const std::string home = task + "/vbox", log = task + "/simulator.txt";
    for (const std::string& d : {task, home, reference_dir, hz_dir, twice_dir}) {
        mkdir(d.c_str(), 0755);
    }

    REFERENCE_RUN equal, twice, every_second;
    pid_t sim = -1, app = -1;
    bool ok =
        write_text(task + "/vbox_job.xml", kJob) && write_text(task + "/vm_image.vdi", kGuest);
    if (ok) {
        ok = equal.start(reference_dir, passes, REFERENCE::equal_work) &&
             twice.start(twice_dir, passes, REFERENCE::equal_work_twice) &&
             every_second.start(hz_dir, passes, REFERENCE::every_second);
        const double quit_at = passes + kStartupAllowance;
        sim = ok ? start_task(task, log, quit_at) : -1;
        app = sim > 0 ? wait_for_pid_in_log(log, "starting ", "(pid ", 30) : -1;
        ok = ok && app > 0;
    }
    if (!ok) {
        fprintf(stderr, "bench_supervision: the task did not start:\n%s", read_text(log).c_str());
        if (sim > 0) kill(sim, SIGTERM);
        for (const REFERENCE_RUN* r : {&equal, &twice, &every_second}) {
            if (r->pid > 0) kill(r->pid, SIGKILL);
        }
    }

    // Samples every 0.1 s, every 5 ms from shortly before the quit, so the
    // last one comes just before corvane exits.
    // The system calls are counted over the last kTraceSeconds before the
    // quit (a long enough run only); the CPU figures end where that begins.
    std::vector<Sample> samples;
    Tracers tracers;
    double traced_from = -1, traced_until = -1;  // wall clock
    const bool trace = have_strace() && passes >= 4 * kTraceSeconds;
    if (ok) {
        const double quit_mono = monotonic_now() + passes + kStartupAllowance;
        const double trace_from = quit_mono - kTraceSeconds - 1.5;
        const double fine_from = trace ? trace_from - 1 : quit_mono - 2;
        Sample s;
        while (sample(app, s)) {
            samples.push_back(s);
            if (trace && traced_from < 0 && monotonic_now() >= trace_from) {
                traced_from = wall_now();
                tracers = start_tracers(app, dir);
            }
            if (trace && traced_from >= 0 && traced_until < 0 &&
                monotonic_now() >= trace_from + kTraceSeconds) {
                traced_until = wall_now();
            }
            if (traced_from >= 0 && traced_until < 0) {
                sleep_through(0.1);
                continue;
            }
            sleep_through(monotonic_now() < fine_from ? 0.1 : 0.005);
        }
    }
    long long main_calls = 0;
    const long long traced_calls =
        trace && traced_until > 0 ? stop_tracers(tracers, main_calls) : -1;
    if (trace && traced_until < 0) stop_tracers(tracers, main_calls);
    if (sim > 0) wait_child(sim);

    equal.finish();
    twice.finish();
    every_second.finish();

    int status = 1;
    LoopSpan span;
    std::string summary = read_text(log);
    if (ok && (samples.empty() || !find_loop(read_calls(home), span))) {
        fprintf(stderr, "bench_supervision: no loop passes seen:\n%s", summary.c_str());
    } else if (ok && summary.find("outcome=temporary_exit") == std::string::npos) {
        fprintf(stderr, "bench_supervision: the task did not end by its quit:\n%s",
                summary.c_str());
    } else if (ok && (equal.cpu < 0 || twice.cpu < 0 || every_second.cpu < 0)) {
        fprintf(stderr, "bench_supervision: a reference loop did not run\n");
    } else if (ok) {
        // Both sources must hold in every sample for the finer one to count.
        bool schedstat = std::all_of(samples.begin(), samples.end(),
                                     [](const Sample& x) { return x.has_schedstat(); });
        auto cpu = [schedstat](const Sample& x) { return schedstat ? x.cpu() : x.stat_cpu; };
        long hwm_kb = 0;
        for (const Sample& x : samples) hwm_kb = std::max(hwm_kb, x.hwm_kb);
        // The measured span: from the first pass to the quit, or to the
        // start of the system call count.
        const double span_end = traced_from > 0 ? std::min(traced_from, span.quit) : span.quit;
        const int measured = std::max(1, static_cast<int>(std::lround(span_end - span.first_pass)));
        const Sample start = sample_at(samples, span.first_pass);
        const Sample end = sample_at(samples, span_end);
        const double whole = cpu(end), loop = cpu(end) - cpu(start);
        const double per_pass = whole / measured, loop_per_pass = loop / measured;
        const double equal_per_second = equal.cpu / passes;
        const double twice_per_second = twice.cpu / passes;
        const double hz_per_second = every_second.cpu / passes;
        const double seconds = end.wall - start.wall;
        printf(
            "supervision overhead: %d loop passes of corvane measured (%d state queries in "
            "the whole loop of %.0f s), %d seconds of each reference (CPU time from %s)\n",
            measured, span.queries, span.quit - span.first_pass, passes,
            schedstat ? "schedstat" : "stat");
        printf(
            "  corvane, whole process:  %8.3f ms CPU per pass (%.3f s in all; utime+stime "
            "%.2f s)\n",
            per_pass * 1e3, whole, end.stat_cpu);
        printf("  corvane, loop only:      %8.3f ms CPU per pass (%.3f s over the passes)\n",
               loop_per_pass * 1e3, loop);
        if (schedstat && seconds > 0) {
            printf("    main thread   %.3f ms per pass, %.2f wake-ups per second\n",
                   (end.main_thread - start.main_thread) / measured * 1e3,
                   (end.main_switches - start.main_switches) / seconds);
            printf("    other threads %.3f ms per pass, %.2f wake-ups per second\n",
                   (end.other_threads - start.other_threads) / measured * 1e3,
                   (end.other_switches - start.other_switches) / seconds);
        }
        if (traced_calls >= 0) {
            const double traced_seconds = traced_until - traced_from;
            printf(
                "  corvane, system calls:   %8.1f per pass (%lld over %.1f s, every thread; "
                "main thread %.1f per pass)\n",
                traced_calls / traced_seconds, traced_calls, traced_seconds,
                main_calls / traced_seconds);
        } else {
            printf("  corvane, system calls:   not counted (%s)\n",
                   trace ? "strace gave no summary" : "no strace, or a run too short");
        }
        const REFERENCE_RUN* refs[] = {&equal, &twice, &every_second};
        const char* ref_names[] = {"equal-work loop", "equal work, twice a second", "1 Hz loop"};
        for (int i = 0; i < 3; i++) {
            printf(
                "  reference, %-27s %8.3f ms CPU per second (%.3f s in all, %d queries, %d "
                "failed, %.2f wake-ups per second)\n",
                (std::string(ref_names[i]) + ":").c_str(), refs[i]->cpu / passes * 1e3,
                refs[i]->cpu, refs[i]->queries, refs[i]->failed,
                refs[i]->switches / static_cast<double>(passes));
        }
        if (equal_per_second > 0 && twice_per_second > 0 && hz_per_second > 0) {
            const double ratio = loop_per_pass / equal_per_second;
            printf("  ratio, loop only / equal-work loop: %6.2f (goal: at most 1.50, %s)\n", ratio,
                   verdict(ratio <= 1.5));
            printf(
                "  ratio, loop only / equal work twice a second: %6.2f (for information: "
                "against the floor of a loop that wakes twice a second)\n",
                loop_per_pass / twice_per_second);
            printf(
                "  ratio, equal work twice a second / equal-work loop: %6.2f (for information: "
                "that floor against the goal's reference)\n",
                twice_per_second / equal_per_second);
            printf("  ratio, loop only / 1 Hz loop:       %6.2f (for information)\n",
                   loop_per_pass / hz_per_second);
            printf("  ratio, whole process / equal-work:  %6.2f (start-up included)\n",
                   per_pass / equal_per_second);
            figures.equal.push_back(ratio);
            figures.twice.push_back(loop_per_pass / twice_per_second);
            figures.floor.push_back(twice_per_second / equal_per_second);
            figures.every_second.push_back(loop_per_pass / hz_per_second);
            figures.whole.push_back(per_pass / equal_per_second);
        } else {
            printf("  ratio: not measurable (a reference used no measurable CPU time)\n");
        }
        if (schedstat && seconds > 0) {
            figures.wakeups.push_back((end.main_switches - start.main_switches +
                                       end.other_switches - start.other_switches) /
                                      seconds);
        }
        if (traced_calls >= 0) {
            figures.syscalls.push_back(traced_calls / (traced_until - traced_from));
        }
        printf("  corvane peak resident:   %8.2f MB (VmHWM; goal: under 10 MB, %s)\n",
               hwm_kb / 1024.0, verdict(hwm_kb < 10 * 1024));
        status = 0;
    }

    std::string output;
    for (const std::string& h :
         {home, reference_dir + "/vbox", twice_dir + "/vbox", hz_dir + "/vbox"}) {
        setenv("VBOX_USER_HOME", h.c_str(), 1);
        run_tool({"--sim-shutdown"}, output);
    }
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}

// "min / median / max" of `values`.
std::string spread(std::vector<double> values) {
    if (values.empty()) return "not measured";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char buf[96];
    snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", values.front(), median, values.back());
    return buf;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool reaction = true;
    int rounds = 3;
    const int passes = parse_passes(argc, argv, reaction, rounds);
    put_first_on_path(VBOXMANAGE_SIM_DIR);
    // A hung call ends as a failure within a minute rather than hanging the run.
    setenv("CORVANE_COMMAND_TIMEOUT", "60", 1);
    ROUND_FIGURES figures;
    int status = 0;
    for (int i = 0; i < rounds && status == 0; i++) {
        printf("round %d of %d\n", i + 1, rounds);
        status = run_round(passes, figures);
        fflush(stdout);
    }
    if (status == 0) {
        printf("over %d rounds (min / median / max):\n", rounds);
        printf("  loop only / equal-work loop:   %s (goal: at most 1.50, %s)\n",
               spread(figures.equal).c_str(),
               figures.equal.empty() ? "not measured" : verdict(median_of(figures.equal) <= 1.5));
        printf("  loop only / twice a second:    %s (for information)\n",
               spread(figures.twice).c_str());
        printf("  twice a second / equal-work:   %s (for information: the floor of the ratio)\n",
               spread(figures.floor).c_str());
        printf("  loop only / 1 Hz loop:         %s (for information)\n",
               spread(figures.every_second).c_str());
        printf("  whole process / equal-work:    %s (start-up included)\n",
               spread(figures.whole).c_str());
        printf("  wake-ups per second:           %s (every thread)\n",
               spread(figures.wakeups).c_str());
        printf("  system calls per pass:         %s (every thread)\n",
               spread(figures.syscalls).c_str());
    }
    if (status == 0 && reaction) {
        fflush(stdout);
        int reaction_status = 0;
        // Its figures go to the same output as these.
        pid_t r = fork();
        if (r == 0) {
            execl(BENCH_REACTION_PATH, BENCH_REACTION_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (r > 0) wait_child(r, &reaction_status);
        if (r <= 0 || !WIFEXITED(reaction_status) || WEXITSTATUS(reaction_status) != 0) status = 1;
    }
    return status;
}
