// The process snapshot of every process (procinfo_setup) and the walk of
// one process tree (process_tree_cpu_time() of a process with 5
// descendants), on a host where the benchmark has added 300 idle processes
// of its own, each against the same reference: the process-status tool run
// once ("ps -A -o pid,ppid,time", started directly through a pipe), its
// output read and parsed into the same facts (process id, parent, CPU
// time) in a map. All run in the same process over the same process list.
// Prints the ratio of the mean times (tool / ours) of each; the goal is at
// least 5 for the full snapshot, and the tree walk's ratio is for
// information.
//
// Every process the benchmark starts blocks reading one pipe and ends when
// that pipe closes, which happens when the benchmark ends however it ends.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "procinfo.h"

extern char** environ;

namespace {

const int IDLE_PROCESSES = 300;

// The tree measured: a root with children a and b; a has two children of
// its own and b one.
const std::vector<int> TREE_SHAPE = {2, 1};
const int TREE_PROCESSES = 6;

struct Timing {
    double total_seconds = 0;
    long runs = 0;
    double mean() const { return runs ? total_seconds / runs : 0; }
};
Timing ours_timing, full_snapshot_timing, tool_timing;

// The pipes every started process shares: `release` (read end held by the
// processes) ends them when its write end closes; `ready` gets one byte from
// each process once it has started its own children.
int release_fds[2] = {-1, -1};
int ready_fds[2] = {-1, -1};

[[noreturn]] void wait_for_release() {
    char c;
    while (read(release_fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    // Reap whatever children this process has, then go.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
}

void signal_ready() {
    char c = 'r';
    while (write(ready_fds[1], &c, 1) < 0 && errno == EINTR) {
    }
}

// Forks a process that starts one child per entry of `grandchildren`, the
// i-th of which starts that many children of its own, and then waits for
// the release. Gives the new process's id, or -1.
pid_t start_process(const std::vector<int>& grandchildren) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(release_fds[1]);
    close(ready_fds[0]);
    for (int n : grandchildren) {
        if (start_process(std::vector<int>(n, 0)) < 0) _exit(1);
    }
    signal_ready();
    wait_for_release();
}

// Waits for `count` ready bytes; false when the pipe fails first.
bool wait_until_ready(int count) {
    char buf[64];
    while (count > 0) {
        ssize_t n = read(ready_fds[0], buf, std::min<size_t>(sizeof buf, count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        count -= static_cast<int>(n);
    }
    return true;
}

// What the tool tells of a process, parsed.
struct ToolRow {
    int ppid = 0;
    double cpu_seconds = 0;
};

// "[[DD-]HH:]MM:SS" in seconds.
double tool_time_seconds(const char* text) {
    double days = 0;
    const char* dash = strchr(text, '-');
    if (dash) {
        days = atof(text);
        text = dash + 1;
    }
    double total = 0;
    for (const char* p = text; *p;) {
        total = total * 60 + strtod(p, nullptr);
        const char* colon = strchr(p, ':');
        if (!colon) break;
        p = colon + 1;
    }
    return days * 86400 + total;
}

// The tool's output parsed line by line (its header skipped) into `rows`.
void parse_tool_output(const std::string& text, std::map<int, ToolRow>& rows) {
    size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        ++start;
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        int pid = 0, ppid = 0;
        char time[64];
        if (sscanf(line.c_str(), "%d %d %63s", &pid, &ppid, time) == 3) {
            ToolRow& row = rows[pid];
            row.ppid = ppid;
            row.cpu_seconds = tool_time_seconds(time);
        }
        start = end;
    }
}

// Runs the tool once, reads its output to the end and parses it; the number
// of processes it listed, or -1 when it could not be run.
long run_tool_once() {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-A"), const_cast<char*>("-o"),
                    const_cast<char*>("pid,ppid,time"), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::map<int, ToolRow> rows;
    parse_tool_output(text, rows);
    return static_cast<long>(rows.size());
}

pid_t tree_root = -1;

template <class RUN>
void time_runs(benchmark::State& state, Timing& timing, RUN run) {
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool ok = run();
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError("run failed");
            break;
        }
        timing.total_seconds += elapsed.count();
        timing.runs++;
    }
}

void BM_process_tree_cpu_time(benchmark::State& state) {
    time_runs(state, ours_timing, [] {
        double t = process_tree_cpu_time(static_cast<int>(tree_root));
        benchmark::DoNotOptimize(t);
        return t >= 0;
    });
}

// The snapshot of every process.
void BM_full_snapshot(benchmark::State& state) {
    time_runs(state, full_snapshot_timing, [] {
        PROC_MAP pm;
        return procinfo_setup(pm) == 0;
    });
}

void BM_ps_tool_parsed(benchmark::State& state) {
    time_runs(state, tool_timing, [] { return run_tool_once() > 0; });
}

BENCHMARK(BM_process_tree_cpu_time)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_full_snapshot)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ps_tool_parsed)->Unit(benchmark::kMillisecond)->MinTime(2);

// The tree must be what the benchmark claims to measure.
bool tree_is_complete() {
    std::vector<int> descendants;
    get_descendants(static_cast<int>(tree_root), descendants);
    if (descendants.size() != 5) {
        fprintf(stderr, "the measured process has %zu descendants, not 5\n", descendants.size());
        return false;
    }
    return true;
}

// Closes the release pipe, which ends every started process, and reaps the
// direct children.
void release_all() {
    if (release_fds[1] >= 0) close(release_fds[1]);
    release_fds[1] = -1;
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (pipe(release_fds) != 0 || pipe(ready_fds) != 0) {
        perror("pipe");
        return 1;
    }
    int started = 0;
    bool ok = true;
    for (int i = 0; ok && i < IDLE_PROCESSES; i++) {
        ok = start_process({}) > 0;
        started += ok;
    }
    if (ok) {
        tree_root = start_process(TREE_SHAPE);
        ok = tree_root > 0;
        started += ok ? TREE_PROCESSES : 0;
    }
    close(release_fds[0]);
    close(ready_fds[1]);
    if (!ok) perror("fork");
    ok = ok && wait_until_ready(started) && tree_is_complete() && run_tool_once() > 0;

    if (ok) {
        benchmark::RunSpecifiedBenchmarks();
        if (ours_timing.runs && tool_timing.runs && full_snapshot_timing.runs) {
            printf("%d extra processes; ps run and parsed: %.3f ms\n", started,
                   tool_timing.mean() * 1e3);
            const double full = tool_timing.mean() / full_snapshot_timing.mean();
            printf("full snapshot: %.3f ms, ratio %.1f (goal >= 5: %s)\n",
                   full_snapshot_timing.mean() * 1e3, full, full >= 5 ? "met" : "NOT met");
            printf("process_tree_cpu_time: %.3f ms, ratio %.1f (for information)\n",
                   ours_timing.mean() * 1e3, tool_timing.mean() / ours_timing.mean());
        }
    }
    release_all();
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
